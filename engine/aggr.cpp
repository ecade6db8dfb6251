/*
 * Computes aggregations from the whole list of a window's values, and answers the dispatcher's
 * questions: which kinds slide, what a kind gives over no rows, which rows a window cuts, and
 * whether an aggregation needs the observation date. Per-kind facts come from the kind table
 * VELTRANE_AGGREGATE_KINDS, expanded by macro into a switch and two constant arrays. calc_agg
 * works out nth's n, then calls the kind's whole-list function. needs_observation walks the
 * aggregation's expressions; its three-argument form lets a variable that is constant over the
 * given dates pass.
 */
#include "engine/aggr.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/aggr_parts.h"
#include "engine/kernels/kinds/definition.h"
#include "engine/ast/traverse.h"
#include "engine/naive_aggregate_funcs.h"
#include "engine/partial_agg.h"
#include "engine/platform/debug.h"
#include "engine/stats.h"

namespace veltrane::aggr {

// The kind's result when the window selects no rows (the kind table's
// column).
Value empty_result(K k) {
  switch (k) {
// Inside the macro body `empty` is a parameter, so each case returns the Value member that the
// table's empty column names.
#define VELTRANE_AGGREGATE_KIND_EMPTY(kind, language_name, slides, empty, state, at_dates) \
  case K::kind:                                                                  \
    return Value::empty;
    VELTRANE_AGGREGATE_KINDS(VELTRANE_AGGREGATE_KIND_EMPTY)
#undef VELTRANE_AGGREGATE_KIND_EMPTY
  }
  // Reached only when k holds a value that names no table row.
  internal_failure("aggregate kind out of range");
}

namespace {

// Looked up by size_t(kind), so the table's row order must match the enum's values.
constexpr std::array<bool, ast::core::AggregateFunction::kCount> kSlides = {
#define VELTRANE_AGGREGATE_KIND_SLIDES(kind, language_name, slides, empty, state, at_dates) slides,
    VELTRANE_AGGREGATE_KINDS(VELTRANE_AGGREGATE_KIND_SLIDES)
#undef VELTRANE_AGGREGATE_KIND_SLIDES
};

constexpr std::array<AtDates, ast::core::AggregateFunction::kCount> kAtDates = {
#define VELTRANE_AGGREGATE_KIND_AT_DATES(kind, language_name, slides, empty, state, at_dates) AtDates::at_dates,
    VELTRANE_AGGREGATE_KINDS(VELTRANE_AGGREGATE_KIND_AT_DATES)
#undef VELTRANE_AGGREGATE_KIND_AT_DATES
};

}  // namespace

AtDates at_dates(K k) { return kAtDates[size_t(k)]; }

// ---------------------------------------------------------------------------
// Whole-list computations

bool is_sliding_kind(K k) { return kSlides[size_t(k)]; }

// Example: for times {1,2,3} and window [1,3], lower_bound gives {0,2} (times 1 and 2), while
// upper_bound gives {1,3} (times 2 and 3).
std::pair<size_t, size_t> cut(std::span<const DateTime> times, const NaiveDateTimeInterval& w, bool include_end) {
  auto bound = [&](const DateTime& t) {
    return size_t((include_end ? std::upper_bound(times.begin(), times.end(), t)
                               : std::lower_bound(times.begin(), times.end(), t)) -
                  times.begin());
  };
  size_t lo = w.start ? bound(*w.start) : 0;
  size_t hi = w.end ? bound(*w.end) : times.size();
  // When end comes before start, hi can be below lo; the max turns that into an empty range.
  return {lo, std::max(lo, hi)};
}

bool slides(const AggrExpr& aggr) { return !aggr.having && !aggr.groupby && is_sliding_kind(aggr.agg_func.kind); }

Result<int64_t> nth_position(const event_index::VariableValues& vars, const ast::core::Expr& n_expr) {
  Result<Value> nv = eval::eval_simple_expr(n_expr, nullptr, eval::EvalContext{}, vars);
  if (!nv) return fail(std::move(nv).error().wrap("Cannot parse nth expression argument"));
  int64_t n;
  if (const int32_t* i = nv->get_if<int32_t>()) {
    n = *i;
  } else if (const float* x = nv->get_if<float>()) {
    if (std::isnan(*x)) {
      n = 0;
    } else if (*x >= 2147483648.0f) {
      n = 2147483647;
    } else if (*x < -2147483648.0f) {
      n = -2147483648LL;
    } else {
      n = int64_t(std::trunc(*x));
    }
  } else {
    std::string msg = "Cannot evaluate nth n_expr ";
    ast::core::debug_append(msg, n_expr);
    msg += " as integer";
    return fail(std::move(msg));
  }
  return n;
}

Result<Value> calc_kind(const AggrExpr& aggr, std::vector<ValueWithTimestamp>& values, const VariableValues& vars) {
  // Only Nth evaluates its n expression, and VT_TRY returns that error at once; every other kind
  // gets 0.
  const K k = aggr.agg_func.kind;
  // The kind's definition: its whole-list function.
  return kernels::kinds::definition(k)->whole_list(values, k == K::Nth ? VT_TRY(nth_position(vars, *aggr.agg_func.nth)) : 0);
}

Result<Value> calc_agg(const AggrExpr& aggr, std::vector<ValueWithTimestamp> values, const VariableValues& vars) {
  // values is moved in, so the kind's function may reorder or consume it.
  Value v = VT_TRY(calc_kind(aggr, values, vars));
  // A sliding kind gives what its running state gives, NaN included.
  return is_sliding_kind(aggr.agg_func.kind) ? nan_to_none(std::move(v)) : v;
}

bool counts_rows(const AggrExpr& aggr) {
  return aggr.agg_func.kind == K::Count && !aggr.cond && aggr.agg_expr->kind() == Expr::Kind::Wildcard;
}

namespace {

// Whether one of the aggregation's expressions (the group-by and having
// ones with `all`) holds a node for which `reads` is true.
template <typename Reads>
bool any_node(const AggrExpr& aggr, bool all, Reads&& reads) {
  // found marks a matching node with an empty string, and in counts any non-empty traversal result
  // as a hit.
  auto found = [&](const Expr& e) -> std::optional<std::string> {
    if (reads(e)) return std::string();
    return std::nullopt;
  };
  auto in = [&](const Expr* e) { return e != nullptr && !ast::traverse::traverse_expr(*e, found).empty(); };
  if (in(aggr.cond.get()) || in(aggr.agg_expr.get())) return true;
  // The group-by and having expressions are searched only when all is set; having's expression
  // only when a having clause exists.
  return all && (in(aggr.groupby.get()) || (aggr.having && in(aggr.having->expr.get())));
}

bool reads_observation(const Expr& e) {
  const Expr::Kind k = e.kind();
  // An Aggr node is a nested aggregation, which itself depends on the observation date.
  return k == Expr::Kind::ObservationDate || k == Expr::Kind::ContextAttr || k == Expr::Kind::Aggr;
}

// The same value read anywhere: of one kind and content, numbers by bits.
bool same_scalar(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::None:
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::Str:
    case Value::Kind::Date:
    case Value::Kind::DateTime:
      return a == b;
    case Value::Kind::Num:
      // Bit equality makes a NaN equal to a NaN with the same bits, which float == would not.
      return std::bit_cast<uint32_t>(*a.get_if<float>()) == std::bit_cast<uint32_t>(*b.get_if<float>());
    default:
      // Lists, maps and any other kinds never match, even with themselves.
      return false;
  }
}

}  // namespace

bool needs_observation(const AggrExpr& aggr) { return any_node(aggr, false, reads_observation); }

const Value* constant_variable(std::string_view name, const VariableValues& vars, std::span<const DateTime> dates) {
  auto var = vars.find(std::string(name));
  // With no dates there is nothing to hold a value at, so null is returned.
  if (var == vars.end() || dates.empty()) return nullptr;
  auto first = var->second.find(dates.front());
  if (first == var->second.end()) return nullptr;
  for (DateTime d : dates) {
    auto at = var->second.find(d);
    if (at == var->second.end() || !same_scalar(at->second, first->second)) return nullptr;
  }
  // Points into vars; it stays valid only while that map is unchanged.
  return &first->second;
}

bool needs_observation(const AggrExpr& aggr, const VariableValues& vars, std::span<const DateTime> dates) {
  return any_node(aggr, true, [&](const Expr& e) {
    // Only a single-part key can name a variable; when that variable is constant over dates, the
    // node no longer ties the aggregation to its date.
    if (e.kind() == Expr::Kind::ContextAttr && e.key().is_single()) {
      return constant_variable(e.key().parts.front(), vars, dates) == nullptr;
    }
    return reads_observation(e);
  });
}

}  // namespace veltrane::aggr
