// EventStoreImpl: the store value the engine context holds, a closed union
// over the implementations of the EventStore interface (the in-memory store,
// and the database placeholder that nothing builds). It implements the
// interface itself by forwarding each operation to the store it holds: its
// one dispatch is the union's. The class is final, so a caller that holds an
// EventStoreImpl pays no virtual call; a caller that needs an owned handle
// without knowing the implementation (the observation-date materialisation)
// takes make_event_store_handle, an EventStore over a copy. Callers on a hot
// path (the evaluator) may take memory() and call the in-memory store
// directly.
//
// Copies of an EventStoreImpl share the store's state (see
// MemoryEventStore): copying is cheap and copies no event. Events handed out
// are borrowed under MemoryEventStore's lifetime rule.
//
// Thread safety: as the held store; the handle adds no lock.
#pragma once

#include <memory>
#include <variant>

#include "engine/event_store/event_store_interface.h"
#include "engine/event_store/postgres/postgres_event_store.h"
#include "engine/event_store/row_event_store/memory_event_store.h"

namespace veltrane::event_store {

using postgres::postgres_event_store::PostgresEventStore;
using row_event_store::memory_event_store::MemoryEventStore;

class EventStoreImpl final : public EventStore {
 public:
  using Repr = std::variant<MemoryEventStore, PostgresEventStore>;

  // Implicit, as a union converts from its alternatives: the in-memory store
  // hands itself to its condition evaluator, which holds it as this handle.
  EventStoreImpl(MemoryEventStore store) : repr_(std::move(store)) {}
  explicit EventStoreImpl(PostgresEventStore store) : repr_(std::move(store)) {}
  // Copies share the held store's state.
  EventStoreImpl(const EventStoreImpl&) = default;
  EventStoreImpl& operator=(const EventStoreImpl&) = default;

  const Repr& repr() const { return repr_; }
  // The in-memory store, or nullptr for the placeholder.
  const MemoryEventStore* memory() const { return std::get_if<MemoryEventStore>(&repr_); }
  MemoryEventStore* memory() { return std::get_if<MemoryEventStore>(&repr_); }

  VELTRANE_EVENT_STORE_OPERATIONS(VELTRANE_EVENT_STORE_OVERRIDE)

 private:
  Repr repr_;
};

// An owned EventStore over a copy of `store` (sharing its state).
std::unique_ptr<EventStore> make_event_store_handle(const EventStoreImpl& store);

}  // namespace veltrane::event_store
