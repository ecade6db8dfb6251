// Which path each feature of a query takes: its kernel's shape, or the
// interpreter and the first thing not compiled, and the entities its kernel
// handed back to the interpreter, by reason. Runs the query once over the
// events of a JSON-lines file (one event a line, as load_json_events reads
// them).
//
// Usage: paths [--parallel] [--scope JSON] EVENTS DATES FEATURE...
//   DATES: the observation dates configuration as JSON (as the Python API
//          takes it), or TYPE:DATE[,DATE...], every entity of that type at
//          those date-times ("user:2023-03-01T00:00:00,2023-04-01").
//   --scope: the event scope as JSON; by default the events of the related
//          entities of every entity type the events name.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "engine/event_index.h"

using namespace veltrane;

namespace {

int usage() {
  std::fprintf(stderr, "usage: paths [--parallel] [--scope JSON] EVENTS DATES FEATURE...\n");
  return 2;
}

// The dates' configuration: JSON, or the short form TYPE:DATE[,DATE...],
// read as the JSON of the Fixed kind.
Result<obs_dates::ObservationDatesConfig> read_dates(const std::string& text) {
  const size_t colon = text.find(':');
  if (text.empty() || text.front() == '{' || text.front() == '"' || colon == std::string::npos) {
    return obs_dates::ObservationDatesConfig::deserialize(text);
  }
  std::string json = R"({"Fixed": {"entity_types": [")" + text.substr(0, colon) + R"("], "dates": [)";
  for (size_t at = colon + 1; at <= text.size();) {
    const size_t comma = std::min(text.find(',', at), text.size());
    json += (at == colon + 1 ? "\"" : ", \"") + text.substr(at, comma - at) + "\"";
    at = comma + 1;
  }
  return obs_dates::ObservationDatesConfig::deserialize(json + "]}}");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool parallel = false;
  std::optional<std::string> scope_text;
  size_t a = 0;
  for (; a < args.size() && args[a].starts_with("--"); ++a) {
    if (args[a] == "--parallel") {
      parallel = true;
    } else if (args[a] == "--scope" && a + 1 < args.size()) {
      scope_text = args[++a];
    } else {
      return usage();
    }
  }
  if (args.size() < a + 3) return usage();
  const std::string events_path = args[a];
  const std::string dates_text = args[a + 1];
  const std::vector<std::string> features(args.begin() + ptrdiff_t(a + 2), args.end());

  event_index::EventContext ctx;
  std::ifstream in(events_path);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", events_path.c_str());
    return 1;
  }
  std::vector<event::Event> events;
  std::vector<event::EntityType> types;
  std::string line;
  for (size_t n = 1; std::getline(in, line); ++n) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Result<event::Event> e = event::Event::deserialize(line);
    if (!e) {
      std::fprintf(stderr, "%s line %zu: %s\n", events_path.c_str(), n, e.error().to_string().c_str());
      return 1;
    }
    for (const auto& entity : e->entities()) {
      if (std::find(types.begin(), types.end(), entity.type) == types.end()) types.push_back(entity.type);
    }
    events.push_back(*std::move(e));
  }
  const size_t count = events.size();
  if (event_store::BatchInserted added = ctx.new_events(std::move(events)); !added) {
    std::fprintf(stderr, "event %zu: %s\n", added.error().item + 1, added.error().error.to_string().c_str());
    return 1;
  }

  Result<obs_dates::ObservationDatesConfig> dates = read_dates(dates_text);
  if (!dates) {
    std::fprintf(stderr, "dates: %s\n", dates.error().to_string().c_str());
    return 1;
  }
  event_index::EventScopeConfig scope{event_index::EventScopeConfig::RelatedEntitiesEvents{types}};
  if (scope_text) {
    Result<event_index::EventScopeConfig> s = event_index::EventScopeConfig::deserialize(*scope_text);
    if (!s) {
      std::fprintf(stderr, "scope: %s\n", s.error().to_string().c_str());
      return 1;
    }
    scope = *std::move(s);
  }
  const Result<std::vector<event_index::FeaturePath>> paths =
      ctx.feature_paths(*std::move(dates), scope, features::RawQuery{features::RawQuery::FeatureList{features}},
                        event_index::QueryConfig{.parallel = parallel}, std::nullopt, std::nullopt);
  if (!paths) {
    std::fprintf(stderr, "query: %s\n", paths.error().to_string().c_str());
    return 1;
  }
  std::printf("%zu events\n", count);
  for (const event_index::FeaturePath& p : *paths) {
    std::printf("%s\n  path: %s\n", p.feature.c_str(), p.path.c_str());
    if (!p.why.empty()) std::printf("  why: %s\n", p.why.c_str());
    for (const auto& [why, n] : p.declines) std::printf("  declined: %llu entities, %s\n", (unsigned long long)n, why.c_str());
  }
  return 0;
}
