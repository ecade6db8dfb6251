/*
 * Finds the event rows an aggregation reads over its windows, one window per observation date from
 * the aggregation's `when`. Rows come from a binary search over the entity's sorted rows when the
 * context offers them, and otherwise from the event store, queried with each window widened by one
 * second on each side. Several windows share one selection: the union of the windows in the first
 * case, or sorted and merged widened pieces in the second.
 */
#include "engine/aggr_parts.h"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

namespace veltrane::aggr {

NaiveDateTimeInterval widened(const NaiveDateTimeInterval& w) {
  NaiveDateTimeInterval out = w;
  // One second each way with the nanoseconds kept, so a start of 100 s + 5 ns becomes 99 s + 5 ns;
  // an unbounded side stays unbounded.
  if (out.start) out.start = DateTime(out.start->seconds_since_epoch() - 1, out.start->nanos());
  if (out.end) out.end = DateTime(out.end->seconds_since_epoch() + 1, out.end->nanos());
  return out;
}

Result<NaiveDateTimeInterval> window_at(const AggrExpr& aggr, DateTime obs) {
  std::optional<NaiveDateTimeInterval> w = aggr.when.materialize_interval(obs, eval::eval_window_bound);
  if (!w) return fail("Couldn't parse the interval");
  return *w;
}

Result<void> windows_at(const AggrExpr& aggr, std::span<const DateTime> dates,
                        std::vector<NaiveDateTimeInterval>& out) {
  // Cleared first; on a failing date the error returns at once and `out` holds only the windows of
  // the dates before it.
  out.clear();
  out.reserve(dates.size());
  for (DateTime d : dates) out.push_back(VT_TRY(window_at(aggr, d)));
  return {};
}

std::optional<WindowEvents> select_rows(const AggrExpr& aggr, const eval::EvalContext& ctx,
                                        const NaiveDateTimeInterval& w, eval::Scratch& buf) {
  const NaiveDateTimeInterval wide = widened(w);
  if (ctx.entity_events != nullptr) {
    if (std::optional<WindowEvents> all = ctx.entity_events->rows(aggr, ctx)) {
      // Both edges included, as in the widened query.
      const std::span<const DateTime> t = all->times;
      const size_t lo = wide.start ? size_t(std::lower_bound(t.begin(), t.end(), *wide.start) - t.begin()) : 0;
      const size_t hi = wide.end ? size_t(std::upper_bound(t.begin(), t.end(), *wide.end) - t.begin()) : t.size();
      // If the widened start lies after the end, hi falls below lo; the max gives an empty cut
      // instead of an underflowing count.
      const size_t n = std::max(lo, hi) - lo;
      return WindowEvents{t.subspan(lo, n), all->events.subspan(lo, n)};
    }
  }
  if (!eval::extract_interval_events(aggr, ctx, wide, buf.groups)) return std::nullopt;
  return eval::EntityEvents::flatten(buf.groups, buf.times);
}

WindowEvents cut_rows(const WindowEvents& rows, const NaiveDateTimeInterval& w, bool include_end) {
  auto [lo, hi] = cut(rows.times, w, include_end);
  return WindowEvents{rows.times.subspan(lo, hi - lo), rows.events.subspan(lo, hi - lo)};
}

NaiveDateTimeInterval union_of(std::span<const NaiveDateTimeInterval> windows) {
  // Needs at least one window. Smallest start and largest end, so [1,5] and [3,9] give [1,9]; the
  // second pass then drops any side that some window leaves unbounded.
  NaiveDateTimeInterval all = windows.front();
  for (const NaiveDateTimeInterval& w : windows) {
    if (all.start && w.start && *w.start < *all.start) all.start = w.start;
    if (all.end && w.end && *w.end > *all.end) all.end = w.end;
  }
  for (const NaiveDateTimeInterval& w : windows) {
    if (!w.start) all.start.reset();
    if (!w.end) all.end.reset();
  }
  return all;
}

std::optional<WindowEvents> select_rows_over(const AggrExpr& aggr, const eval::EvalContext& ctx,
                                             std::span<const NaiveDateTimeInterval> windows, eval::Scratch& buf) {
  // With the entity's rows at hand, one cut of the union serves every window.
  if (ctx.entity_events != nullptr && ctx.entity_events->rows(aggr, ctx)) {
    return select_rows(aggr, ctx, union_of(windows), buf);
  }
  // Widened, as select_rows widens; pieces whose widened spans meet are
  // merged, so that no event is answered by two pieces.
  std::vector<NaiveDateTimeInterval> pieces;
  pieces.reserve(windows.size());
  for (const NaiveDateTimeInterval& w : windows) pieces.push_back(widened(w));
  std::sort(pieces.begin(), pieces.end(), [](const NaiveDateTimeInterval& a, const NaiveDateTimeInterval& b) {
    // Pieces without a start sort first; among them no order is imposed.
    return b.start && (!a.start || *a.start < *b.start);
  });
  size_t kept = 0;
  for (size_t i = 1; i < pieces.size(); ++i) {
    NaiveDateTimeInterval& last = pieces[kept];
    // Overlapping or touching pieces merge: widened [0,5], [5,8], [10,12] become [0,8] and
    // [10,12], and a piece without an end absorbs every piece after it.
    if (!last.end || !pieces[i].start || *pieces[i].start <= *last.end) {
      if (last.end && (!pieces[i].end || *pieces[i].end > *last.end)) last.end = pieces[i].end;
    } else {
      pieces[++kept] = pieces[i];
    }
  }
  pieces.resize(kept + 1);
  if (pieces.size() == 1) {
    if (!eval::extract_interval_events(aggr, ctx, pieces.front(), buf.groups)) return std::nullopt;
    return eval::EntityEvents::flatten(buf.groups, buf.times);
  }
  buf.groups.clear();
  event_store::TimeGroups piece;
  bool present = false;
  for (const NaiveDateTimeInterval& p : pieces) {
    if (!eval::extract_interval_events(aggr, ctx, p, piece)) continue;
    present = true;
    for (const event_store::TimeGroup g : piece) buf.groups.append(g.time, g.events);
  }
  // The selection is absent only when every piece came back absent; a present but empty piece
  // still counts.
  if (!present) return std::nullopt;
  return eval::EntityEvents::flatten(buf.groups, buf.times);
}

}  // namespace veltrane::aggr
