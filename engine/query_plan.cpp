#include "engine/query_plan.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "absl/container/flat_hash_map.h"
#include "engine/aggr.h"
#include "engine/bare_rows.h"
#include "engine/partial_agg.h"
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

namespace {

std::atomic<bool> enabled{true};

// What a kernel reads of an event as the aggregated value.
enum class Source : uint8_t {
  Wildcard,   // `*`, or an untyped name the store saw only as *
  None,       // an untyped name the store saw only as None
  EventTime,  // event_time
  Attribute,  // the event's attribute
};

// A row's value as the kernels tell it apart.
enum class RowKind : uint8_t { Dropped, None, Num, Int, Bool, Wildcard, Other };

struct ValueRead {
  Source source = Source::Wildcard;
  const event::AttributeKey* key = nullptr;  // Attribute: borrowed from the tree
};

// A where condition as a small tree of typed tests.
struct CondNode {
  enum class Op : uint8_t { Eq, Neq, Less, LessEq, Greater, GreaterEq, And, Or };
  Op op;
  const event::AttributeKey* key = nullptr;  // leaves: the attribute tested
  std::string_view text;                     // Eq / Neq: the literal
  float number = 0.0f;                       // comparisons: the literal
  bool attribute_left = true;                // comparisons: which side the attribute is on
  int left = -1, right = -1;                 // And / Or: node indices
};

// A row's where outcome.
enum class Pass : uint8_t { No, Yes, Fails };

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
      ++definitions[e.name()];
      const Kind k = e.inner().kind();
      if (k == Kind::LitInt || k == Kind::LitNum || k == Kind::LitStr) literals_[e.name()] = {&e.inner(), i};
    }
    for (const auto& [name, count] : definitions) {
      if (count > 1) literals_.erase(name);
    }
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
  size_t reader_ = 0;
};

// Appends the condition's nodes; the index of its root, or -1 when it is
// not compiled.
int compile_cond(const Expr& e, const eval::EvalPlan& plan, const VariableLiterals& vars,
                 std::vector<CondNode>& nodes) {
  using Op = CondNode::Op;
  const Kind k = e.kind();
  if (k == Kind::And || k == Kind::Or) {
    const int l = compile_cond(e.left(), plan, vars, nodes);
    if (l < 0) return -1;
    const int r = compile_cond(e.right(), plan, vars, nodes);
    if (r < 0) return -1;
    nodes.push_back(CondNode{k == Kind::And ? Op::And : Op::Or, nullptr, {}, 0.0f, true, l, r});
    return int(nodes.size() - 1);
  }
  if (k == Kind::Eq || k == Kind::Neq) {
    const Expr* attr = &vars.resolve(e.left());
    const Expr* lit = &vars.resolve(e.right());
    if (attr->kind() == Kind::LitStr) std::swap(attr, lit);
    if (lit->kind() != Kind::LitStr) return -1;
    const event::AttributeKey* key = eval::direct_attribute_key(*attr, &plan);
    if (key == nullptr) return -1;
    nodes.push_back(CondNode{k == Kind::Eq ? Op::Eq : Op::Neq, key, lit->text(), 0.0f, true, -1, -1});
    return int(nodes.size() - 1);
  }
  Op op;
  switch (k) {
    case Kind::Less: op = Op::Less; break;
    case Kind::LessEq: op = Op::LessEq; break;
    case Kind::Greater: op = Op::Greater; break;
    case Kind::GreaterEq: op = Op::GreaterEq; break;
    default: return -1;
  }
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
  if (key == nullptr || !number) return -1;
  nodes.push_back(CondNode{op, key, {}, *number, attribute_left, -1, -1});
  return int(nodes.size() - 1);
}

// What `key` names in `e`. A name without parts after the first, the
// usual one, is found by its interned id inline.
AttributeRef attribute(const Event& e, const event::AttributeKey& key) {
  return key.parts.size() == 1 ? e.find_attribute(key.first_id) : e.find_attribute(key);
}

