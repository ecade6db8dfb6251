#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "engine/aggr_parts.h"
#include "engine/platform/hash_room.h"
#include "engine/stats.h"

namespace veltrane::aggr {

// ---------------------------------------------------------------------------
// Each kind at the cuts of a per-date loop's windows

namespace {

// The poll of the running kinds' loops over windows, every kRowsPerPoll
// windows: a window moves over any number of rows. Interrupted, the windows
// left empty go to eval_agg, which reports the interruption.
bool interrupted_at_window(size_t w, const eval::EvalContext& ctx) {
  return w != 0 && w % eval::EvalContext::kRowsPerPoll == 0 && ctx.interrupted();
}

// Counts of rows per rank (a Fenwick tree): the running order statistic of
// the median. Ranks are 0-based.
class RankCounts {
 public:
  explicit RankCounts(size_t ranks) : tree_(ranks + 1, 0), top_(std::bit_floor(ranks + 1)) {}

  void add(size_t rank, int32_t d) {
    total_ += d;
    for (size_t i = rank + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] += d;
  }
  size_t total() const { return size_t(total_); }
  // The rank of the k-th (0-based) counted row. REQUIRES: k < total().
  size_t kth(size_t k) const {
    size_t pos = 0;
    int64_t rest = int64_t(k);
    for (size_t step = top_; step != 0; step >>= 1) {
      if (pos + step < tree_.size() && tree_[pos + step] <= rest) {
        pos += step;
        rest -= tree_[pos];
      }
    }
    return pos;
  }

