/*
 * Keeps the rows as runs of equal truth value: update extends the last run or opens a new one, and
 * subtraction trims whole or partial runs from whichever end the other state's runs line up with.
 * Trimming can shrink the longest true run, so it is recomputed from every run afterwards.
 */
#include "engine/partial_aggregates/max_consecutive_true.h"

#include <algorithm>

namespace veltrane::partial_aggregates {

using platform::DateTime;

void MaxConsecutiveTrue::update(bool v, DateTime t) {
  ++updates_;
  if (!segments_.empty() && segments_.back().value == v) {
    segments_.back().end = t;
    ++segments_.back().count;
  } else {
    segments_.push_back(StateSegment{1, t, t, v});
  }
  // A false row never lowers longest_, since it cannot shorten an existing true run.
  if (v) longest_ = std::max(longest_, segments_.back().count);
}

void MaxConsecutiveTrue::recompute_longest() {
  longest_ = 0;
  for (const StateSegment& s : segments_) {
    if (s.value) longest_ = std::max(longest_, s.count);
  }
}

void MaxConsecutiveTrue::subtract_inplace(const MaxConsecutiveTrue& other) {
  if (segments_.empty() || other.segments_.empty()) return;
  const auto& theirs = other.segments_;
  if (segments_.front().start == theirs.front().start) {
    size_t removed = 0;  // whole segments removed from the front
    for (const StateSegment& o : theirs) {
      if (removed == segments_.size()) break;
      StateSegment& s = segments_[removed];
      // A different truth value, or a run reaching past this one, stops the trim and leaves the
      // remaining runs as they are.
      if (s.value != o.value || o.end > s.end) break;
      if (o.count < s.count) {
        s.count -= o.count;
        // Partial run: its new start is one second after the last removed row's date-time, keeping
        // that row's nanoseconds.
        s.start = DateTime(o.end.seconds_since_epoch() + 1, o.end.nanos());
        break;
      }
      ++removed;
    }
    segments_.erase(segments_.begin(), segments_.begin() + ptrdiff_t(removed));
  } else if (segments_.back().end == theirs.back().end) {
    for (auto o = theirs.rbegin(); o != theirs.rend() && !segments_.empty(); ++o) {
      StateSegment& s = segments_.back();
      if (s.value != o->value || o->start < s.start) break;
      if (o->count < s.count) {
        s.count -= o->count;
        // As on the front side, the new end is one second before the first removed row's
        // date-time.
        s.end = DateTime(o->start.seconds_since_epoch() - 1, o->start.nanos());
        break;
      }
      segments_.pop_back();
    }
  }
  updates_ -= std::min(updates_, other.updates_);
  // Needed because a removed or shortened true run may have been the longest.
  recompute_longest();
}

}  // namespace veltrane::partial_aggregates
