// Configuration JSON: the three readers take any text without harm; an
// observation-dates configuration that reads copies into an equal one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/query_config.h"
#include "engine/obs_dates.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)veltrane::event_index::QueryConfig::deserialize(text);
  (void)veltrane::event_index::EventScopeConfig::deserialize(text);
  auto obs = veltrane::obs_dates::ObservationDatesConfig::deserialize(text);
  if (obs) {
    const veltrane::obs_dates::ObservationDatesConfig copy = *obs;
    if (!(copy.kind == obs->kind)) veltrane::fuzz::fail("copied configuration differs", text);
  }
  return 0;
}
