#include "engine/query_plan.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "absl/container/flat_hash_map.h"
#include "engine/aggr.h"
#include "engine/bare_rows.h"
#include "engine/evaluation/scalar.h"
#include "engine/kernels/all_events.h"
#include "engine/kernels/kinds.h"
#include "engine/kernels/group_by.h"
#include "engine/kernels/row_exprs.h"
#include "engine/partial_agg.h"
#include "engine/platform/hash_room.h"
#include "engine/query_plan_exprs.h"
#include "engine/stats.h"

namespace veltrane::query_plan {

using ast::core::AggrExpr;
using ast::core::Expr;
using event::AttributeRef;
using event::Event;
using interval::NaiveDateTimeInterval;
using platform::DateTime;
using value::Value;
using K = ast::core::AggregateFunction::Kind;
using Kind = Expr::Kind;
namespace scalar = evaluation::scalar;

namespace {

std::atomic<bool> enabled{true};

// What a kernel reads of an event as the aggregated value.
enum class Source : uint8_t {
  Wildcard,   // `*`, or an untyped name the store saw only as *
  None,       // an untyped name the store saw only as None
  EventTime,  // event_time
  Attribute,  // the event's attribute
  Row,        // any other per-event expression, evaluated per row (row_exprs.h)
};

// A row's value as the kernels tell it apart.
using kernels::kinds::RowKind;
using kernels::kinds::bit;

struct ValueRead {
  ValueRead() = default;
  ValueRead(Source s, const event::AttributeKey* k, std::shared_ptr<const row_exprs::RowExpr> r = nullptr)
      : source(s), key(k), row(std::move(r)) {}
  Source source = Source::Wildcard;
  const event::AttributeKey* key = nullptr;  // Attribute: borrowed from the tree
  std::shared_ptr<const row_exprs::RowExpr> row;  // Row
};

// A where condition as a small tree of typed tests.
struct CondNode {
  enum class Op : uint8_t { Eq, Neq, Order, And, Or, Row };
  CondNode(Op o, const event::AttributeKey* k, std::string_view t, float x, bool attribute_on_left, int l, int r,
           std::shared_ptr<const row_exprs::RowExpr> row_expr = nullptr)
      : op(o), key(k), text(t), number(x), attribute_left(attribute_on_left), left(l), right(r),
        row(std::move(row_expr)) {}
  Op op;
  scalar::Op order = scalar::Op::Less;       // Order: the ordering
  const event::AttributeKey* key = nullptr;  // leaves: the attribute tested
  std::string_view text;                     // Eq / Neq: the literal
  float number = 0.0f;                       // Order: the literal
  bool attribute_left = true;                // comparisons: which side the attribute is on
  int left = -1, right = -1;                 // And / Or: node indices
  std::shared_ptr<const row_exprs::RowExpr> row;  // Row: the whole condition, evaluated per row
};

// A row's where outcome: the condition's truth, or nullopt where its
// evaluation fails.
using Pass = std::optional<scalar::Truth>;

std::optional<ValueRead> compile_value(const Expr& e, const eval::EvalPlan& plan) {
  if (e.kind() == Kind::Wildcard) return ValueRead{Source::Wildcard, nullptr};
  if (e.kind() == Kind::EventTime) return ValueRead{Source::EventTime, nullptr};
  if (e.kind() == Kind::AttrUntyped) {
    const eval::EvalPlan::Untyped* u = plan.untyped(e);
    if (u != nullptr && *u == eval::EvalPlan::Untyped::None) return ValueRead{Source::None, nullptr};
    if (u != nullptr && *u == eval::EvalPlan::Untyped::Wildcard) return ValueRead{Source::Wildcard, nullptr};
  }
  if (const event::AttributeKey* key = eval::direct_attribute_key(e, &plan)) return ValueRead{Source::Attribute, key};
  return std::nullopt;
}

// The variables a feature reads as literals: each defined once, by a
// feature evaluated before it, as a literal, so that it holds that value at
// every date.
class VariableLiterals {
 public:
  explicit VariableLiterals(const features::Features& features) : rank_(features.features.size(), 0) {
    for (size_t r = 0; r < features.evaluation_order.size(); ++r) {
      if (features.evaluation_order[r] < rank_.size()) rank_[features.evaluation_order[r]] = r;
    }
    absl::flat_hash_map<std::string_view, size_t> definitions;
    for (size_t i = 0; i < features.features.size(); ++i) {
      const Expr& e = features.features[i].expr;
      if (e.kind() != Kind::VariableAssign) continue;
      platform::make_hash_room(definitions);
      ++definitions[e.name()];
      const Kind k = e.inner().kind();
      if (k == Kind::LitInt || k == Kind::LitNum || k == Kind::LitStr) {
        platform::make_hash_room(literals_);
        literals_[e.name()] = {&e.inner(), i};
      } else {
        platform::make_hash_room(definers_);
        definers_[e.name()] = i;
      }
    }
    for (const auto& [name, count] : definitions) {
      if (count > 1) literals_.erase(name);
      if (count > 1) definers_.erase(name);
    }
  }
  // Whether `feature` defines a variable, once and otherwise than by a
  // literal: its values may then be a kernel's, read as a column.
  bool defines_column(size_t feature, std::string_view name) const {
    auto it = definers_.find(name);
    return it != definers_.end() && it->second == feature;
  }
  // The feature defining the variable `e` reads, where it is such a
  // definition evaluated before the reader.
  std::optional<size_t> definer(const Expr& e) const {
    if (e.kind() != Kind::ContextAttr || !e.key().is_single()) return std::nullopt;
    auto it = definers_.find(e.key().parts.front());
    if (it == definers_.end() || rank_[it->second] >= rank_[reader_]) return std::nullopt;
    return it->second;
  }
  // The feature whose conditions are compiled next.
  void set_reader(size_t feature) { reader_ = feature; }
  // `e`, or the literal of the variable it reads.
  const Expr& resolve(const Expr& e) const {
    if (e.kind() != Kind::ContextAttr || !e.key().is_single()) return e;
    auto it = literals_.find(e.key().parts.front());
    if (it == literals_.end() || rank_[it->second.second] >= rank_[reader_]) return e;
    return *it->second.first;
  }