// The outcome of the interpreter's where evaluation on `e`.
Pass eval_cond(const std::vector<CondNode>& nodes, int i, const Event& e) {
  using Op = CondNode::Op;
  const CondNode& n = nodes[size_t(i)];
  switch (n.op) {
    case Op::And:
    case Op::Or: {
      // Both sides are evaluated; an error of either fails the row.
      const Pass l = eval_cond(nodes, n.left, e);
      if (l == Pass::Fails) return l;
      const Pass r = eval_cond(nodes, n.right, e);
      if (r == Pass::Fails) return r;
      const bool a = l == Pass::Yes, b = r == Pass::Yes;
      return (n.op == Op::And ? a && b : a || b) ? Pass::Yes : Pass::No;
    }
    case Op::Eq:
    case Op::Neq: {
      const AttributeRef r = attribute(e, *n.key);
      bool equal;
      if (r.kind == AttributeRef::Kind::Missing || r.kind == AttributeRef::Kind::None) {
        equal = false;
      } else if (r.kind == AttributeRef::Kind::Str) {
        equal = r.str == n.text;
      } else {
        return Pass::Fails;  // "Incomparable types"
      }
      return (n.op == Op::Eq) == equal ? Pass::Yes : Pass::No;
    }
    case Op::Less:
    case Op::LessEq:
    case Op::Greater:
    case Op::GreaterEq: {
      const AttributeRef r = attribute(e, *n.key);
      float x;
      if (r.kind == AttributeRef::Kind::Num) {
        x = r.num;
      } else if (r.kind == AttributeRef::Kind::Stored && value::number_of(*r.value)) {
        x = *value::number_of(*r.value);
      } else {
        return Pass::Fails;  // "Cannot apply function"
      }
      const float a = n.attribute_left ? x : n.number;
      const float b = n.attribute_left ? n.number : x;
      bool t;
      switch (n.op) {
        case Op::Less: t = a < b; break;
        case Op::LessEq: t = a <= b; break;
        case Op::Greater: t = a > b; break;
        default: t = a >= b; break;
      }
      return t ? Pass::Yes : Pass::No;
    }
  }
  internal_failure("where node out of range");
}

