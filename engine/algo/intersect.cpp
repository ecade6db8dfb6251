#include "engine/algo/intersect.h"

#include <algorithm>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "engine/platform/hash_room.h"
#include "absl/container/inlined_vector.h"

namespace veltrane::algo::intersect {

namespace {

using event::Event;

// Groups up to this size are searched linearly; larger ones get a hash set,
// so many events at one date-time do not make the intersection quadratic.
constexpr size_t kLinearSearchMax = 32;

}  // namespace

TimeGroupedEvents intersect(std::span<std::optional<TimeGroups>> lists) {
  if (lists.empty()) return std::nullopt;
  if (lists.size() == 1) return std::move(lists[0]);

  absl::InlinedVector<std::optional<TimeGroups>*, 4> present;
  for (auto& l : lists) {
    if (l.has_value()) present.push_back(&l);
  }
  if (present.empty()) return std::nullopt;
  if (present.size() == 1) {
    if ((*present[0])->empty()) return std::nullopt;
    return std::move(*present[0]);
  }

  const TimeGroups& first = **present[0];
  const size_t k = present.size();
  size_t max_groups = first.size(), max_events = first.event_count();
  for (size_t j = 1; j < k; ++j) {
    max_groups = std::min(max_groups, (*present[j])->size());
    max_events = std::min(max_events, (*present[j])->event_count());
  }
  TimeGroups out;
  out.reserve(max_groups, max_events);

  // cursor[j]: the first group of list j not before the current date-time.
  absl::InlinedVector<size_t, 4> cursor(k, 0);
  absl::InlinedVector<absl::flat_hash_set<const Event*>, 4> large(k);
  for (TimeGroup g : first) {
    bool at_all = true;
    for (size_t j = 1; j < k && at_all; ++j) {
      const TimeGroups& other = **present[j];
      size_t& c = cursor[j];
      while (c < other.size() && other[c].time < g.time) ++c;
      if (c == other.size()) return out.empty() ? TimeGroupedEvents() : TimeGroupedEvents(std::move(out));
      at_all = other[c].time == g.time;
    }
    if (!at_all) continue;

    for (size_t j = 1; j < k; ++j) {
      large[j].clear();
      std::span<const Event* const> es = (**present[j])[cursor[j]].events;
      if (es.size() > kLinearSearchMax) {
        // Room made aside: growth in place does not survive std::bad_alloc.
        platform::make_hash_room(large[j], es.size());
        large[j].insert(es.begin(), es.end());
      }
    }
    for (const Event* e : g.events) {
      bool in_all = true;
      for (size_t j = 1; j < k && in_all; ++j) {
        std::span<const Event* const> es = (**present[j])[cursor[j]].events;
        in_all = es.size() > kLinearSearchMax ? large[j].contains(e)
                                              : std::find(es.begin(), es.end(), e) != es.end();
      }
      if (in_all) out.append(g.time, e);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace veltrane::algo::intersect