 private:
  std::vector<size_t> rank_;  // each feature's place in the evaluation order
  absl::flat_hash_map<std::string_view, std::pair<const Expr*, size_t>> literals_;  // the literal and its feature
  absl::flat_hash_map<std::string_view, size_t> definers_;  // defined once otherwise: the defining feature
  size_t reader_ = 0;
};

// `e` evaluated per row by the interpreter (row_exprs.h), its variables
// read as `vars` resolves them; null when it is not per-event.
std::shared_ptr<const row_exprs::RowExpr> compile_row(const Expr& e, const eval::EvalPlan& plan,
                                                      const VariableLiterals& vars) {
  std::optional<row_exprs::RowExpr> row = row_exprs::RowExpr::compile(e, plan, [&](const Expr& x) -> const Expr* {
    const Expr& r = vars.resolve(x);
    return &r == &x ? nullptr : &r;
  });
  if (!row) return nullptr;
  return std::make_shared<const row_exprs::RowExpr>(*std::move(row));
}

int compile_cond_or_row(const Expr& e, const eval::EvalPlan& plan, const VariableLiterals& vars,
                        std::vector<CondNode>& nodes, std::string* why = nullptr);

// -1, `why` (may be null) set to `text`.
int declined(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
  return -1;
}

// Appends the condition's nodes; the index of its root, or -1 when it is
// not compiled (`why`, may be null: the first node not compiled).
int compile_cond(const Expr& e, const eval::EvalPlan& plan, const VariableLiterals& vars,
                 std::vector<CondNode>& nodes, std::string* why = nullptr) {
  using Op = CondNode::Op;
  const Kind k = e.kind();
  if (k == Kind::And || k == Kind::Or) {
    const int l = compile_cond_or_row(e.left(), plan, vars, nodes, why);
    if (l < 0) return -1;
    const int r = compile_cond_or_row(e.right(), plan, vars, nodes, why);
    if (r < 0) return -1;
    nodes.push_back(CondNode{k == Kind::And ? Op::And : Op::Or, nullptr, {}, 0.0f, true, l, r});
    return int(nodes.size() - 1);
  }
  if (k == Kind::Eq || k == Kind::Neq) {
    const Expr* attr = &vars.resolve(e.left());
    const Expr* lit = &vars.resolve(e.right());
    if (attr->kind() == Kind::LitStr) std::swap(attr, lit);
    if (lit->kind() != Kind::LitStr) return declined(why, describe(e) + " without a text literal");
    const event::AttributeKey* key = eval::direct_attribute_key(*attr, &plan);
    if (key == nullptr) return declined(why, describe(*attr));
    nodes.push_back(CondNode{k == Kind::Eq ? Op::Eq : Op::Neq, key, lit->text(), 0.0f, true, -1, -1});
    return int(nodes.size() - 1);
  }
  const std::optional<scalar::Op> order = scalar::operator_of(k);
  if (!order || !scalar::is_ordering(*order)) return declined(why, describe(e));
  auto literal = [](const Expr& x) -> std::optional<float> {
    if (x.kind() == Kind::LitNum) return x.lit_num();
    if (x.kind() == Kind::LitInt) return float(x.lit_int());
    return std::nullopt;
  };
  const event::AttributeKey* key = eval::direct_attribute_key(e.left(), &plan);
  std::optional<float> number = literal(vars.resolve(e.right()));
  bool attribute_left = true;
  if (key == nullptr || !number) {
    key = eval::direct_attribute_key(e.right(), &plan);
    number = literal(vars.resolve(e.left()));
    attribute_left = false;
  }
  if (key == nullptr || !number) {
    // A number literal beside something else than an attribute: that.
    if (literal(vars.resolve(e.right()))) return declined(why, describe(e.left()));
    if (literal(vars.resolve(e.left()))) return declined(why, describe(e.right()));
    return declined(why, describe(e) + " without a number literal");
  }
  nodes.push_back(CondNode{Op::Order, key, {}, *number, attribute_left, -1, -1});
  nodes.back().order = *order;
  return int(nodes.size() - 1);
}

// compile_cond, or else `e` as one node evaluated per row. Either sort
// gives its row's truth, which and / or combine as the interpreter does
// (scalar.h), so the sides of one condition may be of either sort.
int compile_cond_or_row(const Expr& e, const eval::EvalPlan& plan, const VariableLiterals& vars,
                        std::vector<CondNode>& nodes, std::string* why) {
  const size_t mark = nodes.size();
  const int i = compile_cond(e, plan, vars, nodes, why);
  if (i >= 0) return i;
  nodes.erase(nodes.begin() + ptrdiff_t(mark), nodes.end());
  std::shared_ptr<const row_exprs::RowExpr> row = compile_row(e, plan, vars);
  if (!row) return -1;
  nodes.push_back(CondNode(CondNode::Op::Row, nullptr, {}, 0.0f, true, -1, -1, std::move(row)));
  return int(nodes.size() - 1);
}

// What `key` names in `e`. A name without parts after the first, the
// usual one, is found by its interned id inline.
AttributeRef attribute(const Event& e, const event::AttributeKey& key) {
  return key.parts.size() == 1 ? e.find_attribute(key.first_id) : e.find_attribute(key);
}

// The outcome of the interpreter's where evaluation on `e`; `rows`: the
// context of the row expressions (row_exprs.h), `memos` their memos, by
// node.
Pass eval_cond(const std::vector<CondNode>& nodes, int i, const Event& e, eval::EvalContext& rows,
               std::span<row_exprs::Memo> memos) {
  using Op = CondNode::Op;
  const CondNode& n = nodes[size_t(i)];
  switch (n.op) {
    case Op::And:
    case Op::Or: {
      // Both sides are evaluated; an error of either fails the row.
      const Pass l = eval_cond(nodes, n.left, e, rows, memos);
      if (!l) return l;
      const Pass r = eval_cond(nodes, n.right, e, rows, memos);
      if (!r) return r;
      return scalar::truth(scalar::logic(n.op == Op::And, *l, *r));
    }
    case Op::Eq:
    case Op::Neq: {
      const std::optional<bool> eq = scalar::equal(scalar::of(attribute(e, *n.key)), scalar::Scalar::str(n.text));
      if (!eq) return std::nullopt;  // "Incomparable types"
      return scalar::truth((n.op == Op::Eq) == *eq);
    }
    case Op::Order: {
      const std::optional<float> x = scalar::number(scalar::of(attribute(e, *n.key)));
      if (!x) return std::nullopt;  // "Cannot apply function"
      return scalar::truth(n.attribute_left ? scalar::order(n.order, *x, n.number)
                                            : scalar::order(n.order, n.number, *x));
    }
    case Op::Row: return n.row->truth(e, rows, memos[size_t(i)]);
  }
  internal_failure("where node out of range");
}

// A row's value kind and number (Num itself, Int rounded, Bool 1 / 0).
std::pair<RowKind, float> read_kind(const ValueRead& read, const Event& e) {
  switch (read.source) {
    case Source::Wildcard: return {RowKind::Wildcard, 1.0f};
    case Source::None: return {RowKind::None, 0.0f};
    case Source::EventTime: return {RowKind::Other, 0.0f};
    case Source::Row: internal_failure("read_kind: a row expression is read by its evaluation");
    case Source::Attribute: break;
  }
  const AttributeRef r = attribute(e, *read.key);
  switch (r.kind) {
    case AttributeRef::Kind::Missing:
    case AttributeRef::Kind::None: return {RowKind::None, 0.0f};
    case AttributeRef::Kind::Bool: return {RowKind::Bool, r.flag ? 1.0f : 0.0f};
    case AttributeRef::Kind::Num: return {RowKind::Num, r.num};
    case AttributeRef::Kind::Str: return {RowKind::Other, 0.0f};
    case AttributeRef::Kind::Stored:
      if (const int32_t* n = r.value->get_if<int32_t>()) return {RowKind::Int, float(*n)};
      if (r.value->is_none()) return {RowKind::None, 0.0f};
      return {RowKind::Other, 0.0f};
  }
  internal_failure("attribute kind out of range");
}

// A row expression's value (row_exprs.h) as read_kind reads an attribute's.
std::pair<RowKind, float> read_kind(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None: return {RowKind::None, 0.0f};
    case Value::Kind::Bool: return {RowKind::Bool, *v.get_if<bool>() ? 1.0f : 0.0f};
    case Value::Kind::Num: return {RowKind::Num, *v.get_if<float>()};
    case Value::Kind::Int: return {RowKind::Int, float(*v.get_if<int32_t>())};
    case Value::Kind::Wildcard: return {RowKind::Wildcard, 1.0f};
    default: return {RowKind::Other, 0.0f};
  }
}

// The value the interpreter gives the row, whole; `time` is the row's
// date-time, the event's own. `e` is read for an attribute only: rows read
// by their times alone have none.
Value read_value(const ValueRead& read, const Event* e, DateTime time) {
  switch (read.source) {
    case Source::Wildcard: return Value::Wildcard();
    case Source::None: return Value::None();
    case Source::EventTime: return Value::DateTime(time);
    case Source::Row: internal_failure("read_value: a row expression is read by its evaluation");
    case Source::Attribute: break;
  }
  const AttributeRef r = attribute(*e, *read.key);
  switch (r.kind) {
    case AttributeRef::Kind::Missing:
    case AttributeRef::Kind::None: return Value::None();
    case AttributeRef::Kind::Bool: return Value::Bool(r.flag);
    case AttributeRef::Kind::Num: return Value::Num(r.num);
    case AttributeRef::Kind::Str: return Value::Str(std::string(r.str));
    case AttributeRef::Kind::Stored: return *r.value;
  }
  internal_failure("attribute kind out of range");
}

// The running kinds' state, as the interpreter's (partial_agg): exact sums,
// added and subtracted in the same order. One pass serves every running
// kind over the same rows, keeping the parts of the state each reads; one
// count serves count(x) and the count of avg, var and stdev: the latter add
// every row count(x) counts, or decline the entity.
using kernels::kinds::Moments;
using RunningKind = kernels::kinds::Definition;

// The definition of running kind k. REQUIRES: is_running(k).
const RunningKind& running_kind(K k) { return *kernels::kinds::moments(k); }

// Whether a running kind declines rows of the kinds `seen`: a kind its
// definition does not read, which the interpreter computes over the whole
// list.
bool running_declines(K k, uint8_t seen) {
  return (seen & ~(running_kind(k).reads | bit(RowKind::Dropped))) != 0;
}

// A running kind's answer at one row, kept for a feature whose `run` comes
// later (NaN for None).
struct Cell {
  double x = 0.0;
};
Cell cell(const RunningKind& d, const Moments& m) { return {d.answer(m.totals(d.parts))}; }
// Puts a cell typed: no Value is made per row.
void put(const RunningKind& d, Cell c, ResultCells& out, size_t row) {
  if (d.integral) {
    out.put_int(row, int32_t(c.x));
  } else if (std::isnan(c.x)) {
    out.put_none(row);
  } else {
    out.put_num(row, float(c.x));
  }
}

// The interpreter's sliding loop over one column's rows: the same windows
// (`cuts`, per date) in the same order, the same decisions to slide or
// rebuild, the rows added in order, keeping `parts`. `emit(row, state)` at
// each date that ends a row (`row_of`, per date).
template <typename Emit>
void slide(std::span<const std::pair<size_t, size_t>> cuts, std::span<const uint32_t> row_of,
           std::span<const RowKind> kinds, std::span<const float> numbers, uint8_t parts, Moments& running,
           Moments& leaving, Emit&& emit) {
  auto add = [&](Moments& m, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      const RowKind rk = kinds[i];
      if (rk == RowKind::Dropped || rk == RowKind::None) continue;
      m.add(parts, numbers[i]);
    }
  };
  const size_t n_dates = cuts.size();
  running.clear();
  size_t plo = 0, phi = 0;
  for (size_t i = 0; i < n_dates; ++i) {
    const auto [lo, hi] = cuts[i];
    const bool slide = i > 0 && lo >= plo && hi >= phi && lo < phi && lo - plo <= hi - lo;
    if (slide) {
      if (lo > plo) {
        leaving.clear();
        add(leaving, plo, lo);
        running.subtract(parts, leaving);
      }
      add(running, phi, hi);
    } else {
      running.clear();
      add(running, lo, hi);
    }
    plo = lo;
    phi = hi;
    if (i + 1 == n_dates || row_of[i + 1] != row_of[i]) emit(size_t(row_of[i]), running);
  }
}

// A date-time as one integer, nanoseconds since the epoch, that orders as
// the date-time does; nullopt beyond about 290 years from the epoch.
constexpr int64_t kKeySeconds = 9'000'000'000;
std::optional<int64_t> time_key(DateTime t) {
  const int64_t s = t.seconds_since_epoch();
  if (s <= -kKeySeconds || s >= kKeySeconds) return std::nullopt;
  return s * int64_t(DateTime::kNanosPerSecond) + int64_t(t.nanos());
}

// The first position in `keys` (ascending) whose key is not below `t`,
// without a branch per step: an entity's dates cut every window of every
// feature, and a mispredicted comparison costs more than the step itself.
size_t lower_bound(std::span<const int64_t> keys, int64_t t) {
  if (keys.empty()) return 0;
  const int64_t* base = keys.data();
  size_t len = keys.size();
  while (len > 1) {
    const size_t half = len / 2;
    base = base[half] < t ? base + half : base;
    len -= half;
  }
  return size_t(base - keys.data()) + (*base < t ? 1 : 0);
}

// Where `t` goes among the rows, as aggr::cut puts it: the first row not
// before it, or with `upper` not at or before it.
size_t seek(std::span<const int64_t> keys, DateTime t, bool upper) {
  const std::optional<int64_t> key = time_key(t);
  // Every row's key exists: a bound beyond the keys' range lies beyond
  // every row.
  if (!key) return t.seconds_since_epoch() < 0 ? 0 : keys.size();
  return lower_bound(keys, upper ? *key + 1 : *key);
}

bool is_running(K k) { return kernels::kinds::moments(k) != nullptr; }
bool is_positional(K k) { return kernels::kinds::edge(k) != nullptr; }

}  // namespace

// Asked once per query: a test or benchmark may turn the kernels off and on
// between the queries of one process.
bool kernels_enabled() { return enabled.load(std::memory_order_relaxed); }
void set_kernels_enabled(bool on) { enabled.store(on, std::memory_order_relaxed); }

// ---------------------------------------------------------------------------
// The compiled query

