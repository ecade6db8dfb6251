#include "engine/result_columns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/platform/datetime.h"

namespace veltrane::result_columns {
namespace {

using value::Value;

Value list_of_nums() { return Value(Value::Repr(std::vector<float>{1.5f, 2})); }

// Every column reads back the values written, whatever storage they end in;
// the kinds without a result form (Wildcard, NotCalculatedYet) read as None.
TEST(Column, ReadsBackWhatWasWritten) {
  const platform::DateTime t(1'700'000'000, 123'456'789);
  struct Case {
    const char* name;
    std::vector<Value> written;
    Storage storage;
  } cases[] = {
      {"nones", {Value::None(), Value::Wildcard(), Value::NotCalculatedYet()}, Storage::Null},
      {"ints", {Value::None(), Value::Int(-3), Value::Int(7)}, Storage::Int},
      {"nums", {Value::Num(0.1f), Value::None(), Value::Num(-0.0f)}, Storage::Num},
      {"bools", {Value::Bool(true), Value::Bool(false), Value::None()}, Storage::Bool},
      {"texts", {Value::Str(""), Value::None(), Value::Str("ünï"), Value::Str("a")}, Storage::Str},
      {"dates", {Value::Date(platform::Date(-1)), Value::None(), Value::Date(platform::Date(19000))}, Storage::Date},
      {"datetimes", {Value::None(), Value::DateTime(t)}, Storage::DateTime},
      {"lists", {list_of_nums(), Value::None()}, Storage::Values},
      {"ints then nums", {Value::Int(1), Value::None(), Value::Num(2.5f)}, Storage::Values},
      {"texts then ints", {Value::Str("x"), Value::Str("yz"), Value::Int(1), Value::Str("w")}, Storage::Values},
      {"nums then a list", {Value::Num(1), list_of_nums()}, Storage::Values},
      {"a list then texts", {list_of_nums(), Value::Str("a")}, Storage::Values},
      {"an alias", {Value::WithAlias("a", Value::Int(1)), Value::Int(2)}, Storage::Values},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Column column;
    for (Value v : c.written) column.append(std::move(v));
    EXPECT_EQ(column.storage(), c.storage);
    ASSERT_EQ(column.size(), c.written.size());
    for (size_t r = 0; r < c.written.size(); ++r) {
      const Value& w = c.written[r];
      const bool none = w.is_none() || w.kind() == Value::Kind::Wildcard || w.kind() == Value::Kind::NotCalculatedYet;
      EXPECT_EQ(column.value(r), none ? Value::None() : w) << "row " << r;
      EXPECT_EQ(column.is_null(r), none) << "row " << r;
    }
  }
}

// Joining the columns of two entities gives the rows of both in order,
// however their storages meet.
TEST(Column, AppendedColumnsKeepTheirRows) {
  const std::vector<std::vector<Value>> parts = {
      {},
      {Value::None(), Value::None()},
      {Value::Int(1), Value::None()},
      {Value::Int(2)},
      {Value::Num(3)},
      {Value::Str("ab"), Value::None(), Value::Str("c")},
      {list_of_nums()},
  };
  for (size_t a = 0; a < parts.size(); ++a) {
    for (size_t b = 0; b < parts.size(); ++b) {
      SCOPED_TRACE(testing::Message() << "parts " << a << " and " << b);
      Column left;
      Column right;
      for (Value v : parts[a]) left.append(std::move(v));
      for (Value v : parts[b]) right.append(std::move(v));
      left.append(std::move(right));
      std::vector<Value> want = parts[a];
      want.insert(want.end(), parts[b].begin(), parts[b].end());
      ASSERT_EQ(left.size(), want.size());
      for (size_t r = 0; r < want.size(); ++r) EXPECT_EQ(left.value(r), want[r]) << "row " << r;
      if (left.storage() == Storage::Str) {
        EXPECT_EQ(left.offsets().size(), want.size() + 1);
        EXPECT_EQ(size_t(left.offsets().back()), left.chars().size());
      }
    }
  }
}

// A column cleared after any rows takes the next rows as a column just made
// would: a reused block must not keep the storage, validity or text offsets
// of the rows before.
TEST(Column, ClearedColumnIsAsNew) {
  const std::vector<std::vector<Value>> rows = {
      {},
      {Value::None()},
      {Value::Int(1), Value::None()},
      {Value::Num(3), Value::Num(4)},
      {Value::Bool(true)},
      {Value::Str("ab"), Value::None(), Value::Str("c")},
      {Value::DateTime(platform::DateTime(5, 0))},
      {Value::Int(1), Value::Str("x")},
      {list_of_nums()},
  };
  for (size_t a = 0; a < rows.size(); ++a) {
    for (size_t b = 0; b < rows.size(); ++b) {
      SCOPED_TRACE(testing::Message() << "rows " << a << " then " << b);
      Column reused;
      for (Value v : rows[a]) reused.append(std::move(v));
      reused.clear();
      reused.reserve(rows[b].size());
      Column fresh;
      for (Value v : rows[b]) {
        reused.append(Value(v));
        fresh.append(std::move(v));
      }
      EXPECT_EQ(reused.storage(), fresh.storage());
      ASSERT_EQ(reused.size(), fresh.size());
      for (size_t r = 0; r < fresh.size(); ++r) {
        EXPECT_EQ(reused.value(r), fresh.value(r)) << "row " << r;
        EXPECT_EQ(reused.is_null(r), fresh.is_null(r)) << "row " << r;
      }
      if (fresh.storage() != Storage::Null && fresh.storage() != Storage::Values) {
        EXPECT_EQ(reused.valid().size(), fresh.valid().size());
      }
      if (fresh.storage() == Storage::Str) {
        EXPECT_EQ(std::vector<int64_t>(reused.offsets().begin(), reused.offsets().end()),
                  std::vector<int64_t>(fresh.offsets().begin(), fresh.offsets().end()));
        EXPECT_EQ(reused.chars().size(), fresh.chars().size());
      }
    }
  }
}

TEST(Columns, RowsAreReadAcrossTheColumns) {
  Columns block(2);
  block.columns[0].append(Value::Int(1));
  block.columns[0].append(Value::Int(2));
  block.columns[1].append(Value::Str("a"));
  block.columns[1].append(Value::None());
  Columns more(2);
  more.columns[0].append(Value::Num(3));
  more.columns[1].append(Value::Str("b"));
  block.append(std::move(more));
  EXPECT_EQ(block.rows(), (std::vector<std::vector<Value>>{
                              {Value::Int(1), Value::Str("a")}, {Value::Int(2), Value::None()}, {Value::Num(3), Value::Str("b")}}));
  EXPECT_TRUE(Columns().rows().empty());  // no columns: no rows
  Columns narrow(1);
  EXPECT_THROW(block.append(std::move(narrow)), InternalFailure);
}

}  // namespace
}  // namespace veltrane::result_columns
