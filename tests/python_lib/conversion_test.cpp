// The Python forms of values and events, checked inside an embedded
// interpreter: every Value kind, by the repr of what it becomes.

#include "python/src/lib/conversion.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "python/src/lib/py_ref.h"

namespace veltrane::python {
namespace {

using platform::Date;
using platform::DateTime;
using value::AttributeName;
using value::Value;

// Registered as a global gtest environment, so the interpreter starts once before any test and is
// finalized after all of them; every test here calls the Python C API and depends on it.
class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override { Py_Initialize(); }
  void TearDown() override { Py_Finalize(); }
};
// Kept only so the registration runs during static initialization; gtest owns the environment
// object from then on.
const auto* const kInterpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

std::string repr(PyObject* object) {
  // PyObject_Repr returns a new reference, or null on failure; a marker text is returned instead
  // so that the comparison fails visibly rather than crashing.
  PyRef text(PyObject_Repr(object));
  if (!text) return "<repr failed>";
  // The UTF-8 buffer belongs to `text`, so it is copied into the returned std::string before
  // `text` releases its reference.
  return PyUnicode_AsUTF8(text.get());
}

// repr of the conversion, or the name of the exception it raised.
std::string converted(const Value& v) {
  // into_py gives null with a Python exception set when conversion fails, which is the case this
  // helper reports.
  PyRef object(into_py(v));
  if (!object) {
    // PyErr_Occurred returns the pending exception's type object, so reading it as a PyTypeObject
    // yields a name such as "RecursionError".
    PyObject* type = PyErr_Occurred();
    std::string name = type != nullptr ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "?";
    // Clears the exception so the next call starts with none pending.
    PyErr_Clear();
    return "raised " + name;
  }
  return repr(object.get());
}

// A fixed instant, 2024-03-01 13:05:09, where only the nanoseconds vary; value() assumes these
// parts are valid.
DateTime at(uint32_t nanos) { return DateTime::from_parts(2024, 3, 1, 13, 5, 9, nanos).value(); }

value::ValueMap map_of(const char* name, Value v) {
  value::ValueMap m;
  m.emplace(AttributeName(name), std::move(v));
  return m;
}

TEST(IntoPyTest, EveryKind) {
  value::MapNum map_num;
  map_num.emplace(AttributeName("a"), 0.1f);
  value::MapStr map_str;
  map_str.emplace(AttributeName("k"), "v");
  const float inf = std::numeric_limits<float>::infinity();

  struct Row {
    const char* name;
    Value value;
    const char* expected;
  };
  // The expected texts pin down several rules. A float is widened to double without rounding, so
  // 0.1f reads 0.10000000149011612. Years past 9999 carry a plus sign, and years before 1 keep
  // four digits after the minus. Fractions of a second use 3, 6 or 9 digits as the nanoseconds
  // need, and none for a whole second. An absent alias becomes ''.
  const Row rows[] = {
      {"none", Value::None(), "None"},
      {"wildcard", Value::Wildcard(), "None"},
      {"not calculated yet", Value::NotCalculatedYet(), "None"},
      {"bool", Value::Bool(true), "True"},
      {"num", Value::Num(1.5f), "1.5"},
      {"num widened exactly", Value::Num(0.1f), "0.10000000149011612"},
      {"num negative zero", Value::Num(-0.0f), "-0.0"},
      {"num nan", Value::Num(std::nanf("")), "nan"},
      {"num infinity", Value::Num(inf), "inf"},
      {"num negative infinity", Value::Num(-inf), "-inf"},
      {"int", Value::Int(-7), "-7"},
      {"int min", Value::Int(std::numeric_limits<int32_t>::min()), "-2147483648"},
      {"str", Value::Str("h\xC3\xA9llo"), "'h\xC3\xA9llo'"},
      {"str empty", Value::Str(""), "''"},
      {"map num", Value(Value::Repr(map_num)), "{'a': 0.10000000149011612}"},
      {"map num empty", Value(Value::Repr(value::MapNum())), "{}"},
      {"map str", Value(Value::Repr(map_str)), "{'k': 'v'}"},
      {"map str empty", Value(Value::Repr(value::MapStr())), "{}"},
      {"vec bool", Value(Value::Repr(std::vector<bool>{true, false})), "[True, False]"},
      {"vec num", Value(Value::Repr(std::vector<float>{0.5f, 0.1f, inf})),
       "[0.5, 0.10000000149011612, inf]"},
      {"vec num empty", Value(Value::Repr(std::vector<float>{})), "[]"},
      {"vec int", Value(Value::Repr(std::vector<int32_t>{1, -2})), "[1, -2]"},
      {"vec str", Value(Value::Repr(std::vector<std::string>{"a", "b"})), "['a', 'b']"},
      {"date", Value::Date(Date::from_ymd(2024, 3, 1).value()), "'2024-03-01'"},
      {"date beyond 9999", Value::Date(Date::from_ymd(10000, 1, 1).value()), "'+10000-01-01'"},
      {"date before year 0", Value::Date(Date::from_ymd(-1, 12, 31).value()), "'-0001-12-31'"},
      {"datetime whole second", Value::DateTime(at(0)), "'2024-03-01 13:05:09'"},
      {"datetime milliseconds", Value::DateTime(at(50'000'000)), "'2024-03-01 13:05:09.050'"},
      {"datetime microseconds", Value::DateTime(at(1'000)), "'2024-03-01 13:05:09.000001'"},
      {"datetime nanoseconds", Value::DateTime(at(1)), "'2024-03-01 13:05:09.000000001'"},
      {"alias absent", Value::WithAlias(std::nullopt, Value::Num(1.5f)), "('', 1.5)"},
      {"alias", Value::WithAlias("n", Value::Int(3)), "('n', 3)"},
      {"alias of alias", Value::WithAlias("a", Value::WithAlias("b", Value::Int(1))),
       "('a', ('b', 1))"},
      {"alias of map", Value::WithAlias("m", Value(Value::Repr(map_str))), "('m', {'k': 'v'})"},
      {"map nested", Value::Map(map_of("outer", Value::Map(map_of("inner", Value(Value::Repr(map_num)))))),
       "{'outer': {'inner': {'a': 0.10000000149011612}}}"},
      {"map holding alias", Value::Map(map_of("t", Value::WithAlias(std::nullopt, Value::Str("v")))),
       "{'t': ('', 'v')}"},
      {"map empty", Value::Map(value::ValueMap()), "{}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The plain conversion of the value, before the same value is read back through a column.
    EXPECT_EQ(converted(row.value), row.expected);
    // A result cell gives the same form from a typed column (after a None)
    // and from a column of mixed kinds (after another kind).
    for (Value first : {Value::None(), Value(Value::Repr(std::vector<int32_t>{}))}) {
      // Row 0 of each column decides the layout: a None before the value, or an empty int vector
      // before a value of a different kind. Row 1 is the value under test, so cell 1 is read.
      result_columns::Column column;
      column.append(std::move(first));
      column.append(Value(row.value));
      ColumnCells cells;
      PyRef cell(cells.cell_into_py(column, 1));
      ASSERT_TRUE(cell);
      // The storage code is printed on failure to show which column layout gave the wrong form.
      EXPECT_EQ(repr(cell.get()), row.expected) << "storage " << int(column.storage());
    }
  }
}

TEST(IntoPyTest, MapWithSeveralEntriesHoldsEachOnce) {
  value::MapNum inner;
  inner.emplace(AttributeName("x"), 2.0f);
  value::ValueMap m;
  m.emplace(AttributeName("m"), Value(Value::Repr(inner)));
  m.emplace(AttributeName("a"), Value::WithAlias("al", Value::Bool(false)));
  m.emplace(AttributeName("s"), Value::Str("t"));
  PyRef object(into_py(Value::Map(std::move(m))));
  ASSERT_TRUE(object);
  // The expected dict is evaluated from a literal and compared with ==, which ignores entry order;
  // a repr comparison would depend on how the ValueMap orders its keys.
  PyRef expected(PyRun_String("{'m': {'x': 2.0}, 'a': ('al', False), 's': 't'}", Py_eval_input,
                              PyEval_GetBuiltins(), PyEval_GetBuiltins()));
  ASSERT_TRUE(expected);
  // PyObject_RichCompareBool gives 1 for equal, 0 for unequal and -1 on error, so only 1 passes.
  EXPECT_EQ(PyObject_RichCompareBool(object.get(), expected.get(), Py_EQ), 1) << repr(object.get());
}

TEST(IntoPyTest, NestingBeyondTheRecursionLimitRaisesRecursionError) {
  Value v = Value::Int(1);
  // Nests three times deeper than the interpreter's recursion limit, so the conversion has to
  // raise instead of overflowing the C stack.
  for (int i = 0; i < 3 * Py_GetRecursionLimit(); ++i) v = Value::Map(map_of("x", std::move(v)));
  EXPECT_EQ(converted(v), "raised RecursionError");
  // The interpreter recovered: the next conversion works.
  EXPECT_EQ(converted(Value::Int(2)), "2");
}

TEST(IntoPyTest, TextThatIsNotUtf8RaisesUnicodeDecodeError) {
  // A lone 0xFF byte is never valid UTF-8.
  EXPECT_EQ(converted(Value::Str("\xFF")), "raised UnicodeDecodeError");
}

// Whether `cell` is what into_py makes of `v` on its own: the same type
// and, for floats, the same bits (0.0 and -0.0, each NaN payload); else
// equal.
::testing::AssertionResult same_as_alone(PyObject* cell, const Value& v) {
  PyRef alone(into_py(v));
  if (!alone || cell == nullptr) return ::testing::AssertionFailure() << "no object";
  // Checking the type first keeps 1, 1.0 and True apart, even though Python counts them as equal.
  if (Py_TYPE(cell) != Py_TYPE(alone.get()))
    return ::testing::AssertionFailure() << repr(cell) << " is not of the type of " << repr(alone.get());
  if (PyFloat_Check(cell)) {
    // The bits are compared because == counts 0.0 equal to -0.0 and never counts a NaN equal to
    // itself.
    if (std::bit_cast<uint64_t>(PyFloat_AS_DOUBLE(cell)) != std::bit_cast<uint64_t>(PyFloat_AS_DOUBLE(alone.get())))
      return ::testing::AssertionFailure() << repr(cell) << " has other bits than " << repr(alone.get());
  } else if (PyObject_RichCompareBool(cell, alone.get(), Py_EQ) != 1) {
    return ::testing::AssertionFailure() << repr(cell) << " != " << repr(alone.get());
  }
  return ::testing::AssertionSuccess();
}

// Cells that may give one object for equal values again: values equal in
// Python but of other kinds or bits (1, 1.0 and True; 0.0 and -0.0; NaNs of
// other payloads) never get each other's object, and remembered objects
// replaced by others give way correctly. Columns of random values from a
// pool of such look-alikes, with kinds mixed or not, are checked cell by
// cell against into_py of the value alone, through a column written in
// place and through its finished form.
TEST(ColumnCellsTest, RepeatedValuesReadAsEachAlone) {
  // Builds a Num from exact float bits, giving NaNs with different payloads and signs.
  const auto nan_of = [](uint32_t bits) { return Value::Num(std::bit_cast<float>(bits)); };
  const Date day = Date::from_ymd(2024, 3, 1).value();
  // The first three entries are floats; the floats-only pass draws look-alikes from these alone.
  const std::vector<Value> look_alikes = {
      Value::Num(0.0f), Value::Num(-0.0f), Value::Num(1.0f), Value::Int(1), Value::Bool(true),
      Value::Int(0), Value::Bool(false), nan_of(0x7FC00000u), nan_of(0x7FC00001u), nan_of(0xFFC00000u),
      Value::Num(std::numeric_limits<float>::infinity()), Value::Int(257), Value::Num(257.0f),
      Value::Int(-6), Value::Str("1"), Value::Str(""), Value::Date(day), Value::DateTime(at(0)),
      Value::DateTime(at(1)), Value::None()};
  // A fixed seed makes every run draw the same sequence.
  std::mt19937 random(20261215);
  for (size_t kinds : {size_t(1), look_alikes.size()}) {
    SCOPED_TRACE(kinds == 1 ? "floats only" : "every kind");
    // Many distinct values beside the look-alikes, so that remembered
    // objects are replaced.
    std::vector<Value> values;
    for (size_t i = 0; i < 20'000; ++i) {
      // Choice 0 adds a filler number below 5000, and choice 1 adds a datetime in the mixed pass
      // only. Any other choice adds a look-alike, so in the floats-only pass three quarters of the
      // values are look-alikes.
      const uint32_t pick = random() % 4;
      if (pick == 0) {
        values.push_back(kinds == 1 ? Value::Num(float(random() % 5000)) : Value::Int(int32_t(random() % 5000)));
      } else if (pick == 1 && kinds != 1) {
        // Many distinct datetimes that crowd remembered objects out.
        values.push_back(Value::DateTime(DateTime(1'700'000'000 + int64_t(random() % 9000), random() % 3)));
      } else {
        const Value& v = look_alikes[random() % (kinds == 1 ? 3 : kinds)];
        values.push_back(v);
      }
    }
    // The shared column is sized up front and then filled by row.
    result_columns::SharedColumn shared(values.size());
    for (size_t r = 0; r < values.size(); ++r) shared.put(r, Value(values[r]));
    ColumnCells cells;
    for (size_t r = 0; r < values.size(); ++r) {
      // Reads the column as it was written in place, before finish.
      PyRef cell(cells.cell_into_py(shared, r));
      ASSERT_TRUE(same_as_alone(cell.get(), values[r])) << "row " << r;
    }
    // The finished column is read through a new ColumnCells, so no remembered objects carry over
    // from the first pass.
    const result_columns::Column finished = shared.finish();
    ColumnCells finished_cells;
    for (size_t r = 0; r < values.size(); ++r) {
      PyRef cell(finished_cells.cell_into_py(finished, r));
      ASSERT_TRUE(same_as_alone(cell.get(), values[r])) << "row " << r << " finished";
    }
  }
}

TEST(EventsIntoPyTest, EachEventAsItsCompactJson) {
  const char* texts[] = {
      R"({"event_type":"a","event_time":"2024-01-01T00:00:00","entities":{"user":"u1"},"event_id":"e1","experiment_id":null,"attrs":{"x":0.5}})",
      R"({"event_type":"b","event_time":"2024-01-02T10:00:00.250","entities":{},"event_id":null,"experiment_id":"x","attrs":null})",
  };
  std::vector<event::Event> events;
  // value() assumes each text parses; the two texts cover null and present optional fields and a
  // fractional time.
  for (const char* text : texts) events.push_back(event::Event::deserialize(text).value());
  // The pointers stay valid because `events` is not resized after this point.
  std::vector<const event::Event*> pointers{&events[0], &events[1]};
  // An interrupt whose check never fires, so the whole list is built.
  platform::Interrupt never([] { return false; });
  PyRef list(events_into_py(pointers, never));
  ASSERT_TRUE(list);
  ASSERT_EQ(PyList_GET_SIZE(list.get()), 2);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Each list item is a Python str that equals the event's own compact serialization.
    EXPECT_EQ(std::string(PyUnicode_AsUTF8(PyList_GET_ITEM(list.get(), Py_ssize_t(i)))),
              events[i].serialize());
  }
  // Empty input gives an empty list, not null.
  PyRef empty(events_into_py({}, never));
  ASSERT_TRUE(empty);
  EXPECT_EQ(repr(empty.get()), "[]");

  // An interrupt whose check fired (setting its exception) ends the list.
  platform::Interrupt fired([] {
    // The check sets an exception before it reports firing, which events_into_py is expected to
    // leave pending.
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    return true;
  });
  // Confirms the check fires before it is used.
  ASSERT_TRUE(fired.check());
  // A fired interrupt yields null in place of a partial list.
  EXPECT_EQ(events_into_py(pointers, fired), nullptr);
  ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_KeyboardInterrupt));
  // Clears the exception so later tests start with none pending.
  PyErr_Clear();
}

}  // namespace
}  // namespace veltrane::python