namespace {

// Rows of one distinct (event type, where, aggregated expression).
struct KernelRows {
  std::optional<std::string> event_type;
  const Expr* cond = nullptr;  // borrowed; null: none
  const Expr* value = nullptr;  // borrowed
  ValueRead read;
  std::vector<CondNode> cond_nodes;
  int cond_root = -1;
  size_t fetch = 0;   // the distinct event type whose rows it reads
  size_t values = 0;  // the distinct (event type, aggregated expression) whose values it reads
};

// One distinct (event type, aggregated expression).
struct KernelValues {
  size_t fetch = 0;
  const Expr* expr = nullptr;  // borrowed
  ValueRead read;
};

enum class Shape : uint8_t {
  ObsDate,      // obs_dt
  EntityId,     // @entities.<type>: the entity key's id of that type
  Aggregation,  // the aggregation itself
  DiffFromObs,  // date_diff(obs_dt, aggregation)
  DiffToObs,    // date_diff(aggregation, obs_dt)
  Variable,     // a variable whose definition has a kernel: its values, as that kernel put them
  Expression,   // per-date nodes over the values of kernels of the shapes above (its leaves)
};

struct Kernel {
  Shape shape;
  const AggrExpr* aggr = nullptr;  // null for the shapes without aggregation
  K kind = K::Count;
  size_t window = 0;
  size_t column = 0;
  // Reads every row's value and where outcome. Positional kinds without a
  // where condition read only the rows they stop at, count(*) without one
  // none.
  bool reads = false;
  std::string_view entity_type;  // EntityId
  size_t program = 0;            // Expression: its index among the plan's programs
  // The feature's evaluation plan at compile time (borrowed) and the events
  // without entities it holds apart for the aggregation, looked up once.
  const eval::EvalPlan* plan = nullptr;
  const bare_rows::BareRows* bare = nullptr;
  size_t definer = 0;  // Variable: the feature that defines it
  std::optional<group_by::Clause> clause = std::nullopt;  // a group-by or having clause
};

// What one pass over a fetch's rows reads for the kernels that read rows
// whole: value columns, and the columns whose where condition it tests.
struct FetchReads {
  std::vector<size_t> values;
  std::vector<size_t> conds;
  bool blocks = false;  // some of them read the events' blocks (an attribute)
};

struct StoreBuffers;

// The compiled parts of a query.
struct Plan {
  std::vector<std::optional<Kernel>> kernels;  // by feature index
  // By feature index: the variable a feature with a kernel defines (empty:
  // it defines none), borrowed from the tree.
  std::vector<std::string_view> defines;
  std::vector<Kernel> leaves;                  // the leaves of the programs
  std::vector<exprs::Program> programs;        // the Expression kernels'
  std::vector<const interval::NewInterval*> windows;
  std::vector<KernelRows> columns;
  std::vector<std::optional<std::string>> fetches;  // distinct event types
  std::vector<KernelValues> values;
  std::vector<FetchReads> reads;  // per fetch
  // Per fetch: every kernel on it answers from the rows' times alone and no
  // feature left to the interpreter reads its event type, so the store is
  // asked for the times only.
  std::vector<bool> times_only;
  // Per kernel (the features' by feature index, then the leaves'): its group
  // of running kernels that read the same rows over the same window (kAlone:
  // none); per group: its kernels, ascending.
  std::vector<uint32_t> group_of;
  std::vector<std::vector<size_t>> groups;
  uint64_t id = 0;  // unique per compiled plan
  size_t count = 0;
  std::vector<std::string> why;  // by feature index: why it has no kernel ("" where it has)
  // The all-events scope: every kernel reads the store's rows of every
  // type (kernels/all_events.h), read once for the query by the first
  // kernel that runs, under the flag, and shared by the workers.
  bool all_events = false;
  mutable std::once_flag store_once;
  mutable std::shared_ptr<const StoreBuffers> store;
};

std::atomic<uint64_t> next_plan_id{1};

// The values of one (event type, aggregated expression) at the entity's
// rows, before any where condition.
struct ValueColumn {
  std::vector<RowKind> kinds;
  std::vector<float> numbers;
  uint8_t seen = 0;  // a bit per RowKind found among the rows
  // A row expression's values whole, as its rows were evaluated: the kinds
  // that read a row whole read them here rather than evaluate it again.
  std::vector<Value> wholes;
};

// Row j's value whole: an attribute's read from its event, a row
// expression's as its rows were evaluated (the row did not fail: its
// entity declined otherwise).
Value whole_value(const ValueRead& read, const ValueColumn& vc, const Event* e, DateTime time, size_t j) {
  return read.source == Source::Row ? vc.wholes[j] : read_value(read, e, time);
}

// A column with a where condition: each row's value kind where the
// condition holds, Dropped where not.
struct Column {
  std::vector<RowKind> kinds;
  bool usable = false;  // false: the condition fails on some row
  uint8_t seen = 0;     // a bit per RowKind found among the rows
};

// One event type's rows of the entity.
struct FetchRows {
  uint8_t state = 0;  // 0 not fetched; 1 fetched; 2 the fetch does not serve the context
  bool read = false;  // the values and conditions of its FetchReads read
  eval::EntityEvents::Rows rows;
  // The rows' date-times as keys (time_key); not usable when one lies
  // beyond the keys' range.
  uint8_t keys_state = 0;  // 0 not made; 1 usable; 2 not usable
  std::vector<int64_t> keys;
};

// The cut of each date's window from one fetch's rows.
struct Cuts {
  bool ready = false;
  std::vector<std::pair<size_t, size_t>> at;
};

// A window at one date-time, as the worker last materialised it.
struct WindowMemo {
  DateTime at;
  uint8_t state = 0;  // 0 empty; 1 the window; 2 it does not materialise
  NaiveDateTimeInterval window;
};
// Slots per window (a power of two): the distinct dates of a query, shared
// by many entities, mostly find their own.
constexpr unsigned kMemoBits = 10;

// A date-time's slot: by its day, so that the dates of a query on distinct
// days within some years (the usual: one date-time per day, at midnight)
// never share one; the time of day moves it by a hash.
size_t memo_slot(DateTime d) {
  const uint64_t day = uint64_t(int64_t(d.date().days_since_epoch()));
  const uint64_t within = uint64_t(d.seconds_of_day()) * 1'000'000'000u + d.nanos();
  const uint64_t moved = (within * 0x9E3779B97F4A7C15ull) >> (64 - kMemoBits);
  return size_t((day + moved) & ((1u << kMemoBits) - 1));
}

// One worker's buffers.
struct Buffers {
  std::vector<DateTime> dates;    // ascending, repeated date-times kept
  std::vector<uint32_t> row_of;   // row of each date
  bool dates_ok = false;
  bool interrupted = false;  // the query was, when the entity began
  std::vector<std::vector<NaiveDateTimeInterval>> windows;  // per window, per date
  std::vector<uint8_t> window_state;  // 0 not made, 1 made, 2 failed
  std::vector<FetchRows> fetches;
  std::vector<ValueColumn> values;
  std::vector<Column> columns;
  std::vector<Cuts> cuts;  // per (window, fetch)
  // Windows by (window, date-time) across entities: a window depends on
  // the date-time alone, and the entities of a query mostly share dates.
  // Made once the worker has begun kMemoAfter entities of one plan: a
  // small query does not pay for it.
  std::vector<WindowMemo> memo;
  uint64_t memo_plan = 0;  // the plan whose windows the memo holds
  size_t entities = 0;     // entities of that plan begun
  WindowMemo unmemoised;   // the window asked for last, before the memo is made
  Moments running, leaving;
  std::vector<float> numbers;
  std::vector<exprs::Column> expr_columns;  // one per node of the program run
  // By feature index, the variables defined by kernels: their values, and
  // whether the kernel put them (1) for this entity; the features among
  // them whose values the interpreter has not been lent yet.
  std::vector<exprs::Column> defined;
  std::vector<uint8_t> defined_state;
  std::vector<size_t> unlent;
  std::vector<exprs::Column> row_columns;   // the same for a row expression's (row_exprs.h)
  std::vector<uint8_t> by_row;              // per value column of a pass: read row by row
  // The memos of the row expressions, per value column and per node of a
  // condition's column, for the plan `row_memo_plan`: a row expression's
  // value is the same for every entity of the plan.
  std::vector<row_exprs::Memo> value_memos;
  std::vector<std::vector<row_exprs::Memo>> cond_memos;
  uint64_t row_memo_plan = 0;
  // Per kernel of a group (as Plan::group_of): whether a pass of its group
  // holds its cells, and those cells, by row; the kernels (and kinds) one
  // pass serves.
  std::vector<uint8_t> held;
  std::vector<std::vector<Cell>> cells;
  std::vector<std::pair<size_t, const RunningKind*>> pass;
  kernels::kinds::Scratch kinds;
  group_by::Scratch classes;  // the kernels with a group-by or having clause
  std::vector<RowKind> class_kinds;
  std::vector<uint32_t> class_row_of;
  std::vector<uint8_t> absent;  // per row: its window cut no event of the store (all_events.h)
  std::vector<std::pair<size_t, size_t>> narrowed;  // cuts moved into the span they cut (all_events.h)
  std::unique_ptr<Buffers> block;  // a block of the store's rows as it is read
  Value absent_value;
  Decline why = Decline::RowKind;  // the last kernel that declined: why
  DeclineCounts declines;          // per feature, since the worker began
};

constexpr uint32_t kAlone = UINT32_MAX;

// The store's rows under the all-events scope, read as an entity's are,
// by blocks of kStoreBlock rows: each block's values and conditions on
// first use by some entity's windows (under its flag), written once into
// the columns, which are made whole for all the rows beforehand.
constexpr size_t kStoreBlock = 256;
struct StoreBuffers {
  kernels::all_events::StoreRows store;
  Buffers rows;
  bool usable = false;  // false: the kernels do not read this store
  // Per fetch: a flag per block; per block, per value column and per
  // condition of the fetch's FetchReads, the RowKinds met (and for a
  // condition whether it held on every row).
  struct Blocks {
    std::unique_ptr<std::once_flag[]> read;
    std::vector<uint8_t> value_seen, cond_seen, cond_usable;
  };
  std::vector<Blocks> blocks;
};

// The rows a kernel reads between two polls of the interrupt: a window may
// hold most of a large entity's rows and there may be a date per row, which
// makes a kernel's work quadratic. An interrupted kernel declines, and so
// do the entity's kernels after it: the interpreter reports the interrupt.
constexpr size_t kRowsPerPoll = 4096;

// Whether the query was interrupted, asked once `read` rows passed `next`.
bool interrupted_after(size_t read, size_t& next, const eval::EvalContext& ctx, Buffers& s) {
  if (read < next) return false;
  next = read + kRowsPerPoll;
  s.interrupted = s.interrupted || ctx.interrupted();
  return s.interrupted;
}

// Groups the running kernels that read the same rows over the same window
// (the edge rule is the query's): their sliding passes would make the same
// decisions on the same cuts, and their exact sums do not depend on what
// else a pass keeps.
// Kernel `i` of the plan, numbered as Plan::group_of numbers them (null: a
// feature without one).
const Kernel* kernel_at(const Plan& p, size_t i) {
  if (i < p.kernels.size()) return p.kernels[i] ? &*p.kernels[i] : nullptr;
  return &p.leaves[i - p.kernels.size()];
}

void group_running(Plan& p) {
  const size_t n = p.kernels.size() + p.leaves.size();
  p.group_of.assign(n, kAlone);
  absl::flat_hash_map<std::pair<size_t, size_t>, uint32_t> by_rows;
  for (size_t i = 0; i < n; ++i) {
    const Kernel* kernel = kernel_at(p, i);
    if (!kernel || kernel->shape != Shape::Aggregation || !is_running(kernel->kind) || !kernel->reads ||
        kernel->clause) {
      continue;
    }
    platform::make_hash_room(by_rows);
    const auto [it, added] = by_rows.try_emplace(std::pair(kernel->column, kernel->window), uint32_t(p.groups.size()));
    if (added) p.groups.emplace_back();
    p.groups[it->second].push_back(i);
  }
  // A kernel alone keeps no cells for others.
  for (uint32_t g = 0; g < p.groups.size(); ++g) {
    if (p.groups[g].size() < 2) continue;
    for (size_t i : p.groups[g]) p.group_of[i] = g;
  }
}

// Running kernel `self` (numbered as Plan::group_of, of kind k) over the
// entity's rows: the cells a pass of its group made for it, or one sliding
// pass for it and for every member of its group that holds no cells yet
// and does not decline these rows. A member may decline later for reasons of its own (or never run):
// its cells are then left unread.
void run_running(const Plan& p, size_t self, K k, std::span<const std::pair<size_t, size_t>> cuts,
                 std::span<const RowKind> kinds, std::span<const float> numbers, uint8_t seen, Buffers& s,
                 ResultCells& out) {
  const RunningKind& d = running_kind(k);
  const uint32_t g = p.group_of[self];
  if (g != kAlone && s.held[self]) {
    const std::vector<Cell>& cells = s.cells[self];
    for (size_t row = 0; row < cells.size(); ++row) put(d, cells[row], out, row);
    return;
  }
  s.pass.assign(1, {self, &d});
  uint8_t parts = d.parts;
  if (g != kAlone) {
    const size_t rows = size_t(s.row_of.back()) + 1;
    for (size_t m : p.groups[g]) {
      const K mk = kernel_at(p, m)->kind;
      if (m == self || s.held[m] || running_declines(mk, seen)) continue;
      s.pass.emplace_back(m, &running_kind(mk));
      parts |= running_kind(mk).parts;
      s.cells[m].resize(rows);
      s.held[m] = 1;
    }
  }
  slide(cuts, s.row_of, kinds, numbers, parts, s.running, s.leaving, [&](size_t row, const Moments& m) {
    put(d, cell(d, m), out, row);
    for (size_t j = 1; j < s.pass.size(); ++j) s.cells[s.pass[j].first][row] = cell(*s.pass[j].second, m);
  });
}

constexpr size_t kMemoAfter = 32;

// Window w at date-time d, materialised at most once per worker and date
// once the memo is made.
const WindowMemo& window_at(const Plan& p, size_t w, DateTime d, Buffers& s) {
  const bool memo = !s.memo.empty();
  WindowMemo& m = memo ? s.memo[(w << kMemoBits) | memo_slot(d)] : s.unmemoised;
  if (!memo || m.state == 0 || m.at != d) {
    const std::optional<NaiveDateTimeInterval> x = p.windows[w]->materialize_interval(d, eval::eval_window_bound);
    m.at = d;
    m.state = x ? 1 : 2;
    if (x) m.window = *x;
  }
  return m;
}

// A row expression's values, put column-wise, as read_kind reads them, and
// whole.
class RowKindCells final : public ResultCells {
 public:
  explicit RowKindCells(ValueColumn& vc) : vc_(vc) {}
  void put(size_t row, Value v) override {
    const auto [kind, x] = read_kind(v);
    set(row, kind, x, std::move(v));
  }
  void put_none(size_t row) override { set(row, RowKind::None, 0.0f, Value::None()); }
  void put_int(size_t row, int32_t n) override { set(row, RowKind::Int, float(n), Value::Int(n)); }
  void put_num(size_t row, float x) override { set(row, RowKind::Num, x, Value::Num(x)); }
  void put_str(size_t row, std::string_view t) override { set(row, RowKind::Other, 0.0f, Value::Str(std::string(t))); }
  void put_datetime(size_t row, DateTime t) override { set(row, RowKind::Other, 0.0f, Value::DateTime(t)); }

