#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "engine/aggr_parts.h"
#include "engine/platform/hash_room.h"

namespace veltrane::aggr {

// ---------------------------------------------------------------------------
// The dates of a per-date loop at once

// The aggregation at each window, as eval_agg gives it at the window's
// date; an entry is empty where eval_agg must answer itself: the window
// holds a row whose evaluation fails, or the computation fails.
// REQUIRES: no group-by, no having; needs_observation(aggr) is false.
std::vector<std::optional<Value>> at_windows(const AggrExpr& aggr, const eval::EvalContext& ctx,
                                             const VariableValues& vars,
                                             std::span<const NaiveDateTimeInterval> windows, eval::Scratch& buf) {
  const K k = aggr.agg_func.kind;
  std::vector<std::optional<Value>> out(windows.size());
  if (windows.empty()) return out;
  const bool sliding = is_sliding_kind(k);
  const AtDates how = at_dates(k);
  if (how == AtDates::Running) {
    // A failure anywhere leaves every date to eval_agg: errors are rare.
    Result<std::vector<Value>> r = over_windows(aggr, ctx, vars, windows, buf);
    if (r) {
      for (size_t i = 0; i < windows.size(); ++i) out[i] = std::move((*r)[i]);
    }
    return out;
  }
  const std::optional<WindowEvents> selected = select_rows_over(aggr, ctx, windows, buf);
  if (!selected) {
    for (std::optional<Value>& v : out) v = empty_result(k);
    return out;
  }
  LazyRows rows(aggr, ctx, vars, *selected, buf, /*drop_none=*/sliding);
  Cutter cut_window(rows.times(), edges_include_end(ctx));
  std::vector<std::pair<size_t, size_t>> cuts;
  cuts.reserve(windows.size());
  for (const NaiveDateTimeInterval& w : windows) cuts.push_back(cut_window(w));

  // Every row some window holds is evaluated once; one that fails is noted
  // and fails the windows that hold it. Rows outside every window are never
  // evaluated, as on the direct path.
  // Interrupted, every window is left to eval_agg, which reports it.
  std::vector<size_t> failed;
  {
    std::vector<std::pair<size_t, size_t>> spans = cuts;
    std::sort(spans.begin(), spans.end());
    size_t done = 0;
    size_t evaluated = 0;
    for (const auto& [lo, hi] : spans) {
      for (size_t i = std::max(lo, done); i < hi; ++i) {
        if (!poll_every_rows(evaluated++, ctx)) return std::vector<std::optional<Value>>(windows.size());
        if (!rows.at(i)) failed.push_back(i);
      }
      done = std::max(done, hi);
    }
  }

  answer_at_cuts(aggr, rows, vars, cuts, failed, out);
  // The other kinds answer an absent window apart from an empty list: under
  // the all-events scope a window that cuts no row is absent, whatever its
  // rows would give.
  if (empty_window_is_absent(ctx)) {
    for (size_t w = 0; w < cuts.size(); ++w) {
      if (cuts[w].first == cuts[w].second) out[w] = empty_result(k);
    }
  }
  return out;
}

namespace {

// The largest of numbers kept per position over a range of positions: a
// tree built once, O(log n) per range.
class RangeMax {
 public:
  explicit RangeMax(std::span<const uint32_t> leaves) : n_(leaves.size()), tree_(2 * leaves.size(), 0) {
    std::copy(leaves.begin(), leaves.end(), tree_.begin() + ptrdiff_t(n_));
    for (size_t i = n_; i-- > 1;) tree_[i] = std::max(tree_[2 * i], tree_[2 * i + 1]);
  }
  // The largest over [lo, hi); 0 for an empty range.
  uint32_t max(size_t lo, size_t hi) const {
    uint32_t m = 0;
    for (lo += n_, hi += n_; lo < hi; lo /= 2, hi /= 2) {
      if (lo & 1) m = std::max(m, tree_[lo++]);
      if (hi & 1) m = std::max(m, tree_[--hi]);
    }
    return m;
  }

