#include "python/src/lib/conversion.h"

#include <bit>
#include <string>
#include <type_traits>
#include <variant>

#include "engine/platform/datetime.h"
#include "python/src/lib/py_ref.h"

namespace veltrane::python {

namespace {

using value::Value;

// The ints the interpreter makes once and gives again (PyLong_FromLong).
constexpr int32_t kSmallIntMin = -5;
constexpr int32_t kSmallIntMax = 256;

PyObject* float_into_py(float x) {
  // Widening is exact, so 0.1f reads back as 0.10000000149011612; NaN and the
  // infinities pass through unchanged.
  return PyFloat_FromDouble(static_cast<double>(x));
}

// The nested forms (maps of values, aliased values) recurse through here;
// the interpreter's own limit keeps the C stack bounded and reports
// RecursionError beyond it.
PyObject* nested_into_py(const Value& v) {
  if (Py_EnterRecursiveCall(" while converting a value to Python")) return nullptr;
  PyObject* result = into_py(v);
  Py_LeaveRecursiveCall();
  return result;
}

// A list of n items made by `item(i)`; the list steals each item.
template <typename Item>
PyObject* list_into_py(size_t n, Item&& item) {
  PyRef list(PyList_New(Py_ssize_t(n)));
  if (!list) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    PyObject* x = item(i);
    if (x == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), x);  // steals x
  }
  return list.release();
}

// A dict of the map's entries; the keys carry no order.
template <typename Map, typename Convert>
PyObject* dict_into_py(const Map& map, Convert&& convert) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [name, x] : map) {
    PyRef key(str_into_py(name.view()));
    if (!key) return nullptr;
    PyRef item(convert(x));
    if (!item) return nullptr;
    // PyDict_SetItem takes references of its own; ours go with the PyRefs.
    if (PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return nullptr;
  }
  return dict.release();
}

}  // namespace

PyObject* into_py(const Value& v) {
  return std::visit(
      [](const auto& x) -> PyObject* {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, value::NoneT> || std::is_same_v<T, value::WildcardT> ||
                      std::is_same_v<T, value::NotCalculatedYetT>) {
          Py_RETURN_NONE;
        } else if constexpr (std::is_same_v<T, bool>) {
          return PyBool_FromLong(x);
        } else if constexpr (std::is_same_v<T, float>) {
          return float_into_py(x);
        } else if constexpr (std::is_same_v<T, int32_t>) {
          return PyLong_FromLong(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return str_into_py(x);
        } else if constexpr (std::is_same_v<T, value::MapNum>) {
          return dict_into_py(x, float_into_py);
        } else if constexpr (std::is_same_v<T, value::MapStr>) {
          return dict_into_py(x, [](const std::string& s) { return str_into_py(s); });
        } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
          return list_into_py(x.size(), [&](size_t i) { return PyBool_FromLong(x[i]); });
        } else if constexpr (std::is_same_v<T, std::vector<float>>) {
          return list_into_py(x.size(), [&](size_t i) { return float_into_py(x[i]); });
        } else if constexpr (std::is_same_v<T, std::vector<int32_t>>) {
          return list_into_py(x.size(), [&](size_t i) { return PyLong_FromLong(x[i]); });
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          return list_into_py(x.size(), [&](size_t i) { return str_into_py(x[i]); });
        } else if constexpr (std::is_same_v<T, platform::Date>) {
          return str_into_py(platform::format_date(x));
        } else if constexpr (std::is_same_v<T, platform::DateTime>) {
          return str_into_py(platform::format_datetime(x, ' '));
        } else if constexpr (std::is_same_v<T, value::Box<value::ValueMap>>) {
          return dict_into_py(*x, nested_into_py);
        } else if constexpr (std::is_same_v<T, value::Box<value::ValueWithAlias>>) {
          PyRef alias(str_into_py(x->alias ? std::string_view(*x->alias) : std::string_view()));
          if (!alias) return nullptr;
          PyRef inner(nested_into_py(x->value));
          if (!inner) return nullptr;
          return PyTuple_Pack(2, alias.get(), inner.get());  // takes references of its own
        } else {
          static_assert(!sizeof(T), "every alternative of Value has a Python form");
        }
      },
      v.repr());
}

