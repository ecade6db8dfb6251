// Argument binding for the methods of the module's class: positional and
// keyword arguments matched to named parameters, then typed extraction of
// one parameter at a time, so that the first bad argument in parameter order
// is the one reported.
//
// Every function returning bool or an optional returns false / nullopt with a
// Python exception set on failure.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace veltrane::python {

struct Params {
  // "EventContext.query", as messages name the method.
  const char* method;
  std::span<const char* const> names;
  // The first `required` parameters must be given.
  size_t required;
};

// Matches a vectorcall's arguments (`nargs` positional ones in `args`, then
// one per name of the `kwnames` tuple, which may be null) to `params`. On
// success out[i] is the argument of parameter i, borrowed from the call, or
// nullptr when it was not given. TypeError on a surplus positional argument,
// an unexpected keyword, a parameter given twice or a missing required one.
[[nodiscard]] bool bind_args(const Params& params, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames, std::span<PyObject*> out);

// The UTF-8 form of a str argument, borrowed from `arg` (valid while it
// lives). TypeError naming the parameter for anything but a str (subclasses
// included); the interpreter's UnicodeEncodeError for a str with no UTF-8
// form (lone surrogates).
[[nodiscard]] std::optional<std::string_view> str_arg(PyObject* arg, const char* name);

// As str_arg; None (or an argument not given, nullptr) reads as absent.
// Outer nullopt: failure; inner nullopt: absent.
[[nodiscard]] std::optional<std::optional<std::string_view>> optional_str_arg(PyObject* arg,
                                                                              const char* name);

// An integer (anything with __index__) as an unsigned 64-bit count; None or
// nullptr read as absent. TypeError naming the parameter for a non-integer;
// the interpreter's OverflowError for a negative or too large one.
[[nodiscard]] std::optional<std::optional<uint64_t>> optional_count_arg(PyObject* arg,
                                                                       const char* name);

// The UTF-8 form of a str, or nullopt with the interpreter's
// UnicodeEncodeError. REQUIRES: PyUnicode_Check(s).
[[nodiscard]] std::optional<std::string_view> utf8_of(PyObject* s);

}  // namespace veltrane::python