 private:
  size_t n_;
  std::vector<uint32_t> tree_;
};

// The having values this path orders among themselves, decided by the first
// one met: numbers (Int and Num mixed, compared by value), or values of one
// kind that Value::cmp orders. Any other pair would fail or depend on the
// order of the comparisons: its windows are eval_agg's.
class HavingDomain {
 public:
  bool admits(const Value& h) {
    const bool number = value::number_of(h).has_value();
    if (!kind_) {
      const Value::Kind k = h.kind();
      if (!number && k != Value::Kind::Bool && k != Value::Kind::Str && k != Value::Kind::Date &&
          k != Value::Kind::DateTime) {
        return false;
      }
      numeric_ = number;
      kind_ = k;
      return true;
    }
    return numeric_ ? number : !number && h.kind() == *kind_;
  }
  // REQUIRES: both admitted.
  bool less(const Value& a, const Value& b) const {
    if (numeric_) return *value::number_of(a) < *value::number_of(b);
    return *a.cmp(b) < 0;
  }

 private:
  std::optional<Value::Kind> kind_;
  bool numeric_ = false;
};

// An aggregation with a group-by or a having clause at each window, as
// eval_agg gives it at the window's date; an entry is empty where eval_agg
// must answer itself (as at_windows). The rows are sorted once into
// classes, the groups of a group-by or the having values of a having
// clause, and each class is computed as a plain aggregation over its own
// rows at the windows that read it: those where the group is present, or
// whose extreme having value it holds. For a bounded number of groups the
// cost is linear in rows and windows; beyond, it grows with the size of the
// results. REQUIRES: group-by or having, not both.
std::vector<std::optional<Value>> classes_at_windows(const AggrExpr& aggr, const eval::EvalContext& ctx,
                                                     const VariableValues& vars,
                                                     std::span<const NaiveDateTimeInterval> windows,
                                                     eval::Scratch& buf) {
  const K k = aggr.agg_func.kind;
  const bool grouped = aggr.groupby != nullptr;
  std::vector<std::optional<Value>> out(windows.size());
  if (windows.empty()) return out;
  // What eval_agg answers for an absent window.
  const Value absent = grouped ? Value::None() : empty_result(k);
  const std::optional<WindowEvents> selected = select_rows(aggr, ctx, union_of(windows), buf);
  if (!selected) {
    for (std::optional<Value>& v : out) v = absent;
    return out;
  }
  const WindowEvents rows = *selected;
  const size_t n = rows.times.size();
  Cutter cut_window(rows.times, edges_include_end(ctx));
  std::vector<std::pair<size_t, size_t>> cuts;
  cuts.reserve(windows.size());
  size_t read = 0;  // the rows the windows read, each date alone
  for (const NaiveDateTimeInterval& w : windows) {
    cuts.push_back(cut_window(w));
    read += cuts.back().second - cuts.back().first;
  }
  // Windows that overlap little read few rows twice: each date alone costs
  // about as much, with less to set up (a single date, above all).
  if (each_date_alone(read, n)) return out;

  // Every row some window holds is evaluated once: where condition, group-by
  // or having value and aggregated value. A row that fails, or whose having
  // value is not ordered here, is noted and fails the windows that hold it.
  constexpr uint32_t kNoClass = UINT32_MAX;
  std::vector<uint32_t> class_of(n, kNoClass);
  std::vector<Value> values(n);
  std::vector<size_t> failed;
  std::vector<std::string> names;  // group-by: each group's key
  std::vector<Value> extremes;     // having: each class's having value
  absl::flat_hash_map<std::string, uint32_t> group_ids;
  absl::flat_hash_map<Value, uint32_t> having_ids;
  HavingDomain domain;
  {
    std::vector<std::pair<size_t, size_t>> spans = cuts;
    std::sort(spans.begin(), spans.end());
    size_t done = 0;
    size_t evaluated = 0;
    const Expr& by = grouped ? *aggr.groupby : *aggr.having->expr;
    for (const auto& [lo, hi] : spans) {
      for (size_t i = std::max(lo, done); i < hi; ++i) {
        if (!poll_every_rows(evaluated++, ctx)) return std::vector<std::optional<Value>>(windows.size());
        const Event* e = rows.events[i];
        const Result<bool> pass = passes_where(aggr, e, ctx, vars);
        if (pass && !*pass) continue;
        Result<Value> key = pass ? eval::eval_simple_expr(by, e, ctx, vars) : Result<Value>(Value::None());
        Result<Value> v = pass ? eval::eval_simple_expr(*aggr.agg_expr, e, ctx, vars) : Result<Value>(Value::None());
        if (!pass || !key || !v) {
          failed.push_back(i);
          continue;
        }
        uint32_t id;
        if (grouped) {
          const auto [it, fresh] =
              platform::try_emplace_with_room(group_ids, key->to_string(), uint32_t(names.size()));
          if (fresh) names.push_back(it->first);
          id = it->second;
        } else {
          // Missing data has no rank: such rows cannot be the extreme.
          if (skipped_by_arg_extremes(*key)) continue;
          if (!domain.admits(*key)) {
            failed.push_back(i);
            continue;
          }
          const auto [it, fresh] = platform::try_emplace_with_room(having_ids, *key, uint32_t(extremes.size()));
          if (fresh) extremes.push_back(*std::move(key));
          id = it->second;
        }
        class_of[i] = id;
        values[i] = *std::move(v);
      }
      done = std::max(done, hi);
    }
  }
  const size_t classes = grouped ? names.size() : extremes.size();

  // Which class each window reads, in window order: (class, window).
  std::vector<std::pair<uint32_t, uint32_t>> asks;
  // Group-by: the asks of window w are [first_ask[w], first_ask[w + 1]).
  std::vector<size_t> first_ask(grouped ? windows.size() + 1 : 0, 0);
  std::vector<uint8_t> mapped(grouped ? windows.size() : 0, 0);
  if (grouped) {
    // The groups present in the window, moved from window to window.
    std::vector<uint32_t> count(classes, 0);
    std::vector<uint32_t> present;
    std::vector<uint32_t> where(classes, 0);
    auto add = [&](size_t i) {
      const uint32_t c = class_of[i];
      if (c == kNoClass || count[c]++ != 0) return;
      where[c] = uint32_t(present.size());
      present.push_back(c);
    };
    auto remove = [&](size_t i) {
      const uint32_t c = class_of[i];
      if (c == kNoClass || --count[c] != 0) return;
      const uint32_t last = present.back();
      present[where[c]] = last;
      where[last] = where[c];
      present.pop_back();
    };
    WindowMover mover;
    for (size_t w = 0; w < windows.size(); ++w) {
      first_ask[w] = asks.size();
      const auto [lo, hi] = cuts[w];
      if (any_in(failed, lo, hi)) continue;
      if (lo == hi && empty_window_is_absent(ctx)) {
        out[w] = absent;
        continue;
      }
      mover.move(lo, hi, add, remove);
      mapped[w] = 1;
      for (uint32_t c : present) asks.emplace_back(c, uint32_t(w));
    }
    first_ask[windows.size()] = asks.size();
  } else {
    // Classes ranked by their having values, equal ones at one level
    // (1-based; 0 stands for no candidate). The window's extreme level is
    // found by a range query; its class is that of the level's last row in
    // the window for max, its first for min: the row the scan of eval_agg
    // ends on, whose value decides which rows are aggregated.
    const bool max = aggr.having->typ == ast::core::HavingExprType::MAX;
    std::vector<uint32_t> by_rank(classes);
    for (uint32_t c = 0; c < classes; ++c) by_rank[c] = c;
    std::sort(by_rank.begin(), by_rank.end(),
              [&](uint32_t a, uint32_t b) { return domain.less(extremes[a], extremes[b]); });
    std::vector<uint32_t> level(classes, 0);
    uint32_t levels = 0;
    for (size_t r = 0; r < classes; ++r) {
      if (r == 0 || domain.less(extremes[by_rank[r - 1]], extremes[by_rank[r]])) ++levels;
      level[by_rank[r]] = levels;
    }
    std::vector<uint32_t> leaves(n, 0);
    std::vector<uint32_t> level_start(levels + 2, 0);
    for (size_t i = 0; i < n; ++i) {
      if (class_of[i] == kNoClass) continue;
      const uint32_t l = level[class_of[i]];
      leaves[i] = max ? l : levels + 1 - l;
      ++level_start[l + 1];
    }
    for (size_t l = 1; l < level_start.size(); ++l) level_start[l] += level_start[l - 1];
    std::vector<size_t> level_rows(level_start.back());
    {
      std::vector<uint32_t> next(level_start.begin(), level_start.end() - 1);
      for (size_t i = 0; i < n; ++i) {
        if (class_of[i] != kNoClass) level_rows[next[level[class_of[i]]]++] = i;
      }
    }
    const RangeMax extreme(leaves);
    for (size_t w = 0; w < windows.size(); ++w) {
      const auto [lo, hi] = cuts[w];
      if (any_in(failed, lo, hi)) continue;
      const uint32_t top = extreme.max(lo, hi);
      if (top == 0) {
        // No row to aggregate, the absent window's answer included.
        out[w] = absent;
        continue;
      }
      const uint32_t l = max ? top : levels + 1 - top;
      const auto first = level_rows.begin() + ptrdiff_t(level_start[l]);
      const auto last = level_rows.begin() + ptrdiff_t(level_start[l + 1]);
      const size_t row = max ? *(std::lower_bound(first, last, hi) - 1) : *std::lower_bound(first, last, lo);
      asks.emplace_back(class_of[row], uint32_t(w));
    }
  }

  // The rows of each class made contiguous, in row order, and its asks in
  // window order: one counting sort each.
  std::vector<uint32_t> row_start(classes + 1, 0);
  for (uint32_t c : class_of) {
    if (c != kNoClass) ++row_start[c + 1];
  }
  for (size_t c = 1; c <= classes; ++c) row_start[c] += row_start[c - 1];
  std::vector<DateTime> class_times(row_start.back());
  std::vector<const Event*> class_events(row_start.back());
  std::vector<Value> class_values(row_start.back());
  std::vector<size_t> class_rows(grouped ? row_start.back() : 0);  // group-by: each row's own index
  {
    std::vector<uint32_t> next(row_start.begin(), row_start.end() - 1);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t c = class_of[i];
      if (c == kNoClass) continue;
      const uint32_t p = next[c]++;
      if (grouped) class_rows[p] = i;
      class_times[p] = rows.times[i];
      class_events[p] = rows.events[i];
      class_values[p] = std::move(values[i]);
    }
  }
  std::vector<uint32_t> ask_start(classes + 1, 0);
  for (const auto& [c, w] : asks) ++ask_start[c + 1];
  for (size_t c = 1; c <= classes; ++c) ask_start[c] += ask_start[c - 1];
  std::vector<uint32_t> class_asks(asks.size());
  {
    std::vector<uint32_t> next(ask_start.begin(), ask_start.end() - 1);
    for (size_t a = 0; a < asks.size(); ++a) class_asks[next[asks[a].first]++] = uint32_t(a);
  }

