#include "python/src/lib/loaders.h"

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <unistd.h>

#include <array>
#include <cerrno>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/event.h"
#include "engine/event_index.h"
#include "engine/event_json.h"
#include "engine/io/arrow_events.h"
#include "engine/platform/error.h"
#include "engine/platform/interner.h"
#include "engine/platform/interrupt.h"
#include "engine/platform/line_reader.h"
#include "python/src/lib/args.h"
#include "python/src/lib/arrow_events.h"
#include "python/src/lib/module.h"
#include "python/src/lib/py_ref.h"

namespace veltrane::python {

PyObject* new_json_event(PyObject* receiver, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  static constexpr std::array<const char*, 1> names{"event"};
  return method_call(receiver, "new_json_event", names, 1, Mode::Exclusive, args, nargs, kwnames,
                     [](EventContextObject& self, const auto& bound) -> PyObject* {
                       auto text = str_arg(bound[0], "event");
                       if (!text) return nullptr;
                       Result<event::Event> event = event::Event::deserialize(*text);
                       if (!event) return raise_value_error(event.error());
                       Result<void> inserted = self.engine.new_event(std::move(*event));
                       if (inserted) self.pristine = false;
                       // Callers re-send events they are unsure about: a stored
                       // id leaves the store as it was and is no error. Any
                       // other refusal would lose the event without a word.
                       if (!inserted && inserted.error().kind() != Error::Kind::AlreadyExists)
                         return raise_value_error(inserted.error());
                       Py_RETURN_NONE;
                     });
}

namespace {

// Inserts the events of a batch all or nothing; `read(interrupt, names,
// take)` reads its texts on the worker pool (event::read_events), and
// `refuse(failure)` raises the exception of a failure (a ValueError that
// names the failure's item: "event 10: ...") and returns nullptr. Returns
// the number of events inserted as an int, or nullptr with the exception
// set: `refuse`'s for a refusal, the handler's for a signal.
template <typename Read, typename Refuse>
PyObject* insert_texts(EventContextObject& self, Read&& read, Refuse&& refuse) {
  platform::Interrupt interrupt(signal_raised);
  // A text that does not read drops every event of the batch: their names
  // go back with them, once those events are gone (declared first, so it
  // ends last). A batch the store refuses keeps them, as one event does.
  platform::NameBatch names;
  if (self.pristine && self.engine.store().memory() != nullptr) {
    // Nothing to undo but the batch: its runs of events go into a context
    // of their own while the texts after them are read, and that context
    // replaces this one once every text is in. A refusal drops it.
    event_index::EventContext filled;
    event_store::MemoryEventStore& bulk = *filled.store().memory();
    bulk.defer_lists();
    size_t n_inserted = 0;
    bool store_refused = false;
    std::optional<ItemFailure> failure = read(
        &interrupt, &names,
        [&](std::span<const size_t> items, std::vector<event::Event>& events) -> std::optional<ItemFailure> {
          event_store::BatchInserted inserted = filled.new_events(std::move(events), &interrupt);
          if (!inserted) {
            store_refused = true;
            return ItemFailure{items[inserted.error().item], std::move(inserted.error().error)};
          }
          n_inserted += *inserted;
          return std::nullopt;
        });
    if (!interrupt.raised() && !failure && !bulk.build_lists(&interrupt) && !interrupt.raised()) {
      internal_failure("insert_texts: the lists' build stopped unasked");
    }
    if (interrupt.raised()) {
      bulk.flush();    // the events freed on the pool, not as it ends
      return nullptr;  // the handler's exception is set
    }
    if (failure) {
      if (!store_refused) names.refuse();
      return refuse(std::move(*failure));
    }
    self.engine = std::move(filled);
    if (n_inserted > 0) self.pristine = false;
    return PyLong_FromSize_t(n_inserted);
  }
  // Every event read first, then inserted at once.
  std::vector<event::Event> events;
  std::vector<size_t> items;
  std::optional<ItemFailure> failure =
      read(&interrupt, &names, [&](std::span<const size_t> run_items, std::vector<event::Event>& run) {
        std::move(run.begin(), run.end(), std::back_inserter(events));
        items.insert(items.end(), run_items.begin(), run_items.end());
        return std::optional<ItemFailure>();
      });
  if (interrupt.raised()) return nullptr;  // the handler's exception is set
  auto at_item = [&](ItemFailure refused) {
    refused.item = items[refused.item];
    return refused;
  };
  if (failure) {
    names.refuse();
    // One by one, an event before the text that does not read would be
    // refused first.
    if (const auto* store = self.engine.store().memory()) {
      std::optional<ItemFailure> refused = store->check_batch(events);
      if (refused) return refuse(at_item(std::move(*refused)));
    }
    return refuse(std::move(*failure));
  }
  // An interrupt takes the batch back, as it came in time; one that comes
  // once the batch is in is raised as the call returns, the batch stored.
  event_store::BatchInserted inserted = self.engine.new_events(std::move(events), &interrupt);
  if (interrupt.raised()) return nullptr;  // the handler's exception is set
  if (!inserted) return refuse(at_item(std::move(inserted).error()));
  if (*inserted > 0) self.pristine = false;
  return PyLong_FromSize_t(*inserted);
}

// Drops a bulk call's listings of its texts, then gives the memory the
// allocator holds free back to the system: the listings and the growth of
// the store's lists leave tens of bytes per event free, yet resident.
template <typename... Listings>
void release_listings(Listings&... listings) {
  (std::exchange(listings, {}), ...);
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace

PyObject* new_json_events(PyObject* receiver, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  static constexpr std::array<const char*, 1> names{"events"};
  return method_call(
      receiver, "new_json_events", names, 1, Mode::Exclusive, args, nargs, kwnames,
      [](EventContextObject& self, const auto& bound) -> PyObject* {
        PyObject* list = bound[0];
        if (!PyList_Check(list)) {
          PyErr_Format(PyExc_TypeError, "argument 'events' must be list, not %.200s", Py_TYPE(list)->tp_name);
          return nullptr;
        }
        // The workers read the texts while this thread may run a signal
        // handler, which may change the list: references of our own keep
        // every text alive until the reading ends.
        const Py_ssize_t n = PyList_GET_SIZE(list);
        std::vector<PyRef> items;
        std::vector<std::string_view> texts;
        items.reserve(size_t(n));
        texts.reserve(size_t(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
          PyObject* item = PyList_GET_ITEM(list, i);  // borrowed from the list
          if (!PyUnicode_Check(item)) {
            PyErr_Format(PyExc_TypeError, "events[%zd] must be str, not %.200s", i, Py_TYPE(item)->tp_name);
            return nullptr;
          }
          items.emplace_back(Py_NewRef(item));
          auto text = utf8_of(item);
          if (!text) return nullptr;
          texts.push_back(*text);
        }
        PyObject* inserted = insert_texts(
            self,
            [&](platform::Interrupt* interrupt, platform::NameBatch* names, event::TakeEvents take) {
              return event::read_events(texts, interrupt, take, names);
            },
            [](ItemFailure failure) {
              return raise_value_error(std::move(failure.error).wrap("event " + std::to_string(failure.item)));
            });
        release_listings(items, texts);
        return inserted;
      });
}

namespace {

// The path argument as `open` takes it: a str, or an os.PathLike whose path
// is a str or bytes (plain bytes are not taken); nullopt with TypeError
// otherwise, or with ValueError for a path with a NUL byte.
struct PathArg {
  PyRef name;     // the str or bytes, as OSError's filename
  PyRef encoded;  // bytes, as os.fsencode gives them
};
std::optional<PathArg> path_arg(PyObject* arg, const char* name) {
  PyRef path;
  if (PyUnicode_Check(arg)) {
    path = PyRef(Py_NewRef(arg));
  } else if (PyObject_HasAttrString(arg, "__fspath__")) {
    path = PyRef(PyOS_FSPath(arg));  // a str or bytes
    if (!path) return std::nullopt;
  } else {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be str or os.PathLike, not %.200s", name,
                 Py_TYPE(arg)->tp_name);
    return std::nullopt;
  }
  PyObject* encoded = nullptr;
  if (PyUnicode_FSConverter(path.get(), &encoded) == 0) return std::nullopt;
  return PathArg{std::move(path), PyRef(encoded)};
}

// A file name as messages show it: UTF-8, its other bytes as \xhh; nullopt
// with the interpreter's exception set.
std::optional<std::string> shown_name(PyObject* encoded) {
  PyRef text(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(encoded), PyBytes_GET_SIZE(encoded), "backslashreplace"));
  if (!text) return std::nullopt;
  auto utf8 = utf8_of(text.get());
  if (!utf8) return std::nullopt;
  return std::string(*utf8);
}

// A file descriptor, closed when this object ends.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

PyObject* load_json_events(PyObject* receiver, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static constexpr std::array<const char*, 1> names{"path"};
  return method_call(
      receiver, "load_json_events", names, 1, Mode::Exclusive, args, nargs, kwnames,
      [](EventContextObject& self, const auto& bound) -> PyObject* {
        std::optional<PathArg> path = path_arg(bound[0], names[0]);
        if (!path) return nullptr;
        std::optional<std::string> shown = shown_name(path->encoded.get());
        if (!shown) return nullptr;
        // Not blocking: a FIFO opens at once, and its reader waits for a
        // writer, and for bytes, in slices that serve Ctrl-C.
        int fd;
        while ((fd = ::open(PyBytes_AS_STRING(path->encoded.get()), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) < 0 &&
               errno == EINTR) {
          if (PyErr_CheckSignals() != 0) return nullptr;
        }
        if (fd < 0) return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path->name.get());
        const FileDescriptor file(fd);
        platform::LineReader lines(file.get());
        PyObject* inserted = insert_texts(
            self,
            [&](platform::Interrupt* interrupt, platform::NameBatch* names, event::TakeEvents take) {
              return event::read_events(lines, interrupt, take, names);
            },
            [&](ItemFailure failure) -> PyObject* {
              // The file's own failure, not one of its texts': an OSError.
              using Kind = platform::LineReader::Failure::Kind;
              const std::optional<platform::LineReader::Failure>& f = lines.failure();
              if (f && f->line == failure.item && f->kind == Kind::System) {
                errno = f->error_number;
                return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path->name.get());
              }
              if (f && f->line == failure.item && f->kind == Kind::Shrank) {
                PyErr_SetString(PyExc_OSError, (failure.error.to_string() + ": '" + *shown + "'").c_str());
                return nullptr;
              }
              return raise_value_error(
                  std::move(failure.error).wrap(*shown + ":" + std::to_string(failure.item + 1)));
            });
        release_listings();
        return inserted;
      });
}

PyObject* load_arrow_events(PyObject* receiver, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  static constexpr std::array<const char*, 1> names{"data"};
  return method_call(receiver, "load_arrow_events", names, 1, Mode::Exclusive, args, nargs, kwnames,
                     [](EventContextObject& self, const auto& bound) -> PyObject* {
                       std::optional<ArrowStream> stream = arrow_stream_arg(bound[0], names[0]);
                       if (!stream) return nullptr;
                       PyObject* inserted = insert_texts(
                           self,
                           [&](platform::Interrupt* interrupt, platform::NameBatch* names, event::TakeEvents take) {
                             return arrow_events::read_events(stream->get(), interrupt, take, names);
                           },
                           refuse_arrow_rows);
                       release_listings();
                       return inserted;
                     });
}

}  // namespace veltrane::python
