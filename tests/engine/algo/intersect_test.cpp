#include "engine/algo/intersect.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace veltrane::algo::intersect {
namespace {

using event::Event;
using platform::DateTime;

// Events a..f; each at its own time given in the lists below.
struct Pool {
  Event events[6];
  Pool() {
    for (int i = 0; i < 6; ++i) events[i] = Event::Builder().event_id(std::string(1, char('a' + i))).build();
  }
  const Event* operator()(char id) { return &events[id - 'a']; }
};

// "1:ab 2:c" -> groups (time 1: a, b), (time 2: c); "-" -> absent; "" -> present-empty.
std::optional<TimeGroups> list(Pool& pool, const std::string& text) {
  if (text == "-") return std::nullopt;
  TimeGroups out;
  int64_t t = 0;
  bool in_events = false;
  for (char c : text) {
    if (c == ' ') {
      in_events = false;
    } else if (c == ':') {
      in_events = true;
    } else if (!in_events) {
      t = c - '0';
    } else {
      out.append(DateTime(t, 0), pool(c));
    }
  }
  return out;
}

std::string render(const TimeGroupedEvents& r) {
  if (!r) return "-";
  std::string out;
  for (TimeGroup g : *r) {
    if (!out.empty()) out += ' ';
    out += char('0' + g.time.seconds_since_epoch());
    out += ':';
    for (const Event* e : g.events) out += *e->event_id();
  }
  return out;
}

TEST(Intersect, Table) {
  struct Case {
    std::vector<std::string> lists;
    std::string want;
  };
  const Case cases[] = {
      {{}, "-"},
      // One list comes back unchanged, whatever it holds.
      {{"-"}, "-"},
      {{""}, ""},
      {{"1:ba 2:c"}, "1:ba 2:c"},
      // Absent lists do not restrict.
      {{"-", "1:ab"}, "1:ab"},
      {{"-", "-"}, "-"},
      // ... but one present list among several is still intersected, and
      // keeping nothing gives absent.
      {{"-", ""}, "-"},
      {{"1:a", ""}, "-"},
      {{"1:ab 2:c 3:d", "1:ba 3:d 4:e"}, "1:ab 3:d"},
      // The first present list decides the order within a date-time.
      {{"-", "1:abc", "1:cba", "1:bca"}, "1:abc"},
      {{"1:abc 2:d", "1:c 2:d", "1:cb 2:de"}, "1:c 2:d"},
      {{"1:a 2:b", "3:c"}, "-"},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& l : c.lists) trace += "[" + l + "]";
    SCOPED_TRACE(trace);
    Pool pool;
    std::vector<std::optional<TimeGroups>> lists;
    for (const auto& l : c.lists) lists.push_back(list(pool, l));
    EXPECT_EQ(render(intersect(std::span(lists))), c.want);
  }
}

TEST(Intersect, EqualEventsStoredTwiceAreTwoEvents) {
  Event x, y;  // equal in every field, two stored events
  ASSERT_EQ(x, y);
  TimeGroups first, second;
  first.append(DateTime(1, 0), &x);
  first.append(DateTime(1, 0), &y);
  second.append(DateTime(1, 0), &y);
  std::vector<std::optional<TimeGroups>> lists{first, second};
  TimeGroupedEvents r = intersect(std::span(lists));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->event_count(), 1u);
  EXPECT_EQ(r->events()[0], &y);
}

TEST(Intersect, ManyEventsAtOneDateTime) {
  // Large groups take the hashed path; the result must not change.
  std::vector<Event> events(100);
  TimeGroups first, second;
  for (size_t i = 0; i < events.size(); ++i) {
    first.append(DateTime(5, 0), &events[i]);
    if (i % 3 == 0) second.append(DateTime(5, 0), &events[events.size() - 1 - i]);
  }
  std::vector<std::optional<TimeGroups>> lists{first, second};
  TimeGroupedEvents r = intersect(std::span(lists));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  std::vector<const Event*> want;
  for (size_t i = 0; i < events.size(); ++i) {
    if ((events.size() - 1 - i) % 3 == 0) want.push_back(&events[i]);
  }
  EXPECT_EQ(std::vector<const Event*>(r->events().begin(), r->events().end()), want);
}

}  // namespace
}  // namespace veltrane::algo::intersect