  // Each class that some window reads, as a plain aggregation over its rows.
  std::vector<std::optional<Value>> answers(asks.size());
  std::vector<std::pair<size_t, size_t>> class_cuts;
  std::vector<std::optional<Value>> class_out;
  const std::vector<size_t> none_failed;
  const bool include_end = edges_include_end(ctx);
  for (size_t c = 0; c < classes; ++c) {
    if (ask_start[c] == ask_start[c + 1]) continue;
    if (ctx.interrupted()) return std::vector<std::optional<Value>>(windows.size());
    const size_t from = row_start[c];
    const size_t size = row_start[c + 1] - from;
    LazyRows class_rows(aggr, ctx, vars,
                        WindowEvents{std::span<const DateTime>(class_times).subspan(from, size),
                                     std::span<const Event* const>(class_events).subspan(from, size)},
                        buf, /*drop_none=*/is_sliding_kind(k));
    class_rows.take_values(std::span<Value>(class_values).subspan(from, size));
    Cutter cut_class(class_rows.times(), include_end);
    const std::span<const uint32_t> mine =
        std::span<const uint32_t>(class_asks).subspan(ask_start[c], ask_start[c + 1] - ask_start[c]);
    class_cuts.clear();
    for (uint32_t a : mine) class_cuts.push_back(cut_class(windows[asks[a].second]));
    class_out.assign(mine.size(), std::nullopt);
    if (at_dates(k) == AtDates::Running) {
      Result<std::vector<Value>> r =
          slide_over(k, class_rows, class_cuts.size(), [&](size_t j) { return class_cuts[j]; });
      if (r) {
        for (size_t j = 0; j < mine.size(); ++j) class_out[j] = std::move((*r)[j]);
      }
    } else {
      answer_at_cuts(aggr, class_rows, vars, class_cuts, none_failed, class_out);
    }
    for (size_t j = 0; j < mine.size(); ++j) answers[mine[j]] = std::move(class_out[j]);
  }

