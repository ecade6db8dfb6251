#include "engine/obs_dates.h"

#include "engine/event_store/event_store.h"

namespace veltrane::obs_dates {

size_t EntityKeyHash::operator()(const EntityKey& key) const {
  size_t h = key.size();
  for (const auto& [type, id] : key) {
    h = absl::HashOf(h, platform::hash_view(type.view()), platform::hash_view(id.view()));
  }
  return h;
}

Result<ObservationDatesConfig> ObservationDatesConfig::deserialize(std::string_view) {
  return fail("not available");
}

Result<ObservationDates> ObservationDatesConfig::materialize_observation_dates(
    std::unique_ptr<event_store::EventStore>, const event_index::QueryConfig&) const {
  return fail("not available");
}

void ObservationDatesConfig::insert_into_dates(ObservationDates& dates, const EntityKey& key,
                                               ObservationTime time) {
  auto [list, inserted] = dates.try_emplace(key, NonEmpty<ObservationTime>(time));
  if (!inserted) list->push(std::move(time));
}

}  // namespace veltrane::obs_dates
