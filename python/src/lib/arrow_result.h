// ArrowResult, the result of EventContext.query_arrow: a query's table,
// handed out through the Arrow PyCapsule interface (__arrow_c_stream__,
// __arrow_c_schema__), under the rules set out at the top of module.cpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "engine/arrow_export.h"

namespace veltrane::python {

// The class's slots and name, as CPython takes them, and the class
// PyInit_veltrane makes of them once and keeps for the life of the process.
extern PyType_Spec g_arrow_result_spec;
extern PyTypeObject* g_arrow_result_type;

// A new ArrowResult over `table`; nullptr with a Python exception set.
PyObject* new_arrow_result(std::shared_ptr<const arrow_export::Table> table);

}  // namespace veltrane::python