  if (!grouped) {
    for (size_t a = 0; a < asks.size(); ++a) out[asks[a].second] = std::move(answers[a]);
    return out;
  }
  // A group whose computation fails leaves its windows to eval_agg, which
  // reports the failure. The map lists the groups as eval_agg does: in the
  // order of each one's first row in the window.
  std::vector<std::pair<size_t, size_t>> in_order;  // (first row in the window, ask)
  for (size_t w = 0; w < windows.size(); ++w) {
    if (!mapped[w]) continue;
    const size_t from = first_ask[w];
    const size_t to = first_ask[w + 1];
    if (!std::all_of(answers.begin() + ptrdiff_t(from), answers.begin() + ptrdiff_t(to),
                     [](const std::optional<Value>& v) { return v.has_value(); })) {
      continue;
    }
    in_order.clear();
    for (size_t a = from; a < to; ++a) {
      const uint32_t c = asks[a].first;
      const auto first = class_rows.begin() + ptrdiff_t(row_start[c]);
      const auto last = class_rows.begin() + ptrdiff_t(row_start[c + 1]);
      in_order.emplace_back(*std::lower_bound(first, last, cuts[w].first), a);
    }
    std::sort(in_order.begin(), in_order.end());
    value::ValueMap groups;
    groups.reserve(to - from);
    for (const auto& [row, a] : in_order) {
      groups.emplace(value::AttributeName(names[asks[a].first]), *std::move(answers[a]));
    }
    out[w] = Value::Map(std::move(groups));
  }
  return out;
}

}  // namespace

