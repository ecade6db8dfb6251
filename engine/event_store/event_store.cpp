#include "engine/event_store/event_store.h"

#include <utility>

namespace veltrane::event_store {

// Each operation calls the one of the same name on the held store, whose
// static type is known here: the held stores are final, so the call is
// direct.
#define VELTRANE_EVENT_STORE_FORWARD(result, name, parameters, arguments, qualifier)  \
  result EventStoreImpl::name parameters qualifier {                                  \
    return std::visit([&](auto& store) -> result { return store.name arguments; }, repr_); \
  }
VELTRANE_EVENT_STORE_OPERATIONS(VELTRANE_EVENT_STORE_FORWARD)
#undef VELTRANE_EVENT_STORE_FORWARD

std::unique_ptr<EventStore> make_event_store_handle(const EventStoreImpl& store) {
  return std::make_unique<EventStoreImpl>(store);
}

}  // namespace veltrane::event_store
