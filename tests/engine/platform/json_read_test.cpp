/*
 * Tests the typed JSON reading layer. The read function runs a reader over the parsed root, and
 * readers for strings, integers, floats, records, maps, sequences and tagged variants turn nodes
 * into values or errors. Errors render as a message with a line and column that match where a
 * streaming reader would raise them: after a scalar, before a container, and after the blanks and
 * closing bracket that follow a field's value. Record readers take both the object form and the
 * positional array form, driven by a field table. A final test checks the scanner's fast run over
 * plain string bytes.
 */
#include "engine/platform/json_read.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "tests/engine/platform/json_helpers.h"

namespace veltrane::platform::json {
namespace {

using testing::outcome;
using testing::read_outcome;

TEST(JsonTypes, InvalidTypeNamesTheValueAndStandsAfterScalarsBeforeContainers) {
  struct Row {
    const char* text;
    const char* error;
  };
  const Row rows[] = {
      {"5", "invalid type: integer `5`, expected a string at line 1 column 1"},
      {" -12 ", "invalid type: integer `-12`, expected a string at line 1 column 4"},
      {"-1.5", "invalid type: floating point `-1.5`, expected a string at line 1 column 4"},
      {"100.0", "invalid type: floating point `100.0`, expected a string at line 1 column 5"},
      {"1e20", "invalid type: floating point `1e20`, expected a string at line 1 column 4"},
      {"0.00001", "invalid type: floating point `0.00001`, expected a string at line 1 column 7"},
      {"-0", "invalid type: floating point `-0.0`, expected a string at line 1 column 2"},
      {"true", "invalid type: boolean `true`, expected a string at line 1 column 4"},
      {"null", "invalid type: null, expected a string at line 1 column 4"},
      {"\n  [1]", "invalid type: sequence, expected a string at line 2 column 2"},
      {" {\"a\": 1}", "invalid type: map, expected a string at line 1 column 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(read_outcome(row.text, read_str), row.error);
  }
  // A string value is shown quoted with its escapes as written, and the column falls after the
  // closing quote.
  EXPECT_EQ(read_outcome(R"("a\"b")", read_bool),
            R"(invalid type: string "a\"b", expected a boolean at line 1 column 6)");
}

// An integer outside the target range is an "invalid value" naming the target (i32, u64), while a
// float token is an "invalid type" even when it is whole, as with "1.0".
TEST(JsonTypes, IntegersRefuseFloatsAndOutOfRangeValues) {
  EXPECT_EQ(outcome(read<int32_t>("-7", read_int<int32_t>)), "ok");
  EXPECT_EQ(*read<int32_t>("-7", read_int<int32_t>), -7);
  EXPECT_EQ(outcome(read<int32_t>("3000000000", read_int<int32_t>)),
            "invalid value: integer `3000000000`, expected i32 at line 1 column 10");
  EXPECT_EQ(outcome(read<uint64_t>("-1", read_int<uint64_t>)),
            "invalid value: integer `-1`, expected u64 at line 1 column 2");
  EXPECT_EQ(outcome(read<int32_t>("1.0", read_int<int32_t>)),
            "invalid type: floating point `1.0`, expected i32 at line 1 column 3");
  // 16777217 is one above 2^24, which a float cannot hold, so read_f32 rounds it to 16777216
  // rather than refusing it.
  EXPECT_EQ(*read<float>("16777217", read_f32), 16777216.0f);
}

// A record with every field rule, read the way typed readers of the engine
// read theirs.
struct Sample {
  std::string name;
  // Stays 0 only if reading fails, because the field is Required.
  int32_t count = 0;
  // Left empty when the key is absent or its value is null.
  std::optional<std::string> note;
  // Keeps false when the Default field is absent, whether as a missing key or as a left-off
  // trailing array element.
  bool flag = false;
};

// read_record calls the lambda once per field present, passing the field's index in kFields. It
// finds fields by key in an object and by position in an array, and enforces the rules itself:
// missing Required fields, duplicates and wrong lengths are its errors, not the lambda's.
ReadResult<Sample> read_sample(const Node& n) {
  // The table's order gives both the index passed to the callback and each field's position in the
  // array form.
  static constexpr std::array<Field, 4> kFields = {{
      {"name", FieldRule::Required},
      {"count", FieldRule::Required},
      {"note", FieldRule::Optional},
      {"flag", FieldRule::Default},
  }};
  Sample s;
  // The name "struct Sample" appears in length and type errors, such as "expected struct Sample
  // with 4 elements".
  VT_TRY(read_record(n, "struct Sample", kFields, [&](size_t i, const Node& v) -> ReadResult<void> {
    switch (i) {
      case 0:
        s.name = VT_TRY(read_str(v));
        if (s.name == "bad") return read_fail("bad name");  // unplaced: the record places it
        return {};
      case 1:
        s.count = VT_TRY(read_int<int32_t>(v));
        return {};
      case 2:
        if (!v.is_null()) s.note = std::string(VT_TRY(read_str(v)));
        return {};
      case 3:
        s.flag = VT_TRY(read_bool(v));
        return {};
    }
    return {};
  }));
  return s;
}

TEST(JsonRecord, ReadsBothFormsAndSkipsUnknownKeys) {
  // The unknown key "zzz" is skipped along with its nested value, keys may come in any order, and
  // the absent "flag" keeps its default.
  auto r = read<Sample>(R"({"zzz": [1, {"q": null}], "count": 3, "name": "n", "note": null})", read_sample);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->count, 3);
  EXPECT_FALSE(r->note);
  EXPECT_FALSE(r->flag);

  // In the array form only the trailing Default field may be left off; leaving off the Optional
  // one fails, as ["n", 1] shows below.
  r = read<Sample>(R"(["n", 4, "x"])", read_sample);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->count, 4);
  EXPECT_EQ(r->note, "x");

