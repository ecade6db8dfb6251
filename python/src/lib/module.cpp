// The extension module `veltrane` and its class EventContext.
//
// Every entry point that can throw (module initialisation, the constructor,
// the methods, and those of ArrowResult) runs inside `guarded`, which turns any C++ exception
// into a Python one: an engine InternalFailure (and any other stray
// exception) becomes veltrane.InternalFailure, an allocation failure
// MemoryError. No C++ exception reaches the interpreter; deallocation only
// runs destructors, which do not throw.
//
// Each method of EventContext first checks the receiver, then the calling
// thread, then takes the object's borrow flag (Borrow), and only then reads
// its arguments in parameter order (query and query_arrow through one path,
// run_query); those of ArrowResult, an immutable result, check the receiver
// and read their arguments only. Argument reading may run Python code
// (__index__), which is how a re-entrant call on the same object can happen
// and why the borrow is taken first.
//
// Thread safety: every call holds the interpreter lock from start to end and
// never releases it; an EventContext object is bound to its creating thread,
// an ArrowResult to none (and the streams it exports to no interpreter).
// The batch loaders read their texts on the engine's worker pool meanwhile,
// and the calling thread, lock held, works with them and checks for
// signals; into a context that never held an event, the pool's threads also
// insert the events read into a context of the call's own. A query and events() check for pending signals (Ctrl-C) as they
// run, on the calling thread, and end with the signal handler's exception.
// Queries and the methods that change the store (the event loaders, the
// flushes) take the borrow exclusively, the ones that only read it (events,
// schema) shared: a signal handler or a finalizer that runs inside a reading
// call (at an allocation or a signal check) cannot empty the store under it.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The floor pyproject.toml and the CMake files declare: the oldest C API
// that has every call made here (PyModule_AddObjectRef among them).
#if PY_VERSION_HEX < 0x030A0000
#error "veltrane needs Python 3.10 or later"
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/event_index.h"
#include "engine/event_store/schema.h"
#include "engine/features.h"
#include "engine/obs_dates.h"
#include "engine/platform/error.h"
#include "engine/platform/interrupt.h"
#include "engine/arrow_export.h"
#include "engine/platform/json.h"
#include "engine/result_columns.h"
#include "python/src/lib/args.h"
#include "python/src/lib/arrow_result.h"
#include "python/src/lib/conversion.h"
#include "python/src/lib/loaders.h"
#include "python/src/lib/module.h"
#include "python/src/lib/py_ref.h"

namespace veltrane::python {

namespace {

// --- The constructor ---

PyObject* event_context_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
      PyErr_SetString(PyExc_TypeError, "EventContext() takes no arguments");
      return nullptr;
    }
    PyRef object(type->tp_alloc(type, 0));
    if (!object) return nullptr;
    auto* self = reinterpret_cast<EventContextObject*>(object.get());
    // Until the engine context stands, dealloc must not destroy it: a failed
    // construction frees the bare memory instead.
    try {
      new (&self->engine) event_index::EventContext();
    } catch (...) {
      type->tp_free(object.release());
      Py_DECREF(type);  // the reference tp_alloc took for the object
      throw;
    }
    self->owner_thread = thread_token();
    self->borrow = 0;
    self->pristine = true;
    return object.release();
  });
}

void event_context_dealloc(PyObject* object) {
  auto* self = reinterpret_cast<EventContextObject*>(object);
  PyTypeObject* type = Py_TYPE(object);
  // Dropping the engine context runs no Python code and does not throw.
  std::destroy_at(&self->engine);
  type->tp_free(object);
  Py_DECREF(type);  // instances of a heap type hold a reference to it
}

// --- The methods ---

