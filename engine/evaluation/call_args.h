// What the function families share in reading a call: the refusals of
// argument kinds. Kinds are named as Value::type() names them (an aliased
// value by its inner kind).
//
// Thread safety: stateless.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "engine/ast/core.h"
#include "engine/eval.h"
#include "engine/value.h"

namespace veltrane::evaluation::call_args {

// Texts this long make a call's work long enough to poll the interrupt for
// (the calls' arguments are read in evaluation/families.cpp).
inline constexpr size_t kLongText = 4096;

// The kinds of the values, separated by ", ".
std::string kind_list(std::span<const value::Value> values);

// "Invalid argument for <name>. It expects a compatible type. But the
// provided value type is <kind>".
std::unexpected<Error> refuse_one(std::string_view name, const value::Value& v);
// "Invalid arguments for <name>. It expects compatible types. But the
// provided value types are <kind_list(values)>".
std::unexpected<Error> refuse_two(std::string_view name, std::span<const value::Value> values);
// "Invalid arguments for <name>. It expects <expected>. But the provided
// value types are <provided>".
std::unexpected<Error> refuse_typed(std::string_view name, std::string_view expected, std::string_view provided);

}  // namespace veltrane::evaluation::call_args