// A row's value kind and number (Num itself, Int rounded, Bool 1 / 0).
std::pair<RowKind, float> read_kind(const ValueRead& read, const Event& e) {
  switch (read.source) {
    case Source::Wildcard: return {RowKind::Wildcard, 1.0f};
    case Source::None: return {RowKind::None, 0.0f};
    case Source::EventTime: return {RowKind::Other, 0.0f};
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

// The value the interpreter gives the row, whole; `time` is the row's
// date-time, the event's own.
Value read_value(const ValueRead& read, const Event& e, DateTime time) {
  switch (read.source) {
    case Source::Wildcard: return Value::Wildcard();
    case Source::None: return Value::None();
    case Source::EventTime: return Value::DateTime(time);
    case Source::Attribute: break;
  }
  const AttributeRef r = attribute(e, *read.key);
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

// The running state of the sliding numeric kinds, as the interpreter's
// (partial_agg): exact sums, added and subtracted in the same order.
struct Moments {
  stats::ExactSum sum;
  stats::ExactSum sum_sq;
  uint64_t count = 0;
  partial_aggregates::Minimum min;
  partial_aggregates::Maximum max;

  void clear() {
    sum.clear();
    sum_sq.clear();
    count = 0;
    min.clear();
    max.clear();
  }
  void add(K k, float x) {
    if (k == K::Min || k == K::Max) {
      k == K::Min ? min.update(x) : max.update(x);
      return;
    }
    if (k == K::Count) {
      ++count;
      return;
    }
    sum.add(x);
    if (k == K::Var || k == K::StDev) {
      if (std::isfinite(x)) sum_sq.add_exact_double(double(x) * double(x));
    }
    if (k != K::Sum) ++count;
  }
  void subtract(K k, const Moments& o) {
    if (k == K::Min || k == K::Max) {
      k == K::Min ? min.subtract_inplace(o.min) : max.subtract_inplace(o.max);
      return;
    }
    if (k != K::Count) sum.merge(o.sum, -1);
    if (k == K::Var || k == K::StDev) sum_sq.merge(o.sum_sq, -1);
    count -= std::min(count, o.count);
  }
  Value evaluate(K k) const {
    switch (k) {
      case K::Count: return Value::Int(int32_t(std::min<uint64_t>(count, INT32_MAX)));
      case K::Sum: return partial_agg::nan_to_none(Value::Num(sum.value()));
      case K::Avg:
        if (count == 0) return Value::None();
        return partial_agg::nan_to_none(Value::Num(sum.value() / float(count)));
      case K::Var: return partial_agg::nan_to_none(Value::Num(partial_agg::sample_variance(sum, sum_sq, count)));
      case K::StDev:
        return partial_agg::nan_to_none(Value::Num(std::sqrt(partial_agg::sample_variance(sum, sum_sq, count))));
      case K::Min:
      case K::Max: {
        const std::optional<float> x = k == K::Min ? min.evaluate() : max.evaluate();
        return x ? partial_agg::nan_to_none(Value::Num(*x)) : Value::None();
      }
      default: internal_failure("not a running kind of the kernels");
    }
  }
};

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

bool is_running(K k) {
  return k == K::Count || k == K::Sum || k == K::Avg || k == K::Var || k == K::StDev || k == K::Min || k == K::Max;
}
bool is_positional(K k) {
  return k == K::First || k == K::Last || k == K::TimeOfFirst || k == K::TimeOfLast || k == K::TimeOfNext;
}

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

enum class Shape : uint8_t {
  ObsDate,      // obs_dt
  EntityId,     // @entities.<type>: the entity key's id of that type
  Aggregation,  // the aggregation itself
  DiffFromObs,  // date_diff(obs_dt, aggregation)
  DiffToObs,    // date_diff(aggregation, obs_dt)
};

struct Kernel {
  Shape shape;
  const AggrExpr* aggr = nullptr;  // null for the shapes without aggregation
  K kind = K::Count;
  size_t window = 0;
  size_t column = 0;
  std::string_view entity_type;  // EntityId
};

}  // namespace

struct QueryPlan::Impl {
  std::vector<std::optional<Kernel>> kernels;  // by feature index
  std::vector<const interval::NewInterval*> windows;
  std::vector<KernelRows> columns;
  std::vector<std::optional<std::string>> fetches;  // distinct event types
  std::vector<std::pair<size_t, const Expr*>> values;  // distinct (fetch, aggregated expression)
  size_t count = 0;
};

namespace {

// The values of one (event type, aggregated expression) at the entity's
// rows, before any where condition.
struct ValueColumn {
  bool ready = false;
  std::vector<RowKind> kinds;
  std::vector<float> numbers;
};

// The cut of each date's window from one fetch's rows.
struct Cuts {
  bool ready = false;
  std::vector<std::pair<size_t, size_t>> at;
};

// The rows' date-times of one fetch as keys (time_key); not usable when
// one lies beyond the keys' range.
struct TimeKeys {
  bool ready = false;
  bool usable = false;
  std::vector<int64_t> keys;
};

// One column's rows of the entity.
struct Column {
  bool ready = false;
  bool usable = false;    // false: a where condition fails on some row
  bool has_other = false;  // a present row holds a value no number reads
  eval::EntityEvents::Rows rows;
  std::vector<RowKind> kinds;
  std::vector<float> numbers;
};

}  // namespace

struct EntityState::Impl {
  std::vector<DateTime> dates;    // ascending, repeated date-times kept
  std::vector<uint32_t> row_of;   // row of each date
  bool dates_ok = false;
  bool interrupted = false;  // the query was, when the entity began
  std::vector<std::vector<NaiveDateTimeInterval>> windows;  // per window, per date
  std::vector<uint8_t> window_state;  // 0 not made, 1 made, 2 failed
  std::vector<Column> columns;
  std::vector<ValueColumn> value_columns;
  std::vector<Cuts> cuts;  // per (window, fetch)
  std::vector<TimeKeys> keys;  // per fetch
  Moments running, leaving;
  std::vector<float> numbers;
};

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
  // Fetched rows serve the related-entities scope only.
  if (!std::holds_alternative<event_index::EventScopeConfig::RelatedEntitiesEvents>(scope.scope)) return out;
  VariableLiterals variables(features);
  for (size_t i = 0; i < features.features.size() && i < plans.size(); ++i) {
    variables.set_reader(i);
    const Expr& root = features.features[i].expr;
    const eval::EvalPlan& plan = plans[i];
    if (root.kind() == Kind::ObservationDate) {
      p.kernels[i] = Kernel{.shape = Shape::ObsDate, .entity_type = {}};
      ++p.count;
      continue;
    }
    if (root.kind() == Kind::ContextAttr && root.key().parts.size() == 2 && root.key().parts[0] == "entities") {
      p.kernels[i] = Kernel{.shape = Shape::EntityId, .entity_type = root.key().parts[1]};
      ++p.count;
      continue;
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
        continue;
      }
    }
    if (node->kind() != Kind::Aggr) continue;
    const AggrExpr& aggr = node->aggr();
    const K k = aggr.agg_func.kind;
    if (aggr.groupby || aggr.having) continue;
    if (!is_running(k) && !is_positional(k) && k != K::Median) continue;
    // Inside date_diff only a date can come out: the positional kinds.
    if (shape != Shape::Aggregation && !is_positional(k)) continue;
    const std::optional<std::string>* event_type = plan.event_type(aggr);
    if (event_type == nullptr) continue;
    std::optional<ValueRead> read = compile_value(*aggr.agg_expr, plan);
    if (!read) continue;
    KernelRows wanted;
    wanted.event_type = *event_type;
    wanted.value = aggr.agg_expr.get();
    wanted.read = *read;
    if (aggr.cond) {
      wanted.cond = aggr.cond.get();
      wanted.cond_root = compile_cond(*aggr.cond, plan, variables, wanted.cond_nodes);
      if (wanted.cond_root < 0) continue;
    }
    size_t fetch = 0;
    while (fetch < p.fetches.size() && p.fetches[fetch] != wanted.event_type) ++fetch;
    if (fetch == p.fetches.size()) p.fetches.push_back(wanted.event_type);
    wanted.fetch = fetch;
    size_t values = 0;
    while (values < p.values.size() && !(p.values[values].first == fetch && *p.values[values].second == *wanted.value)) {
      ++values;
    }
    if (values == p.values.size()) p.values.emplace_back(fetch, wanted.value);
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
    p.kernels[i] = Kernel{.shape = shape, .aggr = &aggr, .kind = k, .window = window, .column = column, .entity_type = {}};
    ++p.count;
  }
  return out;
}