 private:
  void set(size_t row, RowKind kind, float x, Value whole) {
    vc_.kinds[row] = kind;
    vc_.numbers[row] = x;
    vc_.seen |= bit(kind);
    vc_.wholes[row] = std::move(whole);
  }
  ValueColumn& vc_;
};

// How many rows ahead the pass over a fetch asks for the events' blocks;
// their events (in the store's table), through which a block is found,
// twice as far.
constexpr size_t kReadAhead = 16;

// Reads fetch f's rows once for every value column and condition its
// FetchReads name: an entity's events lie scattered over the store, and
// each first read of one waits on memory, so each event is read once for
// all of them, the next ones asked for while it is.
void read_rows(const Plan& p, size_t f, Buffers& s, const eval::EvalContext& ctx) {
  const FetchReads& reads = p.reads[f];
  const std::span<const Event* const> events = s.fetches[f].rows.events;
  const size_t n = events.size();
  for (size_t v : reads.values) {
    ValueColumn& vc = s.values[v];
    vc.kinds.resize(n);
    vc.numbers.resize(n);
    if (p.values[v].read.source == Source::Row) vc.wholes.resize(n);
    vc.seen = 0;
  }
  for (size_t c : reads.conds) {
    Column& col = s.columns[c];
    col.kinds.resize(n);
    col.usable = true;
    col.seen = 0;
  }
  // An entity has a few dozen rows: the first ones are asked for at once.
  const size_t ahead = reads.blocks ? kReadAhead : 0;
  eval::EvalContext rows = row_exprs::RowExpr::rows_context(ctx);
  if (s.row_memo_plan != p.id) {
    s.value_memos.clear();
    s.cond_memos.clear();
    s.value_memos.resize(p.values.size());
    s.cond_memos.resize(p.columns.size());
    for (size_t c = 0; c < p.columns.size(); ++c) s.cond_memos[c].resize(p.columns[c].cond_nodes.size());
    s.row_memo_plan = p.id;
  }
  // Row expressions column-wise where they can be; the others, and those
  // where some row failed that way, row by row below.
  s.by_row.assign(reads.values.size(), 1);
  for (size_t k = 0; k < reads.values.size(); ++k) {
    const ValueRead& read = p.values[reads.values[k]].read;
    if (read.source != Source::Row || !read.row->columnar()) continue;
    RowKindCells cells(s.values[reads.values[k]]);
    if (read.row->eval_column(events, s.row_columns, rows, cells)) s.by_row[k] = 0;
  }
  for (size_t i = 0; i < std::min(n, 2 * ahead); ++i) __builtin_prefetch(events[i]);
  for (size_t i = 0; i < std::min(n, ahead); ++i) events[i]->prefetch();
  for (size_t i = 0; i < n; ++i) {
    if (ahead != 0 && i + 2 * ahead < n) __builtin_prefetch(events[i + 2 * ahead]);
    if (ahead != 0 && i + ahead < n) events[i + ahead]->prefetch();
    const Event& e = *events[i];
    for (size_t k = 0; k < reads.values.size(); ++k) {
      if (!s.by_row[k]) continue;
      const size_t v = reads.values[k];
      ValueColumn& vc = s.values[v];
      const ValueRead& read = p.values[v].read;
      if (read.source == Source::Row) {
        Result<Value> whole = read.row->eval(e, rows, s.value_memos[v]);
        const auto [kind, number] = whole ? read_kind(*whole) : std::pair{RowKind::Fails, 0.0f};
        vc.kinds[i] = kind;
        vc.numbers[i] = number;
        vc.seen |= bit(kind);
        if (whole) vc.wholes[i] = *std::move(whole);
        continue;
      }
      const auto [kind, number] = read_kind(read, e);
      vc.kinds[i] = kind;
      vc.numbers[i] = number;
      vc.seen |= bit(kind);
    }
    for (size_t c : reads.conds) {
      const KernelRows& source = p.columns[c];
      Column& col = s.columns[c];
      const Pass pass = eval_cond(source.cond_nodes, source.cond_root, e, rows, s.cond_memos[c]);
      if (!pass) col.usable = false;
      const RowKind kind = pass && scalar::passes(*pass) ? s.values[source.values].kinds[i] : RowKind::Dropped;
      col.kinds[i] = kind;
      col.seen |= bit(kind);
    }
  }
  s.fetches[f].read = true;
}

// The fetch's date-times as keys (time_key), once.
void make_keys(FetchRows& fetch) {
  if (fetch.keys_state != 0) return;
  const std::span<const DateTime> times = fetch.rows.times;
  fetch.keys_state = 1;
  fetch.keys.resize(times.size());
  for (size_t i = 0; i < times.size(); ++i) {
    const std::optional<int64_t> key = time_key(times[i]);
    if (!key) {
      fetch.keys_state = 2;
      break;
    }
    fetch.keys[i] = *key;
  }
}

// Under the all-events scope, the rows every kernel reads: the store's,
// fetched and keyed once for the query by the first kernel that runs (the
// others wait for it), then read by all; their values and conditions are
// read block by block (read_store_blocks). Null where the kernels do not
// read them.
const Buffers* store_rows(const Plan& p, const eval::EvalContext& ctx) {
  std::call_once(p.store_once, [&] {
    auto b = std::make_shared<StoreBuffers>();
    if (b->store.fetch(ctx)) {
      Buffers& r = b->rows;
      const size_t n = b->store.rows().times.size();
      const size_t n_blocks = (n + kStoreBlock - 1) / kStoreBlock;
      r.fetches.resize(p.fetches.size());
      r.values.resize(p.values.size());
      r.columns.resize(p.columns.size());
      b->blocks.resize(p.fetches.size());
      for (size_t f = 0; f < p.fetches.size(); ++f) {
        FetchRows& fetch = r.fetches[f];
        fetch.state = 1;
        fetch.rows = b->store.rows();
        fetch.read = true;
        make_keys(fetch);
        const FetchReads& reads = p.reads[f];
        for (size_t v : reads.values) {
          r.values[v].kinds.resize(n);
          r.values[v].numbers.resize(n);
          if (p.values[v].read.source == Source::Row) r.values[v].wholes.resize(n);
        }
        for (size_t c : reads.conds) r.columns[c].kinds.resize(n);
        StoreBuffers::Blocks& blocks = b->blocks[f];
        blocks.read = std::make_unique<std::once_flag[]>(n_blocks);
        blocks.value_seen.assign(n_blocks * reads.values.size(), 0);
        blocks.cond_seen.assign(n_blocks * reads.conds.size(), 0);
        blocks.cond_usable.assign(n_blocks * reads.conds.size(), 0);
      }
      b->usable = true;
    }
    p.store = std::move(b);
  });
  return p.store->usable ? &p.store->rows : nullptr;
}

// Reads the blocks of fetch f of the store's rows that the cuts `cuts` hold
// rows of (each once for the query, whoever asks first), and puts what the
// rows of those blocks hold: the RowKinds met in the value column `values`
// (or, with a condition, in the condition's column `column`), and whether
// the condition held on all of them. The rows between an entity's windows
// are neither read nor told. False where the query was interrupted.
bool read_store_blocks(const Plan& p, size_t f, std::span<const std::pair<size_t, size_t>> cuts, size_t values,
                       int column, const eval::EvalContext& ctx, Buffers& s, uint8_t& seen, bool& usable) {
  StoreBuffers& store = const_cast<StoreBuffers&>(*p.store);  // each block written once, under its flag
  StoreBuffers::Blocks& blocks = store.blocks[f];
  const FetchReads& reads = p.reads[f];
  const eval::EntityEvents::Rows all = store.rows.fetches[f].rows;
  const size_t at_value =
      size_t(std::find(reads.values.begin(), reads.values.end(), values) - reads.values.begin());
  const size_t at_cond =
      column < 0 ? 0 : size_t(std::find(reads.conds.begin(), reads.conds.end(), size_t(column)) - reads.conds.begin());
  seen = 0;
  usable = true;
  size_t from = 0, to = 0;  // the run of blocks visited last
  for (const auto& [lo, hi] : cuts) {
   if (lo == hi) continue;
   size_t b = lo / kStoreBlock;
   const size_t end = (hi - 1) / kStoreBlock + 1;
   // Windows that move forward overlapping: the blocks of the run told already.
   if (b >= from && b <= to) {
     b = std::max(b, to);
     to = std::max(to, end);
   } else {
     from = b;
     to = end;
   }
   for (; b < end; ++b) {
    if (ctx.interrupted()) {
      s.interrupted = true;
      return false;
    }
    std::call_once(blocks.read[b], [&] {
      const size_t first = b * kStoreBlock;
      const size_t n = std::min(kStoreBlock, all.times.size() - first);
      if (!s.block) s.block = std::make_unique<Buffers>();
      Buffers& t = *s.block;
      t.fetches.resize(p.fetches.size());
      t.values.resize(p.values.size());
      t.columns.resize(p.columns.size());
      t.fetches[f].rows = {all.times.subspan(first, n), all.events.subspan(first, n)};
      read_rows(p, f, t, ctx);
      for (size_t k = 0; k < reads.values.size(); ++k) {
        ValueColumn& from = t.values[reads.values[k]];
        ValueColumn& into = store.rows.values[reads.values[k]];
        std::copy(from.kinds.begin(), from.kinds.end(), into.kinds.begin() + ptrdiff_t(first));
        std::copy(from.numbers.begin(), from.numbers.end(), into.numbers.begin() + ptrdiff_t(first));
        std::move(from.wholes.begin(), from.wholes.end(), into.wholes.begin() + ptrdiff_t(first));
        blocks.value_seen[b * reads.values.size() + k] = from.seen;
      }
      for (size_t k = 0; k < reads.conds.size(); ++k) {
        const Column& from = t.columns[reads.conds[k]];
        std::copy(from.kinds.begin(), from.kinds.end(), store.rows.columns[reads.conds[k]].kinds.begin() + ptrdiff_t(first));
        blocks.cond_seen[b * reads.conds.size() + k] = from.seen;
        blocks.cond_usable[b * reads.conds.size() + k] = from.usable;
      }
    });
    if (column < 0) {
      seen |= blocks.value_seen[b * reads.values.size() + at_value];
    } else {
      seen |= blocks.cond_seen[b * reads.conds.size() + at_cond];
      usable = usable && blocks.cond_usable[b * reads.conds.size() + at_cond];
    }
   }
  }
  return true;
}

// Whether the row's value is present (not None) and, for `trues`, true;
// `ref` is the attribute read, for an attribute (`e` is read for one only).
bool present(const ValueRead& read, const Event* e, DateTime time, bool trues, AttributeRef& ref) {
  if (trues && read.source != Source::Row) {
    const Value x = read_value(read, e, time);
    return !x.is_none() && value::is_true(x);
  }
  switch (read.source) {
    case Source::Wildcard:
    case Source::EventTime:
    case Source::Row: return true;  // a row expression's rows are read whole: their kinds said so
    case Source::None: return false;
    case Source::Attribute: break;
  }
  ref = attribute(*e, *read.key);
  switch (ref.kind) {
    case AttributeRef::Kind::Missing:
    case AttributeRef::Kind::None: return false;
    case AttributeRef::Kind::Stored: return !ref.value->is_none();
    default: return true;
  }
}

// `f(kernel)` for every kernel that computes an aggregation: the features'
// and the programs' leaves.
template <typename F>
void for_each_aggregation(const Plan& p, F&& f) {
  for (const std::optional<Kernel>& kernel : p.kernels) {
    if (kernel && kernel->aggr != nullptr) f(&*kernel);
  }
  for (const Kernel& kernel : p.leaves) {
    if (kernel.aggr != nullptr) f(&kernel);
  }
}

// Whether the kernel answers from its rows' date-times alone, never reading
// an event: count(*) without a condition, and the positional kinds without
// one over *, event_time or a name the store saw only as None.
bool reads_times_only(const Plan& p, const Kernel& kernel) {
  if (kernel.reads) return false;
  if (kernel.kind == K::Count) return true;
  return is_positional(kernel.kind) && p.columns[kernel.column].read.source != Source::Attribute;
}

// Fills p.times_only. A fetch whose events some feature left to the
// interpreter reads anyway keeps its full rows: the interpreter fetches
// them once for both.
void mark_times_only(const features::Features& features, std::span<const eval::EvalPlan> plans, Plan& p) {
  std::vector<bool> ok(p.fetches.size(), true);
  for_each_aggregation(p, [&](const Kernel* kernel) {
    if (!reads_times_only(p, *kernel)) ok[p.columns[kernel->column].fetch] = false;
  });
  // Every aggregation the interpreter may evaluate: all but the kernels' own
  // (inside them too, though the kernels' parts hold none today).
  auto owns = [&](const Kernel* kernel, const AggrExpr& a) {
    if (kernel == nullptr || kernel->aggr == &a) return kernel != nullptr;
    if (kernel->shape != Shape::Expression) return false;
    const std::span<const size_t> leaves = p.programs[kernel->program].leaves();
    return std::any_of(leaves.begin(), leaves.end(), [&](size_t l) { return p.leaves[l].aggr == &a; });
  };
  auto visit = [&](auto&& self, const Expr& e, const eval::EvalPlan* plan, const Kernel* own) -> void {
    if (e.kind() == Kind::Aggr && !owns(own, e.aggr())) {
      const std::optional<std::string>* type = plan != nullptr ? plan->event_type(e.aggr()) : nullptr;
      for (size_t f = 0; f < p.fetches.size(); ++f) {
        if (type == nullptr || *type == p.fetches[f]) ok[f] = false;
      }
    }
    e.for_each_child([&](const Expr& child) { self(self, child, plan, own); });
  };
  for (size_t i = 0; i < features.features.size(); ++i) {
    const std::optional<Kernel>& kernel = p.kernels[i];
    visit(visit, features.features[i].expr, i < plans.size() ? &plans[i] : nullptr, kernel ? &*kernel : nullptr);
  }
  p.times_only = std::move(ok);
}

// The Expression kernel of `root`: its nodes' program over leaf kernels.
// Adds nothing to the plan where it has none.
// `compile_kernel(node, plan)`: a leaf's kernel, as QueryPlan::compile makes one.
template <typename CompileKernel>
std::optional<Kernel> compile_expression(Plan& p, const Expr& root, const eval::EvalPlan& plan,
                                         const VariableLiterals& variables, CompileKernel&& compile_kernel,
                                         std::string* why) {
  const size_t leaves = p.leaves.size(), windows = p.windows.size(), columns = p.columns.size(),
               fetches = p.fetches.size(), values = p.values.size();
  std::optional<exprs::Program> program = exprs::Program::compile(
      root,
      [&](const Expr& node) -> std::optional<size_t> {
        std::optional<Kernel> leaf = compile_kernel(node, plan);
        if (!leaf) return std::nullopt;
        p.leaves.push_back(*leaf);
        return p.leaves.size() - 1;
      },
      [&](const Expr& node) -> const Expr& { return variables.resolve(node); }, why);
  // Calls over obs_dt and literals alone: the interpreter's walk makes the
  // same calls in fewer steps, and there is no aggregation to share.
  const bool dates_only = std::all_of(p.leaves.begin() + ptrdiff_t(leaves), p.leaves.end(), [](const Kernel& k) {
    return k.shape == Shape::ObsDate || k.shape == Shape::EntityId;
  });
  if (program && program->calls() && dates_only) program.reset();
  if (!program) {
    p.leaves.resize(leaves);
    p.windows.resize(windows);
    p.columns.resize(columns);
    p.fetches.resize(fetches);
    p.values.resize(values);
    return std::nullopt;
  }
  p.programs.push_back(*std::move(program));
  return Kernel{.shape = Shape::Expression, .entity_type = {}, .program = p.programs.size() - 1};
}

}  // namespace

