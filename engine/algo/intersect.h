// Intersection of the per-entity event lists of a window query over an
// entity key with several entries: the events that concern every entity of
// the key.
//
// Events are compared by identity (the stored event a pointer names), not
// by value: two equal events stored twice are two events.
//
// Thread safety: a pure function.
#pragma once

#include <optional>
#include <span>

#include "engine/event_store/time_grouped_events.h"

namespace veltrane::algo::intersect {

using event_store::TimeGroupedEvents;
using event_store::TimeGroup;
using event_store::TimeGroups;

// The intersection of `lists`, taken in the order given; every list is
// consumed (left in a moved-from state).
//  - No list: absent.
//  - Exactly one list: that list unchanged (absent, present-empty or not).
//  - Two or more: absent lists are dropped (an entity without an index entry
//    does not restrict); of the K present lists, the events found in every
//    one are kept, each once, grouped by date-time ascending; within a
//    date-time they follow the first present list's order. Absent when K is
//    0 or nothing is kept.
// REQUIRES: within one list an event appears at most once (true of every
// cut of a store index), and an event stands at its own event time in every
// list that holds it.
TimeGroupedEvents intersect(std::span<std::optional<TimeGroups>> lists);

}  // namespace veltrane::algo::intersect
