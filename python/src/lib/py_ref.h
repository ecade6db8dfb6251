// PyRef: an owned reference to a Python object, released on every path.
//
// Thread safety: a PyRef is used by the thread that holds the interpreter
// lock, like the object it refers to.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace veltrane::python {

class PyRef {
 public:
  PyRef() = default;
  // Steals `object`: a new reference, or nullptr when the call that made it
  // failed (with a Python exception set).
  explicit PyRef(PyObject* object) : p_(object) {}
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(p_);
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(p_); }

  explicit operator bool() const { return p_ != nullptr; }
  // Borrowed: valid while this PyRef holds it.
  PyObject* get() const { return p_; }
  // Hands the reference to the caller (a new reference, or nullptr).
  [[nodiscard]] PyObject* release() { return std::exchange(p_, nullptr); }

 private:
  PyObject* p_ = nullptr;
};

}  // namespace veltrane::python