struct QueryPlan::Impl : Plan {};

struct EntityState::Impl : Buffers {};

EntityState::EntityState() : impl_(std::make_unique<Impl>()) {}
EntityState::~EntityState() = default;

QueryPlan::QueryPlan() : impl_(std::make_unique<Impl>()) {}
QueryPlan::~QueryPlan() = default;
QueryPlan::QueryPlan(QueryPlan&&) noexcept = default;
QueryPlan& QueryPlan::operator=(QueryPlan&&) noexcept = default;

QueryPlan QueryPlan::compile(const features::Features& features, std::span<const eval::EvalPlan> plans,
                             const event_index::EventScopeConfig& scope) {
  QueryPlan out;
  Impl& p = *out.impl_;
  p.kernels.resize(features.features.size());
  p.why.assign(features.features.size(), "");
  // Under the all-events scope every aggregation reads the store's events
  // of every type, whatever its `from` clause (kernels/all_events.h).
  p.all_events = std::holds_alternative<event_index::EventScopeConfig::AllEvents>(scope.scope);
  static const std::optional<std::string> kEveryType;
  VariableLiterals variables(features);
  const Expr* feature_root = nullptr;  // the feature compiled, as compile_kernel is called for it
  // Why the last kernel asked for has none (kernels/paths.h); "": no
  // kernel shape, which the per-date program then names.
  std::string why;
  auto decline = [&](std::string text) {
    why = std::move(text);
    return std::nullopt;
  };
  // The kernel of `root` as one of the shapes (Expression excepted), adding
  // the windows, fetches and columns it reads to the plan.
  auto compile_kernel = [&](const Expr& root, const eval::EvalPlan& plan) -> std::optional<Kernel> {
    if (const std::optional<size_t> d = variables.definer(root); d && !p.defines[*d].empty()) {
      return Kernel{.shape = Shape::Variable, .entity_type = {}, .definer = *d};
    }
    if (root.kind() == Kind::ObservationDate) {
      return Kernel{.shape = Shape::ObsDate, .entity_type = {}};
    }
    if (root.kind() == Kind::ContextAttr && root.key().parts.size() == 2 && root.key().parts[0] == "entities") {
      return Kernel{.shape = Shape::EntityId, .entity_type = root.key().parts[1]};
    }
    Shape shape = Shape::Aggregation;
    const Expr* node = &root;
    if (root.kind() == Kind::Function && root.func().kind == ast::core::ExprFuncDiscriminants::DateDiff &&
        root.func().args.size() == 2) {
      const Expr& a = root.func().args[0];
      const Expr& b = root.func().args[1];
      if (a.kind() == Kind::ObservationDate && b.kind() == Kind::Aggr) {
        shape = Shape::DiffFromObs;
        node = &b;
      } else if (b.kind() == Kind::ObservationDate && a.kind() == Kind::Aggr) {
        shape = Shape::DiffToObs;
        node = &a;
      } else {
        return decline("");
      }
    }
    // No kernel shape: the per-date program names what it does not compile.
    if (node->kind() != Kind::Aggr) return decline("");
    const AggrExpr& aggr = node->aggr();
    const K k = aggr.agg_func.kind;
    std::optional<group_by::Clause> clause;
    if (aggr.groupby || aggr.having) {
      const char* const named = aggr.groupby ? "group by" : "having";
      // Only a feature's own value may be a map.
      if (&root != feature_root || shape != Shape::Aggregation) {
        return decline(std::string(named) + " inside an expression");
      }
      if (!(is_running(k) || is_positional(k))) return decline(std::string(named) + " of " + describe(*node));
      clause = group_by::compile(aggr, plan);
      if (!clause) return decline(named);
    }
    if (!is_running(k) && !is_positional(k) && !kernels::kinds::sorted(k) && !kernels::kinds::compiles(aggr)) {
      return decline(describe(*node));
    }
    // A leaf of a per-date expression is computed at every date; the
    // interpreter makes values' lists only at the dates that read them.
    if (k == K::Values && &root != feature_root) return decline("values inside an expression");
    // Inside date_diff only a date can come out: the positional kinds.
    if (shape != Shape::Aggregation && !is_positional(k)) return decline("date_diff of " + describe(*node));
    const std::optional<std::string>* event_type = plan.event_type(aggr);
    if (event_type == nullptr) return decline("aggregation not planned");
    if (p.all_events) event_type = &kEveryType;
    std::optional<ValueRead> read = compile_value(*aggr.agg_expr, plan);
    if (!read) {
      if (auto row = compile_row(*aggr.agg_expr, plan, variables)) read = ValueRead{Source::Row, nullptr, std::move(row)};
    }
    if (!read) return decline("aggregated expression: " + describe(*aggr.agg_expr));
    KernelRows wanted;
    wanted.event_type = *event_type;
    wanted.value = aggr.agg_expr.get();
    wanted.read = *read;
    if (aggr.cond && !row_exprs::holds_at_every_row(*aggr.cond, *event_type)) {
      wanted.cond = aggr.cond.get();
      wanted.cond_root = compile_cond_or_row(*aggr.cond, plan, variables, wanted.cond_nodes, &why);
      if (wanted.cond_root < 0) return decline("where: " + why);
    }
    size_t fetch = 0;
    while (fetch < p.fetches.size() && p.fetches[fetch] != wanted.event_type) ++fetch;
    if (fetch == p.fetches.size()) p.fetches.push_back(wanted.event_type);
    wanted.fetch = fetch;
    size_t values = 0;
    while (values < p.values.size() && !(p.values[values].fetch == fetch && *p.values[values].expr == *wanted.value)) {
      ++values;
    }
    if (values == p.values.size()) p.values.push_back(KernelValues{fetch, wanted.value, wanted.read});
    wanted.values = values;
    size_t column = 0;
    while (column < p.columns.size()) {
      const KernelRows& c = p.columns[column];
      const bool same_cond = (c.cond == nullptr) == (wanted.cond == nullptr) && (c.cond == nullptr || *c.cond == *wanted.cond);
      if (c.event_type == wanted.event_type && same_cond && *c.value == *wanted.value) break;
      ++column;
    }
    if (column == p.columns.size()) p.columns.push_back(std::move(wanted));
    size_t window = 0;
    while (window < p.windows.size() && !(*p.windows[window] == aggr.when)) ++window;
    if (window == p.windows.size()) p.windows.push_back(&aggr.when);
    const KernelRows& rows = p.columns[column];
    const bool counts_rows = k == K::Count && rows.read.source == Source::Wildcard && rows.cond == nullptr;
    // A clause reads the where outcome and value kind of every row; a row
    // expression's rows are evaluated whole, for the positional kinds too.
    const bool reads = clause || (!counts_rows && !(is_positional(k) && rows.cond == nullptr &&
                                                    rows.read.source != Source::Row));
    return Kernel{.shape = shape,
                  .aggr = &aggr,
                  .kind = k,
                  .window = window,
                  .column = column,
                  .reads = reads,
                  .entity_type = {},
                  .plan = &plan,
                  .bare = plan.bare_rows(aggr),
                  .clause = clause};
  };
  p.defines.resize(features.features.size());
  // In evaluation order: a variable's definition is compiled before the
  // features that read it.
  for (size_t i : features.evaluation_order) {
    if (i >= features.features.size() || i >= plans.size()) continue;
    variables.set_reader(i);
    why.clear();
    const Expr* root = &features.features[i].expr;
    const bool defines = root->kind() == Kind::VariableAssign;
    if (defines) {
      if (!variables.defines_column(i, root->name())) {
        p.why[i] = "variable definition";
        continue;
      }
      root = &root->inner();
    }
    // A map or a list is a feature's own value, never a variable's.
    feature_root = defines ? nullptr : root;
    p.kernels[i] = compile_kernel(*root, plans[i]);
    if (!p.kernels[i]) p.kernels[i] = compile_expression(p, *root, plans[i], variables, compile_kernel, &why);
    if (p.kernels[i]) ++p.count;
    if (!p.kernels[i]) p.why[i] = why.empty() ? describe(*root) : why;
    if (p.kernels[i] && defines) p.defines[i] = features.features[i].expr.name();
  }
  // What each fetch's one pass reads: what the kernels that read rows whole
  // read of it.
  p.reads.resize(p.fetches.size());
  for_each_aggregation(p, [&](const Kernel* kernel) {
    if (!kernel->reads) return;
    const KernelRows& rows = p.columns[kernel->column];
    FetchReads& reads = p.reads[rows.fetch];
    if (std::find(reads.values.begin(), reads.values.end(), rows.values) == reads.values.end()) {
      reads.values.push_back(rows.values);
    }
    if (rows.cond_root >= 0 && std::find(reads.conds.begin(), reads.conds.end(), kernel->column) == reads.conds.end()) {
      reads.conds.push_back(kernel->column);
    }
    reads.blocks = reads.blocks || rows.cond_root >= 0 || rows.read.source == Source::Attribute ||
                   rows.read.source == Source::Row;
  });
  mark_times_only(features, plans, p);
  group_running(p);
  p.id = next_plan_id.fetch_add(1, std::memory_order_relaxed);
  return out;
}