  r = read<Sample>(R"(["n", 4, null, true])", read_sample);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->flag);
}

TEST(JsonRecord, ErrorsStandWhereAStreamingReaderRaisesThem) {
  struct Row {
    const char* text;
    const char* error;
  };
  const Row rows[] = {
      // Missing field: after the closing brace.
      {R"({"name": "n"})", "missing field `count` at line 1 column 13"},
      {"{\"count\": 1\n}", "missing field `name` at line 2 column 1"},
      // Duplicate field: after the repeated key and the blanks before ':'.
      {R"({"name": "n", "name"  : "m"})", "duplicate field `name` at line 1 column 22"},
      // An unplaced error of a field: after the value, the blanks and a
      // closing brace that follows at once; not a following comma.
      {R"({"count": 1, "name": "bad"  })", "bad name at line 1 column 29"},
      {R"({"name": "bad" , "count": 1})", "bad name at line 1 column 15"},
      // In the array form a following comma and the blanks after it count.
      {R"(["bad",  1])", "bad name at line 1 column 9"},
      {R"(["bad"  ])", "bad name at line 1 column 9"},
      // Ends of strings and keys with escapes in them.
      {R"({"name": "n", "na\u006de": "m"})", "duplicate field `name` at line 1 column 25"},
      {R"({"name": "b\u0061d" })", "bad name at line 1 column 21"},
      {R"(["ba\u0064", 1])", "bad name at line 1 column 13"},
      // Field type errors keep their own position.
      {R"({"name": 1, "count": 1})", "invalid type: integer `1`, expected a string at line 1 column 10"},
      // Array form: too few elements; one too many.
      {R"(["n"])", "invalid length 1, expected struct Sample with 4 elements at line 1 column 5"},
      {R"(["n", 1])", "invalid length 2, expected struct Sample with 4 elements at line 1 column 8"},
      {R"(["n", 1, null, true, 5])", "trailing characters at line 1 column 22"},
      {R"("n")", "invalid type: string \"n\", expected struct Sample at line 1 column 3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(outcome(read<Sample>(row.text, read_sample)), row.error);
  }
}

// Errors come out in text order: a field's own error ahead of a break wins, and a break after
// complete fields is reported as the syntax error where reading stopped.
TEST(JsonRecord, SyntaxErrorsShowOnlyWhereTheReaderGetsTo) {
  struct Row {
    const char* text;
    const char* error;
  };
  const Row rows[] = {
      // A type error before the break wins over the break.
      {R"({"name": 5, "count": [)", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"name": "n", "count": 1, "zzz": [1, )", "EOF while parsing a value at line 1 column 37"},
      {R"({"name": "n", "count": 1)", "EOF while parsing an object at line 1 column 24"},
      {R"({"name": "n", "count": 1} x)", "trailing characters at line 1 column 27"},
      // A refused value stands after the blanks when the text breaks off.
      {R"({"name": "bad"  )", "bad name at line 1 column 16"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(outcome(read<Sample>(row.text, read_sample)), row.error);
  }
}

// read_map hands every entry to the callback in text order, keeping duplicate keys that a record
// would refuse.
TEST(JsonMapSeq, ReadEveryEntryAndPlaceEntryErrors) {
  std::vector<std::string> seen;
  auto entries = [&](const Node& n) {
    return read_map(n, [&](std::string_view k, const Node& v) -> ReadResult<void> {
      if (v.is_null()) return read_fail("null entry");
      seen.emplace_back(k);
      return {};
    });
  };
  EXPECT_EQ(read_outcome(R"({"a": 1, "b": 2, "a": 3})", entries), "ok");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "a"}));
  // The refused entry is placed after its value, the blank and the closing brace (column 20), as a
  // record field's error is.
  EXPECT_EQ(read_outcome(R"({"a": 1, "b": null })", entries), "null entry at line 1 column 20");
  // A wrong container type stands before the opening bracket, which is column 0 here.
  EXPECT_EQ(read_outcome("[]", entries), "invalid type: sequence, expected a map at line 1 column 0");

  auto elements = [&](const Node& n) {
    return read_seq(n, [&](size_t, const Node& v) -> ReadResult<void> {
      if (v.is_null()) return read_fail("null element");
      return {};
    });
  };
  EXPECT_EQ(read_outcome("[1, 2]", elements), "ok");
  // Unlike a map entry, a refused element stands after the following comma and blank (column 10),
  // like a field in the array form of a record.
  EXPECT_EQ(read_outcome("[1, null, 2]", elements), "null element at line 1 column 10");
  EXPECT_EQ(read_outcome("{}", elements), "invalid type: map, expected a sequence at line 1 column 0");
}

