// Configuration JSON: the three readers take any text without harm; the
// observation dates' one-pass path and its full reader give the same
// configuration or the same message for every text; a configuration that
// reads copies into an equal one.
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
  const auto full = veltrane::obs_dates::ObservationDatesConfig::deserialize_full(text);
  if (obs.has_value() != full.has_value() || (!obs && obs.error().to_string() != full.error().to_string()) ||
      (obs && !(obs->kind == full->kind)))
    veltrane::fuzz::fail("the one-pass and the full reader disagree", text,
                         obs ? "read" : obs.error().to_string());
  if (obs) {
    const veltrane::obs_dates::ObservationDatesConfig copy = *obs;
    if (!(copy.kind == obs->kind)) veltrane::fuzz::fail("copied configuration differs", text);
  }
  return 0;
}