bool QueryPlan::compiled(size_t feature) const {
  return feature < impl_->kernels.size() && impl_->kernels[feature].has_value();
}

size_t QueryPlan::compiled_count() const { return impl_->count; }

void QueryPlan::begin_entity(const eval::EvalContext& ctx, EntityState& state) const {
  Buffers& s = *state.impl_;
  const Plan& p = *impl_;
  s.dates_ok = ctx.sorted_obs_dates_into(s.dates).has_value();
  // Asked once per entity: its kernels are short, and an interrupted one
  // declines its features to the interpreter, which stops on it.
  s.interrupted = ctx.interrupted();
  s.row_of.resize(s.dates.size());
  uint32_t row = 0;
  for (size_t i = 0; i < s.dates.size(); ++i) {
    if (i > 0 && s.dates[i] != s.dates[i - 1]) ++row;
    s.row_of[i] = row;
  }
  s.windows.resize(p.windows.size());
  s.window_state.assign(p.windows.size(), 0);
  s.fetches.resize(p.fetches.size());
  for (FetchRows& f : s.fetches) {
    f.state = 0;
    f.read = false;
    f.keys_state = 0;
  }
  s.values.resize(p.values.size());
  s.columns.resize(p.columns.size());
  s.defined_state.assign(p.defines.size(), 0);
  s.unlent.clear();
  s.cuts.resize(p.windows.size() * p.fetches.size());
  for (Cuts& c : s.cuts) c.ready = false;
  if (!p.groups.empty()) {
    s.held.assign(p.group_of.size(), 0);
    s.cells.resize(p.group_of.size());
  }
  if (s.memo_plan != p.id) {
    s.memo.clear();
    s.memo_plan = p.id;
    s.entities = 0;
  }
  if (++s.entities == kMemoAfter) s.memo.assign(p.windows.size() << kMemoBits, WindowMemo{});
  // The entity's windows are asked of the memo once its rows are fetched:
  // their slots load meanwhile.
  for (size_t i = 0; i < s.dates.size() && !s.memo.empty(); ++i) {
    if (i > 0 && s.dates[i] == s.dates[i - 1]) continue;
    const size_t slot = memo_slot(s.dates[i]);
    for (size_t w = 0; w < p.windows.size(); ++w) __builtin_prefetch(&s.memo[(w << kMemoBits) | slot]);
  }
}

