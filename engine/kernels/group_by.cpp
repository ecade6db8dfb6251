#include "engine/kernels/group_by.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <ranges>

#include "engine/aggr_parts.h"
#include "engine/eval.h"
#include "engine/naive_aggregate_funcs.h"
#include "engine/partial_agg.h"
#include "engine/platform/float_format.h"
#include "engine/platform/hash_room.h"

namespace veltrane::query_plan::group_by {

using ast::core::AggrExpr;
using ast::core::Expr;
using event::AttributeRef;
using value::Value;

namespace {

constexpr uint32_t kNoClass = UINT32_MAX;

// A result with more (group, date) pairs than this many per row and date
// is left to the interpreter, which makes only the groups present.
constexpr size_t kPairsPerRow = 8;

AttributeRef attribute(const event::Event& e, const event::AttributeKey& key) {
  return key.parts.size() == 1 ? e.find_attribute(key.first_id) : e.find_attribute(key);
}

// The group's text of row e (Value::to_string of the clause's value), in
// `buf` unless the event holds it as it is.
std::string_view group_text(const Clause& c, const event::Event& e, std::string& buf) {
  const AttributeRef r = attribute(e, *c.key);
  buf.clear();
  switch (r.kind) {
    case AttributeRef::Kind::Missing:
    case AttributeRef::Kind::None: return {};
    case AttributeRef::Kind::Bool: return r.flag ? "true" : "false";
    case AttributeRef::Kind::Num: platform::append_float_text(buf, r.num); return buf;
    case AttributeRef::Kind::Str: return r.str;
    case AttributeRef::Kind::Stored: r.value->append_text(buf); return buf;
  }
  return {};
}

// Groups found by a scan of their names up to this many, by a hash beyond.
constexpr size_t kScanned = 8;

// How many rows ahead the pass asks for the events' blocks.
constexpr size_t kAhead = 16;

// Each row's class into s.class_of, the classes' rows into s.start /
// s.rows; false where a row is not read as the interpreter reads it.
bool split(const Clause& c, const Rows& rows, Scratch& s) {
  const size_t n = rows.kinds.size();
  s.class_of.assign(n, kNoClass);
  s.names.clear();
  s.ids.clear();
  s.type_ids.clear();
  s.levels.clear();
  s.having_ids.clear();
  uint32_t classes = 0;
  // A group-by's rows outside every window are in no map: they are left
  // without a class, unread. A having clause reads every row: one it cannot
  // read declines the entity wherever it stands.
  size_t first = 0, end = n;
  if (!c.having) {
    first = n;
    end = 0;
    for (const auto& [lo, hi] : rows.cuts) {
      if (lo < hi) {
        first = std::min(first, lo);
        end = std::max(end, hi);
      }
    }
  }
  // The events first, then their blocks, through which an attribute is found.
  for (size_t i = first; i < std::min(end, first + 2 * kAhead); ++i) __builtin_prefetch(rows.events[i]);
  for (size_t i = first; i < std::min(end, first + kAhead); ++i) rows.events[i]->prefetch();
  for (size_t i = first; i < end; ++i) {
    if (i + 2 * kAhead < end) __builtin_prefetch(rows.events[i + 2 * kAhead]);
    if (i + kAhead < end) rows.events[i + kAhead]->prefetch();
    if (rows.kinds[i] == 0) continue;
    const event::Event& e = *rows.events[i];
    if (c.having) {
      const AttributeRef r = attribute(e, *c.key);
      float level;
      uint64_t id;  // Value equality: a Num by value (0.0 and -0.0 alike), an Int by value, apart
      if (r.kind == AttributeRef::Kind::Num || (r.kind == AttributeRef::Kind::Stored && r.value->get_if<float>())) {
        level = r.kind == AttributeRef::Kind::Num ? r.num : *r.value->get_if<float>();
        // Missing data has no rank: such rows cannot be the extreme.
        if (std::isnan(level)) continue;
        id = std::bit_cast<uint32_t>(level == 0.0f ? 0.0f : level);
      } else if (const int32_t* k = r.kind == AttributeRef::Kind::Stored ? r.value->get_if<int32_t>() : nullptr) {
        level = float(*k);
        id = (uint64_t(1) << 32) | uint32_t(*k);
      } else if (r.kind == AttributeRef::Kind::Missing || r.kind == AttributeRef::Kind::None ||
                 (r.kind == AttributeRef::Kind::Stored && r.value->is_none())) {
        continue;
      } else {
        return false;
      }
      const auto [it, fresh] = platform::try_emplace_with_room(s.having_ids, id, classes);
      if (fresh) {
        s.levels.push_back(level);
        ++classes;
      }
      s.class_of[i] = it->second;
      continue;
    }
    if (c.event_type) {
      const uint32_t type = e.event_type_id();
      if (type >= s.type_ids.size()) s.type_ids.resize(type + 1, kNoClass);
      if (s.type_ids[type] == kNoClass) {
        s.type_ids[type] = classes++;
        s.names.emplace_back(e.event_type().view());
      }
      s.class_of[i] = s.type_ids[type];
      continue;
    }
    const std::string_view text = group_text(c, e, s.text);
    uint32_t k = 0;
    if (classes <= kScanned) {
      // Names of one size mostly differ in their first letter.
      for (; k < classes; ++k) {
        const std::string_view name = s.names[k].view();
        if (name.size() == text.size() && (text.empty() || (name[0] == text[0] && name == text))) break;
      }
    } else {
      const auto it = s.ids.find(absl::string_view(text.data(), text.size()));
      k = it == s.ids.end() ? classes : it->second;
    }
    if (k == classes) {
      s.names.emplace_back(text);
      ++classes;
      // The names scanned so far are hashed once they are many.
      if (classes == kScanned + 1) {
        for (uint32_t j = 0; j < classes; ++j) platform::try_emplace_with_room(s.ids, s.names[j].str(), j);
      } else if (classes > kScanned + 1) {
        platform::try_emplace_with_room(s.ids, s.names.back().str(), k);
      }
    }
    s.class_of[i] = k;
  }
  // The rows of each class made contiguous, ascending: one counting sort.
  s.start.assign(size_t(classes) + 1, 0);
  for (uint32_t k : s.class_of) {
    if (k != kNoClass) ++s.start[k + 1];
  }
  for (size_t k = 1; k <= classes; ++k) s.start[k] += s.start[k - 1];
  s.rows.resize(s.start.back());
  s.next.assign(s.start.begin(), s.start.end() - 1);
  for (size_t i = 0; i < n; ++i) {
    if (s.class_of[i] != kNoClass) s.rows[s.next[s.class_of[i]]++] = uint32_t(i);
  }
  return true;
}

std::span<const uint32_t> rows_of(const Scratch& s, uint32_t k) {
  return std::span<const uint32_t>(s.rows).subspan(s.start[k], s.start[k + 1] - s.start[k]);
}

// The first of `rows` (ascending) not below `at`, sought from `from`,
// where the last one sought, usually just before: the windows of
// ascending dates mostly move forward.
size_t seek_from(std::span<const uint32_t> rows, size_t from, size_t at) {
  if (from > rows.size() || (from > 0 && rows[from - 1] >= at)) from = 0;
  while (from < rows.size() && rows[from] < at) {
    if (from + 8 < rows.size() && rows[from + 8] < at) {
      return size_t(std::lower_bound(rows.begin() + ptrdiff_t(from), rows.end(), uint32_t(at)) - rows.begin());
    }
    ++from;
  }
  return from;
}

// The class-local cuts of `cuts` into s.local.
template <typename Cuts>
void local_cuts(std::span<const uint32_t> rows, const Cuts& cuts, Scratch& s) {
  s.local.clear();
  size_t lo = 0, hi = 0;
  for (const std::pair<size_t, size_t>& cut : cuts) {
    lo = seek_from(rows, lo, cut.first);
    hi = seek_from(rows, std::max(lo, hi), cut.second);
    s.local.emplace_back(lo, hi);
  }
}

bool run_grouped(const Rows& rows, ClassValues values, Scratch& s, ResultCells& out) {
  const size_t classes = s.start.size() - 1;
  const size_t dates = s.emit.size();
  if (classes * dates > kPairsPerRow * (rows.kinds.size() + dates) + 1024) return false;
  // Each class's value and first row at every date that ends a row, by
  // date then class; an absent class's first row is UINT32_MAX.
  s.values.resize(classes * dates);
  s.asks.resize(classes * dates);
  s.class_values.resize(dates);
  for (uint32_t k = 0; k < classes; ++k) {
    const std::span<const uint32_t> mine = rows_of(s, k);
    local_cuts(mine, std::views::transform(s.emit, [&](size_t d) { return rows.cuts[d]; }), s);
    // A class in none of these windows has no value to make.
    if (std::ranges::none_of(s.local, [](const auto& cut) { return cut.first < cut.second; })) {
      for (size_t d = 0; d < dates; ++d) s.asks[d * classes + k] = {UINT32_MAX, k};
      continue;
    }
    values(mine, s.local, s.class_values);
    for (size_t d = 0; d < dates; ++d) {
      const auto [lo, hi] = s.local[d];
      const bool present = lo < hi;
      s.asks[d * classes + k] = {present ? mine[lo] : UINT32_MAX, k};
      if (present) s.values[d * classes + k] = std::move(s.class_values[d]);
    }
  }
  std::vector<std::pair<uint32_t, uint32_t>>& order = s.order;
  for (size_t d = 0; d < dates; ++d) {
    order.clear();
    for (size_t k = 0; k < classes; ++k) {
      if (s.asks[d * classes + k].first != UINT32_MAX) order.push_back(s.asks[d * classes + k]);
    }
    // The map lists the groups in the order of each one's first row in the window.
    std::sort(order.begin(), order.end());
    value::ValueMap groups;
    groups.reserve(order.size());
    for (const auto& [first, k] : order) {
      groups.try_emplace(s.names[k], std::move(s.values[d * classes + k]));
    }
    out.put(rows.row_of[s.emit[d]], Value::Map(std::move(groups)));
  }
  return true;
}

}  // namespace

std::optional<Clause> compile(const AggrExpr& aggr, const eval::EvalPlan& plan) {
  if ((aggr.groupby != nullptr) == aggr.having.has_value()) return std::nullopt;
  Clause c;
  c.having = aggr.having.has_value();
  const Expr& by = c.having ? *aggr.having->expr : *aggr.groupby;
  if (c.having) c.max = aggr.having->typ == ast::core::HavingExprType::MAX;
  if (!c.having && by.kind() == Expr::Kind::EventType) {
    c.event_type = true;
    return c;
  }
  c.key = eval::direct_attribute_key(by, &plan);
  if (c.key == nullptr) return std::nullopt;
  return c;
}

bool per_date_lists(std::span<const interval::NaiveDateTimeInterval> windows,
                    std::span<const platform::DateTime> times, std::span<const std::pair<size_t, size_t>> cuts) {
  if (windows.empty()) return true;
  size_t read = 0;
  for (const auto& [lo, hi] : cuts) read += hi - lo;
  // The rows of the windows' span, widened as the interpreter selects them.
  const interval::NaiveDateTimeInterval wide = aggr::widened(aggr::union_of(windows));
  const size_t lo = wide.start ? size_t(std::lower_bound(times.begin(), times.end(), *wide.start) - times.begin()) : 0;
  const size_t hi = wide.end ? size_t(std::upper_bound(times.begin(), times.end(), *wide.end) - times.begin())
                             : times.size();
  return aggr::each_date_alone(read, std::max(lo, hi) - lo);
}

bool run(const Clause& clause, ast::core::AggregateFunction::Kind k, const Rows& rows, ClassValues values,
         Scratch& s, ResultCells& out) {
  const Value empty = aggr::empty_result(k);
  if (!split(clause, rows, s)) return false;
  s.emit.clear();
  const size_t n_dates = rows.cuts.size();
  for (size_t i = 0; i < n_dates; ++i) {
    if (i + 1 == n_dates || rows.row_of[i + 1] != rows.row_of[i]) s.emit.push_back(i);
  }
  if (!clause.having) return run_grouped(rows, values, s, out);

  // Classes ranked by their having values, equal numbers at one level
  // (1-based; 0 stands for no row). The window's extreme level is found by
  // a range query over the rows; its class is that of the level's last row
  // in the window for max, its first for min: the row the interpreter's
  // scan ends on, whose value decides which rows are aggregated.
  const size_t classes = s.start.size() - 1;
  const size_t n = rows.kinds.size();
  std::vector<uint32_t>& rank = s.next;
  rank.resize(classes);
  for (uint32_t k = 0; k < classes; ++k) rank[k] = k;
  std::sort(rank.begin(), rank.end(), [&](uint32_t a, uint32_t b) { return s.levels[a] < s.levels[b]; });
  std::vector<uint32_t>& level = s.level;
  level.assign(classes, 0);
  uint32_t levels = 0;
  for (size_t r = 0; r < classes; ++r) {
    if (r == 0 || s.levels[rank[r - 1]] < s.levels[rank[r]]) ++levels;
    level[rank[r]] = levels;
  }
  s.tree.assign(2 * n, 0);
  s.level_start.assign(size_t(levels) + 2, 0);
  for (size_t i = 0; i < n; ++i) {
    if (s.class_of[i] == kNoClass) continue;
    const uint32_t l = level[s.class_of[i]];
    s.tree[n + i] = clause.max ? l : levels + 1 - l;
    ++s.level_start[l + 1];
  }
  for (size_t i = n; i-- > 1;) s.tree[i] = std::max(s.tree[2 * i], s.tree[2 * i + 1]);
  for (size_t l = 1; l < s.level_start.size(); ++l) s.level_start[l] += s.level_start[l - 1];
  s.level_rows.resize(s.level_start.back());
  s.next.assign(s.level_start.begin(), s.level_start.end() - 1);  // each level's next place
  for (size_t i = 0; i < n; ++i) {
    if (s.class_of[i] != kNoClass) s.level_rows[s.next[level[s.class_of[i]]]++] = uint32_t(i);
  }
  // Which class each date reads: (class, date), by class then date.
  s.asks.clear();
  for (size_t d : s.emit) {
    auto [lo, hi] = rows.cuts[d];
    uint32_t top = 0;
    for (size_t a = lo + n, b = hi + n; a < b; a /= 2, b /= 2) {
      if (a & 1) top = std::max(top, s.tree[a++]);
      if (b & 1) top = std::max(top, s.tree[--b]);
    }
    if (top == 0) {
      out.put(rows.row_of[d], empty);
      continue;
    }
    const uint32_t l = clause.max ? top : levels + 1 - top;
    const auto first = s.level_rows.begin() + ptrdiff_t(s.level_start[l]);
    const auto last = s.level_rows.begin() + ptrdiff_t(s.level_start[l + 1]);
    const uint32_t row = clause.max ? *(std::lower_bound(first, last, uint32_t(hi)) - 1)
                                    : *std::lower_bound(first, last, uint32_t(lo));
    s.asks.emplace_back(s.class_of[row], uint32_t(d));
  }
  std::stable_sort(s.asks.begin(), s.asks.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Value>& answers = s.class_values;
  for (size_t a = 0; a < s.asks.size();) {
    const uint32_t k = s.asks[a].first;
    size_t b = a;
    const std::span<const uint32_t> mine = rows_of(s, k);
    while (b < s.asks.size() && s.asks[b].first == k) ++b;
    local_cuts(mine,
               std::views::transform(std::span(s.asks).subspan(a, b - a),
                                     [&](const std::pair<uint32_t, uint32_t>& ask) { return rows.cuts[ask.second]; }),
               s);
    answers.resize(b - a);
    values(mine, s.local, answers);
    for (size_t j = a; j < b; ++j) out.put(rows.row_of[s.asks[j].second], std::move(answers[j - a]));
    a = b;
  }
  return true;
}

}  // namespace veltrane::query_plan::group_by