// The raw query of a str (one select query) or a list of str (one feature
// per item); nullopt with TypeError (or the interpreter's UnicodeEncodeError)
// set otherwise.
std::optional<features::RawQuery> raw_query_of(PyObject* query) {
  if (PyUnicode_Check(query)) {
    auto text = utf8_of(query);
    if (!text) return std::nullopt;
    return features::RawQuery{features::RawQuery::SingleQuery{std::string(*text)}};
  }
  if (PyList_Check(query)) {
    const Py_ssize_t n = PyList_GET_SIZE(query);
    std::vector<std::string> texts;
    texts.reserve(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GET_ITEM(query, i);  // borrowed from the list
      if (!PyUnicode_Check(item)) {
        PyErr_SetString(PyExc_TypeError, "List items must all be strings");
        return std::nullopt;
      }
      auto text = utf8_of(item);
      if (!text) return std::nullopt;
      texts.emplace_back(*text);
    }
    return features::RawQuery{features::RawQuery::FeatureList{std::move(texts)}};
  }
  PyErr_SetString(PyExc_TypeError, "Expected a string or a list of strings");
  return std::nullopt;
}

// Pauses the interpreter's cyclic collector for its life, and gives it back
// as it found it (on every path, errors included). Building a result makes
// one list per row, all of them live until the end: each would count towards
// the collector's next pass, which would walk the growing result again and
// again and never find garbage in it.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable()) {}
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }

 private:
  int was_enabled_;
};

// Builds (column names, rows) as the query hands its rows over. On a
// failure of the interpreter (no memory) it stops the query with the
// Python exception set. One entity may hand over millions of rows at once:
// the sink polls the query's interrupt as it converts them.
class PyRowSink final : public event_index::RowSink {
 public:
  explicit PyRowSink(platform::Interrupt& interrupt) : interrupt_(interrupt) {}

  bool columns(std::vector<std::string> names) override {
    names_ = PyRef(PyList_New(Py_ssize_t(names.size())));
    if (!names_) return false;
    for (size_t i = 0; i < names.size(); ++i) {
      PyObject* name = str_into_py(names[i]);
      if (name == nullptr) return false;
      PyList_SET_ITEM(names_.get(), Py_ssize_t(i), name);  // steals name
    }
    cells_.resize(names.size());
    return true;
  }

  // Rows are made some hundreds at a time, not as each entity's few come:
  // between two entities the query's own work pushes this sink's objects
  // out of the processor's caches. A row handed over is not written again,
  // so it reads the same later (the last ones once the query finished).
  bool rows(const result_columns::SharedColumns& all, size_t begin, size_t end) override {
    if (!rows_) {
      // The result's list at its final size from the start. Until the query
      // ends it holds the rows made so far (its size counts them), and the
      // collector does not see it: no Python code (a signal handler) can
      // reach it while this sink writes into it.
      rows_ = PyRef(PyList_New(Py_ssize_t(all.size())));
      if (!rows_) return false;
      PyObject_GC_UnTrack(rows_.get());
      Py_SET_SIZE(rows_.get(), 0);
    }
    if (begin != handed_ || end > all.size()) internal_failure("query rows handed over out of order");
    handed_ = end;
    return handed_ - made() < kRowsPerBatch || convert(all);
  }

  void finished(result_columns::SharedColumns& all) override { failed_ = !convert(all); }

  // The tuple (names, rows); nullptr with a Python exception set.
  // REQUIRES: the query handed every row over.
  PyObject* result() {
    if (failed_) return nullptr;
    if (rows_) {
      PyObject_GC_Track(rows_.get());
    } else {
      rows_ = PyRef(PyList_New(0));  // no rows() call: no row
      if (!rows_) return nullptr;
    }
    return PyTuple_Pack(2, names_.get(), rows_.get());  // takes references of its own
  }

 private:
  static constexpr size_t kRowsPerBatch = 512;
  static constexpr size_t kRowsPerPoll = 64;

  // The rows made: those in the result's list.
  size_t made() const { return rows_ ? size_t(Py_SIZE(rows_.get())) : 0; }

