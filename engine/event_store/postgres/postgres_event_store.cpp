#include "engine/event_store/postgres/postgres_event_store.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace veltrane::event_store::postgres::postgres_event_store {

namespace {

// The store-wide queries, the filter, the lookup by id, the listings and
// the event count are "not yet implemented"; every other operation is "not
// implemented". A buffer form fails as the operation of its name.
[[noreturn]] void fail_operation(std::string_view operation) {
  static constexpr std::array<std::string_view, 7> kNotYet = {
      "query_event_type", "query_interval",    "filter_events", "get_event_by_id",
      "all_events",       "all_events_sorted", "get_n_events"};
  const bool not_yet = std::find(kNotYet.begin(), kNotYet.end(), operation) != kNotYet.end();
  internal_failure(not_yet ? "not yet implemented" : "not implemented");
}

}  // namespace

// The placeholder uses none of its arguments.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define VELTRANE_POSTGRES_FAIL(result, name, parameters, arguments, qualifier) \
  result PostgresEventStore::name parameters qualifier { fail_operation(#name); }
VELTRANE_EVENT_STORE_OPERATIONS(VELTRANE_POSTGRES_FAIL)
#undef VELTRANE_POSTGRES_FAIL
#pragma GCC diagnostic pop

}  // namespace veltrane::event_store::postgres::postgres_event_store
