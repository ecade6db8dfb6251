/*
 * Takes ownership of the Arrow C stream an object exports through __arrow_c_stream__, and turns a
 * refusal of the rows read from it into a ValueError.
 */
#include "python/src/lib/arrow_events.h"

#include <string>
#include <utility>

#include "engine/io/arrow_events.h"
#include "python/src/lib/py_ref.h"

namespace veltrane::python {

std::optional<ArrowStream> arrow_stream_arg(PyObject* arg, const char* name) {
  PyRef method(PyObject_GetAttrString(arg, "__arrow_c_stream__"));
  if (!method) {
    // Only a missing attribute becomes the TypeError below; any other exception from the lookup
    // propagates as it is.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::nullopt;
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "argument '%s' must have __arrow_c_stream__ (the Arrow PyCapsule interface), not %.200s",
                 name, Py_TYPE(arg)->tp_name);
    return std::nullopt;
  }
  PyRef capsule(PyObject_CallNoArgs(method.get()));
  if (!capsule) return std::nullopt;
  static constexpr const char* kCapsule = "arrow_array_stream";
  // A capsule of another name, or any other object, is refused before its pointer is read, so the
  // cast below only sees a capsule named as a stream.
  if (!PyCapsule_IsValid(capsule.get(), kCapsule)) {
    PyErr_Format(PyExc_TypeError, "%.200s.__arrow_c_stream__() must return a PyCapsule named '%s'",
                 Py_TYPE(arg)->tp_name, kCapsule);
    return std::nullopt;
  }
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), kCapsule));
  if (stream == nullptr) return std::nullopt;
  // Moved out: the capsule's destructor then finds it released.
  ArrowStream taken(*stream);
  stream->release = nullptr;
  return taken;
}

PyObject* refuse_arrow_rows(ItemFailure failure) {
  Error error = std::move(failure.error);
  // An item of kNoRow marks an error of the stream itself, left unprefixed; item 3 reads as "row
  // 3: " before the error.
  if (failure.item != arrow_events::kNoRow) error = std::move(error).wrap("row " + std::to_string(failure.item));
  PyErr_SetString(PyExc_ValueError, error.to_string().c_str());
  return nullptr;
}

}  // namespace veltrane::python
