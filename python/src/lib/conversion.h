// The Python forms of engine data: one Value as a Python object, and the
// stored events as a list of JSON texts.
//
// Both run on the calling thread while it holds the interpreter lock; every
// object they return is a new reference owned by the caller.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

#include "engine/event.h"
#include "engine/value.h"

namespace veltrane::python {

// None, Wildcard, NotCalculatedYet -> None; Bool -> bool; Num -> float (the
// 32-bit float widened exactly); Int -> int; Str -> str; MapNum, MapStr, Map
// -> dict keyed by attribute name (Map nested to any depth); vectors -> list
// in order; Date -> "2024-03-01"; DateTime -> "2024-03-01 13:05:09" with 3, 6
// or 9 fraction digits when the fraction is not zero; ValueWithAlias ->
// (alias or "", converted inner value).
//
// Returns nullptr with a Python exception set only when the interpreter
// cannot make an object (no memory, nesting beyond its recursion limit).
[[nodiscard]] PyObject* into_py(const value::Value& v);

// Each event's compact JSON text as a str, in the order given.
// Returns nullptr with a Python exception set on failure.
[[nodiscard]] PyObject* events_into_py(const std::vector<const event::Event*>& events);

// A str of UTF-8 text; nullptr with UnicodeDecodeError set when it is not
// UTF-8.
[[nodiscard]] inline PyObject* str_into_py(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
}

}  // namespace veltrane::python
