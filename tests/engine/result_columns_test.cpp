#include "engine/result_columns.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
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

// Rows written in place, in any order and by several threads at once, end
// as the column that appending the same rows in order makes: the same
// storage and the same values, whatever kinds meet.
void expect_same_column(const Column& got, const Column& want) {
  EXPECT_EQ(got.storage(), want.storage());
  ASSERT_EQ(got.size(), want.size());
  for (size_t r = 0; r < want.size(); ++r) {
    EXPECT_EQ(got.value(r), want.value(r)) << "row " << r;
    EXPECT_EQ(got.is_null(r), want.is_null(r)) << "row " << r;
  }
  if (want.storage() != Storage::Null && want.storage() != Storage::Values) {
    EXPECT_EQ(std::vector<uint8_t>(got.valid().begin(), got.valid().end()),
              std::vector<uint8_t>(want.valid().begin(), want.valid().end()));
  }
  if (want.storage() == Storage::Str) {
    EXPECT_EQ(std::vector<int64_t>(got.offsets().begin(), got.offsets().end()),
              std::vector<int64_t>(want.offsets().begin(), want.offsets().end()));
    EXPECT_EQ(std::string(got.chars().begin(), got.chars().end()), std::string(want.chars().begin(), want.chars().end()));
  }
}

TEST(SharedColumn, WrittenInPlaceEndsAsAppended) {
  const platform::DateTime t(1'700'000'000, 5);
  const std::vector<std::vector<Value>> cases = {
      {},
      {Value::None(), Value::Wildcard()},
      {Value::Int(1), Value::None(), Value::Int(-2)},
      {Value::None(), Value::Num(3), Value::Num(-0.0f)},
      {Value::Bool(false), Value::None(), Value::Bool(true)},
      {Value::Str("ab"), Value::None(), Value::Str(""), Value::Str("a text longer than the inline room")},
      {Value::Date(platform::Date(-3)), Value::None()},
      {Value::None(), Value::DateTime(t)},
      {Value::Int(1), Value::Num(2.5f)},
      {Value::Str("x"), Value::Int(1), Value::None()},
      {list_of_nums(), Value::None(), Value::Str("a")},
      {Value::Num(1), Value::WithAlias("a", Value::Int(1))},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(testing::Message() << "case " << c);
    const std::vector<Value>& rows = cases[c];
    Column want;
    for (Value v : rows) want.append(std::move(v));
    // Last row first: the first value written is not the first row's.
    SharedColumn shared(rows.size());
    for (size_t r = rows.size(); r-- > 0;) shared.put(r, Value(rows[r]));
    for (size_t r = 0; r < rows.size(); ++r) {
      const Storage held = shared.storage_of(r);
      const bool none = rows[r].is_none() || rows[r].kind() == Value::Kind::Wildcard;
      EXPECT_EQ(held == Storage::Null, none) << "row " << r;
    }
    expect_same_column(shared.finish(), want);
  }
}

// Eight threads write the rows of one column, interleaved, while the kind
// of the column is still being decided; a row written twice keeps its last
// value.
TEST(SharedColumn, ManyWritersAtOnce) {
  constexpr size_t kRows = 40000;
  constexpr size_t kThreads = 8;
  for (const bool mixed : {false, true}) {
    SCOPED_TRACE(mixed ? "mixed kinds" : "one kind");
    auto value_of = [&](size_t r) {
      if (r % 7 == 0) return Value::None();
      if (mixed && r % 1000 == 999) return list_of_nums();
      if (mixed && r % 3 == 0) return Value::Str("s" + std::to_string(r));
      return Value::Int(int32_t(r));
    };
    SharedColumn shared(kRows);
    std::vector<std::thread> writers;
    for (size_t w = 0; w < kThreads; ++w) {
      writers.emplace_back([&, w] {
        for (size_t r = w; r < kRows; r += kThreads) {
          shared.put_num(r, 0.5f);  // overwritten below
          shared.put(r, value_of(r));
        }
      });
    }
    for (std::thread& t : writers) t.join();
    Column want;
    for (size_t r = 0; r < kRows; ++r) want.append(value_of(r));
    Column got = shared.finish();
    if (mixed) {
      expect_same_column(got, want);
    } else {
      // Every row's Num was overwritten: the values are the Ints, kept whole
      // beside the Num storage the first writes chose, or typed.
      ASSERT_EQ(got.size(), kRows);
      for (size_t r = 0; r < kRows; ++r) ASSERT_EQ(got.value(r), want.value(r)) << "row " << r;
    }
  }
}

// A column of texts is finished in parts (on the pool, or in one part):
// the same offsets and characters as appending, whatever rows were written
// again first (a text over a text, a None over a text, a text over a None);
// texts past the inline room and non-ASCII ones among them.
TEST(SharedColumn, TextsFinishedInPartsAsAppended) {
  auto value_of = [](size_t r) {
    if (r % 5 == 1) return Value::None();
    if (r % 13 == 0) return Value::Str("");
    if (r % 7 == 0) return Value::Str("a text past the inline room of a string, row " + std::to_string(r));
    if (r % 11 == 0) return Value::Str("ünï " + std::to_string(r));
    return Value::Str("u" + std::to_string(r));
  };
  for (size_t rows : {size_t(0), size_t(1), size_t(6), size_t(100'000)}) {
    for (bool on_pool : {false, true}) {
      SCOPED_TRACE(testing::Message() << rows << " rows" << (on_pool ? " on the pool" : ""));
      SharedColumn shared(rows);
      for (size_t r = 0; r < rows; ++r) {
        if (r % 3 == 0) shared.put_str(r, "written first, a text past the inline room too");
        if (r % 4 == 0) shared.put_none(r);
        shared.put(r, value_of(r));
      }
      Column want;
      for (size_t r = 0; r < rows; ++r) want.append(value_of(r));
      expect_same_column(shared.finish(on_pool), want);
    }
  }
}

// Texts of a column dropped unfinished (a failed query's) are ended with it,
// those written over by another kind too (the sanitizers' builds see a
// leak or a double end).
TEST(SharedColumn, TextsOfAnUnfinishedColumnAreEnded) {
  SharedColumn shared(4);
  shared.put_str(0, "a text past the inline room of a string");
  shared.put_str(1, "a text past the inline room of a string");
  shared.put(1, list_of_nums());
  shared.put_str(2, "a text past the inline room of a string");
  shared.put_none(2);
  shared.put_str(3, "short");
  EXPECT_EQ(shared.storage_of(1), Storage::Values);
  EXPECT_EQ(shared.str_at(0), "a text past the inline room of a string");
}

TEST(SharedColumns, FinishGivesEveryColumn) {
  SharedColumns shared(2, 3);
  shared.column(0).put_int(2, 7);
  shared.column(1).put_str(0, "a");
  shared.column(1).put_datetime(1, platform::DateTime(9, 0));
  EXPECT_EQ(shared.size(), 3u);
  Columns done = shared.finish();
  ASSERT_EQ(done.width(), 2u);
  EXPECT_EQ(done.columns[0].storage(), Storage::Int);
  EXPECT_EQ(done.columns[1].storage(), Storage::Values);
  std::vector<std::vector<Value>> rows = done.rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<Value>{Value::None(), Value::Str("a")}));
  EXPECT_EQ(rows[1], (std::vector<Value>{Value::None(), Value::DateTime(platform::DateTime(9, 0))}));
  EXPECT_EQ(rows[2], (std::vector<Value>{Value::Int(7), Value::None()}));
  EXPECT_EQ(SharedColumns(0, 5).size(), 0u);  // no columns: no rows
}

TEST(Columns, RowsAreReadAcrossTheColumns) {
  Columns block(2);
  block.columns[0].append(Value::Int(1));
  block.columns[0].append(Value::Num(3));
  block.columns[1].append(Value::Str("a"));
  block.columns[1].append(Value::Str("b"));
  EXPECT_EQ(block.rows(), (std::vector<std::vector<Value>>{{Value::Int(1), Value::Str("a")},
                                                           {Value::Num(3), Value::Str("b")}}));
  EXPECT_TRUE(Columns().rows().empty());  // no columns: no rows
}

}  // namespace
}  // namespace veltrane::result_columns