namespace {

// A kernel with a group-by or having clause: its kind over each class of
// rows (kernels/group_by.h), at the class's cuts. `fetched` (and `kinds`,
// `numbers`) may be a span of the fetch's rows from its row `first` on.
bool run_classes(const Plan& p, const Kernel& kernel, std::span<const NaiveDateTimeInterval> windows,
                 std::span<const std::pair<size_t, size_t>> cuts, std::span<const RowKind> kinds,
                 std::span<const float> numbers, uint8_t seen, const eval::EntityEvents::Rows& fetched,
                 size_t first, const Buffers& rows_of, Buffers& s, ResultCells& out) {
  static_assert(uint8_t(RowKind::Dropped) == 0 && uint8_t(RowKind::None) == 1);
  const K k = kernel.kind;
  if (is_running(k) && running_declines(k, seen)) return false;
  // var and stdev as the interpreter computes them on the path it takes.
  const RunningKind* running = kernels::kinds::moments(k);
  const bool lists = running && running->list_differs && group_by::per_date_lists(windows, fetched.times, cuts);
  const ValueRead& read = p.columns[kernel.column].read;
  const ValueColumn& vc = rows_of.values[p.columns[kernel.column].values];
  const auto counts = [&](uint32_t j) { return kinds[j] != RowKind::Dropped && kinds[j] != RowKind::None; };
  // The positional kinds: the first or last row of the class that counts
  // (that is true, for the time_of kinds), walking in from the window's edge.
  const kernels::kinds::Definition* edge = kernels::kinds::edge(k);
  const bool from_end = edge && edge->from_end;
  const bool trues = edge && edge->answers_time;
  const auto values = [&](std::span<const uint32_t> rows, std::span<const std::pair<size_t, size_t>> at,
                          std::span<Value> put) {
    if (k == K::Count && !(seen & bit(RowKind::None))) {
      // Every row of the class counts.
      for (size_t i = 0; i < at.size(); ++i) {
        put[i] = Value::Int(int32_t(std::min<size_t>(at[i].second - at[i].first, INT32_MAX)));
      }
      return;
    }
    if (running && !lists) {
      s.class_kinds.resize(rows.size());
      s.numbers.resize(rows.size());
      for (size_t j = 0; j < rows.size(); ++j) {
        s.class_kinds[j] = kinds[rows[j]];
        s.numbers[j] = numbers[rows[j]];
      }
      s.class_row_of.resize(at.size());
      for (size_t i = 0; i < at.size(); ++i) s.class_row_of[i] = uint32_t(i);
      slide(at, s.class_row_of, s.class_kinds, s.numbers, running->parts, s.running, s.leaving,
            [&](size_t i, const Moments& m) { put[i] = kernels::kinds::answer_value(*running, m.totals(running->parts)); });
      return;
    }
    for (size_t i = 0; i < at.size(); ++i) {
      const auto [lo, hi] = at[i];
      if (lists) {
        s.numbers.clear();
        for (size_t j = lo; j < hi; ++j) {
          if (counts(rows[j])) s.numbers.push_back(numbers[rows[j]]);
        }
        put[i] = partial_agg::nan_to_none(Value::Num(running->over_numbers(s.numbers)));
        continue;
      }
      put[i] = Value::None();
      for (size_t step = 0; step < hi - lo; ++step) {
        const uint32_t j = rows[from_end ? hi - 1 - step : lo + step];
        if (!counts(j)) continue;
        if (trues) {
          if (kinds[j] != RowKind::Bool || numbers[j] == 0.0f) continue;
          put[i] = Value::DateTime(fetched.times[j]);
        } else {
          put[i] = partial_agg::nan_to_none(whole_value(read, vc, fetched.events[j], fetched.times[j], first + j));
        }
        break;
      }
    }
  };
  const group_by::Rows rows{cuts, s.row_of, std::span(reinterpret_cast<const uint8_t*>(kinds.data()), kinds.size()),
                            fetched.events};
  return group_by::run(*kernel.clause, k, rows, values, s.classes, out);
}

// false, with the reason the kernel declines.
bool declines(Buffers& s, Decline why) {
  s.why = why;
  return false;
}

// Why no kernel answers for the entity begun, if none does.
std::optional<Decline> cannot_begin(const eval::EvalContext& ctx, const Buffers& s) {
  if (s.interrupted) return Decline::Interrupted;
  if (!s.dates_ok || ctx.entity_events == nullptr) return Decline::NotFetched;
  return std::nullopt;
}

// `kernel`, of a shape other than Expression, for the entity begun
// (QueryPlan::run); `self`: its number, as Plan::group_of numbers kernels.
bool run_kernel(const Plan& p, size_t self, const Kernel& kernel, const eval::EvalContext& ctx, Buffers& s,
                ResultCells& given) {
  kernels::all_events::AbsentCells absent_cells(given);
  ResultCells& out = p.all_events ? absent_cells : given;
  if (const std::optional<Decline> d = cannot_begin(ctx, s)) return declines(s, *d);
  if (s.dates.empty()) return true;

  if (kernel.shape == Shape::ObsDate) {
    for (size_t i = 0; i < s.dates.size(); ++i) out.put_datetime(s.row_of[i], s.dates[i]);
    return true;
  }
  if (kernel.shape == Shape::Variable) {
    if (!s.defined_state[kernel.definer]) return declines(s, Decline::Definer);
    exprs::put_rows(s.defined[kernel.definer], size_t(s.row_of.back()) + 1, out);
    return true;
  }
  if (kernel.shape == Shape::EntityId) {
    if (ctx.entities == nullptr) return declines(s, Decline::EntityType);
    for (const auto& [type, id] : *ctx.entities) {
      if (type.view() != kernel.entity_type) continue;
      for (size_t i = 0; i < s.dates.size(); ++i) {
        if (i + 1 == s.dates.size() || s.row_of[i + 1] != s.row_of[i]) out.put_str(s.row_of[i], id.str());
      }
      return true;
    }
    return declines(s, Decline::EntityType);  // the interpreter's error
  }

  // The events without entities that the plan holds apart are added to the
  // entity's own rows by the interpreter, read once per query rather than
  // again for every entity here.
  const bare_rows::BareRows* bare = ctx.plan == kernel.plan  ? kernel.bare
                                    : ctx.plan != nullptr     ? ctx.plan->bare_rows(*kernel.aggr)
                                                              : nullptr;
  if (!p.all_events && bare != nullptr && bare->may_merge(*kernel.aggr, ctx)) {
    return declines(s, Decline::BareRows);
  }

  // The windows of every date, once per entity for every feature that cuts them.
  if (s.window_state[kernel.window] == 0) {
    std::vector<NaiveDateTimeInterval>& ws = s.windows[kernel.window];
    ws.clear();
    s.window_state[kernel.window] = 1;
    for (DateTime d : s.dates) {
      const WindowMemo& w = window_at(p, kernel.window, d, s);
      if (w.state != 1) {
        s.window_state[kernel.window] = 2;
        break;
      }
      ws.push_back(w.window);
    }
  }
  if (s.window_state[kernel.window] != 1) return declines(s, Decline::Window);
  const std::vector<NaiveDateTimeInterval>& windows = s.windows[kernel.window];

  // The entity's rows of the event type, fetched once per entity, and
  // their values and conditions, read once for every kernel that reads them;
  // under the all-events scope the store's, read once for the query.
  const KernelRows& source = p.columns[kernel.column];
  const K k = kernel.kind;
  Buffers* read_from = &s;
  if (p.all_events) {
    // Fetched, keyed and read already: nothing below writes to them.
    read_from = const_cast<Buffers*>(store_rows(p, ctx));
    if (read_from == nullptr) return declines(s, Decline::NotFetched);
  }
  Buffers& rows_of = *read_from;
  FetchRows& fetch = rows_of.fetches[source.fetch];
  if (fetch.state == 0 && p.times_only[source.fetch]) {
    const std::optional<std::span<const DateTime>> times = ctx.entity_events->times(*kernel.aggr, ctx);
    fetch.state = times ? 1 : 2;
    if (times) fetch.rows = eval::EntityEvents::Rows{*times, {}};
  } else if (fetch.state == 0) {
    const std::optional<eval::EntityEvents::Rows> rows = ctx.entity_events->rows(*kernel.aggr, ctx);
    fetch.state = rows ? 1 : 2;
    if (rows) fetch.rows = *rows;
  }
  if (fetch.state != 1) return declines(s, Decline::NotFetched);
  std::span<const RowKind> kinds;
  std::span<const float> numbers;
  uint8_t seen = 0;
  if (kernel.reads) {
    if (!fetch.read) read_rows(p, source.fetch, rows_of, ctx);
    const ValueColumn& vc = rows_of.values[source.values];
    if (vc.kinds.size() != fetch.rows.events.size()) internal_failure("query plan: a value column of another length");
    numbers = vc.numbers;
    if (source.cond_root >= 0) {
      const Column& col = rows_of.columns[kernel.column];
      if (!p.all_events && !col.usable) return declines(s, Decline::Where);
      kinds = col.kinds;
      seen = col.seen;
    } else {
      kinds = vc.kinds;
      seen = vc.seen;
    }
    if (!p.all_events && (seen & bit(RowKind::Fails))) return declines(s, Decline::RowFails);
  }
  const std::span<const DateTime> times = fetch.rows.times;
  const std::span<const Event* const> events = fetch.rows.events;
  const bool include_end = ctx.query_config != nullptr && ctx.query_config->include_events_on_obs_date;
  const size_t n_dates = s.dates.size();
  // Each date's cut, once per window and event type for every feature
  // that cuts the same rows.
  Cuts& cuts = s.cuts[kernel.window * p.fetches.size() + source.fetch];
  if (!cuts.ready) {
    cuts.at.resize(n_dates);
    make_keys(fetch);
    for (size_t i = 0; i < n_dates; ++i) {
      const NaiveDateTimeInterval& w = windows[i];
      if (fetch.keys_state != 1) {
        cuts.at[i] = aggr::cut(times, w, include_end);
        continue;
      }
      const size_t lo = w.start ? seek(fetch.keys, *w.start, include_end) : 0;
      const size_t hi = w.end ? seek(fetch.keys, *w.end, include_end) : times.size();
      cuts.at[i] = {lo, std::max(lo, hi)};
    }
    cuts.ready = true;
  }
  // The store's rows are read where the entity's windows cut them: what
  // they hold is told by the blocks read.
  const kernels::kinds::Definition* kind_def = kernels::kinds::definition(k);
  const bool kind_kernel = kind_def != nullptr && kernels::kinds::in_kind_kernel(*kind_def);
  if (p.all_events && kernel.reads) {
    bool usable = true;
    // The classes and the kind kernel read every row of the span the
    // entity's windows cut, the rows between them too.
    std::span<const std::pair<size_t, size_t>> visit = cuts.at;
    std::pair<size_t, size_t> whole;
    if (kernel.clause || kind_kernel) {
      whole = kernels::all_events::narrow(cuts.at, s.narrowed);
      visit = std::span(&whole, 1);
    }
    if (!read_store_blocks(p, source.fetch, visit, source.values, source.cond_root >= 0 ? int(kernel.column) : -1,
                           ctx, s, seen, usable)) {
      return declines(s, Decline::Interrupted);
    }
    if (!usable) return declines(s, Decline::Where);
    if (seen & bit(RowKind::Fails)) return declines(s, Decline::RowFails);
  }

  // Under the all-events scope a window that cuts no event of the store is
  // absent: its value is put instead of what the loops below compute for an
  // empty window.
  if (p.all_events && kernel.shape == Shape::Aggregation &&
      kernels::all_events::mark_absent(cuts.at, s.row_of, s.absent)) {
    s.absent_value = kernels::all_events::absent_value(*kernel.aggr);
    absent_cells.put_absent(s.absent, s.absent_value);
  }

  // The classes and the kind kernel read all of their rows once: under the
  // all-events scope, those of the span the entity's windows cut from the
  // store's, its cuts moved to start from the span's first row.
  std::span<const std::pair<size_t, size_t>> at = cuts.at;
  size_t first = 0;
  eval::EntityEvents::Rows span = fetch.rows;
  if (p.all_events && (kernel.clause || kind_kernel)) {
    const auto [lo, hi] = kernels::all_events::narrow(cuts.at, s.narrowed);
    at = s.narrowed;
    first = lo;
    if (!kinds.empty()) kinds = kinds.subspan(lo, hi - lo);
    if (!numbers.empty()) numbers = numbers.subspan(lo, hi - lo);
    span.times = span.times.subspan(lo, hi - lo);
    if (!span.events.empty()) span.events = span.events.subspan(lo, hi - lo);
  }

  if (kernel.clause) {
    return run_classes(p, kernel, windows, at, kinds, numbers, seen, span, first, rows_of, s, out) ||
           declines(s, s.interrupted ? Decline::Interrupted : Decline::KindRows);
  }

  if (kind_kernel) {
    size_t next_poll = kRowsPerPoll;
    const ValueColumn& vc = rows_of.values[source.values];
    const auto whole = [&](size_t j) {
      return whole_value(source.read, vc, span.events[j], span.times[j], first + j);
    };
    const auto polled = [&](size_t rows) { return interrupted_after(rows, next_poll, ctx, s); };
    return kernels::kinds::run(*kernel.aggr, {kinds, numbers, span.times, seen, whole}, at, s.row_of, s.kinds, polled,
                               out) ||
           declines(s, s.interrupted ? Decline::Interrupted : Decline::KindRows);
  }

  if (k == K::Count && !kernel.reads) {
    for (size_t i = 0; i < n_dates; ++i) {
      if (i + 1 < n_dates && s.row_of[i + 1] == s.row_of[i]) continue;
      const auto [lo, hi] = cuts.at[i];
      out.put_int(s.row_of[i], int32_t(std::min<size_t>(hi - lo, INT32_MAX)));
    }
    return true;
  }

  if (is_running(k)) {
    if (running_declines(k, seen)) return declines(s, Decline::RowKind);
    run_running(p, self, k, cuts.at, kinds, numbers, seen, s, out);
    return true;
  }

  if (const kernels::kinds::Definition* sorted = kernels::kinds::sorted(k)) {
    if (seen & kernels::kinds::kAnyRow & ~sorted->reads) return declines(s, Decline::RowKind);
    std::vector<float>& xs = s.numbers;
    size_t rows_read = 0;
    size_t next_poll = kRowsPerPoll;
    for (size_t i = 0; i < n_dates; ++i) {
      if (i + 1 < n_dates && s.row_of[i + 1] == s.row_of[i]) continue;
      const auto [lo, hi] = cuts.at[i];
      rows_read += hi - lo;
      if (interrupted_after(rows_read, next_poll, ctx, s)) return declines(s, Decline::Interrupted);
      xs.clear();
      for (size_t j = lo; j < hi; ++j) {
        const RowKind rk = kinds[j];
        if (rk == RowKind::Dropped || rk == RowKind::None) continue;
        xs.push_back(rk == RowKind::Wildcard ? std::numeric_limits<float>::quiet_NaN() : numbers[j]);
      }
      if (xs.empty()) {
        out.put_none(s.row_of[i]);
        continue;
      }
      stats::local_sort(xs);
      out.put_num(s.row_of[i], stats::percentile_of_sorted(xs, sorted->percentile));
    }
    return true;
  }

  // Positional kinds: the first or last row that counts, found by walking
  // in from the window's edge.
  const kernels::kinds::Definition* edge = kernels::kinds::edge(k);
  const bool from_end = edge && edge->from_end;
  const bool trues = edge && edge->answers_time;
  const ValueRead& read = source.read;
  // Answered by the row's date-time: the time_of kinds, and event_time.
  const bool by_time = trues || read.source == Source::EventTime;
  // Rows read by their times alone have no events: no kernel on them reads one.
  const auto event_at = [&](size_t j) { return events.empty() ? nullptr : events[j]; };
  // The value at the row that answers.
  const auto value_at = [&](size_t j) { return whole_value(read, rows_of.values[source.values], event_at(j), times[j], j); };
  size_t rows_read = 0;
  size_t next_poll = kRowsPerPoll;
  for (size_t i = 0; i < n_dates; ++i) {
    if (i + 1 < n_dates && s.row_of[i + 1] == s.row_of[i]) continue;
    const auto [lo, hi] = cuts.at[i];
    const size_t row = s.row_of[i];
    size_t at = hi;  // the row that answers; hi: none does
    AttributeRef ref;
    for (size_t step = 0; step < hi - lo; ++step) {
      if (interrupted_after(++rows_read, next_poll, ctx, s)) return declines(s, Decline::Interrupted);
      const size_t j = from_end ? hi - 1 - step : lo + step;
      if (kernel.reads) {
        const RowKind rk = kinds[j];
        if (rk == RowKind::Dropped || rk == RowKind::None) continue;
        if (trues && !(rk == RowKind::Bool && numbers[j] != 0.0f)) continue;
      }
      if (present(read, event_at(j), times[j], trues, ref)) {
        at = j;
        break;
      }
    }
    if (at == hi) {
      out.put_none(row);
      continue;
    }
    if (kernel.shape == Shape::Aggregation) {
      if (by_time) {
        out.put_datetime(row, times[at]);
      } else if (ref.kind == AttributeRef::Kind::Num) {
        std::isnan(ref.num) ? out.put_none(row) : out.put_num(row, ref.num);
      } else if (ref.kind == AttributeRef::Kind::Str) {
        out.put_str(row, ref.str);
      } else {
        out.put(row, partial_agg::nan_to_none(value_at(at)));
      }
      continue;
    }
    std::optional<platform::Date> date;
    if (by_time) {
      date = times[at].date();
    } else {
      date = value_at(at).to_date();
    }
    if (!date) {
      out.put_none(row);
      continue;
    }
    const int32_t obs = s.dates[i].date().days_since_epoch();
    out.put_int(row, kernel.shape == Shape::DiffFromObs ? obs - date->days_since_epoch()
                                                        : date->days_since_epoch() - obs);
  }
  return true;
}

}  // namespace