// Externally tagged unions: a unit variant is a bare string or {"Name": null}, and a payload
// variant is a one-key object whose value is passed as the payload. For the bare string form the
// payload is null.
TEST(JsonVariant, ReadsExternallyTaggedUnions) {
  static constexpr std::array<Variant, 3> kVariants = {{
      {"AllEvents", VariantShape::Unit},
      {"Fixed", VariantShape::Newtype},
      {"Interval", VariantShape::Struct},
  }};
  std::string got;
  auto variant = [&](const Node& n) {
    return read_variant(n, kVariants, [&](size_t i, const Node* payload) -> ReadResult<void> {
      // For a number payload, text() gives the token as written, so {"Fixed": 5} records
      // "Fixed:5".
      got = std::string(kVariants[i].name) + (payload ? ":" + std::string(payload->text()) : "");
      return {};
    });
  };
  struct Row {
    const char* text;
    const char* result;  // got, or the error
  };
  // An object tag must hold exactly one key. An empty object, a second key, or a value that is
  // neither a string nor an object gives "expected value".
  const Row rows[] = {
      {R"("AllEvents")", "AllEvents"},
      {R"({"AllEvents": null})", "AllEvents"},
      {R"({"Fixed": 5})", "Fixed:5"},
      {R"("Other")",
       "unknown variant `Other`, expected one of `AllEvents`, `Fixed`, `Interval` at line 1 column 7"},
      {R"({"Other" : 1})",
       "unknown variant `Other`, expected one of `AllEvents`, `Fixed`, `Interval` at line 1 column 8"},
      {R"("Fixed")", "invalid type: unit variant, expected newtype variant at line 1 column 7"},
      {R"({"AllEvents": 1})", "invalid type: integer `1`, expected unit at line 1 column 15"},
      {R"({"Fixed": 1 , "Interval": 2})", "expected value at line 1 column 12"},
      {"{ }", "expected value at line 1 column 3"},
      {"7", "expected value at line 1 column 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    got.clear();
    // read_outcome returns "ok" on success, so a successful row is checked against what the
    // callback recorded instead.
    std::string r = read_outcome(row.text, variant);
    EXPECT_EQ(r == "ok" ? got : r, row.result);
  }

  // The list of expected names reads "`A` or `B`" for two, just the name for one, and "one of ..."
  // for three, as above.
  const std::array<std::string_view, 2> two = {"A", "B"};
  EXPECT_EQ(unknown_variant("X", two).message, "unknown variant `X`, expected `A` or `B`");
  EXPECT_EQ(unknown_variant("X", std::span(two).first(1)).message, "unknown variant `X`, expected `A`");
}

// A string's plain run ends at its first byte that is not plain, wherever
// that byte falls among the wide steps and the short tail, and whatever
// follows the run up to the end of the text.
TEST(JsonScanner, StringEndsAtTheFirstByteThatIsNotPlain) {
  // This mirrors the scanner's notion of a plain byte: printable ASCII other than the quote and
  // the backslash.
  const auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; };
  // The special bytes are the quote, the backslash, the lowest and highest control bytes, and the
  // lowest and highest non-ASCII bytes.
  for (const unsigned char special : {'"', '\\', '\0', '\x1f', '\x80', '\xff'}) {
    for (size_t length = 0; length <= 40; ++length) {
      // When at equals length, no special byte is placed and the body is all plain.
      for (size_t at = 0; at <= length; ++at) {
        std::string body(length, 'a');
        // 0x7f sits mid-body so that the highest plain byte is seen never to end the run.
        if (length > 0) body[length / 2] = '\x7f';  // the highest plain byte
        if (at < length) body[at] = char(special);
        const std::string text = "\"" + body + "\"";
        size_t end = 0;
        while (end < body.size() && plain(static_cast<unsigned char>(body[end]))) ++end;
        Scanner scanner(text);
        std::string_view got;
        const bool read = scanner.string(got);
        // The scan succeeds only when the plain run reaches a quote: either the closing one, or a
        // quote placed early, which ends the string there with the prefix before it as its text.
        EXPECT_EQ(read, end == body.size() || body[end] == '"') << int(special) << " " << length << " " << at;
        if (read) {
          EXPECT_EQ(got, std::string_view(body).substr(0, end));
        }
      }
    }
  }
}

}  // namespace
}  // namespace veltrane::platform::json
