/*
 * Evaluates a per-date expression over all of an entity's rows at once, one column per node.
 * Program::compile flattens the expression tree into ops in post-order, so every operand comes
 * before the node that reads it and the root comes last. A leaf that a kernel computes is handed
 * to the `fill` callback, and a node the ops don't cover is run row by row through the
 * interpreter's own code. Program::run fills column i for op i, reading its operands' columns by
 * index. A row where the interpreter's node would fail is marked Failed; if the root's column
 * holds any Failed row, the whole expression declines and nothing is put.
 */
#include "engine/query_plan_exprs.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "engine/eval.h"
#include "engine/evaluation/families.h"

namespace veltrane::query_plan::exprs {

using ast::core::Expr;
using platform::DateTime;
using value::Value;
using Func = ast::core::ExprFuncDiscriminants;
using Kind = Expr::Kind;
using OpKind = Program::Op::Kind;
namespace scalar = evaluation::scalar;

namespace {

// The kind of operand a row's value is. Failed, which no operand is, reads
// as Other.
constexpr scalar::Kind kind_of(CellKind c) {
  switch (c) {
    case CellKind::None: return scalar::Kind::None;
    case CellKind::Int: return scalar::Kind::Int;
    case CellKind::Num: return scalar::Kind::Num;
    case CellKind::Bool: return scalar::Kind::Bool;
    case CellKind::Str: return scalar::Kind::Str;
    // Date-times and dates are no operand of the scalar rules here, so they read as Other.
    case CellKind::DateTime:
    case CellKind::Date:
    case CellKind::Other:
    case CellKind::Failed: return scalar::Kind::Other;
  }
  return scalar::Kind::Other;
}

// Row r's value as an operand; a Failed row is of no kind any rule takes.
scalar::Scalar at(const Column& c, size_t r) {
  switch (kind_of(c.kinds[r])) {
    case scalar::Kind::None: return scalar::Scalar::none();
    case scalar::Kind::Int: return scalar::Scalar::integer(c.ints[r]);
    case scalar::Kind::Num: return scalar::Scalar::number(c.nums[r]);
    // A Boolean is kept in `ints` as 0 or 1.
    case scalar::Kind::Bool: return scalar::Scalar::boolean(c.ints[r] != 0);
    case scalar::Kind::Str: return scalar::Scalar::str(c.texts[r]);
    case scalar::Kind::Other: break;
  }
  return scalar::Scalar::other();
}

// The cells that read as numbers, whose `nums` hold that number.
constexpr uint16_t kNumbers = [] {
  uint16_t m = 0;
  for (unsigned c = 0; c <= unsigned(CellKind::Failed); ++c) {
    if (scalar::is_number(kind_of(CellKind(c)))) m |= bit(CellKind(c));
  }
  return m;
}();

bool is_number(CellKind c) { return (bit(c) & kNumbers) != 0; }

void set_num(Column& c, size_t r, float x) {
  c.set(r, CellKind::Num);
  c.nums[r] = x;
}
// Writes the float as well, so number passes that read `nums` alone treat an Int like a Num: 3 is
// stored as 3 in `ints` and 3.0f in `nums`.
void set_int(Column& c, size_t r, int32_t n) {
  c.set(r, CellKind::Int);
  c.ints[r] = n;
  c.nums[r] = float(n);
}
void set_bool(Column& c, size_t r, bool b) {
  c.set(r, CellKind::Bool);
  c.ints[r] = b ? 1 : 0;
}
// `texts` holds a view, so the text must stay alive while the row is read, unless set_owned or
// own_texts copies it into the column.
void set_str(Column& c, size_t r, std::string_view s) {
  c.set(r, CellKind::Str);
  c.texts[r] = s;
}
// An Other row carries its value in `boxed`. Every other row copies all the typed arrays, so
// whichever array its kind reads comes along.
void copy(Column& to, const Column& from, size_t r) {
  if (from.kinds[r] == CellKind::Other) return to.set_other(r, from.boxed[r]);
  to.set(r, from.kinds[r]);
  to.nums[r] = from.nums[r];
  to.ints[r] = from.ints[r];
  to.times[r] = from.times[r];
  to.texts[r] = from.texts[r];
}

// Arithmetic and ordering (scalar.h): where every row holds two numbers,
// one pass over the numbers alone.
template <scalar::Op O>
void binary_number(const Column& l, const Column& r, Column& out, size_t rows) {
  // An ordering yields a Boolean, kept as 0 or 1 in `ints`; arithmetic yields a Num.
  constexpr CellKind result = scalar::is_ordering(O) ? CellKind::Bool : CellKind::Num;
  // The fast path is taken when neither operand has seen a kind outside kNumbers. For example, l =
  // [1, 2.5] and r = [2, 0.5] under Add give nums [3, 3], with the Int 1 read as 1.0f.
  if (((l.seen | r.seen) & ~kNumbers) == 0) {
    if constexpr (result == CellKind::Num) {
      for (size_t i = 0; i < rows; ++i) out.nums[i] = scalar::apply<O>(l.nums[i], r.nums[i]);
    } else {
      for (size_t i = 0; i < rows; ++i) out.ints[i] = scalar::apply<O>(l.nums[i], r.nums[i]) ? 1 : 0;
    }
    std::fill(out.kinds.begin(), out.kinds.begin() + ptrdiff_t(rows), result);
    // With no rows, `seen` stays 0, so the Failed check at the end of run sees nothing.
    out.seen = rows != 0 ? bit(result) : 0;
    return;
  }
  // A cell that reads as a number holds that number in `nums`.
  for (size_t i = 0; i < rows; ++i) {
    // None + 1, or a text operand, fails the row, leaving the outcome to the interpreter.
    if (!is_number(l.kinds[i]) || !is_number(r.kinds[i])) {
      out.set(i, CellKind::Failed);
    } else if constexpr (result == CellKind::Num) {
      set_num(out, i, scalar::apply<O>(l.nums[i], r.nums[i]));
    } else {
      set_bool(out, i, scalar::apply<O>(l.nums[i], r.nums[i]));
    }
  }
}

void equal(const Column& l, const Column& r, Column& out, size_t rows, bool negate) {
  for (size_t i = 0; i < rows; ++i) {
    // A failed operand fails the comparison, whatever the other side holds.
    if (l.kinds[i] == CellKind::Failed || r.kinds[i] == CellKind::Failed) {
      out.set(i, CellKind::Failed);
      continue;
    }
    const std::optional<bool> eq = scalar::equal(at(l, i), at(r, i));
    if (!eq) {
      out.set(i, CellKind::Failed);  // incomparable
    } else {
      // `negate` flips the outcome for !=: equal operands give true under =, and false under !=.
      set_bool(out, i, *eq != negate);
    }
  }
}

void logic(const Column& l, const Column& r, Column& out, size_t rows, bool conjunction) {
  for (size_t i = 0; i < rows; ++i) {
    const CellKind a = l.kinds[i], b = r.kinds[i];
    // A value of another kind may be an aliased Boolean: the interpreter's
    // to tell.
    if (a == CellKind::Failed || b == CellKind::Failed || a == CellKind::Other || b == CellKind::Other) {
      out.set(i, CellKind::Failed);
    } else {
      // Both operands were computed for every row. Their truth values are combined by
      // scalar::logic as either a conjunction or a disjunction.
      set_bool(out, i, scalar::logic(conjunction, scalar::truth(at(l, i)), scalar::truth(at(r, i))));
    }
  }
}

// The date a cell reads as for date_diff (Value::to_date): a Date, a
// date-time's date, a text in one of the date patterns; none otherwise.
std::optional<int32_t> days_of(const Column& c, size_t i) {
  switch (c.kinds[i]) {
    case CellKind::Date: return c.ints[i];
    case CellKind::DateTime: return c.times[i].date().days_since_epoch();
    case CellKind::Str: {
      // The text is parsed through Value::to_date, the same conversion the interpreter uses.
      const std::optional<platform::Date> d = Value::Str(std::string(c.texts[i])).to_date();
      if (!d) return std::nullopt;
      return d->days_since_epoch();
    }
    case CellKind::None:
    case CellKind::Int:
    case CellKind::Num:
    case CellKind::Bool:
    case CellKind::Other:
    case CellKind::Failed: return std::nullopt;
  }
  return std::nullopt;
}

// Failed or Other operands fail the row. Other operands that give no date yield None instead of
// failing. A left date on day n and a right date-time on day n - 10 give the Int 10.
void date_diff(const Column& l, const Column& r, Column& out, size_t rows) {
  for (size_t i = 0; i < rows; ++i) {
    if (l.kinds[i] == CellKind::Failed || r.kinds[i] == CellKind::Failed || l.kinds[i] == CellKind::Other ||
        r.kinds[i] == CellKind::Other) {
      out.set(i, CellKind::Failed);
      continue;
    }
    const std::optional<int32_t> a = days_of(l, i);
    const std::optional<int32_t> b = days_of(r, i);
    if (a && b) {
      set_int(out, i, *a - *b);
    } else {
      out.set(i, CellKind::None);
    }
  }
}

void clamp(const Column& x, const Column& lo, const Column& hi, Column& out, size_t rows) {
  for (size_t i = 0; i < rows; ++i) {
    // A bound above the other, or NaN, stops the interpreter's call: it is
    // the interpreter's to report.
    if (!is_number(x.kinds[i]) || !is_number(lo.kinds[i]) || !is_number(hi.kinds[i]) ||
        !(lo.nums[i] <= hi.nums[i])) {
      out.set(i, CellKind::Failed);
      continue;
    }
    const float v = x.nums[i];
    // For x = 5, lo = 0 and hi = 3, the result is 3. For x = -1 with the same bounds, it is 0.
    set_num(out, i, v < lo.nums[i] ? lo.nums[i] : v > hi.nums[i] ? hi.nums[i] : v);
  }
}

// Every row gets the same literal. Kind::None, the only other kind compile sends here, gives None
// rows.
void literal(const Expr& e, Column& out, size_t rows) {
  for (size_t i = 0; i < rows; ++i) {
    switch (e.kind()) {
      case Kind::LitInt: set_int(out, i, e.lit_int()); break;
      case Kind::LitNum: set_num(out, i, e.lit_num()); break;
      case Kind::LitBool: set_bool(out, i, e.lit_bool()); break;
      case Kind::LitStr: set_str(out, i, e.text()); break;
      default: out.set(i, CellKind::None); break;
    }
  }
}

// The literals a column holds a value of.
bool is_scalar_literal(Kind k) {
  return k == Kind::LitInt || k == Kind::LitNum || k == Kind::LitBool || k == Kind::LitStr || k == Kind::None;
}

// A function of numbers that its row defines (evaluation/families.h).
bool is_math(Func f, size_t arity) { return evaluation::defines_math(f) && ast::core::arity(f) == arity; }

// Row r of `c` as the literal that evaluates to its value; false for a
// value no literal gives (a list, an aliased value).
bool literal_into(const Column& c, size_t r, Expr& e) {
  switch (c.kinds[r]) {
    case CellKind::None: e = Expr::make_leaf(Kind::None); return true;
    case CellKind::Int: e = Expr::make_lit_int(c.ints[r]); return true;
    case CellKind::Num: e = Expr::make_lit_num(c.nums[r]); return true;
    case CellKind::Bool: e = Expr::make_lit_bool(c.ints[r] != 0); return true;
    case CellKind::Str: e = Expr::make_lit_str(std::string(c.texts[r])); return true;
    case CellKind::DateTime: e = Expr::make_lit_datetime(c.times[r]); return true;
    // A Date is kept in `ints` as its day count since the epoch.
    case CellKind::Date: e = Expr::make_lit_date(platform::Date(c.ints[r])); return true;
    case CellKind::Other:
    case CellKind::Failed: return false;
  }
  return false;
}

// Row by row, the interpreter's node over the operands' values.
void call(const kernels::Call& stand_in, std::span<const Column* const> operands, Column& out, size_t rows,
          const eval::EvalContext& ctx) {
  // The bindings are made on first use and kept on the output column. Column::reset leaves them in
  // place, so later runs reuse them.
  if (!out.bindings) out.bindings = std::make_unique<kernels::Bindings>();
  kernels::Bindings& b = *out.bindings;
  const eval::EvalContext& context = b.context(ctx);
  // A call with a function writes each row's operands as literals into the call's argument
  // expressions at `positions`. Any other node binds the operands' values into slots and evaluates
  // the node.
  if (stand_in.function) {
    const std::span<Expr> args = b.arguments(stand_in);
    for (size_t r = 0; r < rows; ++r) {
      bool held = true;
      // The loop stops at the first operand that has no literal form.
      for (size_t j = 0; j < operands.size() && held; ++j) {
        held = literal_into(*operands[j], r, args[stand_in.positions[j]]);
      }
      if (!held) {
        out.set(r, CellKind::Failed);  // a failed operand, or one the interpreter's to evaluate
        continue;
      }
      Result<Value> v = b.eval_function(stand_in, context);
      if (v) {
        // Column::put stores the interpreter's value typed where it can, and boxes it as Other
        // otherwise.
        out.put(r, *std::move(v));
      } else {
        out.set(r, CellKind::Failed);
      }
    }
    return;
  }
  for (size_t r = 0; r < rows; ++r) {
    bool failed = false;
    for (size_t j = 0; j < operands.size() && !failed; ++j) {
      // The Failed test must come before value_into, which treats a bound Failed operand as an
      // internal failure.
      failed = operands[j]->kinds[r] == CellKind::Failed;
      if (!failed) value_into(*operands[j], r, b.slot(j));
    }
    if (failed) {
      out.set(r, CellKind::Failed);
      continue;
    }
    Result<Value> v = b.eval(*stand_in.node, context);
    if (v) {
      out.put(r, *std::move(v));
    } else {
      out.set(r, CellKind::Failed);
    }
  }
}

}  // namespace

// Only `kinds` is reset to None. The typed arrays are resized and keep their old contents, which
// are read only through `kinds`. `owned` and `boxed` grow on demand.
void Column::reset(size_t rows) {
  kinds.assign(rows, CellKind::None);
  nums.resize(rows);
  ints.resize(rows);
  times.resize(rows);
  texts.resize(rows);
  seen = 0;
}

void value_into(const Column& c, size_t r, Value& v) {
  switch (c.kinds[r]) {
    case CellKind::None: v = Value::None(); return;
    case CellKind::Int: v = Value::Int(c.ints[r]); return;
    case CellKind::Num: v = Value::Num(c.nums[r]); return;
    case CellKind::Bool: v = Value::Bool(c.ints[r] != 0); return;
    case CellKind::Str:
      // The text of the previous row, if any, keeps its room.
      if (std::string* s = std::get_if<std::string>(&v.repr())) {
        s->assign(c.texts[r]);
      } else {
        v = Value::Str(std::string(c.texts[r]));
      }
      return;
    case CellKind::DateTime: v = Value::DateTime(c.times[r]); return;
    case CellKind::Date: v = Value::Date(platform::Date(c.ints[r])); return;
    case CellKind::Other: v = c.boxed[r]; return;
    case CellKind::Failed: break;
  }
  // Callers check for Failed before binding, so reaching this line means an internal failure.
  internal_failure("per-date expression: a failed operand bound");
}

void put_rows(const Column& v, size_t rows, ResultCells& out) {
  for (size_t r = 0; r < rows; ++r) {
    // Kinds that ResultCells has a typed put for use it; a Boolean, a Date and an Other value go
    // through put as a Value.
    switch (v.kinds[r]) {
      case CellKind::None: out.put_none(r); break;
      case CellKind::Int: out.put_int(r, v.ints[r]); break;
      case CellKind::Num: out.put_num(r, v.nums[r]); break;
      case CellKind::Bool: out.put(r, Value::Bool(v.ints[r] != 0)); break;
      case CellKind::Str: out.put_str(r, v.texts[r]); break;
      case CellKind::DateTime: out.put_datetime(r, v.times[r]); break;
      case CellKind::Date: out.put(r, Value::Date(platform::Date(v.ints[r]))); break;
      case CellKind::Other: out.put(r, v.boxed[r]); break;
      // run returns false before this point whenever the column has seen Failed.
      case CellKind::Failed: internal_failure("per-date expression: a failed row past the check");
    }
  }
}

// The row's view points into `owned[row]`, which is grown to the row count the first time it is
// needed.
void Column::set_owned(size_t row, std::string s) {
  if (owned.size() < kinds.size()) owned.resize(kinds.size());
  owned[row] = std::move(s);
  set_str(*this, row, owned[row]);
}

void Column::set_other(size_t row, Value v) {
  if (boxed.size() < kinds.size()) boxed.resize(kinds.size());
  boxed[row] = std::move(v);
  set(row, CellKind::Other);
}

// Copies every Str row whose view doesn't already point at its own `owned` string, so that the
// column no longer borrows text from elsewhere. The loop is skipped when no row is Str.
void Column::own_texts() {
  if (!(seen & bit(CellKind::Str))) return;
  for (size_t r = 0; r < kinds.size(); ++r) {
    if (kinds[r] != CellKind::Str || (r < owned.size() && texts[r].data() == owned[r].data())) continue;
    set_owned(r, std::string(texts[r]));
  }
}

// Checks int32 before float, then bool, date-time and Date. A string is moved into `owned`, None
// stays None, and anything else is boxed as Other.
void Column::put(size_t row, Value v) {
  if (const int32_t* n = v.get_if<int32_t>()) return put_int(row, *n);
  if (const float* x = v.get_if<float>()) return put_num(row, *x);
  if (const bool* b = v.get_if<bool>()) return set_bool(*this, row, *b);
  if (const DateTime* t = v.get_if<DateTime>()) return put_datetime(row, *t);
  if (const platform::Date* d = v.get_if<platform::Date>()) {
    set(row, CellKind::Date);
    ints[row] = d->days_since_epoch();
    return;
  }
  if (std::string* s = std::get_if<std::string>(&v.repr())) return set_owned(row, std::move(*s));
  if (v.is_none()) return set(row, CellKind::None);
  set_other(row, std::move(v));
}

void Column::put_int(size_t row, int32_t n) { set_int(*this, row, n); }
void Column::put_num(size_t row, float x) { set_num(*this, row, x); }
void Column::put_str(size_t row, std::string_view s) { set_str(*this, row, s); }
void Column::put_datetime(size_t row, DateTime t) {
  set(row, CellKind::DateTime);
  times[row] = t;
}

// Turns an expression into ops. `leaf` gives the kernel index of an expression a kernel computes.
// `resolve` gives the expression to compile in place of a node. `why` receives the reason when
// compiling declines.
struct Program::Compiler {
  Program& p;
  absl::FunctionRef<std::optional<size_t>(const Expr&)> leaf;
  absl::FunctionRef<const Expr&(const Expr&)> resolve;
  std::string* why;

