/*
 * Binds a vectorcall's positional and keyword arguments to a method's named parameters, then
 * converts single arguments to UTF-8 views or unsigned counts. bind_args fills a caller-sized span
 * of borrowed pointers. The typed helpers are then called per parameter on those pointers, where
 * nullptr stands for an argument not given. Every failure leaves a TypeError, or the interpreter's
 * own exception, set.
 */
#include "python/src/lib/args.h"

#include <cstring>

#include "python/src/lib/py_ref.h"

namespace veltrane::python {

namespace {

bool keyword_is(PyObject* keyword, const char* name) {
  return PyUnicode_CompareWithASCIIString(keyword, name) == 0;
}

}  // namespace

bool bind_args(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::span<PyObject*> out) {
  const size_t n_params = params.names.size();
  // Every slot starts empty, so nullptr later means not given; the duplicate check and the
  // required check both rely on it.
  for (auto& slot : out) slot = nullptr;
  if (size_t(nargs) > n_params) {
    if (n_params == 0) {
      PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", params.method, nargs);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() takes at most %zu positional arguments (%zd given)",
                   params.method, n_params, nargs);
    }
    return false;
  }
  // Positional arguments are placed before keywords are matched, so f(1, a=2) for parameters (a,
  // b) finds slot 0 taken and raises the multiple-values error.
  for (Py_ssize_t i = 0; i < nargs; ++i) out[size_t(i)] = args[i];

  const Py_ssize_t n_kw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < n_kw; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);  // borrowed from the call
    size_t p = 0;
    while (p < n_params && !keyword_is(keyword, params.names[p])) ++p;
    if (p == n_params) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", params.method,
                   keyword);
      return false;
    }
    if (out[p] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", params.method,
                   params.names[p]);
      return false;
    }
    // A vectorcall keeps keyword values right after the positional ones, in kwnames order.
    out[p] = args[nargs + k];
  }

  // Checked after the keywords, so a required parameter given by name counts as given.
  for (size_t p = 0; p < params.required; ++p) {
    if (out[p] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", params.method,
                   params.names[p], p + 1);
      return false;
    }
  }
  return true;
}

std::optional<std::string_view> utf8_of(PyObject* s) {
  Py_ssize_t size = 0;
  // The UTF-8 form is cached in the str object and lives as long as it.
  const char* data = PyUnicode_AsUTF8AndSize(s, &size);
  if (data == nullptr) return std::nullopt;
  return std::string_view(data, size_t(size));
}

std::optional<std::string_view> str_arg(PyObject* arg, const char* name) {
  if (!PyUnicode_Check(arg)) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be str, not %.200s", name,
                 Py_TYPE(arg)->tp_name);
    return std::nullopt;
  }
  return utf8_of(arg);
}

std::optional<std::optional<std::string_view>> optional_str_arg(PyObject* arg, const char* name) {
  if (arg == nullptr || arg == Py_None) return std::optional<std::string_view>();
  auto text = str_arg(arg, name);
  if (!text) return std::nullopt;
  return std::optional<std::string_view>(*text);
}

std::optional<std::optional<uint64_t>> optional_count_arg(PyObject* arg, const char* name) {
  if (arg == nullptr || arg == Py_None) return std::optional<uint64_t>();
  if (!PyIndex_Check(arg)) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be int or None, not %.200s", name,
                 Py_TYPE(arg)->tp_name);
    return std::nullopt;
  }
  // __index__ may run Python code; the caller holds the object's borrow.
  PyRef as_int(PyNumber_Index(arg));
  if (!as_int) return std::nullopt;
  const unsigned long long n = PyLong_AsUnsignedLongLong(as_int.get());
  // A count of 2**64 - 1 also comes back as -1, so only -1 with an exception set is a failure.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return std::optional<uint64_t>(uint64_t(n));
}

}  // namespace veltrane::python
