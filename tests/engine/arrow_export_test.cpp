/*
 * Tests the export of a result table through the Arrow C data interface. table_of builds tables
 * with one column per value list, describe flattens an exported schema into a short format string,
 * and at and bit read raw buffers of exported arrays. The cases check which Arrow type each
 * column's values produce and the buffers of the single batch that holds every row. They also
 * check the JSON texts used for mixed columns, an empty result, and that the stream, schema, batch
 * and moved-out children free everything when released in various orders.
 */
#include "engine/arrow_export.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "engine/platform/datetime.h"

namespace veltrane::arrow_export {
namespace {

using result_columns::Columns;
using value::Value;

// One column per list of values, named c0, c1, ...
std::shared_ptr<const Table> table_of(const std::vector<std::vector<Value>>& columns) {
  // Columns is sized to the column count up front so each list's values can be appended to their
  // own slot, named in the same order.
  Columns block(columns.size());
  std::vector<std::string> names;
  for (size_t c = 0; c < columns.size(); ++c) {
    names.push_back("c" + std::to_string(c));
    for (Value v : columns[c]) block.columns[c].append(std::move(v));
  }
  return Table::make(std::move(names), std::move(block));
}

// "format(child, ...)" with "!" for a field that is not nullable and
// "[json]" for a field of JSON texts.
std::string describe(const ArrowSchema& s) {
  // Starts from the Arrow format string, such as "i", "u" or "+s", and appends markers. A
  // non-nullable struct of two nullable null-type fields reads "+s!(n,n)".
  std::string out = s.format;
  if ((s.flags & ARROW_FLAG_NULLABLE) == 0) out += "!";
  if (s.metadata != nullptr) {
    // Arrow metadata is an int32 pair count followed by length-prefixed bytes: count at offset 0,
    // key length at 4, key at 8, value length at 8 + key_size, value at 12 + key_size.
    int32_t n = 0;
    int32_t key_size = 0;
    std::memcpy(&n, s.metadata, 4);
    std::memcpy(&key_size, s.metadata + 4, 4);
    int32_t value_size = 0;
    std::memcpy(&value_size, s.metadata + 8 + key_size, 4);
    // Only a single pair holding the encoding key and the JSON encoding counts as [json]. Any
    // other metadata shows as [?], so an unexpected entry fails the comparison.
    if (n == 1 && std::string_view(s.metadata + 8, size_t(key_size)) == kEncodingKey &&
        std::string_view(s.metadata + 12 + key_size, size_t(value_size)) == kJsonEncoding) {
      out += "[json]";
    } else {
      out += "[?]";
    }
  }
  if (s.n_children > 0) {
    out += "(";
    // Children print in order, comma separated, recursing so that a map shows its entries struct
    // and that struct's key and value fields.
    for (int64_t i = 0; i < s.n_children; ++i) out += (i ? "," : "") + describe(*s.children[i]);
    out += ")";
  }
  return out;
}

Value map_num(std::initializer_list<std::pair<const char*, float>> entries) {
  value::MapNum m;
  for (auto [k, x] : entries) m.insert_or_assign(value::AttributeName(k), x);
  return Value(Value::Repr(std::move(m)));
}

Value nested_map(std::initializer_list<std::pair<const char*, Value>> entries) {
  value::ValueMap m;
  for (const auto& [k, x] : entries) m.insert_or_assign(value::AttributeName(k), x);
  return Value::Map(std::move(m));
}

// Each case is exported as the only column, and the expected type is that of c0 inside the
// non-nullable top-level struct. Nones and wildcards alone, or no rows at all, give the null type
// "n". Ints mixed with nums widen to "f", while other mixes fall back to JSON texts.
TEST(ArrowExport, TypesFollowTheValuesOfEachColumn) {
  const Value dt = Value::DateTime(platform::DateTime(0, 0));
  struct Case {
    const char* name;
    std::vector<Value> values;
    const char* type;
  } cases[] = {
      {"ints", {Value::Int(1), Value::None()}, "i"},
      {"nums", {Value::Num(1)}, "f"},
      {"bools", {Value::Bool(true)}, "b"},
      {"texts", {Value::Str("a")}, "u"},
      {"dates", {Value::Date(platform::Date(1))}, "tdD"},
      {"datetimes", {dt}, "tsu:"},
      {"nones", {Value::None(), Value::Wildcard()}, "n"},
      {"no rows", {}, "n"},
      {"ints and nums", {Value::Int(1), Value::Num(0.5f), Value::None()}, "f"},
      {"texts and ints", {Value::Str("a"), Value::Int(1)}, "u[json]"},
      {"aliased", {Value::WithAlias("a", Value::Int(1))}, "u[json]"},
      {"list of nums", {Value(Value::Repr(std::vector<float>{1})), Value::None()}, "+l(f)"},
      {"list of texts", {Value(Value::Repr(std::vector<std::string>{"a"}))}, "+l(u)"},
      {"list of bools", {Value(Value::Repr(std::vector<bool>{true}))}, "+l(b)"},
      {"list of ints", {Value(Value::Repr(std::vector<int32_t>{1}))}, "+l(i)"},
      {"lists of two kinds", {Value(Value::Repr(std::vector<int32_t>{1})), Value(Value::Repr(std::vector<float>{1}))},
       "u[json]"},
      {"map of nums", {map_num({{"a", 1}})}, "+m(+s!(u!,f))"},
      {"map of texts", {Value(Value::Repr(value::MapStr{}))}, "+m(+s!(u!,u))"},
      {"map of ints", {nested_map({{"a", Value::Int(1)}}), nested_map({{"b", Value::None()}})}, "+m(+s!(u!,i))"},
      {"map of mixed", {nested_map({{"a", Value::Int(1)}, {"b", Value::Str("x")}})}, "+m(+s!(u!,u[json]))"},
      {"map of maps", {nested_map({{"a", nested_map({{"b", dt}})}})}, "+m(+s!(u!,+m(+s!(u!,tsu:))))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<const Table> table = table_of({c.values});
    ArrowSchema schema;
    export_schema(*table, &schema);
    EXPECT_EQ(describe(schema), std::string("+s!(") + c.type + ")");
    EXPECT_STREQ(schema.children[0]->name, "c0");
    // Under the Arrow C interface, release must set its own release pointer to null, and that null
    // marks the schema as freed.
    schema.release(&schema);
    EXPECT_EQ(schema.release, nullptr);
  }
}

// Reads element i of the numbered buffer as T. In these arrays, buffer 0 is the validity bitmap
// and buffer 1 holds the values or offsets.
template <typename T>
T at(const ArrowArray& a, int buffer, size_t i) {
  return static_cast<const T*>(a.buffers[buffer])[i];
}
// Arrow bitmaps are least-significant-bit first, so row 10 is bit 2 of byte 1.
bool bit(const ArrowArray& a, int buffer, size_t i) {
  return (static_cast<const uint8_t*>(a.buffers[buffer])[i / 8] >> (i % 8)) & 1;
}

TEST(ArrowExport, OneBatchHoldsEveryRow) {
  std::shared_ptr<const Table> table = table_of({
      {Value::Int(5), Value::None(), Value::Int(-7)},
      {Value::Str("ab"), Value::Str(""), Value::None()},
      {Value::DateTime(platform::DateTime(-1, 999'999'999)), Value::None(), Value::None()},
      {Value::Bool(false), Value::Bool(true), Value::Bool(true)},
      {map_num({{"k", 2}}), Value::None(), map_num({})},
      {Value::Str("a"), Value::Int(1), Value::None()},
  });
  // export_stream takes the shared_ptr. Resetting the local handle right after checks that the
  // stream's own reference keeps the data alive.
  ArrowArrayStream stream;
  export_stream(table, &stream);
  table.reset();  // the stream keeps it
  ArrowArray batch;
  ASSERT_EQ(stream.get_next(&stream, &batch), 0);
  ASSERT_NE(batch.release, nullptr);
  ASSERT_EQ(batch.length, 3);
  ASSERT_EQ(batch.n_children, 6);

  const ArrowArray& ints = *batch.children[0];
  EXPECT_EQ(ints.null_count, 1);
  EXPECT_EQ(at<int32_t>(ints, 1, 0), 5);
  EXPECT_EQ(at<int32_t>(ints, 1, 2), -7);
  // A validity bit of 0 marks null. Row 1 (None) is 0, and rows 0 and 2 are 1.
  EXPECT_TRUE(bit(ints, 0, 0) && !bit(ints, 0, 1) && bit(ints, 0, 2));

  const ArrowArray& texts = *batch.children[1];
  EXPECT_EQ(texts.n_buffers, 3);
  // Text columns carry validity, int32 offsets and data. Offsets 0, 2, 2, 2 place "ab" in row 0
  // and give the empty string and the null row zero length.
  EXPECT_EQ(at<int32_t>(texts, 1, 0), 0);
  EXPECT_EQ(at<int32_t>(texts, 1, 1), 2);
  EXPECT_EQ(at<int32_t>(texts, 1, 3), 2);
  EXPECT_EQ(std::string_view(static_cast<const char*>(texts.buffers[2]), 2), "ab");

  const ArrowArray& times = *batch.children[2];
  // DateTime(-1, 999'999'999) is -1 s plus 999,999,999 ns. In microseconds that is -1,000,000 +
  // 999,999 = -1, since "tsu:" is a microsecond timestamp.
  EXPECT_EQ(at<int64_t>(times, 1, 0), -1'000'000 + 999'999);  // nanoseconds truncated to microseconds

  const ArrowArray& bools = *batch.children[3];
  EXPECT_EQ(bools.null_count, 0);
  // With no nulls the validity buffer is null, so the values bitmap is read from buffer 1.
  EXPECT_EQ(bools.buffers[0], nullptr);
  EXPECT_TRUE(!bit(bools, 1, 0) && bit(bools, 1, 1) && bit(bools, 1, 2));

  const ArrowArray& maps = *batch.children[4];
  // Row 0 holds one entry, so offset 1 is 1. The null row and the empty map add none, so offset 3
  // is still 1 and the entries child has length 1.
  EXPECT_EQ(maps.null_count, 1);
  EXPECT_EQ(at<int32_t>(maps, 1, 1), 1);
  EXPECT_EQ(at<int32_t>(maps, 1, 3), 1);
  const ArrowArray& entries = *maps.children[0];
  EXPECT_EQ(entries.length, 1);
  EXPECT_EQ(at<float>(*entries.children[1], 1, 0), 2.0f);

  const ArrowArray& json = *batch.children[5];
  // In the mixed column, "a" is a quoted text and 1 is a bare number. They sit back to back in the
  // data and end at offset 2.
  const int32_t end = at<int32_t>(json, 1, 2);
  EXPECT_EQ(std::string_view(static_cast<const char*>(json.buffers[2]), size_t(end)), "\"a\"1");

  ArrowArray after;
  ASSERT_EQ(stream.get_next(&stream, &after), 0);
  // The end of the stream is a zero return together with an array whose release is null.
  EXPECT_EQ(after.release, nullptr);  // the end
  stream.release(&stream);
  EXPECT_EQ(stream.release, nullptr);
  batch.release(&batch);  // after the stream: the batch kept the table
  EXPECT_EQ(batch.release, nullptr);
}

// The texts of a mixed column are the events dump's form with every number
// kept: a reader can tell each value apart as query gives it, NaN and the
// infinities included (plain JSON would have made them null).
TEST(ArrowExport, JsonTextsKeepEveryValue) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  const struct {
    Value value;
    std::string_view text;
  } cases[] = {
      {Value::Str("a"), R"("a")"},
      {Value::Num(-kInf), "-Infinity"},
      {Value::Num(kInf), "Infinity"},
      {Value::Num(kNaN), "NaN"},
      {Value::Num(-0.0f), "-0.0"},
      {Value::Int(2), "2"},
      {Value(Value::Repr(std::vector<float>{1, -kNaN})), "[1.0,NaN]"},
      {map_num({{"k", -kInf}}), R"({"k":-Infinity})"},
      {Value::WithAlias(std::nullopt, Value::Num(2.5f)), "[null,2.5]"},
      {Value::WithAlias("a", Value::Num(kNaN)), R"(["a",NaN])"},
      {Value::WithAlias("a", Value::Str("t")), R"({"alias":"a","value":"t","not_a_map":[null]})"},
      {nested_map({{"m", Value::WithAlias(std::nullopt, Value::Int(1))}}), R"({"m":[null,1]})"},
      {Value::Date(platform::Date(1)), R"("1970-01-02")"},
      {Value::DateTime(platform::DateTime(90, 0)), R"("1970-01-01T00:01:30")"},
  };
  // All cases share one column so that it is mixed and exported as JSON texts; the trailing None
  // checks a null among them.
  std::vector<Value> column;
  for (const auto& c : cases) column.push_back(c.value);
  column.push_back(Value::None());
  ArrowArrayStream stream;
  export_stream(table_of({column}), &stream);
  ArrowArray batch;
  ASSERT_EQ(stream.get_next(&stream, &batch), 0);
  const ArrowArray& texts = *batch.children[0];
  ASSERT_EQ(texts.length, int64_t(std::size(cases)) + 1);
  EXPECT_EQ(texts.null_count, 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const int32_t start = at<int32_t>(texts, 1, i);
    const std::string_view text(static_cast<const char*>(texts.buffers[2]) + start,
                                size_t(at<int32_t>(texts, 1, i + 1) - start));
    EXPECT_EQ(text, cases[i].text) << i;
  }
  batch.release(&batch);
  stream.release(&stream);
}

TEST(ArrowExport, AnEmptyResultHasItsSchemaAndOneEmptyBatch) {
  // Columns(2) with nothing appended gives two zero-row columns, which export as the null type.
  std::shared_ptr<const Table> table = Table::make({"a", "b"}, Columns(2));
  ArrowArrayStream stream;
  export_stream(table, &stream);
  ArrowSchema schema;
  ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
  EXPECT_EQ(describe(schema), "+s!(n,n)");
  EXPECT_STREQ(schema.children[1]->name, "b");
  schema.release(&schema);
  ArrowArray batch;
  ASSERT_EQ(stream.get_next(&stream, &batch), 0);
  EXPECT_EQ(batch.length, 0);
  batch.release(&batch);
  stream.release(&stream);
}

// Every way a consumer may end leaves nothing behind; the sanitizer build
// (leak checks) is what tells.
TEST(ArrowExport, EveryReleaseFreesWhatItExported) {
  // Each scope gets a fresh table with a text column and a map of float lists, so nested children
  // exist to be released.
  auto table = [] {
    return table_of({{Value::Str("a"), Value::None()},
                     {nested_map({{"x", Value(Value::Repr(std::vector<float>{1}))}}), Value::None()}});
  };
  {  // never consumed
    ArrowArrayStream stream;
    export_stream(table(), &stream);
    stream.release(&stream);
  }
  {  // a schema taken alone
    ArrowSchema schema;
    export_schema(*table(), &schema);
    schema.release(&schema);
  }
  {  // partly consumed: the schema, no batch
    ArrowArrayStream stream;
    export_stream(table(), &stream);
    ArrowSchema schema;
    ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
    stream.release(&stream);
    schema.release(&schema);
  }
  {  // a child moved out of the batch and of the schema, released last
    ArrowArrayStream stream;
    export_stream(table(), &stream);
    ArrowArray batch;
    ASSERT_EQ(stream.get_next(&stream, &batch), 0);
    // Copying the child struct and nulling the original's release moves ownership out. The
    // parent's release must then skip that child, and the copy, released after everything else,
    // must still be readable.
    ArrowArray child = *batch.children[1];
    batch.children[1]->release = nullptr;  // moved, as the interface allows
    ArrowSchema schema;
    ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
    ArrowSchema child_schema = *schema.children[1];
    schema.children[1]->release = nullptr;
    stream.release(&stream);
    batch.release(&batch);
    schema.release(&schema);
    EXPECT_EQ(child.length, 2);
    EXPECT_EQ(describe(child_schema), "+m(+s!(u!,+l(f)))");
    child.release(&child);
    child_schema.release(&child_schema);
  }
}

}  // namespace
}  // namespace veltrane::arrow_export