namespace {

// A slot index of `bits` bits for a key: the high bits of a multiplicative
// hash, which spread keys that differ in low bits only (consecutive days,
// floats one unit in the last place apart).
template <size_t kBits>
size_t slot_of(uint64_t key) {
  return size_t((key * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
}
template <size_t kBits>
size_t slot_of(uint32_t key) {
  return slot_of<kBits>(uint64_t(key));
}
template <size_t kBits>
size_t slot_of(int32_t key) {
  return slot_of<kBits>(uint64_t(uint32_t(key)));
}
template <size_t kBits>
size_t slot_of(platform::DateTime t) {
  return slot_of<kBits>(uint64_t(t.seconds_since_epoch()) * 1'000'003u + t.nanos());
}

}  // namespace

template <typename Key, size_t kSlotBits>
template <typename Make>
PyObject* ColumnCells::Remembered<Key, kSlotBits>::get(const Key& key, Make&& make) {
  if (!slots_) slots_ = std::make_unique<Slot[]>(size_t(1) << kSlotBits);
  Slot& slot = slots_[slot_of<kSlotBits>(key)];
  if (!slot.object || !(slot.key == key)) {
    PyObject* object = make();
    if (object == nullptr) return nullptr;
    // The slot's reference; the object before it stays alive in the cells
    // that hold it.
    slot.object = PyRef(object);
    slot.key = key;
  }
  return Py_NewRef(slot.object.get());
}

PyObject* ColumnCells::str(std::string_view s) {
  if (!last_text_object_ || s != last_text_) {
    PyRef object(str_into_py(s));
    if (!object) return nullptr;
    last_text_object_ = std::move(object);
    last_text_.assign(s);
  }
  return Py_NewRef(last_text_object_.get());
}

PyObject* ColumnCells::num(float x) {
  return nums_.get(std::bit_cast<uint32_t>(x), [&] { return float_into_py(x); });
}

PyObject* ColumnCells::integer(int32_t n) {
  // The interpreter keeps its small ints already, at no lookup.
  if (n >= kSmallIntMin && n <= kSmallIntMax) return PyLong_FromLong(n);
  return ints_.get(n, [&] { return PyLong_FromLong(n); });
}

PyObject* ColumnCells::date(platform::Date d) {
  return dates_.get(d.days_since_epoch(), [&] { return str_into_py(platform::format_date(d)); });
}

PyObject* ColumnCells::datetime(platform::DateTime t) {
  return datetimes_.get(t, [&] { return str_into_py(platform::format_datetime(t, ' ')); });
}

PyObject* ColumnCells::into_py(const Value& v) {
  if (const auto* t = v.get_if<platform::DateTime>()) return datetime(*t);
  if (const auto* d = v.get_if<platform::Date>()) return date(*d);
  if (const auto* s = v.get_if<std::string>()) return str(*s);
  if (const auto* x = v.get_if<float>()) return num(*x);
  if (const auto* n = v.get_if<int32_t>()) return integer(*n);
  return python::into_py(v);
}

template <typename Cells>
PyObject* ColumnCells::typed_cell(result_columns::Storage storage, const Cells& cells, size_t row) {
  using result_columns::Storage;
  switch (storage) {
    case Storage::Null:
      Py_RETURN_NONE;
    case Storage::Values:
      return into_py(cells.value_at(row));
    case Storage::Bool:
      return PyBool_FromLong(cells.bool_at(row));
    case Storage::Int:
      return integer(cells.int_at(row));
    case Storage::Num:
      return num(cells.num_at(row));
    case Storage::Str:
      return str(cells.str_at(row));
    case Storage::Date:
      return date(platform::Date(cells.int_at(row)));
    case Storage::DateTime:
      return datetime(cells.datetime_at(row));
  }
  Py_RETURN_NONE;
}

namespace {

// A finished column read through the getters of a column written in place.
struct FinishedCells {
  const result_columns::Column& column;
  const Value& value_at(size_t row) const { return column.values()[row]; }
  bool bool_at(size_t row) const { return column.bools()[row] != 0; }
  int32_t int_at(size_t row) const { return column.ints()[row]; }
  float num_at(size_t row) const { return column.nums()[row]; }
  std::string_view str_at(size_t row) const { return column.str(row); }
  platform::DateTime datetime_at(size_t row) const { return column.datetimes()[row]; }
};

}  // namespace

PyObject* ColumnCells::cell_into_py(const result_columns::Column& column, size_t row) {
  using result_columns::Storage;
  const Storage storage =
      column.storage() != Storage::Values && column.is_null(row) ? Storage::Null : column.storage();
  return typed_cell(storage, FinishedCells{column}, row);
}

PyObject* ColumnCells::cell_into_py(const result_columns::SharedColumn& column, size_t row) {
  return typed_cell(column.storage_of(row), column, row);
}

PyObject* events_into_py(const std::vector<const event::Event*>& events, platform::Interrupt& interrupt) {
  return list_into_py(events.size(), [&](size_t i) -> PyObject* {
    if (interrupt.poll()) return nullptr;
    return str_into_py(events[i]->serialize());
  });
}

}  // namespace veltrane::python