  // nullopt: `x` is not compiled. `own`: the reason is the node itself,
  // not what the leaf said of it.
  std::optional<uint32_t> declined(const Expr& x, bool own) {
    // The first reason found is kept, unless the node itself is the reason.
    if (why != nullptr && (own || why->empty())) *why = describe(x);
    return std::nullopt;
  }

  std::optional<uint32_t> push(Op op) {
    p.ops_.push_back(op);
    // The op's index is also the index of its column in run and the value its readers store in a,
    // b or c.
    return uint32_t(p.ops_.size() - 1);
  }

  std::optional<uint32_t> node(const Expr& e) {
    // The same leaf twice (a ratio of one aggregation to itself, obs_dt on
    // both sides) is computed once.
    for (size_t i = 0; i < p.ops_.size(); ++i) {
      // Leaves are compared by expression equality before anything else. Only leaves are shared;
      // other repeated subtrees are compiled again.
      if (p.ops_[i].kind == OpKind::Leaf && *p.ops_[i].expr == e) return uint32_t(i);
    }
    // The leaf callback is asked before resolve, so a kernel takes precedence over compiling the
    // node.
    if (const std::optional<size_t> kernel = leaf(e)) {
      p.leaves_.push_back(*kernel);
      return push(Op{.kind = OpKind::Leaf, .expr = &e, .kernel = *kernel});
    }
    const Expr& x = resolve(e);
    const Kind k = x.kind();
    if (is_scalar_literal(k)) return push(Op{.kind = OpKind::Literal, .expr = &x});
    if (const std::optional<OpKind> op = binary(k)) {
      const std::optional<uint32_t> a = node(x.left());
      if (!a) return std::nullopt;
      const std::optional<uint32_t> b = node(x.right());
      if (!b) return std::nullopt;
      // Eq, Neq, And and Or have no scalar operator; their `op` takes the Add default and run
      // never reads it.
      return push(Op{.kind = *op, .op = scalar::operator_of(k).value_or(scalar::Op::Add), .a = *a, .b = *b});
    }
    if (k != Kind::Function) return stand_in(x);
    const ast::core::ExprFunc& call = x.func();
    // The op starts as Math1. The chain below picks a more specific kind, or sends a function the
    // ops don't cover to stand_in.
    Op op{.kind = OpKind::Math1, .func = call.kind};
    if (call.kind == Func::Coalesce) {
      op.kind = OpKind::Coalesce;
    } else if (call.kind == Func::If) {
      op.kind = OpKind::If;
    } else if (call.kind == Func::DateDiff) {
      op.kind = OpKind::DateDiff;
    } else if (call.kind == Func::Clamp) {
      op.kind = OpKind::Clamp;
    } else if (is_math(call.kind, 2)) {
      op.kind = OpKind::Math2;
    } else if (!is_math(call.kind, 1)) {
      return stand_in(x);
    }
    // A wrong argument count declines with the node itself as the reason.
    if (call.args.size() != ast::core::arity(call.kind)) return declined(x, true);
    // At most three operands exist (the one for clamp and if), filling a, b and c in argument
    // order.
    uint32_t* slots[] = {&op.a, &op.b, &op.c};
    for (size_t i = 0; i < call.args.size(); ++i) {
      const std::optional<uint32_t> a = node(call.args[i]);
      if (!a) return std::nullopt;
      *slots[i] = *a;
    }
    return push(op);
  }

