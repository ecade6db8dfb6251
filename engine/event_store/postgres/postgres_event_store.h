// PostgresEventStore: the place of a database-backed store. Nothing builds
// one; every operation stops the call with an internal failure ("not
// implemented", or "not yet implemented" for the store-wide queries,
// filtering, lookups by id, the listings and the event count), without using
// its arguments.
//
// Thread safety: holds nothing.
#pragma once

#include "engine/event_store/event_store_interface.h"

namespace veltrane::event_store::postgres::postgres_event_store {

class PostgresEventStore final : public EventStore {
 public:
  PostgresEventStore() = default;
  PostgresEventStore(const PostgresEventStore&) = default;
  PostgresEventStore& operator=(const PostgresEventStore&) = default;

  VELTRANE_EVENT_STORE_OPERATIONS(VELTRANE_EVENT_STORE_OVERRIDE)
};

}  // namespace veltrane::event_store::postgres::postgres_event_store
