#include "engine/query_plan_exprs.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "engine/eval.h"

namespace veltrane::query_plan::exprs {

using ast::core::Expr;
using platform::DateTime;
using value::Value;
using Func = ast::core::ExprFuncDiscriminants;
using Kind = Expr::Kind;
using OpKind = Program::Op::Kind;

namespace {

constexpr uint16_t kNumbers = bit(Cell::Int) | bit(Cell::Num);

bool is_number(Cell c) { return c == Cell::Int || c == Cell::Num; }

void set_num(Column& c, size_t r, float x) {
  c.set(r, Cell::Num);
  c.nums[r] = x;
}
void set_int(Column& c, size_t r, int32_t n) {
  c.set(r, Cell::Int);
  c.ints[r] = n;
  c.nums[r] = float(n);
}
void set_bool(Column& c, size_t r, bool b) {
  c.set(r, Cell::Bool);
  c.ints[r] = b ? 1 : 0;
}
void set_str(Column& c, size_t r, std::string_view s) {
  c.set(r, Cell::Str);
  c.texts[r] = s;
}
void copy(Column& to, const Column& from, size_t r) {
  to.set(r, from.kinds[r]);
  to.nums[r] = from.nums[r];
  to.ints[r] = from.ints[r];
  to.times[r] = from.times[r];
  to.texts[r] = from.texts[r];
}

// Arithmetic and ordering: both operands as floats, any other kind fails.
template <typename F>
void binary_number(const Column& l, const Column& r, Column& out, size_t rows, Cell result, F f) {
  if (((l.seen | r.seen) & ~kNumbers) == 0) {
    if (result == Cell::Num) {
      for (size_t i = 0; i < rows; ++i) out.nums[i] = float(f(l.nums[i], r.nums[i]));
    } else {
      for (size_t i = 0; i < rows; ++i) out.ints[i] = f(l.nums[i], r.nums[i]) ? 1 : 0;
    }
    std::fill(out.kinds.begin(), out.kinds.begin() + ptrdiff_t(rows), result);
    out.seen = rows != 0 ? bit(result) : 0;
    return;
  }
  for (size_t i = 0; i < rows; ++i) {
    if (!is_number(l.kinds[i]) || !is_number(r.kinds[i])) {
      out.set(i, Cell::Failed);
    } else if (result == Cell::Num) {
      set_num(out, i, float(f(l.nums[i], r.nums[i])));
    } else {
      set_bool(out, i, bool(f(l.nums[i], r.nums[i])));
    }
  }
}

// Equality: None equals nothing; Bool, Str and numbers among their own;
// two Ints exact, else floats within the float epsilon; any other pair fails.
void equal(const Column& l, const Column& r, Column& out, size_t rows, bool negate) {
  for (size_t i = 0; i < rows; ++i) {
    const Cell a = l.kinds[i], b = r.kinds[i];
    bool eq;
    if (a == Cell::Failed || b == Cell::Failed) {
      out.set(i, Cell::Failed);
      continue;
    }
    if (a == Cell::None || b == Cell::None) {
      eq = false;
    } else if (a == Cell::Bool && b == Cell::Bool) {
      eq = l.ints[i] == r.ints[i];
    } else if (a == Cell::Str && b == Cell::Str) {
      eq = l.texts[i] == r.texts[i];
    } else if (a == Cell::Int && b == Cell::Int) {
      eq = l.ints[i] == r.ints[i];
    } else if (is_number(a) && is_number(b)) {
      eq = eval::floats_equal(l.nums[i], r.nums[i]);
    } else {
      out.set(i, Cell::Failed);
      continue;
    }
    set_bool(out, i, eq != negate);
  }
}

// And / or: both sides always evaluated; anything but two Booleans is false.
void logic(const Column& l, const Column& r, Column& out, size_t rows, bool conjunction) {
  for (size_t i = 0; i < rows; ++i) {
    const Cell a = l.kinds[i], b = r.kinds[i];
    if (a == Cell::Failed || b == Cell::Failed) {
      out.set(i, Cell::Failed);
    } else if (a != Cell::Bool || b != Cell::Bool) {
      set_bool(out, i, false);
    } else {
      const bool x = l.ints[i] != 0, y = r.ints[i] != 0;
      set_bool(out, i, conjunction ? x && y : x || y);
    }
  }
}

// The date a cell reads as for date_diff (Value::to_date): a Date, a
// date-time's date, a text in one of the date patterns; none otherwise.
std::optional<int32_t> days_of(const Column& c, size_t i) {
  switch (c.kinds[i]) {
    case Cell::Date: return c.ints[i];
    case Cell::DateTime: return c.times[i].date().days_since_epoch();
    case Cell::Str: {
      const std::optional<platform::Date> d = Value::Str(std::string(c.texts[i])).to_date();
      if (!d) return std::nullopt;
      return d->days_since_epoch();
    }
    case Cell::None:
    case Cell::Int:
    case Cell::Num:
    case Cell::Bool:
    case Cell::Failed: return std::nullopt;
  }
  return std::nullopt;
}

void date_diff(const Column& l, const Column& r, Column& out, size_t rows) {
  for (size_t i = 0; i < rows; ++i) {
    if (l.kinds[i] == Cell::Failed || r.kinds[i] == Cell::Failed) {
      out.set(i, Cell::Failed);
      continue;
    }
    const std::optional<int32_t> a = days_of(l, i);
    const std::optional<int32_t> b = days_of(r, i);
    if (a && b) {
      set_int(out, i, *a - *b);
    } else {
      out.set(i, Cell::None);
    }
  }
}

void clamp(const Column& x, const Column& lo, const Column& hi, Column& out, size_t rows) {
  for (size_t i = 0; i < rows; ++i) {
    // A bound above the other, or NaN, stops the interpreter's call: it is
    // the interpreter's to report.
    if (!is_number(x.kinds[i]) || !is_number(lo.kinds[i]) || !is_number(hi.kinds[i]) ||
        !(lo.nums[i] <= hi.nums[i])) {
      out.set(i, Cell::Failed);
      continue;
    }
    const float v = x.nums[i];
    set_num(out, i, v < lo.nums[i] ? lo.nums[i] : v > hi.nums[i] ? hi.nums[i] : v);
  }
}

void literal(const Expr& e, Column& out, size_t rows) {
  for (size_t i = 0; i < rows; ++i) {
    switch (e.kind()) {
      case Kind::LitInt: set_int(out, i, e.lit_int()); break;
      case Kind::LitNum: set_num(out, i, e.lit_num()); break;
      case Kind::LitBool: set_bool(out, i, e.lit_bool()); break;
      case Kind::LitStr: set_str(out, i, e.text()); break;
      default: out.set(i, Cell::None); break;
    }
  }
}

bool is_literal(Kind k) {
  return k == Kind::LitInt || k == Kind::LitNum || k == Kind::LitBool || k == Kind::LitStr || k == Kind::None;
}

bool is_math1(Func f) {
  return ast::core::family(f) == ast::core::FuncFamily::Math && ast::core::arity(f) == 1;
}

}  // namespace

void Column::reset(size_t rows) {
  kinds.assign(rows, Cell::None);
  nums.resize(rows);
  ints.resize(rows);
  times.resize(rows);
  texts.resize(rows);
  seen = 0;
}

void Column::put(size_t row, Value v) {
  if (const int32_t* n = v.get_if<int32_t>()) return put_int(row, *n);
  if (const float* x = v.get_if<float>()) return put_num(row, *x);
  if (const bool* b = v.get_if<bool>()) return set_bool(*this, row, *b);
  if (const DateTime* t = v.get_if<DateTime>()) return put_datetime(row, *t);
  if (const platform::Date* d = v.get_if<platform::Date>()) {
    set(row, Cell::Date);
    ints[row] = d->days_since_epoch();
    return;
  }
  // A text owned by the value would not outlive it.
  set(row, v.is_none() ? Cell::None : Cell::Failed);
}

void Column::put_int(size_t row, int32_t n) { set_int(*this, row, n); }
void Column::put_num(size_t row, float x) { set_num(*this, row, x); }
void Column::put_str(size_t row, std::string_view s) { set_str(*this, row, s); }
void Column::put_datetime(size_t row, DateTime t) {
  set(row, Cell::DateTime);
  times[row] = t;
}

struct Program::Compiler {
  Program& p;
  absl::FunctionRef<std::optional<size_t>(const Expr&)> leaf;
  absl::FunctionRef<const Expr&(const Expr&)> resolve;
  std::string* why;

