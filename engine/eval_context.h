// EvalContext, what an evaluation may consult besides the expression, the
// current event and the variable values; and Scratch, a worker's buffers.
//
// Thread safety: an EvalContext is built whole and never changed; a Scratch
// has one owner.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/entity_events.h"
#include "engine/event.h"
#include "engine/event_store/event_store.h"
#include "engine/interval.h"
#include "engine/observation_time.h"
#include "engine/platform/datetime.h"
#include "engine/platform/error.h"
#include "engine/platform/interrupt.h"
#include "engine/query_config.h"
#include "engine/value.h"

namespace veltrane::aggr {
class DateAggregates;
}  // namespace veltrane::aggr

namespace veltrane::eval {

class EvalPlan;

// Buffers the sliding aggregation reuses from one entity and feature to the
// next, so that a worker allocates them once instead of at every call. Each
// worker owns one, never shared between threads; an evaluation that finds it
// in use (one nested in another) takes buffers of its own.
struct Scratch {
  bool in_use = false;
  std::vector<platform::DateTime> dates;
  std::vector<interval::NaiveDateTimeInterval> windows;
  event_store::TimeGroups groups;
  std::vector<platform::DateTime> times;
  std::vector<uint8_t> states;
  std::vector<value::Value> values;
  // The driver's, cleared for each entity; not part of the lease above.
  EntityEvents entity_events;
};

// What an evaluation may consult besides the expression, the current event
// and the variable values. Every field is optional (null or empty when
// absent). The context borrows everything it refers to, so that an entity's
// key and dates are not copied for each evaluation: it lives no longer than
// what its builder points it at.
struct EvalContext {
  // The query's, the same for all of its entities.
  const event_index::EventScopeConfig* event_scope = nullptr;
  const event_store::EventStoreImpl* store = nullptr;      // borrowed
  const event_index::QueryConfig* query_config = nullptr;  // borrowed
  const EvalPlan* plan = nullptr;                          // borrowed; null: everything resolved afresh

  // The entity's.
  const event::Entities* entities = nullptr;
  const std::string* experiment_id = nullptr;
  // The entity's fetched events; null: every window is asked of the store.
  // Borrowed; set only together with `entities` (it knows one entity).
  EntityEvents* entity_events = nullptr;

  // The observation's: the entity's dates (the per-entity context) or the
  // one date of the per-date loop.
  std::optional<std::span<const obs_dates::ObservationTime>> obs_dates;
  const obs_dates::ObservationTime* obs_time = nullptr;
  // Without an observation time, the date-time at which variables are read:
  // set by a caller that checked that every variable the evaluation reads
  // has one value at all the dates it stands for. Borrowed.
  const platform::DateTime* variables_at = nullptr;
  // The per-date loop's aggregations over all its dates; null outside the
  // loop. Borrowed.
  aggr::DateAggregates* date_aggregates = nullptr;

  const event::Event* event = nullptr;  // borrowed from the store; null when absent

  // The worker's.
  Scratch* scratch = nullptr;                // borrowed; null: buffers allocated per call
  platform::Interrupt* interrupt = nullptr;  // borrowed; null: never interrupted

  // Whether the query was interrupted (Interrupt::poll): asked once per
  // window, every kRowsPerPoll rows and after every call of a function
  // over texts, so that a long evaluation, nested aggregations and slow rows
  // included, stops soon.
  bool interrupted() const { return interrupt != nullptr && interrupt->poll(); }
  static constexpr size_t kRowsPerPoll = 64;

  // Fills `out` (emptied first) as get_sorted_obs_dates answers.
  Result<void> sorted_obs_dates_into(std::vector<platform::DateTime>& out) const;

  // The date-times of obs_dates, ascending (stable); error "Needs
  // observation datest" when obs_dates is absent.
  Result<std::vector<platform::DateTime>> get_sorted_obs_dates() const;
};

}  // namespace veltrane::eval