bool QueryPlan::compiled(size_t feature) const {
  return feature < impl_->kernels.size() && impl_->kernels[feature].has_value();
}

size_t QueryPlan::compiled_count() const { return impl_->count; }

void QueryPlan::begin_entity(const eval::EvalContext& ctx, EntityState& state) const {
  EntityState::Impl& s = *state.impl_;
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
  s.windows.resize(impl_->windows.size());
  s.window_state.assign(impl_->windows.size(), 0);
  s.columns.resize(impl_->columns.size());
  for (Column& c : s.columns) c.ready = false;
  s.value_columns.resize(impl_->values.size());
  for (ValueColumn& v : s.value_columns) v.ready = false;
  s.cuts.resize(impl_->windows.size() * impl_->fetches.size());
  for (Cuts& c : s.cuts) c.ready = false;
  s.keys.resize(impl_->fetches.size());
  for (TimeKeys& k : s.keys) k.ready = false;
}

bool QueryPlan::run(size_t feature, const eval::EvalContext& ctx, EntityState& state, ResultCells& out) const {
  const Kernel& kernel = *impl_->kernels[feature];
  EntityState::Impl& s = *state.impl_;
  if (!s.dates_ok || s.interrupted || ctx.entity_events == nullptr) return false;
  if (s.dates.empty()) return true;

  if (kernel.shape == Shape::ObsDate) {
    for (size_t i = 0; i < s.dates.size(); ++i) out.put_datetime(s.row_of[i], s.dates[i]);
    return true;
  }
  if (kernel.shape == Shape::EntityId) {
    if (ctx.entities == nullptr) return false;
    for (const auto& [type, id] : *ctx.entities) {
      if (type.view() != kernel.entity_type) continue;
      for (size_t i = 0; i < s.dates.size(); ++i) {
        if (i + 1 == s.dates.size() || s.row_of[i + 1] != s.row_of[i]) out.put_str(s.row_of[i], id.str());
      }
      return true;
    }
    return false;  // the interpreter's error
  }

  // The events without entities that the plan holds apart are added to the
  // entity's own rows by the interpreter, read once per query rather than
  // again for every entity here.
  if (const bare_rows::BareRows* bare = ctx.plan != nullptr ? ctx.plan->bare_rows(*kernel.aggr) : nullptr;
      bare != nullptr && bare->may_merge(*kernel.aggr, ctx)) {
    return false;
  }

  // The windows of every date, once per entity for every feature that cuts them.
  if (s.window_state[kernel.window] == 0) {
    std::vector<NaiveDateTimeInterval>& ws = s.windows[kernel.window];
    ws.clear();
    s.window_state[kernel.window] = 1;
    for (DateTime d : s.dates) {
      std::optional<NaiveDateTimeInterval> w =
          impl_->windows[kernel.window]->materialize_interval(d, eval::eval_window_bound);
      if (!w) {
        s.window_state[kernel.window] = 2;
        break;
      }
      ws.push_back(*w);
    }
  }
  if (s.window_state[kernel.window] != 1) return false;
  const std::vector<NaiveDateTimeInterval>& windows = s.windows[kernel.window];

  // The entity's rows of the column, read once per entity.
  const KernelRows& source = impl_->columns[kernel.column];
  Column& col = s.columns[kernel.column];
  const K k = kernel.kind;
  // Positional kinds without a where condition read only the rows they
  // stop at, count(*) without one none; every other kind reads the column
  // whole.
  const bool counts_rows = k == K::Count && source.read.source == Source::Wildcard && source.cond == nullptr;
  const bool lazy = (is_positional(k) && source.cond == nullptr) || counts_rows;
  if (!col.ready) {
    std::optional<eval::EntityEvents::Rows> rows = ctx.entity_events->rows(*kernel.aggr, ctx);
    if (!rows) return false;
    col.rows = *rows;
    col.kinds.clear();
    col.numbers.clear();
    col.usable = true;
    col.has_other = false;
    col.ready = true;
  }
  if (!lazy && col.kinds.size() != col.rows.events.size()) {
    // The values are read once per event type and expression, whatever
    // the conditions; a condition then drops rows of its own copy.
    const size_t n = col.rows.events.size();
    ValueColumn& vc = s.value_columns[source.values];
    if (!vc.ready) {
      vc.kinds.resize(n);
      vc.numbers.resize(n);
      for (size_t i = 0; i < n; ++i) std::tie(vc.kinds[i], vc.numbers[i]) = read_kind(source.read, *col.rows.events[i]);
      vc.ready = true;
    }
    if (vc.kinds.size() != n) internal_failure("query plan: one event type's rows differ in length");
    col.kinds.assign(vc.kinds.begin(), vc.kinds.end());
    col.numbers.assign(vc.numbers.begin(), vc.numbers.end());
    if (source.cond_root >= 0) {
      for (size_t i = 0; i < n; ++i) {
        const Pass pass = eval_cond(source.cond_nodes, source.cond_root, *col.rows.events[i]);
        if (pass == Pass::Fails) col.usable = false;
        if (pass != Pass::Yes) col.kinds[i] = RowKind::Dropped;
      }
    }
    col.has_other = std::find(col.kinds.begin(), col.kinds.end(), RowKind::Other) != col.kinds.end();
  }
  if (!lazy && !col.usable) return false;
  const std::span<const DateTime> times = col.rows.times;
  const bool include_end = ctx.query_config != nullptr && ctx.query_config->include_events_on_obs_date;
  const size_t n_dates = s.dates.size();
  // Each date's cut, once per window and event type for every feature
  // that cuts the same rows.
  Cuts& cuts = s.cuts[kernel.window * impl_->fetches.size() + source.fetch];
  if (!cuts.ready) {
    cuts.at.resize(n_dates);
    TimeKeys& keys = s.keys[source.fetch];
    if (!keys.ready) {
      keys.ready = true;
      keys.usable = true;
      keys.keys.resize(times.size());
      for (size_t i = 0; i < times.size(); ++i) {
        const std::optional<int64_t> key = time_key(times[i]);
        if (!key) {
          keys.usable = false;
          break;
        }
        keys.keys[i] = *key;
      }
    }
    for (size_t i = 0; i < n_dates; ++i) {
      const NaiveDateTimeInterval& w = windows[i];
      if (!keys.usable) {
        cuts.at[i] = aggr::cut(times, w, include_end);
        continue;
      }
      const size_t lo = w.start ? seek(keys.keys, *w.start, include_end) : 0;
      const size_t hi = w.end ? seek(keys.keys, *w.end, include_end) : times.size();
      cuts.at[i] = {lo, std::max(lo, hi)};
    }
    cuts.ready = true;
  }

  if (counts_rows) {
    for (size_t i = 0; i < n_dates; ++i) {
      if (i + 1 < n_dates && s.row_of[i + 1] == s.row_of[i]) continue;
      const auto [lo, hi] = cuts.at[i];
      out.put_int(s.row_of[i], int32_t(std::min<size_t>(hi - lo, INT32_MAX)));
    }
    return true;
  }

  if (is_running(k)) {
    if (k != K::Count && col.has_other) return false;
    // The numeric extremes hold numbers only: a window with a Boolean or *
    // is the whole list's, which the interpreter computes.
    if ((k == K::Min || k == K::Max) && std::any_of(col.kinds.begin(), col.kinds.end(), [](RowKind rk) {
          return rk == RowKind::Bool || rk == RowKind::Wildcard;
        })) {
      return false;
    }
    // The interpreter's sliding loop: the same windows in the same order,
    // the same decisions to slide or rebuild, the rows added in order.
    Moments& running = s.running;
    Moments& leaving = s.leaving;
    auto add = [&](Moments& m, size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) {
        const RowKind rk = col.kinds[i];
        if (rk == RowKind::Dropped || rk == RowKind::None) continue;
        m.add(k, col.numbers[i]);
      }
    };
    running.clear();
    size_t plo = 0, phi = 0;
    for (size_t i = 0; i < n_dates; ++i) {
      const auto [lo, hi] = cuts.at[i];
      const bool slide = i > 0 && lo >= plo && hi >= phi && lo < phi && lo - plo <= hi - lo;
      if (slide) {
        if (lo > plo) {
          leaving.clear();
          add(leaving, plo, lo);
          running.subtract(k, leaving);
        }
        add(running, phi, hi);
      } else {
        running.clear();
        add(running, lo, hi);
      }
      plo = lo;
      phi = hi;
      if (i + 1 == n_dates || s.row_of[i + 1] != s.row_of[i]) out.put(s.row_of[i], running.evaluate(k));
    }
    return true;
  }

  if (k == K::Median) {
    if (col.has_other) return false;
    std::vector<float>& xs = s.numbers;
    for (size_t i = 0; i < n_dates; ++i) {
      if (i + 1 < n_dates && s.row_of[i + 1] == s.row_of[i]) continue;
      const auto [lo, hi] = cuts.at[i];
      xs.clear();
      for (size_t j = lo; j < hi; ++j) {
        const RowKind rk = col.kinds[j];
        if (rk == RowKind::Dropped || rk == RowKind::None) continue;
        xs.push_back(rk == RowKind::Wildcard ? std::numeric_limits<float>::quiet_NaN() : col.numbers[j]);
      }
      if (xs.empty()) {
        out.put_none(s.row_of[i]);
        continue;
      }
      stats::local_sort(xs);
      out.put_num(s.row_of[i], stats::percentile_of_sorted(xs, 50.0f));
    }
    return true;
  }

  // Positional kinds: the first or last row that counts, found by walking
  // in from the window's edge.
  const bool from_end = k == K::Last || k == K::TimeOfLast;
  const bool trues = k == K::TimeOfFirst || k == K::TimeOfLast || k == K::TimeOfNext;
  for (size_t i = 0; i < n_dates; ++i) {
    if (i + 1 < n_dates && s.row_of[i + 1] == s.row_of[i]) continue;
    const auto [lo, hi] = cuts.at[i];
    Value v = Value::None();
    for (size_t step = 0; step < hi - lo; ++step) {
      const size_t j = from_end ? hi - 1 - step : lo + step;
      if (!lazy) {
        const RowKind rk = col.kinds[j];
        if (rk == RowKind::Dropped || rk == RowKind::None) continue;
        if (trues && !(rk == RowKind::Bool && col.numbers[j] != 0.0f)) continue;
      }
      Value x = read_value(source.read, *col.rows.events[j], times[j]);
      if (x.is_none()) continue;
      if (trues) {
        if (!value::is_true(x)) continue;
        v = Value::DateTime(times[j]);
      } else {
        v = partial_agg::nan_to_none(std::move(x));
      }
      break;
    }
    if (kernel.shape == Shape::Aggregation) {
      out.put(s.row_of[i], std::move(v));
      continue;
    }
    const std::optional<platform::Date> date = v.to_date();
    if (!date) {
      out.put_none(s.row_of[i]);
      continue;
    }
    const int32_t obs = s.dates[i].date().days_since_epoch();
    out.put_int(s.row_of[i], kernel.shape == Shape::DiffFromObs ? obs - date->days_since_epoch()
                                                                 : date->days_since_epoch() - obs);
  }
  return true;
}

}  // namespace veltrane::query_plan