  // nullopt: `x` is not compiled. `own`: the reason is the node itself,
  // not what the leaf said of it.
  std::optional<uint32_t> declined(const Expr& x, bool own) {
    if (why != nullptr && (own || why->empty())) *why = describe(x);
    return std::nullopt;
  }

  std::optional<uint32_t> push(Op op) {
    p.ops_.push_back(op);
    return uint32_t(p.ops_.size() - 1);
  }

  std::optional<uint32_t> node(const Expr& e) {
    // The same leaf twice (a ratio of one aggregation to itself, obs_dt on
    // both sides) is computed once.
    for (size_t i = 0; i < p.ops_.size(); ++i) {
      if (p.ops_[i].kind == OpKind::Leaf && *p.ops_[i].expr == e) return uint32_t(i);
    }
    if (const std::optional<size_t> kernel = leaf(e)) {
      p.leaves_.push_back(*kernel);
      return push(Op{.kind = OpKind::Leaf, .expr = &e, .kernel = *kernel});
    }
    const Expr& x = resolve(e);
    const Kind k = x.kind();
    if (is_literal(k)) return push(Op{.kind = OpKind::Literal, .expr = &x});
    if (const std::optional<OpKind> op = binary(k)) {
      const std::optional<uint32_t> a = node(x.left());
      if (!a) return std::nullopt;
      const std::optional<uint32_t> b = node(x.right());
      if (!b) return std::nullopt;
      return push(Op{.kind = *op, .a = *a, .b = *b});
    }
    if (k != Kind::Function) return declined(x, false);
    const ast::core::ExprFunc& call = x.func();
    Op op{.kind = OpKind::Math1, .func = call.kind};
    if (call.kind == Func::Coalesce) {
      op.kind = OpKind::Coalesce;
    } else if (call.kind == Func::If) {
      op.kind = OpKind::If;
    } else if (call.kind == Func::DateDiff) {
      op.kind = OpKind::DateDiff;
    } else if (call.kind == Func::Clamp) {
      op.kind = OpKind::Clamp;
    } else if (call.kind == Func::DivEuclid || call.kind == Func::RemEuclid || call.kind == Func::Powf) {
      op.kind = OpKind::Math2;
    } else if (!is_math1(call.kind)) {
      return declined(x, true);
    }
    if (call.args.size() != ast::core::arity(call.kind)) return declined(x, true);
    uint32_t* slots[] = {&op.a, &op.b, &op.c};
    for (size_t i = 0; i < call.args.size(); ++i) {
      const std::optional<uint32_t> a = node(call.args[i]);
      if (!a) return std::nullopt;
      *slots[i] = *a;
    }
    return push(op);
  }