  // Makes the rows handed over and not made yet, polling the interrupt
  // every few rows; false with a Python exception set when it stops. Row
  // after row: each row's objects then lie together in memory for whoever
  // reads or frees the rows one by one.
  bool convert(const result_columns::SharedColumns& all) {
    if (!rows_) return true;  // nothing handed over
    const size_t width = all.width();
    if (cells_.size() < width) cells_.resize(width);  // rows are as wide as the columns
    PyObject** items = reinterpret_cast<PyListObject*>(rows_.get())->ob_item;
    for (size_t at = made(); at < handed_;) {
      if (interrupt_.poll()) return false;
      const size_t stop = std::min(handed_, at + kRowsPerPoll);
      for (size_t r = at; r < stop; ++r) {
        // Beyond the list's size until the row is whole: dropped here on a
        // failure.
        items[r] = PyList_New(Py_ssize_t(width));
        if (items[r] == nullptr) return false;
        for (size_t c = 0; c < width; ++c) {
          PyObject* cell = cells_[c].cell_into_py(all.column(c), r);
          if (cell == nullptr) {
            Py_CLEAR(items[r]);
            return false;
          }
          PyList_SET_ITEM(items[r], Py_ssize_t(c), cell);  // steals cell
        }
        Py_SET_SIZE(rows_.get(), Py_ssize_t(r + 1));
      }
      at = stop;
    }
    return true;
  }

  platform::Interrupt& interrupt_;
  PyRef names_;
  std::vector<ColumnCells> cells_;
  // The result's rows (see rows()); the first handed_ were handed over.
  PyRef rows_;
  size_t handed_ = 0;
  bool failed_ = false;  // finished() did not make every row
};

// Takes the columns of the whole result once written, for the Arrow export.
class ColumnSink final : public event_index::RowSink {
 public:
  bool columns(std::vector<std::string> names) override {
    columns_ = result_columns::Columns(names.size());
    names_ = std::move(names);
    return true;
  }
  bool rows(const result_columns::SharedColumns&, size_t, size_t) override { return true; }
  void finished(result_columns::SharedColumns& all) override {
    on_pool_ = all.on_pool();
    columns_ = all.finish();
  }
  std::shared_ptr<const arrow_export::Table> table() && {
    return arrow_export::Table::make(std::move(names_), std::move(columns_), on_pool_);
  }

 private:
  std::vector<std::string> names_;
  result_columns::Columns columns_;
  bool on_pool_ = false;  // a parallel query's: its table is made on the pool too
};

// The parameters of query and query_arrow, which bind and check their
// arguments alike (run_query).
constexpr std::array<const char*, 6> kQueryParams{
    "obs_dates_config_json", "event_scope_config_json", "query",
    "query_config_json",     "experiment_id",           "chunk_size"};