// values() at the dates of a per-date loop (list_at).
struct DateAggregates::WholeLists {
  bool served = false;   // false: eval_agg answers every date
  bool absent = false;   // the store answered absent: the empty result at every date
  bool absent_when_empty = false;  // a date that cuts no row gives the empty result
  std::vector<DateTime> times;
  std::vector<std::optional<Value>> values;  // per row; none for a row dropped or never read
  std::vector<std::pair<size_t, size_t>> cuts;  // per date
  std::vector<size_t> failed;  // rows whose evaluation failed: their dates are eval_agg's
  size_t date = SIZE_MAX;      // the date `value` answers
  std::optional<Value> value;
  std::vector<ValueWithTimestamp> list;  // the list of a date, its buffer kept
};

DateAggregates::DateAggregates(std::span<const DateTime> dates) : dates_(dates) {}
DateAggregates::~DateAggregates() = default;

const Value* DateAggregates::list_at(const AggrExpr& aggr, const eval::EvalContext& ctx, const VariableValues& vars) {
  auto it = lists_.find(&aggr);
  if (it == lists_.end()) {
    // The rows of every window evaluated once, as at_windows does.
    auto made = std::make_unique<WholeLists>();
    WholeLists& l = *made;
    ScratchLease lease(ctx);
    eval::Scratch& buf = lease.get();
    if (!needs_observation(aggr, vars, dates_) && windows_at(aggr, dates_, buf.windows)) {
      l.served = true;
      const std::optional<WindowEvents> selected = select_rows_over(aggr, ctx, buf.windows, buf);
      l.absent = !selected;
      if (selected) {
        LazyRows rows(aggr, ctx, vars, *selected, buf, /*drop_none=*/false);
        Cutter cut_window(rows.times(), edges_include_end(ctx));
        l.cuts.reserve(buf.windows.size());
        for (const NaiveDateTimeInterval& w : buf.windows) l.cuts.push_back(cut_window(w));
        l.times.assign(rows.times().begin(), rows.times().end());
        l.values.resize(l.times.size());
        l.absent_when_empty = empty_window_is_absent(ctx);
        std::vector<std::pair<size_t, size_t>> spans = l.cuts;
        std::sort(spans.begin(), spans.end());
        size_t done = 0;
        size_t evaluated = 0;
        for (const auto& [lo, hi] : spans) {
          for (size_t i = std::max(lo, done); i < hi && l.served; ++i) {
            // Interrupted, every date is left to eval_agg, which reports it.
            l.served = poll_every_rows(evaluated++, ctx).has_value();
            if (!l.served) break;
            const Result<const Value*> v = rows.at(i);
            if (!v) {
              l.failed.push_back(i);
            } else if (*v != nullptr) {
              l.values[i] = **v;
            }
          }
          done = std::max(done, hi);
        }
      }
    }
    platform::make_hash_room(lists_);
    it = lists_.try_emplace(&aggr, std::move(made)).first;
  }
  WholeLists& l = *it->second;
  if (!l.served) return nullptr;
  if (l.date != date_) {
    l.value.reset();
    l.date = SIZE_MAX;
    const K k = aggr.agg_func.kind;
    if (l.absent) {
      l.value = empty_result(k);
    } else if (const auto [lo, hi] = l.cuts[date_]; any_in(l.failed, lo, hi)) {
      // eval_agg reports the row's error.
    } else if (lo == hi && l.absent_when_empty) {
      l.value = empty_result(k);
    } else {
      l.list.clear();
      for (size_t i = lo; i < hi; ++i) {
        if (l.values[i]) l.list.push_back({*l.values[i], l.times[i]});
      }
      Result<Value> r = calc_kind(aggr, l.list, vars);
      if (r) l.value = *std::move(r);
    }
    l.date = date_;
  }
  return l.value ? &*l.value : nullptr;
}