 private:
  std::vector<int32_t> tree_;
  size_t top_;
  int64_t total_ = 0;
};

// Positional kinds: the window's answer is found among the positions of the
// rows that count (present rows; the true ones for the time-of kinds) by two
// binary searches, without reading the window.
void positional_at_windows(const AggrExpr& aggr, const LazyRows& rows, const VariableValues& vars,
                           std::span<const std::pair<size_t, size_t>> cuts, const std::vector<size_t>& failed,
                           std::vector<std::optional<Value>>& out) {
  const K k = aggr.agg_func.kind;
  const kernels::kinds::Definition* edge = kernels::kinds::edge(k);
  const bool trues = edge && edge->answers_time;
  std::vector<size_t> pos;
  for (size_t i = 0; i < rows.times().size(); ++i) {
    const Value* v = rows.evaluated(i);
    if (v != nullptr && (!trues || is_true(*v))) pos.push_back(i);
  }
  // nth's n depends on the variables alone: evaluated once.
  std::optional<Result<int64_t>> n;
  if (k == K::Nth) n = nth_position(vars, *aggr.agg_func.nth);
  for (size_t w = 0; w < cuts.size(); ++w) {
    const auto [lo, hi] = cuts[w];
    if (any_in(failed, lo, hi)) continue;
    const size_t a = size_t(std::lower_bound(pos.begin(), pos.end(), lo) - pos.begin());
    const size_t b = size_t(std::lower_bound(pos.begin(), pos.end(), hi) - pos.begin());
    if (k == K::Nth) {
      if (!*n) continue;  // eval_agg reports the error
      std::optional<size_t> i = naive_aggregate_funcs::nth_index(**n, b - a);
      out[w] = i ? *rows.evaluated(pos[a + *i]) : Value::None();
    } else if (a == b) {
      out[w] = Value::None();
    } else {
      const size_t at = edge->from_end ? pos[b - 1] : pos[a];
      out[w] = trues ? Value::DateTime(rows.times()[at]) : nan_to_none(*rows.evaluated(at));
    }
  }
}

// A percentile of sorted numbers (median): a count per rank of the
// window's numbers, moved from window to window; the numbers either side of
// the percentile are found by rank. Ranks order the numbers as the
// whole-list sort does (stable, NaN last), so the interpolation reads the
// very numbers it reads.
void sorted_at_windows(K k, const LazyRows& rows, std::span<const std::pair<size_t, size_t>> cuts,
                       const std::vector<size_t>& failed, std::vector<std::optional<Value>>& out) {
  const kernels::kinds::Definition* sorted = kernels::kinds::sorted(k);
  if (sorted == nullptr) internal_failure("counts per rank for a kind that answers no percentile");
  const float percentile = sorted->percentile;
  struct Number {
    float x;
    size_t row;
  };
  std::vector<Number> numbers;
  std::vector<size_t> unreadable;  // rows whose value has no number: the median fails
  for (size_t i = 0; i < rows.times().size(); ++i) {
    const Value* v = rows.evaluated(i);
    if (v == nullptr || v->is_none()) continue;
    Result<float> x = eval::extract_inner_value(*v);
    if (!x) {
      unreadable.push_back(i);
      continue;
    }
    numbers.push_back({*x, i});
  }
  std::stable_sort(numbers.begin(), numbers.end(),
                   [](const Number& a, const Number& b) { return stats::sorts_before(a.x, b.x); });
  constexpr uint32_t kNoRank = UINT32_MAX;
  std::vector<uint32_t> rank(rows.times().size(), kNoRank);
  for (size_t r = 0; r < numbers.size(); ++r) rank[numbers[r].row] = uint32_t(r);

  RankCounts counts(numbers.size());
  WindowMover mover;
  auto add = [&](size_t i) {
    if (rank[i] != kNoRank) counts.add(rank[i], 1);
  };
  auto remove = [&](size_t i) {
    if (rank[i] != kNoRank) counts.add(rank[i], -1);
  };
  for (size_t w = 0; w < cuts.size(); ++w) {
    if (interrupted_at_window(w, rows.ctx())) return;
    const auto [lo, hi] = cuts[w];
    if (any_in(failed, lo, hi) || any_in(unreadable, lo, hi)) continue;
    mover.move(lo, hi, add, remove);
    const size_t m = counts.total();
    if (m == 0) {
      out[w] = Value::None();
      continue;
    }
    out[w] = Value::Num(stats::percentile_of_ranked(m, percentile, [&](size_t j) { return numbers[counts.kth(j)].x; }));
  }
}

// Any and All: counts of the rows that decide them, as prefix sums.
void truth_at_windows(K k, const LazyRows& rows, std::span<const std::pair<size_t, size_t>> cuts,
                      const std::vector<size_t>& failed, std::vector<std::optional<Value>>& out) {
  // Any counts the true values, All the false ones.
  std::vector<uint32_t> before(rows.times().size() + 1, 0);
  for (size_t i = 0; i < rows.times().size(); ++i) {
    const Value* v = rows.evaluated(i);
    const bool* b = v != nullptr ? v->get_if<bool>() : nullptr;
    const bool hit = b != nullptr && *b == (k == K::Any);
    before[i + 1] = before[i] + uint32_t(hit);
  }
  for (size_t w = 0; w < cuts.size(); ++w) {
    const auto [lo, hi] = cuts[w];
    if (any_in(failed, lo, hi)) continue;
    const bool some = before[hi] != before[lo];
    out[w] = Value::Bool(k == K::Any ? some : !some);
  }
}

// The largest of numbers kept per position, and the first position that
// holds it: a tree of maxima, O(log n) per change.
class LeftmostMax {
 public:
  explicit LeftmostMax(size_t n) : size_(std::bit_ceil(std::max<size_t>(n, 1))), tree_(2 * size_, 0) {}

  void set(size_t i, uint32_t x) {
    size_t p = i + size_;
    tree_[p] = x;
    for (p /= 2; p != 0; p /= 2) tree_[p] = std::max(tree_[2 * p], tree_[2 * p + 1]);
  }
  uint32_t max() const { return tree_[1]; }
  // REQUIRES: max() != 0.
  size_t leftmost() const {
    size_t p = 1;
    while (p < size_) p = tree_[2 * p] == tree_[p] ? 2 * p : 2 * p + 1;
    return p - size_;
  }