// The body of query and query_arrow: reads the bound arguments in parameter
// order, then the configurations, and runs the query into `sink`. False
// with a Python exception set when an argument does not read, the query
// fails, Ctrl-C stops it (`interrupt`, made on this thread with
// signal_raised) or the sink did.
bool run_query(EventContextObject& self, const std::array<PyObject*, kQueryParams.size()>& bound,
               platform::Interrupt& interrupt, event_index::RowSink& sink) {
  const auto& names = kQueryParams;
  auto obs_dates_json = str_arg(bound[0], names[0]);
  if (!obs_dates_json) return false;
  auto event_scope_json = str_arg(bound[1], names[1]);
  if (!event_scope_json) return false;
  PyObject* query_arg = bound[2];  // any object; read below
  auto query_config_json = str_arg(bound[3], names[3]);
  if (!query_config_json) return false;
  auto experiment_id = optional_str_arg(bound[4], names[4]);
  if (!experiment_id) return false;
  auto chunk_size = optional_count_arg(bound[5], names[5]);
  if (!chunk_size) return false;

  std::optional<features::RawQuery> raw_query = raw_query_of(query_arg);
  if (!raw_query) return false;

  // Reported in this order: the first that does not read. The query's
  // configuration is read first all the same, so that a query that runs on
  // one thread reads its dates on one thread too.
  auto query_config = event_index::QueryConfig::deserialize(*query_config_json);
  auto obs_dates = obs_dates::ObservationDatesConfig::deserialize(*obs_dates_json,
                                                                  !query_config || query_config->parallel);
  if (!obs_dates) {
    raise_value_error(obs_dates.error());
    return false;
  }
  auto event_scope = event_index::EventScopeConfig::deserialize(*event_scope_json);
  if (!event_scope) {
    raise_value_error(event_scope.error());
    return false;
  }
  if (!query_config) {
    raise_value_error(query_config.error());
    return false;
  }

  Result<bool> completed = self.engine.stream_records_from_expr(
      std::move(*obs_dates), std::move(*event_scope), std::move(*raw_query), *query_config,
      *experiment_id ? std::optional<std::string>(std::string(**experiment_id)) : std::nullopt,
      *chunk_size, sink, &interrupt);
  if (interrupt.raised()) return false;  // the handler's exception is set
  if (!completed) {
    raise_value_error(completed.error());
    return false;
  }
  return *completed;  // false: the sink's Python exception
}

PyObject* query(PyObject* receiver, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_call(receiver, "query", kQueryParams, 4, Mode::Exclusive, args, nargs, kwnames,
                     [](EventContextObject& self, const auto& bound) -> PyObject* {
                       platform::Interrupt interrupt(signal_raised);
                       CollectorPause pause;
                       PyRowSink sink(interrupt);
                       if (!run_query(self, bound, interrupt, sink)) return nullptr;
                       return sink.result();
                     });
}

PyObject* query_arrow(PyObject* receiver, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_call(receiver, "query_arrow", kQueryParams, 4, Mode::Exclusive, args, nargs, kwnames,
                     [](EventContextObject& self, const auto& bound) -> PyObject* {
                       platform::Interrupt interrupt(signal_raised);
                       ColumnSink sink;
                       if (!run_query(self, bound, interrupt, sink)) return nullptr;
                       return new_arrow_result(std::move(sink).table());
                     });
}

PyObject* flush(PyObject* receiver, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_call(receiver, "flush", kNoParams, 0, Mode::Exclusive, args, nargs, kwnames,
                     [](EventContextObject& self, const auto&) -> PyObject* {
                       self.engine.store().flush();
                       Py_RETURN_NONE;
                     });
}

PyObject* flush_experiments(PyObject* receiver, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return method_call(receiver, "flush_experiments", kNoParams, 0, Mode::Exclusive, args, nargs,
                     kwnames, [](EventContextObject& self, const auto&) -> PyObject* {
                       self.engine.store().flush_experiments();
                       Py_RETURN_NONE;
                     });
}

PyObject* flush_experiment(PyObject* receiver, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static constexpr std::array<const char*, 1> names{"experiment_id"};
  return method_call(receiver, "flush_experiment", names, 1, Mode::Exclusive, args, nargs, kwnames,
                     [](EventContextObject& self, const auto& bound) -> PyObject* {
                       auto experiment_id = str_arg(bound[0], names[0]);
                       if (!experiment_id) return nullptr;
                       self.engine.store().flush_experiment(*experiment_id);
                       Py_RETURN_NONE;
                     });
}

PyObject* schema(PyObject* receiver, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_call(receiver, "schema", kNoParams, 0, Mode::Shared, args, nargs, kwnames,
                     [](EventContextObject& self, const auto&) -> PyObject* {
                       return str_into_py(
                           event_store::schema_to_json(self.engine.store().get_schema()));
                     });
}