namespace {

// QueryPlan::run, its reason to decline in s.why.
bool run_feature(const Plan& p, size_t feature, const eval::EvalContext& ctx, Buffers& s, ResultCells& out) {
  const Kernel& kernel = *p.kernels[feature];
  if (kernel.shape != Shape::Expression) return run_kernel(p, feature, kernel, ctx, s, out);
  if (const std::optional<Decline> d = cannot_begin(ctx, s)) return declines(s, *d);
  if (s.dates.empty()) return true;
  const exprs::Program& program = p.programs[kernel.program];
  if (s.expr_columns.size() < program.width()) s.expr_columns.resize(program.width());
  s.why = Decline::PerDateNode;  // unless a leaf declines, with its own reason
  return program.run(
      s.row_of.back() + 1, s.expr_columns,
      [&](size_t leaf, exprs::Column& column) { return run_kernel(p, p.kernels.size() + leaf, p.leaves[leaf], ctx, s, column); }, ctx, out);
}

}  // namespace

bool QueryPlan::define(size_t feature, const eval::EvalContext& ctx, EntityState& state) const {
  Buffers& s = *state.impl_;
  if (s.defined.size() < impl_->defines.size()) s.defined.resize(impl_->defines.size());
  exprs::Column& values = s.defined[feature];
  values.reset(s.dates.empty() ? 0 : size_t(s.row_of.back()) + 1);
  if (!run(feature, ctx, state, values)) return false;
  // Read by the features after it, when the programs' columns hold others.
  values.own_texts();
  s.defined_state[feature] = 1;
  s.unlent.push_back(feature);
  return true;
}

void QueryPlan::lend_variables(EntityState& state, event_index::VariableValues& vars) const {
  Buffers& s = *state.impl_;
  for (size_t feature : s.unlent) {
    const exprs::Column& values = s.defined[feature];
    eval::ObsDateValues at = platform::hash_with_room<eval::ObsDateValues>(values.kinds.size());
    for (size_t i = 0; i < s.dates.size(); ++i) {
      if (i + 1 < s.dates.size() && s.row_of[i + 1] == s.row_of[i]) continue;
      value::Value v;
      exprs::value_into(values, s.row_of[i], v);
      at.emplace(s.dates[i], std::move(v));
    }
    std::string name(impl_->defines[feature]);
    platform::make_hash_room(vars);
    vars.insert_or_assign(std::move(name), std::move(at));
  }
  s.unlent.clear();
}

bool QueryPlan::run(size_t feature, const eval::EvalContext& ctx, EntityState& state, ResultCells& out) const {
  Buffers& s = *state.impl_;
  if (run_feature(*impl_, feature, ctx, s, out)) return true;
  s.declines.add(feature, s.why);
  return false;
}

std::string_view QueryPlan::path(size_t feature) const {
  if (!compiled(feature)) return "interpreter";
  switch (impl_->kernels[feature]->shape) {
    case Shape::ObsDate: return "obs_dt";
    case Shape::EntityId: return "entity id";
    case Shape::Aggregation: return "aggregation";
    case Shape::DiffFromObs: return "date_diff(obs_dt, aggregation)";
    case Shape::DiffToObs: return "date_diff(aggregation, obs_dt)";
    case Shape::Expression: return "per-date expression";
    case Shape::Variable: return "variable";
  }
  return "interpreter";
}

std::string_view QueryPlan::why(size_t feature) const {
  if (compiled(feature)) return "";
  // A plan not compiled: the driver's while the kernels are off.
  return feature < impl_->why.size() ? std::string_view(impl_->why[feature]) : "kernels off";
}

void EntityState::take_declines(DeclineCounts& into) { into.take(impl_->declines); }

}  // namespace veltrane::query_plan
