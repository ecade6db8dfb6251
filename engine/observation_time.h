// The observation point of an entity and its list: the records of the
// observation dates that every evaluation reads. They keep the namespace of
// the observation dates, whose records they are (engine/obs_dates.h
// includes this header), but live below the evaluator, which holds them in
// its context.
//
// Thread safety: plain data; const access may be concurrent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/platform/datetime.h"

namespace veltrane::obs_dates {

// One observation point of an entity. Intentionally copyable.
struct ObservationTime {
  platform::DateTime datetime;
  // The id of the event this observation was taken at, when the dates were
  // derived from events or the configuration names one.
  std::optional<std::string> event_id;

  friend bool operator==(const ObservationTime&, const ObservationTime&) = default;
};

// An entity's observation points in the order they were produced; neither
// sorted nor deduplicated.
using ObsDate = std::vector<ObservationTime>;

}  // namespace veltrane::obs_dates
