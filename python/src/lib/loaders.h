// The event loaders of EventContext: one JSON text (new_json_event), a list
// of texts (new_json_events), a file of texts one per line
// (load_json_events), the rows of an Arrow stream (load_arrow_events); a
// batch inserted all or nothing. Methods of the class module.cpp makes,
// under the rules set out at its top.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace veltrane::python {

PyObject* new_json_event(PyObject* receiver, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* new_json_events(PyObject* receiver, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* load_json_events(PyObject* receiver, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* load_arrow_events(PyObject* receiver, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace veltrane::python
