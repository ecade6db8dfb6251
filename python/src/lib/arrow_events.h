// EventContext.load_arrow_events's own steps: the Arrow C stream taken from
// its argument, and the exception of a refusal. The method itself, the
// borrow and the all-or-nothing insertion, is the other loaders'.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "engine/arrow_export.h"
#include "engine/platform/error.h"

namespace veltrane::python {

// A stream moved out of the capsule of `__arrow_c_stream__()`, released
// when this ends.
class ArrowStream {
 public:
  explicit ArrowStream(const ArrowArrayStream& moved) : stream_(moved) {}
  ArrowStream(ArrowStream&& other) noexcept : stream_(other.stream_) { other.stream_.release = nullptr; }
  ArrowStream(const ArrowStream&) = delete;
  ArrowStream& operator=(const ArrowStream&) = delete;
  ArrowStream& operator=(ArrowStream&&) = delete;
  ~ArrowStream() {
    if (stream_.release != nullptr) stream_.release(&stream_);
  }
  ArrowArrayStream& get() { return stream_; }

 private:
  ArrowArrayStream stream_;
};

// The stream of `arg`, an object with `__arrow_c_stream__` (the Arrow
// PyCapsule interface); nullopt with TypeError set for an object without
// one or a method that gives no stream capsule, or with the method's own
// exception.
std::optional<ArrowStream> arrow_stream_arg(PyObject* arg, const char* name);

// Raises the ValueError of a refusal of read_events (arrow_events.h):
// "row N: " before the error, unless it is the stream's own. Returns
// nullptr.
PyObject* refuse_arrow_rows(ItemFailure failure);

}  // namespace veltrane::python
