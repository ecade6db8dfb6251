/*
 * Renders a Schema in two forms, a one-line debug form and two-space indented JSON. Both walk
 * event types and then their attributes in the first-seen order FirstSeenMap keeps, so both
 * outputs are stable from run to run.
 */
#include "engine/event_store/schema.h"

#include "engine/platform/debug.h"
#include "engine/platform/json_writer.h"
#include "engine/value_json.h"

namespace veltrane::event_store {

void debug_append(std::string& out, const Schema& schema) {
  out += '{';
  bool first = true;
  for (const auto& [event_type, attrs] : schema) {
    // The separator goes before every entry but the first, so an empty schema prints as {}.
    if (!first) out += ", ";
    first = false;
    platform::debug_append(out, event_type);
    out += ": ";
    platform::debug_append_map(out, attrs);
  }
  out += '}';
}

std::string schema_to_json(const Schema& schema) {
  platform::json::Writer w(platform::json::Writer::Style::Indented);
  w.start_object();
  for (const auto& [event_type, attrs] : schema) {
    w.key(event_type);
    w.start_object();
    for (const auto& [name, kind] : attrs) {
      w.key(name.view());
      value::write_json(w, kind);
    }
    w.end_object();
  }
  w.end_object();
  return w.take();
}

}  // namespace veltrane::event_store