  static std::optional<OpKind> binary(Kind k) {
    switch (k) {
      case Kind::Add: return OpKind::Add;
      case Kind::Sub: return OpKind::Sub;
      case Kind::Mul: return OpKind::Mul;
      case Kind::Div: return OpKind::Div;
      case Kind::Less: return OpKind::Less;
      case Kind::LessEq: return OpKind::LessEq;
      case Kind::Greater: return OpKind::Greater;
      case Kind::GreaterEq: return OpKind::GreaterEq;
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
  if (!c.node(e)) return std::nullopt;
  return p;
}

bool Program::run(size_t rows, std::span<Column> columns, absl::FunctionRef<bool(size_t, Column&)> fill,
                  ResultCells& out) const {
  for (size_t i = 0; i < ops_.size(); ++i) {
    const Op& op = ops_[i];
    Column& o = columns[i];
    o.reset(rows);
    const Column& a = columns[op.a];
    const Column& b = columns[op.b];
    const Column& c = columns[op.c];
    switch (op.kind) {
      case OpKind::Leaf:
        if (!fill(op.kernel, o)) return false;
        // What the kernel wrote, every row included.
        o.seen = 0;
        for (size_t r = 0; r < rows; ++r) o.seen |= bit(o.kinds[r]);
        break;
      case OpKind::Literal: literal(*op.expr, o, rows); break;
      case OpKind::Add: binary_number(a, b, o, rows, Cell::Num, [](float x, float y) { return x + y; }); break;
      case OpKind::Sub: binary_number(a, b, o, rows, Cell::Num, [](float x, float y) { return x - y; }); break;
      case OpKind::Mul: binary_number(a, b, o, rows, Cell::Num, [](float x, float y) { return x * y; }); break;
      case OpKind::Div: binary_number(a, b, o, rows, Cell::Num, [](float x, float y) { return x / y; }); break;
      case OpKind::Less: binary_number(a, b, o, rows, Cell::Bool, [](float x, float y) { return x < y; }); break;
      case OpKind::LessEq: binary_number(a, b, o, rows, Cell::Bool, [](float x, float y) { return x <= y; }); break;
      case OpKind::Greater: binary_number(a, b, o, rows, Cell::Bool, [](float x, float y) { return x > y; }); break;
      case OpKind::GreaterEq:
        binary_number(a, b, o, rows, Cell::Bool, [](float x, float y) { return x >= y; });
        break;
      case OpKind::Eq: equal(a, b, o, rows, false); break;
      case OpKind::Neq: equal(a, b, o, rows, true); break;
      case OpKind::And: logic(a, b, o, rows, true); break;
      case OpKind::Or: logic(a, b, o, rows, false); break;
      case OpKind::Coalesce:
        for (size_t r = 0; r < rows; ++r) copy(o, a.kinds[r] == Cell::None ? b : a, r);
        break;
      case OpKind::If:
        for (size_t r = 0; r < rows; ++r) {
          if (a.kinds[r] != Cell::Bool) {
            o.set(r, Cell::Failed);  // "Condition must be true/false", or the condition's error
          } else {
            copy(o, a.ints[r] != 0 ? b : c, r);
          }
        }
        break;
      case OpKind::DateDiff: date_diff(a, b, o, rows); break;
      case OpKind::Math1:
        for (size_t r = 0; r < rows; ++r) {
          is_number(a.kinds[r]) ? set_num(o, r, eval::math1(op.func, a.nums[r])) : o.set(r, Cell::Failed);
        }
        break;
      case OpKind::Math2:
        for (size_t r = 0; r < rows; ++r) {
          is_number(a.kinds[r]) && is_number(b.kinds[r]) ? set_num(o, r, eval::math2(op.func, a.nums[r], b.nums[r]))
                                                         : o.set(r, Cell::Failed);
        }
        break;
      case OpKind::Clamp: clamp(a, b, c, o, rows); break;
    }
  }
  const Column& v = columns[ops_.size() - 1];
  if (v.seen & bit(Cell::Failed)) return false;
  for (size_t r = 0; r < rows; ++r) {
    switch (v.kinds[r]) {
      case Cell::None: out.put_none(r); break;
      case Cell::Int: out.put_int(r, v.ints[r]); break;
      case Cell::Num: out.put_num(r, v.nums[r]); break;
      case Cell::Bool: out.put(r, Value::Bool(v.ints[r] != 0)); break;
      case Cell::Str: out.put_str(r, v.texts[r]); break;
      case Cell::DateTime: out.put_datetime(r, v.times[r]); break;
      case Cell::Date: out.put(r, Value::Date(platform::Date(v.ints[r]))); break;
      case Cell::Failed: internal_failure("per-date expression: a failed row past the check");
    }
  }
  return true;
}

}  // namespace veltrane::query_plan::exprs
