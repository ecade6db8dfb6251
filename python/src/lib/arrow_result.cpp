#include "python/src/lib/arrow_result.h"

#include <array>
#include <memory>
#include <new>
#include <utility>

#include "engine/arrow_export.h"
#include "python/src/lib/args.h"
#include "python/src/lib/module.h"

namespace veltrane::python {

// veltrane.ArrowResult; created once, by PyInit_veltrane.
PyTypeObject* g_arrow_result_type = nullptr;

namespace {

// The result of query_arrow. Immutable: usable from any thread, with no
// borrow; every stream exported from it shares its table, which lives until
// the object and the last of those streams (and their arrays) are gone.
struct ArrowResultObject {
  PyObject_HEAD
  // Constructed in place by new_arrow_result, destroyed by dealloc.
  std::shared_ptr<const arrow_export::Table> table;
};

}  // namespace

PyObject* new_arrow_result(std::shared_ptr<const arrow_export::Table> table) {
  PyObject* object = g_arrow_result_type->tp_alloc(g_arrow_result_type, 0);
  if (object == nullptr) return nullptr;
  new (&reinterpret_cast<ArrowResultObject*>(object)->table) std::shared_ptr<const arrow_export::Table>(
      std::move(table));  // does not throw
  return object;
}

namespace {

void arrow_result_dealloc(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  std::destroy_at(&reinterpret_cast<ArrowResultObject*>(object)->table);
  type->tp_free(object);
  Py_DECREF(type);  // instances of a heap type hold a reference to it
}

// The capsule names the Arrow PyCapsule interface gives its structs.
constexpr const char* kStreamCapsule = "arrow_array_stream";
constexpr const char* kSchemaCapsule = "arrow_schema";

// A capsule owns its struct: it releases what a consumer left unreleased,
// then frees the struct.
template <typename Struct>
void capsule_destructor(PyObject* capsule, const char* name) {
  auto* exported = static_cast<Struct*>(PyCapsule_GetPointer(capsule, name));
  if (exported == nullptr) {
    PyErr_WriteUnraisable(capsule);
    return;
  }
  if (exported->release != nullptr) exported->release(exported);
  delete exported;
}

void stream_capsule_destructor(PyObject* capsule) { capsule_destructor<ArrowArrayStream>(capsule, kStreamCapsule); }
void schema_capsule_destructor(PyObject* capsule) { capsule_destructor<ArrowSchema>(capsule, kSchemaCapsule); }

// A capsule of a struct filled by `fill`; nullptr with a Python exception.
template <typename Struct, typename Fill>
PyObject* capsule_of(const char* name, PyCapsule_Destructor destructor, Fill&& fill) {
  auto exported = std::make_unique<Struct>();
  exported->release = nullptr;
  fill(exported.get());
  PyObject* capsule = PyCapsule_New(exported.get(), name, destructor);
  if (capsule == nullptr) {
    exported->release(exported.get());
    return nullptr;
  }
  exported.release();  // the capsule's now
  return capsule;
}

// The common steps of ArrowResult's methods: receiver and arguments.
template <size_t N, typename Body>
PyObject* arrow_result_call(PyObject* receiver, const char* method, const std::array<const char*, N>& names,
                            PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Body&& body) {
  return guarded([&]() -> PyObject* {
    if (!PyObject_TypeCheck(receiver, g_arrow_result_type)) {
      PyErr_Format(PyExc_TypeError, "%s() needs an ArrowResult receiver, not %.200s", method,
                   Py_TYPE(receiver)->tp_name);
      return nullptr;
    }
    std::array<PyObject*, N> bound{};
    if (!bind_args(Params{method, names, 0}, args, nargs, kwnames, bound)) return nullptr;
    return body(*reinterpret_cast<ArrowResultObject*>(receiver));
  });
}

PyObject* arrow_c_stream(PyObject* receiver, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // A requested schema is not followed: the interface lets a producer give
  // its own, which the consumer then casts if it can.
  static constexpr std::array<const char*, 1> names{"requested_schema"};
  return arrow_result_call(receiver, "__arrow_c_stream__", names, args, nargs, kwnames,
                           [](ArrowResultObject& self) -> PyObject* {
                             return capsule_of<ArrowArrayStream>(
                                 kStreamCapsule, stream_capsule_destructor,
                                 [&](ArrowArrayStream* out) { arrow_export::export_stream(self.table, out); });
                           });
}

PyObject* arrow_c_schema(PyObject* receiver, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return arrow_result_call(receiver, "__arrow_c_schema__", kNoParams, args, nargs, kwnames,
                           [](ArrowResultObject& self) -> PyObject* {
                             return capsule_of<ArrowSchema>(
                                 kSchemaCapsule, schema_capsule_destructor,
                                 [&](ArrowSchema* out) { arrow_export::export_schema(*self.table, out); });
                           });
}

PyMethodDef g_arrow_result_methods[] = {
    method_def("__arrow_c_stream__", arrow_c_stream, "__arrow_c_stream__($self, requested_schema=None)\n--\n\n"),
    method_def("__arrow_c_schema__", arrow_c_schema, "__arrow_c_schema__($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_arrow_result_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(arrow_result_dealloc)},
    {Py_tp_methods, g_arrow_result_methods},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

}  // namespace

// Made by EventContext.query_arrow only.
PyType_Spec g_arrow_result_spec = {
    .name = "veltrane.ArrowResult",
    .basicsize = int(sizeof(ArrowResultObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = g_arrow_result_slots,
};

}  // namespace veltrane::python
