// TimeGroupedEvents: the answer of the store's window queries. Absent, or a
// list of groups (date-time, the events at that date-time).
//
// Absent and present-but-empty are distinct answers; the store states when
// each arises, and callers tell them apart.
//
// Invariants of a TimeGroups:
//  1. Groups stand in strictly ascending date-time: one group per date-time.
//  2. No group is empty.
//  3. The events of one group stand in the order in which they were appended.
//
// Lifetime: the events are borrowed from the store that produced them (see
// MemoryEventStore). A pointer stays valid until its event is removed from
// that store (a flush) or the store's last copy is released; inserting
// events invalidates nothing. Queries run while nothing removes events, so
// a query result may be held for the whole query without reference counts.
//
// Thread safety: a value; const methods may be called concurrently.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include "engine/event.h"
#include "engine/platform/datetime.h"

namespace veltrane::event_store {

using event::Event;
using platform::DateTime;

// One group: a date-time and the events at it.
struct TimeGroup {
  DateTime time;
  std::span<const Event* const> events;
};

// Intentionally copyable (the events are not copied, only the pointers).
class TimeGroups {
 public:
  class Iterator;

  TimeGroups() = default;

  // The number of groups.
  size_t size() const { return heads_.size(); }
  bool empty() const { return heads_.empty(); }
  // The number of events over all groups.
  size_t event_count() const { return events_.size(); }

  // REQUIRES: i < size().
  TimeGroup operator[](size_t i) const {
    size_t begin = i == 0 ? 0 : heads_[i - 1].end;
    return TimeGroup{heads_[i].time, std::span<const Event* const>(events_.data() + begin,
                                                                   heads_[i].end - begin)};
  }
  Iterator begin() const;
  Iterator end() const;

  // Every event of every group, ascending by date-time.
  std::span<const Event* const> events() const { return events_; }

  // Building. Reserving first keeps appends free of reallocation.
  // Empties the list and keeps its capacity, for a buffer refilled per query.
  void clear() {
    heads_.clear();
    events_.clear();
  }
  void reserve(size_t groups, size_t events) {
    heads_.reserve(groups);
    events_.reserve(events);
  }
  // Appends `e` to the last group when that group is at `time`, else opens a
  // new group. REQUIRES: time >= the last group's time.
  void append(DateTime time, const Event* e) {
    if (heads_.empty() || heads_.back().time != time) heads_.push_back(Head{time, events_.size()});
    events_.push_back(e);
    ++heads_.back().end;
  }
  // REQUIRES: as append; `events` may be empty (then nothing is opened).
  void append(DateTime time, std::span<const Event* const> events) {
    if (events.empty()) return;
    if (heads_.empty() || heads_.back().time != time) heads_.push_back(Head{time, events_.size()});
    events_.insert(events_.end(), events.begin(), events.end());
    heads_.back().end = events_.size();
  }

  // Same groups holding the same events (by identity), in the same order.
  friend bool operator==(const TimeGroups&, const TimeGroups&) = default;

 private:
  struct Head {
    DateTime time;
    size_t end;  // one past the group's last event in events_
    friend bool operator==(const Head&, const Head&) = default;
  };

  std::vector<Head> heads_;
  std::vector<const Event*> events_;
};

using TimeGroupedEvents = std::optional<TimeGroups>;

class TimeGroups::Iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = TimeGroup;
  using difference_type = std::ptrdiff_t;
  using reference = TimeGroup;
  using pointer = void;

  Iterator() = default;
  Iterator(const TimeGroups* groups, size_t i) : groups_(groups), i_(i) {}

  TimeGroup operator*() const { return (*groups_)[i_]; }
  Iterator& operator++() {
    ++i_;
    return *this;
  }
  Iterator operator++(int) {
    Iterator old = *this;
    ++i_;
    return old;
  }
  friend bool operator==(const Iterator& a, const Iterator& b) { return a.i_ == b.i_; }

 private:
  const TimeGroups* groups_ = nullptr;
  size_t i_ = 0;
};

inline TimeGroups::Iterator TimeGroups::begin() const { return Iterator(this, 0); }
inline TimeGroups::Iterator TimeGroups::end() const { return Iterator(this, heads_.size()); }

}  // namespace veltrane::event_store
