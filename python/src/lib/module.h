// What the files of the module share: the conversion of C++ exceptions
// (guarded), the EventContext object, its borrow and the common steps of
// its methods (method_call), and a row of a method table (method_def). The
// rules they follow are set out at the top of module.cpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "engine/event_index.h"
#include "engine/event_json.h"
#include "engine/platform/error.h"
#include "python/src/lib/args.h"

namespace veltrane::python {

// veltrane.InternalFailure and the class; both created once, by
// PyInit_veltrane, and kept for the life of the process.
inline PyObject* g_internal_failure = nullptr;
inline PyTypeObject* g_event_context_type = nullptr;

inline void raise_internal_failure(const char* message) {
  // Before the module stands there is no InternalFailure class to raise.
  PyErr_SetString(g_internal_failure != nullptr ? g_internal_failure : PyExc_SystemError, message);
}

// Runs `body`, a callable returning a new reference or nullptr with a
// Python exception set, and converts whatever it throws.
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const InternalFailure& e) {
    raise_internal_failure(e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_failure(e.what());
  } catch (...) {
    raise_internal_failure("unknown C++ exception");
  }
  return nullptr;
}

// The calling thread's token: unique for the life of the process. Thread
// ids are not (a thread that starts after another ended often gets its id),
// so an object bound to an id could be used by a thread that never made it.
inline uint64_t thread_token() {
  static std::atomic<uint64_t> next{1};
  thread_local const uint64_t token = next.fetch_add(1, std::memory_order_relaxed);
  return token;
}

// The check of an Interrupt on the calling thread, which holds the
// interpreter lock: runs the handlers of pending signals (Ctrl-C), and says
// to stop when one raised; its exception (KeyboardInterrupt) is then set.
inline bool signal_raised() {
  // Handlers run Python code, which may read events of its own between two
  // texts of a batch: not as the batch's.
  const event::OutsideNameBatch outside;
  return PyErr_CheckSignals() != 0;
}

inline PyObject* raise_value_error(const Error& error) {
  PyErr_SetString(PyExc_ValueError, error.to_string().c_str());
  return nullptr;
}

struct EventContextObject {
  PyObject_HEAD
  // Constructed in place by the constructor and destroyed by dealloc: the
  // interpreter allocates the object's memory, not C++.
  event_index::EventContext engine;
  // thread_token() of the creating thread.
  uint64_t owner_thread;
  // 0 free; n > 0 held shared by n running calls; -1 held exclusively.
  Py_ssize_t borrow;
  // No event was ever stored: the engine context is as its constructor
  // made it (a flush does not make it so again: the store's table then
  // hands out its freed slots, in another order than a fresh one's).
  bool pristine;
};

// The object's borrow for one call, given back when the call ends.
class Borrow {
 public:
  enum class Mode { Shared, Exclusive };

  // nullopt with RuntimeError set when the borrow conflicts with one held.
  static std::optional<Borrow> take(EventContextObject* self, Mode mode) {
    switch (mode) {
      case Mode::Exclusive:
        if (self->borrow != 0) {
          PyErr_SetString(PyExc_RuntimeError,
                          "EventContext is already borrowed: it cannot be changed while another "
                          "call on it runs");
          return std::nullopt;
        }
        self->borrow = -1;
        break;
      case Mode::Shared:
        if (self->borrow < 0) {
          PyErr_SetString(PyExc_RuntimeError,
                          "EventContext is already mutably borrowed: it cannot be read while a "
                          "call that changes it runs");
          return std::nullopt;
        }
        ++self->borrow;
        break;
    }
    return Borrow(self, mode);
  }

  Borrow(Borrow&& other) noexcept : self_(std::exchange(other.self_, nullptr)), mode_(other.mode_) {}
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  Borrow& operator=(Borrow&&) = delete;
  ~Borrow() {
    if (self_ == nullptr) return;
    switch (mode_) {
      case Mode::Exclusive:
        self_->borrow = 0;
        break;
      case Mode::Shared:
        --self_->borrow;
        break;
    }
  }

 private:
  Borrow(EventContextObject* self, Mode mode) : self_(self), mode_(mode) {}
  EventContextObject* self_;
  Mode mode_;
};

using Mode = Borrow::Mode;

// The common steps of every method: receiver, thread, borrow, arguments
// bound to parameters. Then `body(self, bound)` does the method's work.
template <size_t N, typename Body>
PyObject* method_call(PyObject* receiver, const char* method, const std::array<const char*, N>& names,
                      size_t required, Mode mode, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, Body&& body) {
  return guarded([&]() -> PyObject* {
    if (!PyObject_TypeCheck(receiver, g_event_context_type)) {
      PyErr_Format(PyExc_TypeError, "%s() needs an EventContext receiver, not %.200s", method,
                   Py_TYPE(receiver)->tp_name);
      return nullptr;
    }
    auto* self = reinterpret_cast<EventContextObject*>(receiver);
    if (self->owner_thread != thread_token()) {
      raise_internal_failure(
          "EventContext is bound to the thread that created it and cannot be used from another "
          "thread");
      return nullptr;
    }
    std::optional<Borrow> borrow = Borrow::take(self, mode);
    if (!borrow) return nullptr;
    std::array<PyObject*, N> bound{};
    if (!bind_args(Params{method, names, required}, args, nargs, kwnames, bound)) return nullptr;
    return body(*self, bound);
  });
}

constexpr std::array<const char*, 0> kNoParams{};

// A row of the method table. Every method takes METH_FASTCALL |
// METH_KEYWORDS arguments; the table holds it as PyCFunction, and the
// interpreter calls it with the signature it has.
inline PyMethodDef method_def(const char* name,
                              PyObject* (*method)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*),
                              const char* doc) {
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method)),
                     METH_FASTCALL | METH_KEYWORDS, doc};
}

}  // namespace veltrane::python