PyObject* events(PyObject* receiver, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_call(receiver, "events", kNoParams, 0, Mode::Shared, args, nargs, kwnames,
                     [](EventContextObject& self, const auto&) -> PyObject* {
                       auto all = self.engine.store().all_events();
                       if (!all) return raise_value_error(all.error());
                       platform::Interrupt interrupt(signal_raised);
                       return events_into_py(*all, interrupt);
                     });
}

// Each docstring is the text signature alone: the signature line, "--" and
// an empty line, which the interpreter shows as the signature and an empty
// documentation text.
PyMethodDef g_methods[] = {
    method_def("new_json_event", new_json_event, "new_json_event($self, event)\n--\n\n"),
    method_def("new_json_events", new_json_events, "new_json_events($self, events)\n--\n\n"),
    method_def("load_json_events", load_json_events, "load_json_events($self, path)\n--\n\n"),
    method_def("load_arrow_events", load_arrow_events, "load_arrow_events($self, data)\n--\n\n"),
    method_def("query", query,
               "query($self, obs_dates_config_json, event_scope_config_json, query, query_config_json, "
               "experiment_id=..., chunk_size=...)\n--\n\n"),
    method_def("query_arrow", query_arrow,
               "query_arrow($self, obs_dates_config_json, event_scope_config_json, query, query_config_json, "
               "experiment_id=..., chunk_size=...)\n--\n\n"),
    method_def("flush", flush, "flush($self)\n--\n\n"),
    method_def("flush_experiments", flush_experiments, "flush_experiments($self)\n--\n\n"),
    method_def("flush_experiment", flush_experiment, "flush_experiment($self, experiment_id)\n--\n\n"),
    method_def("schema", schema, "schema($self)\n--\n\n"),
    method_def("events", events, "events($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_event_context_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(event_context_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(event_context_dealloc)},
    {Py_tp_methods, g_methods},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

// No Py_TPFLAGS_BASETYPE: the class cannot be subclassed. No dictionary or
// weak-reference slots. The name carries the module: a type named without
// one gets no __module__, and the interpreter warns (DeprecationWarning,
// an import error under -W error) when it is made.
PyType_Spec g_event_context_spec = {
    .name = "veltrane.EventContext",
    .basicsize = int(sizeof(EventContextObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = g_event_context_slots,
};

PyModuleDef g_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "veltrane",
    .m_doc = "veltrane: events kept in memory, and point-in-time features computed over them.",
    .m_size = -1,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

bool g_initialised = false;

PyObject* init_module() {
  if (g_initialised) {
    PyErr_SetString(PyExc_ImportError,
                    "veltrane cannot be initialised a second time in one process");
    return nullptr;
  }
  PyRef module(PyModule_Create(&g_module));
  if (!module) return nullptr;
  PyRef failure(PyErr_NewExceptionWithDoc(
      "veltrane.InternalFailure",
      "A state the engine cannot be in: the call stopped, the process goes on.",
      PyExc_BaseException, nullptr));
  if (!failure) return nullptr;
  PyRef type(PyType_FromSpec(&g_event_context_spec));
  if (!type) return nullptr;
  if (PyModule_AddObjectRef(module.get(), "EventContext", type.get()) < 0) return nullptr;
  if (PyModule_AddObjectRef(module.get(), "InternalFailure", failure.get()) < 0) return nullptr;
  PyRef arrow_type(PyType_FromSpec(&g_arrow_result_spec));
  if (!arrow_type) return nullptr;
  if (PyModule_AddObjectRef(module.get(), "ArrowResult", arrow_type.get()) < 0) return nullptr;
  // The globals keep the references for the life of the process.
  g_arrow_result_type = reinterpret_cast<PyTypeObject*>(arrow_type.release());
  g_event_context_type = reinterpret_cast<PyTypeObject*>(type.release());
  g_internal_failure = failure.release();
  g_initialised = true;
  return module.release();
}

}  // namespace

}  // namespace veltrane::python

PyMODINIT_FUNC PyInit_veltrane() {
  return veltrane::python::guarded([] { return veltrane::python::init_module(); });
}