const Value* DateAggregates::find(const AggrExpr& aggr, const eval::EvalContext& ctx, const VariableValues& vars) {
  // A context of another date (one made from the loop's) is not served.
  if (date_ >= dates_.size() || !ctx.obs_time || ctx.obs_time->datetime != dates_[date_]) return nullptr;
  if (at_dates(aggr.agg_func.kind) == AtDates::WholeList && !aggr.groupby && !aggr.having) {
    return list_at(aggr, ctx, vars);
  }
  auto it = values_.find(&aggr);
  if (it == values_.end()) {
    std::vector<std::optional<Value>> computed = compute(aggr, ctx, vars);
    platform::make_hash_room(values_);
    it = values_.try_emplace(&aggr, std::move(computed)).first;
  }
  const std::vector<std::optional<Value>>& values = it->second;
  return date_ < values.size() && values[date_] ? &*values[date_] : nullptr;
}

std::vector<std::optional<Value>> DateAggregates::compute(const AggrExpr& aggr, const eval::EvalContext& ctx,
                                                          const VariableValues& vars) const {
  // Both clauses at once are eval_agg's error. Whole lists at every date
  // (of groups, of having values) would hold as many values as all the
  // windows together: eval_agg makes them at the dates that read them.
  if ((aggr.groupby && aggr.having) || at_dates(aggr.agg_func.kind) == AtDates::WholeList ||
      needs_observation(aggr, vars, dates_)) {
    return {};
  }
  ScratchLease lease(ctx);
  eval::Scratch& buf = lease.get();
  if (!windows_at(aggr, dates_, buf.windows)) return {};
  if (aggr.groupby || aggr.having) return classes_at_windows(aggr, ctx, vars, buf.windows, buf);
  return at_windows(aggr, ctx, vars, buf.windows, buf);
}

}  // namespace veltrane::aggr
