/*
 * Builds the error messages the function families return when a call's arguments have kinds the
 * function cannot take. Each message names the function and the kinds provided, and is wrapped by
 * fail into the unexpected result that callers return directly.
 */
#include "engine/evaluation/call_args.h"

namespace veltrane::evaluation::call_args {

std::string kind_list(std::span<const value::Value> values) {
  std::string out;
  for (const value::Value& v : values) {
    // The separator goes before every value but the first, so an empty span yields an empty string
    // and no trailing separator appears.
    if (!out.empty()) out += ", ";
    out += value::to_string(v.type());
  }
  return out;
}

std::unexpected<Error> refuse_one(std::string_view name, const value::Value& v) {
  return fail("Invalid argument for " + std::string(name) +
              ". It expects a compatible type. But the provided value type is " +
              std::string(value::to_string(v.type())));
}

std::unexpected<Error> refuse_two(std::string_view name, std::span<const value::Value> values) {
  return fail("Invalid arguments for " + std::string(name) +
              ". It expects compatible types. But the provided value types are " + kind_list(values));
}

// Unlike refuse_two, the provided kinds come in as text already formatted by the caller.
std::unexpected<Error> refuse_typed(std::string_view name, std::string_view expected, std::string_view provided) {
  return fail("Invalid arguments for " + std::string(name) + ". It expects " + std::string(expected) +
              ". But the provided value types are " + std::string(provided));
}

}  // namespace veltrane::evaluation::call_args