 private:
  size_t size_;
  std::vector<uint32_t> tree_;
};

// Mode: each value's count in the window is kept at the value's last row in
// the window (every other row holds 0). The largest count is the mode's, and
// the first row that holds it is the last row of the value that reaches that
// count first in row order: the value the whole list picks among equally
// frequent ones, and the row whose value it returns (equal values may differ,
// as -0.0 and 0.0 do). Moved from window to window, O(log n) per row that
// enters or leaves.
void mode_at_windows(const LazyRows& rows, std::span<const std::pair<size_t, size_t>> cuts,
                     const std::vector<size_t>& failed, std::vector<std::optional<Value>>& out) {
  const size_t n = rows.times().size();
  // Values are told apart as the whole list's counts tell them: by the
  // hash map's equality (so each NaN stands alone).
  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> id(n, kNone);
  std::vector<size_t> previous(n, 0);  // the row before of the same value
  uint32_t distinct = 0;
  {
    absl::flat_hash_map<Value, uint32_t> ids;
    std::vector<size_t> seen;  // each value's latest row so far
    for (size_t i = 0; i < n; ++i) {
      const Value* v = rows.evaluated(i);
      if (v == nullptr) continue;
      const auto [it, fresh] = platform::try_emplace_with_room(ids, *v, distinct);
      if (fresh) {
        ++distinct;
        seen.push_back(i);
      }
      id[i] = it->second;
      previous[i] = seen[it->second];
      seen[it->second] = i;
    }
  }
  std::vector<uint32_t> count(distinct, 0);
  std::vector<size_t> last(distinct, 0);  // the value's last row in the window, while counted
  LeftmostMax at_last(n);
  auto add = [&](size_t i) {
    const uint32_t v = id[i];
    if (v == kNone) return;
    if (count[v] != 0) {
      at_last.set(last[v], 0);
      last[v] = std::max(last[v], i);
    } else {
      last[v] = i;
    }
    at_last.set(last[v], ++count[v]);
  };
  // A row leaves either from the window's start, when it is not its
  // value's last unless it is the only one, or from its end, backwards
  // (WindowMover), when the value's row before it is its last one left.
  auto remove = [&](size_t i) {
    const uint32_t v = id[i];
    if (v == kNone) return;
    at_last.set(last[v], 0);
    if (--count[v] == 0) return;
    if (last[v] == i) last[v] = previous[i];
    at_last.set(last[v], count[v]);
  };
  WindowMover mover;
  for (size_t w = 0; w < cuts.size(); ++w) {
    if (interrupted_at_window(w, rows.ctx())) return;
    const auto [lo, hi] = cuts[w];
    if (any_in(failed, lo, hi)) continue;
    mover.move(lo, hi, add, remove);
    out[w] = at_last.max() == 0 ? Value::None() : *rows.evaluated(at_last.leftmost());
  }
}

// A combination over ranges of rows: each row's leaf is set once, then the
// combination of the leaves of any range [lo, hi), in row order, costs
// O(log n). `combine` must be associative; it need not commute, and
// `identity` is its neutral leaf.
template <typename Node, typename Combine>
class RangeTree {
 public:
  template <typename Leaf>
  RangeTree(size_t n, Node identity, Combine combine, Leaf&& leaf)
      : size_(std::bit_ceil(std::max<size_t>(n, 1))), identity_(identity), combine_(combine),
        tree_(2 * size_, identity) {
    for (size_t i = 0; i < n; ++i) tree_[size_ + i] = leaf(i);
    for (size_t p = size_; p-- > 1;) tree_[p] = combine_(tree_[2 * p], tree_[2 * p + 1]);
  }

  Node over(size_t lo, size_t hi) const {
    Node left = identity_;
    Node right = identity_;
    for (lo += size_, hi += size_; lo < hi; lo /= 2, hi /= 2) {
      if (lo & 1) left = combine_(left, tree_[lo++]);
      if (hi & 1) right = combine_(tree_[--hi], right);
    }
    return combine_(left, right);
  }