  // A node the interpreter's own code computes row by row, over its
  // operands' columns.
  std::optional<uint32_t> stand_in(const Expr& x) {
    std::optional<kernels::Call> call = kernels::make_call(x, resolve);
    // When make_call fails, the node is its own reason only if it is a function call.
    if (!call) return declined(x, x.kind() == Kind::Function);
    Op op{.kind = OpKind::Call};
    uint32_t* slots[] = {&op.a, &op.b, &op.c};
    for (size_t i = 0; i < call->operands.size(); ++i) {
      const std::optional<uint32_t> a = node(*call->operands[i]);
      if (!a) return std::nullopt;
      *slots[i] = *a;
    }
    // Numbered after the calls among its operands.
    op.kernel = p.calls_.size();
    p.calls_.push_back(*std::move(call));
    return push(op);
  }

  static std::optional<OpKind> binary(Kind k) {
    // Every arithmetic and ordering operator shares the Operator kind, and its scalar op selects
    // the template.
    if (scalar::operator_of(k)) return OpKind::Operator;
    switch (k) {
      case Kind::Eq: return OpKind::Eq;
      case Kind::Neq: return OpKind::Neq;
      case Kind::And: return OpKind::And;
      case Kind::Or: return OpKind::Or;
      default: return std::nullopt;
    }
  }
};

std::optional<Program> Program::compile(const Expr& e, absl::FunctionRef<std::optional<size_t>(const Expr&)> leaf,
                                        absl::FunctionRef<const Expr&(const Expr&)> resolve, std::string* why) {
  Program p;
  Compiler c{p, leaf, resolve, why};
  // Any declined node makes the whole program decline, and `why` then holds the reason.
  if (!c.node(e)) return std::nullopt;
  return p;
}

bool Program::run(size_t rows, std::span<Column> columns, absl::FunctionRef<bool(size_t, Column&)> fill,
                  const eval::EvalContext& ctx, ResultCells& out) const {
  // `columns` must have at least one entry per op, indexed by op. Operand columns always precede
  // the op's own column, so they are filled before it reads them.
  for (size_t i = 0; i < ops_.size(); ++i) {
    const Op& op = ops_[i];
    Column& o = columns[i];
    o.reset(rows);
    // All three operand references are taken for every op, even when the op uses fewer.
    const Column& a = columns[op.a];
    const Column& b = columns[op.b];
    const Column& c = columns[op.c];
    switch (op.kind) {
      case OpKind::Leaf:
        // A leaf kernel that declines makes the whole expression decline.
        if (!fill(op.kernel, o)) return false;
        // What the kernel wrote, every row included.
        o.seen = 0;
        for (size_t r = 0; r < rows; ++r) o.seen |= bit(o.kinds[r]);
        break;
      case OpKind::Literal: literal(*op.expr, o, rows); break;
      case OpKind::Operator:
        // with_op turns the runtime operator into the template argument, so each operator gets its
        // own loop.
        scalar::with_op(op.op, [&](auto oper) { binary_number<oper>(a, b, o, rows); });
        break;
      case OpKind::Eq: equal(a, b, o, rows, false); break;
      case OpKind::Neq: equal(a, b, o, rows, true); break;
      case OpKind::And: logic(a, b, o, rows, true); break;
      case OpKind::Or: logic(a, b, o, rows, false); break;
      case OpKind::Coalesce:
        // Any row of `a` that isn't None is copied, Failed rows included; a None row takes `b`'s
        // row. For example, a None and b 4 give 4, while a 2 and b 4 give 2.
        for (size_t r = 0; r < rows; ++r) copy(o, a.kinds[r] == CellKind::None ? b : a, r);
        break;
      case OpKind::If:
        for (size_t r = 0; r < rows; ++r) {
          const std::optional<bool> cond = scalar::condition(at(a, r));
          if (!cond) {
            o.set(r, CellKind::Failed);  // "Condition must be true/false", or the condition's error
          } else {
            // Only the chosen branch is copied, so a Failed row in the branch not taken doesn't
            // fail that row.
            copy(o, *cond ? b : c, r);
          }
        }
        break;
      case OpKind::DateDiff: date_diff(a, b, o, rows); break;
      case OpKind::Math1:
        for (size_t r = 0; r < rows; ++r) {
          // A non-number operand fails the row, leaving it to the interpreter.
          is_number(a.kinds[r]) ? set_num(o, r, evaluation::math1(op.func, a.nums[r])) : o.set(r, CellKind::Failed);
        }
        break;
      case OpKind::Math2:
        for (size_t r = 0; r < rows; ++r) {
          is_number(a.kinds[r]) && is_number(b.kinds[r]) ? set_num(o, r, evaluation::math2(op.func, a.nums[r], b.nums[r]))
                                                         : o.set(r, CellKind::Failed);
        }
        break;
      case OpKind::Clamp: clamp(a, b, c, o, rows); break;
      case OpKind::Call: {
        const Column* operands[] = {&a, &b, &c};
        // The span covers only as many operand columns as the call has.
        call(calls_[op.kernel], std::span(operands, calls_[op.kernel].operands.size()), o, rows, ctx);
        break;
      }
    }
  }
  // The root was pushed last, so its column is the expression's value.
  const Column& v = columns[ops_.size() - 1];
  // A single Failed row declines the whole feature for the entity, and then nothing is put.
  if (v.seen & bit(CellKind::Failed)) return false;
  put_rows(v, rows, out);
  return true;
}

}  // namespace veltrane::query_plan::exprs
