// A whole query: each line of the input that reads as an event JSON text goes
// into a small store (at most 32), every other line is a feature text (at most
// 4); the features are evaluated for every entity of type user at the times of
// its events. Errors are fine; crashes and sanitizer reports are not.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/event.h"
#include "engine/event_index.h"
#include "engine/features.h"
#include "engine/obs_dates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  event_index::EventContext ctx;
  features::RawQuery::FeatureList features;
  size_t events = 0;
  for (size_t start = 0; start < input.size();) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    start = end + 1;
    if (auto e = event::Event::deserialize(line)) {
      if (events++ < 32) (void)ctx.new_event(*std::move(e));
    } else if (features.texts.size() < 4) {
      features.texts.emplace_back(line);
    }
  }
  auto obs = obs_dates::ObservationDatesConfig::deserialize(R"({"AllEventsByEntity": ["user"]})");
  auto scope = event_index::EventScopeConfig::deserialize(R"({"RelatedEntitiesEvents": ["user"]})");
  if (!obs || !scope) std::abort();
  (void)ctx.extract_records_from_expr(*std::move(obs), *std::move(scope), features::RawQuery{std::move(features)},
                                      event_index::QueryConfig{}, std::nullopt, std::nullopt);
  return 0;
}