 private:
  size_t size_;
  Node identity_;
  Combine combine_;
  std::vector<Node> tree_;
};

// ArgMax and ArgMin: a tree of the extreme row of ranges, ties to the later
// row for argmax and to the earlier for argmin, as the whole list's scan
// breaks them. The scan orders by Value::partial_cmp, which is a total order
// only within a class of values (below); where a window's values fall in one
// class the tree's pick is the scan's, whichever ranges it joins. A window
// that mixes classes or holds a value no class orders is left to eval_agg,
// for its error (or its single value's time).
void extreme_at_windows(K k, const LazyRows& rows, std::span<const std::pair<size_t, size_t>> cuts,
                        const std::vector<size_t>& failed, std::vector<std::optional<Value>>& out) {
  // Whole numbers order exactly among themselves but as floats against
  // fractional ones: a whole number no float holds exactly is ordered with
  // whole numbers alone.
  enum Class : uint8_t { Bools, Ints, WideInts, Nums, Texts, Dates, DateTimes, Unordered, kClasses };
  constexpr uint32_t kOneClass[] = {1u << Bools, 1u << Ints | 1u << WideInts, 1u << Ints | 1u << Nums,
                                    1u << Texts, 1u << Dates,                 1u << DateTimes};
  auto class_of = [](const Value& v) {
    constexpr int32_t kExactInFloat = 1 << 24;
    switch (v.kind()) {
      case Value::Kind::Bool: return Bools;
      case Value::Kind::Int: {
        const int32_t i = *v.get_if<int32_t>();
        return i >= -kExactInFloat && i <= kExactInFloat ? Ints : WideInts;
      }
      case Value::Kind::Num: return Nums;
      case Value::Kind::Str: return Texts;
      case Value::Kind::Date: return Dates;
      case Value::Kind::DateTime: return DateTimes;
      default: return Unordered;
    }
  };
  constexpr uint32_t kNoRow = UINT32_MAX;
  const size_t n = rows.times().size();
  std::array<std::vector<size_t>, kClasses> in_class;  // each class's rows, ascending
  std::vector<uint32_t> leaves(n, kNoRow);
  for (size_t i = 0; i < n; ++i) {
    const Value* v = rows.evaluated(i);
    if (v == nullptr || skipped_by_arg_extremes(*v)) continue;
    in_class[class_of(*v)].push_back(i);
    leaves[i] = uint32_t(i);
  }
  const bool max = k == K::ArgMax;
  // `a` comes from rows before `b`'s.
  auto pick = [&](uint32_t a, uint32_t b) {
    if (a == kNoRow) return b;
    if (b == kNoRow) return a;
    const bool a_above = rows.evaluated(a)->partial_cmp(*rows.evaluated(b)) == std::partial_ordering::greater;
    return a_above == max ? a : b;
  };
  const RangeTree tree(n, kNoRow, pick, [&](size_t i) { return leaves[i]; });
  for (size_t w = 0; w < cuts.size(); ++w) {
    const auto [lo, hi] = cuts[w];
    if (any_in(failed, lo, hi)) continue;
    uint32_t present = 0;
    for (size_t c = 0; c < kClasses; ++c) {
      if (any_in(in_class[c], lo, hi)) present |= 1u << c;
    }
    if (present != 0 && std::none_of(std::begin(kOneClass), std::end(kOneClass),
                                      [&](uint32_t one) { return (present & ~one) == 0; })) {
      continue;
    }
    const uint32_t best = tree.over(lo, hi);
    out[w] = best == kNoRow ? Value::None() : Value::DateTime(rows.times()[best]);
  }
}

// MaxConsecutiveTrue: a tree of the runs of true values of ranges. The
// whole list passes over values that are not booleans, so they neither
// extend nor break a run.
void runs_at_windows(const LazyRows& rows, std::span<const std::pair<size_t, size_t>> cuts,
                     const std::vector<size_t>& failed, std::vector<std::optional<Value>>& out) {
  struct Runs {
    int32_t first;  // the run of true values that opens the range
    int32_t last;   // the run that closes it
    int32_t best;
    bool all;       // no false value in the range
  };
  auto join = [](const Runs& a, const Runs& b) {
    return Runs{a.all ? a.first + b.first : a.first, b.all ? a.last + b.last : b.last,
                std::max({a.best, b.best, a.last + b.first}), a.all && b.all};
  };
  const Runs none{0, 0, 0, true};
  const RangeTree tree(rows.times().size(), none, join, [&](size_t i) {
    const Value* v = rows.evaluated(i);
    const bool* b = v != nullptr ? v->get_if<bool>() : nullptr;
    if (b == nullptr) return none;
    return *b ? Runs{1, 1, 1, true} : Runs{0, 0, 0, false};
  });
  for (size_t w = 0; w < cuts.size(); ++w) {
    const auto [lo, hi] = cuts[w];
    if (any_in(failed, lo, hi)) continue;
    out[w] = Value::Int(tree.over(lo, hi).best);
  }
}

// AvgDaysBetween: the whole list's answer from differences of prefixes: the
// rows kept (None ones too, as the whole list keeps them), the true values,
// and the whole days between neighbouring true values, each gap truncated
// on its own as the whole list truncates it.
void gaps_at_windows(const LazyRows& rows, std::span<const std::pair<size_t, size_t>> cuts,
                     const std::vector<size_t>& failed, std::vector<std::optional<Value>>& out) {
  const size_t n = rows.times().size();
  std::vector<uint32_t> kept_before(n + 1, 0);
  std::vector<size_t> trues;
  std::vector<int64_t> days_to;  // the days from the first true value to each
  for (size_t i = 0; i < n; ++i) {
    const Value* v = rows.evaluated(i);
    kept_before[i + 1] = kept_before[i] + uint32_t(v != nullptr);
    if (v == nullptr || !is_true(*v)) continue;
    days_to.push_back(trues.empty() ? 0
                                    : days_to.back() + naive_aggregate_funcs::whole_days_between(
                                                           rows.times()[trues.back()], rows.times()[i]));
    trues.push_back(i);
  }
  for (size_t w = 0; w < cuts.size(); ++w) {
    const auto [lo, hi] = cuts[w];
    if (any_in(failed, lo, hi)) continue;
    if (kept_before[hi] - kept_before[lo] < 2) {
      out[w] = Value::None();
      continue;
    }
    const size_t a = size_t(std::lower_bound(trues.begin(), trues.end(), lo) - trues.begin());
    const size_t b = size_t(std::lower_bound(trues.begin(), trues.end(), hi) - trues.begin());
    out[w] = naive_aggregate_funcs::mean_gap(b - a < 2 ? 0 : days_to[b - 1] - days_to[a], b - a);
  }
}

}  // namespace

// A kind that is not running at the cuts of `rows`, whose rows inside the
// cuts are evaluated; the windows holding a row of `failed` are left empty.
void answer_at_cuts(const AggrExpr& aggr, const LazyRows& rows, const VariableValues& vars,
                    std::span<const std::pair<size_t, size_t>> cuts, const std::vector<size_t>& failed,
                    std::vector<std::optional<Value>>& out) {
  const K k = aggr.agg_func.kind;
  switch (at_dates(k)) {
    case AtDates::Position: positional_at_windows(aggr, rows, vars, cuts, failed, out); break;
    case AtDates::Rank: sorted_at_windows(k, rows, cuts, failed, out); break;
    case AtDates::Truth: truth_at_windows(k, rows, cuts, failed, out); break;
    case AtDates::Counts: mode_at_windows(rows, cuts, failed, out); break;
    case AtDates::Extreme: extreme_at_windows(k, rows, cuts, failed, out); break;
    case AtDates::Runs: runs_at_windows(rows, cuts, failed, out); break;
    case AtDates::Gaps: gaps_at_windows(rows, cuts, failed, out); break;
    case AtDates::WholeList:
    case AtDates::Running: internal_failure("a running or whole-list kind is not answered here");
  }
}

}  // namespace veltrane::aggr
