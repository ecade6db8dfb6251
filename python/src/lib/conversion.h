// The Python forms of engine data: one Value as a Python object, and the
// stored events as a list of JSON texts.
//
// Both run on the calling thread while it holds the interpreter lock; every
// object they return is a new reference owned by the caller.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/event.h"
#include "engine/platform/datetime.h"
#include "engine/platform/interrupt.h"
#include "engine/result_columns.h"
#include "engine/value.h"
#include "python/src/lib/py_ref.h"

namespace veltrane::python {

// None, Wildcard, NotCalculatedYet -> None; Bool -> bool; Num -> float (the
// 32-bit float widened exactly); Int -> int; Str -> str; MapNum, MapStr, Map
// -> dict keyed by attribute name (Map nested to any depth); vectors -> list
// in order; Date -> "2024-03-01"; DateTime -> "2024-03-01 13:05:09" with 3, 6
// or 9 fraction digits when the fraction is not zero; ValueWithAlias ->
// (alias or "", converted inner value).
//
// Returns nullptr with a Python exception set only when the interpreter
// cannot make an object (no memory, nesting beyond its recursion limit).
[[nodiscard]] PyObject* into_py(const value::Value& v);

// into_py for the cells of one result column, where values repeat over
// many rows (an entity's key on each of its rows, one observation date
// shared by many entities, 0.0 for every empty window): an equal value met
// before in the column may give the same object again instead of a new
// one. Values are equal here when their kinds and their bits are: 1, 1.0
// and True stay apart, so do 0.0 and -0.0, and each NaN keeps its payload.
// What the caller sees is the same but for object identity, which immutable
// objects do not promise.
// Thread safety: used by the thread that holds the interpreter lock; the
// references it keeps are dropped by its destructor, under that lock too.
class ColumnCells {
 public:
  ColumnCells() = default;
  ColumnCells(const ColumnCells&) = delete;
  ColumnCells& operator=(const ColumnCells&) = delete;
  ColumnCells(ColumnCells&&) = default;
  ColumnCells& operator=(ColumnCells&&) = default;

  // A new reference, as into_py.
  [[nodiscard]] PyObject* into_py(const value::Value& v);
  // into_py of row `row` of the result column `column`, read from its typed
  // array without a Value. REQUIRES: row < column.size().
  [[nodiscard]] PyObject* cell_into_py(const result_columns::Column& column, size_t row);
  // The same of a row of a column written in place, once written.
  [[nodiscard]] PyObject* cell_into_py(const result_columns::SharedColumn& column, size_t row);

 private:
  // Objects made for keys of one kind, one slot per hash of the key: a
  // key found in its slot gives the slot's object again, another replaces
  // it. The slots are few, so that a column of all distinct values keeps
  // few of them alive twice and the lookup stays in cache; they catch what
  // repeats often (one value over most rows) or close together (an
  // entity's value on its consecutive rows).
  template <typename Key, size_t kSlotBits>
  class Remembered {
   public:
    // A new reference to the object of `key`, made by `make` (a new
    // reference, or nullptr with a Python exception set) when absent.
    template <typename Make>
    PyObject* get(const Key& key, Make&& make);

   private:
    struct Slot {
      Key key{};
      PyRef object;
    };
    std::unique_ptr<Slot[]> slots_;  // 1 << kSlotBits, made at the first use
  };

  PyObject* str(std::string_view s);
  PyObject* num(float x);
  PyObject* integer(int32_t n);
  PyObject* date(platform::Date d);
  PyObject* datetime(platform::DateTime t);
  // The cell of storage `storage` (Null for None) that `column` holds at
  // `row`, read with the column's typed getters.
  template <typename Cells>
  PyObject* typed_cell(result_columns::Storage storage, const Cells& column, size_t row);

  // Bits of floats; ints beyond the interpreter's own small ones; days;
  // date-times.
  Remembered<uint32_t, 5> nums_;
  Remembered<int32_t, 5> ints_;
  Remembered<int32_t, 12> dates_;
  Remembered<platform::DateTime, 12> datetimes_;
  // Texts repeat on consecutive rows (a key over its entity's rows).
  std::string last_text_;
  PyRef last_text_object_;
};

// Each event's compact JSON text as a str, in the order given, polling
// `interrupt` (whose check sets the Python exception it stops with) per
// event. Returns nullptr with a Python exception set on failure.
[[nodiscard]] PyObject* events_into_py(const std::vector<const event::Event*>& events,
                                       platform::Interrupt& interrupt);

// A str of UTF-8 text; nullptr with UnicodeDecodeError set when it is not
// UTF-8.
[[nodiscard]] inline PyObject* str_into_py(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
}

}  // namespace veltrane::python
