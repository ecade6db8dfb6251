#include "engine/kernels/kinds.h"

#include <algorithm>
#include <cmath>

#include "engine/aggr.h"

namespace veltrane::kernels::kinds {

using ast::core::AggrExpr;
using ast::core::Expr;
using value::Value;

namespace {

// An n read without variables, context or event: numbers and arithmetic.
bool reads_nothing(const Expr& e) {
  using Kind = Expr::Kind;
  switch (e.kind()) {
    case Kind::LitInt:
    case Kind::LitNum: return true;
    case Kind::Add:
    case Kind::Sub:
    case Kind::Mul:
    case Kind::Div: {
      bool ok = true;
      e.for_each_child([&](const Expr& child) { ok = ok && reads_nothing(child); });
      return ok;
    }
    default: return false;
  }
}

// The largest magnitude up to which every integer is a float exactly: an
// Int row's number then gives back the Int.
constexpr float kExactInts = 16777216.0f;

// Row j's value, from its typed column where that holds it whole.
Value value_of(const TypedRows& rows, size_t j) {
  const float x = rows.numbers[j];
  switch (rows.kinds[j]) {
    case RowKind::None: return Value::None();
    case RowKind::Num: return Value::Num(x);
    case RowKind::Int: return std::fabs(x) < kExactInts ? Value::Int(int32_t(x)) : rows.whole_value(j);
    case RowKind::Bool: return Value::Bool(x != 0.0f);
    case RowKind::Wildcard: return Value::Wildcard();
    case RowKind::Other: return rows.whole_value(j);
    case RowKind::Dropped:
    case RowKind::Fails: break;
  }
  internal_failure("a dropped or failed row has no value");
}

// The rows the whole lists of an entity's windows may hold in all before
// it is declined: kOverlapRows, and kOverlap per row and date.
constexpr size_t kOverlapRows = 4096;
constexpr size_t kOverlap = 16;

}  // namespace

bool compiles(const AggrExpr& aggr) {
  const Definition* d = definition(aggr.agg_func.kind);
  if (d == nullptr || !in_kind_kernel(*d)) return false;
  if (aggr.agg_func.kind != K::Nth) return true;
  return aggr.agg_func.nth != nullptr && reads_nothing(*aggr.agg_func.nth) &&
         aggr::nth_position(event_index::VariableValues{}, *aggr.agg_func.nth).has_value();
}

bool run(const AggrExpr& aggr, const TypedRows& rows, std::span<const std::pair<size_t, size_t>> cuts,
         std::span<const uint32_t> row_of, Scratch& s, absl::FunctionRef<bool(size_t)> interrupted,
         query_plan::ResultCells& out) {
  const Definition& d = *definition(aggr.agg_func.kind);
  if ((rows.seen & ~(d.reads | bit(RowKind::Dropped))) != 0) return false;
  int64_t n = 0;
  if (aggr.agg_func.kind == K::Nth) {
    const Result<int64_t> position = aggr::nth_position(event_index::VariableValues{}, *aggr.agg_func.nth);
    if (!position) return false;
    n = *position;
  }
  const size_t n_dates = cuts.size();
  if (n_dates == 0) return true;

  // The rows that pass, made into values once: those that some window cuts.
  size_t first = cuts[0].first, end = cuts[0].second;
  for (const auto& [lo, hi] : cuts) {
    if (lo == hi) continue;
    first = std::min(first, lo);
    end = std::max(end, hi);
  }
  s.kept.clear();
  s.kept_before.assign(rows.kinds.size() + 1, 0);
  for (size_t j = 0; j < rows.kinds.size(); ++j) {
    if (j >= first && j < end && rows.kinds[j] != RowKind::Dropped) {
      s.kept.push_back({value_of(rows, j), rows.times[j]});
    }
    s.kept_before[j + 1] = uint32_t(s.kept.size());
  }

  // A whole list per window reads the rows of overlapping windows again at
  // each date, where the interpreter's trees read each row once: windows
  // that overlap that much (a date per row over the past, say) are left to
  // it. Values is read whole at each date on every path.
  if (d.way == Way::WholeList && d.kind != K::Values) {
    size_t total = 0;
    for (size_t i = 0; i < n_dates; ++i) {
      if (i + 1 < n_dates && row_of[i + 1] == row_of[i]) continue;
      total += s.kept_before[cuts[i].second] - s.kept_before[cuts[i].first];
    }
    if (total > kOverlapRows + kOverlap * (s.kept.size() + n_dates)) return false;
  }

  // Every date's answer first: a whole-list function that fails at a later
  // date declines the entity before any value is put.
  s.answers.resize(size_t(row_of[n_dates - 1]) + 1);
  const std::span<const value::ValueWithTimestamp> kept = s.kept;
  CountState running;
  size_t plo = 0, phi = 0;  // the kept rows the running state holds
  size_t rows_read = 0;
  for (size_t i = 0; i < n_dates; ++i) {
    if (i + 1 < n_dates && row_of[i + 1] == row_of[i]) continue;
    const size_t a = s.kept_before[cuts[i].first];
    const size_t b = s.kept_before[cuts[i].second];
    Value& answer = s.answers[row_of[i]];
    switch (d.way) {
      case Way::Running: {
        // Rows leave and enter as the window moves; a window that does not
        // overlap the last one is built afresh.
        if (a >= phi || b <= plo) {
          running = CountState{};
          plo = phi = a;
        }
        for (size_t j = a; j < plo; ++j) running.add(d, kept[j].value);
        for (size_t j = phi; j < b; ++j) running.add(d, kept[j].value);
        for (size_t j = plo; j < a; ++j) running.remove(d, kept[j].value);
        for (size_t j = b; j < phi; ++j) running.remove(d, kept[j].value);
        rows_read += (a > plo ? a - plo : plo - a) + (b > phi ? b - phi : phi - b);
        plo = a;
        phi = b;
        answer = running.finish(d);
        break;
      }
      case Way::WholeList: {
        rows_read += b - a;
        if (a == b) {
          answer = d.empty();
          break;
        }
        Result<Value> v = d.whole_list(kept.subspan(a, b - a), n);
        if (!v) return false;
        answer = *std::move(v);
        break;
      }
      case Way::Position: {
        ++rows_read;
        const std::optional<size_t> at = d.position(n, b - a);
        answer = at ? kept[a + *at].value : d.empty();
        break;
      }
      case Way::Moments:
      case Way::Edge:
      case Way::Sorted: internal_failure("the kernels compute these kinds on paths of their own");
    }
    if (interrupted(rows_read)) return false;
  }
  for (size_t row = 0; row < s.answers.size(); ++row) out.put(row, std::move(s.answers[row]));
  return true;
}

}  // namespace veltrane::kernels::kinds
