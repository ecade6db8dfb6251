#include "engine/platform/json.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::platform::json {
namespace {

// The error text of a failed read, or "ok".
template <typename T>
std::string outcome(const Result<T>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

// Reads a whole text with `f` and discards the value.
template <typename F>
std::string read_outcome(std::string_view text, F f) {
  return outcome(read<bool>(text, [&](const Node& root) -> ReadResult<bool> {
    VT_TRY(f(root));
    return true;
  }));
}

TEST(JsonTree, KeepsMembersInOrderWithDuplicatesAndOffsets) {
  Document doc;
  const std::string text = R"({"a": 1, "b": [true, null], "a": "x\ty"})";
  ASSERT_TRUE(doc.parse(text));
  const Node& root = *doc.root();
  EXPECT_EQ(root.kind(), Kind::Object);
  EXPECT_EQ(root.size(), 3u);
  EXPECT_EQ(root.begin_offset(), 0u);
  EXPECT_EQ(root.end_offset(), text.size());

  std::vector<std::string> keys;
  std::vector<Kind> kinds;
  for (const Node& m : root.children()) {
    keys.emplace_back(m.key());
    kinds.push_back(m.kind());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Number, Kind::Array, Kind::String}));

  auto it = root.children().begin();
  const Node& a = *it++;
  EXPECT_EQ(a.text(), "1");
  EXPECT_EQ(a.key_end_offset(), 4u);  // after `"a"`
  EXPECT_EQ(a.begin_offset(), 6u);
  EXPECT_EQ(a.end_offset(), 7u);
  const Node& b = *it++;
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(text.substr(b.begin_offset(), b.end_offset() - b.begin_offset()), "[true, null]");
  const Node& a2 = *it++;
  EXPECT_EQ(a2.text(), "x\ty");
  EXPECT_EQ(text.substr(a2.begin_offset(), a2.end_offset() - a2.begin_offset()), R"("x\ty")");
  EXPECT_TRUE(it == root.children().end());
}

TEST(JsonTree, ResolvesEscapesAndKeepsStringPositions) {
  Document doc;
  const std::string text = R"(["plain", "esc\"aped", "\u00e9\ud83d\ude00"])";
  ASSERT_TRUE(doc.parse(text));
  std::vector<const Node*> items;
  for (const Node& n : doc.root()->children()) items.push_back(&n);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]->text(), "plain");
  EXPECT_EQ(items[1]->begin_offset(), 10u);
  EXPECT_EQ(items[1]->end_offset(), 21u);
  EXPECT_EQ(items[2]->end_offset(), text.size() - 1);
  EXPECT_EQ(items[1]->text(), "esc\"aped");
  EXPECT_EQ(items[2]->text(), "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonTree, ClassifiesNumbersLikeAStreamingReader) {
  struct Row {
    const char* token;
    Number::Type type;
    double value;  // compared as double; the exact integer checked below
  };
  const Row rows[] = {
      {"0", Number::Type::U64, 0},
      {"18446744073709551615", Number::Type::U64, 18446744073709551615.0},
      {"18446744073709551616", Number::Type::F64, 18446744073709551616.0},
      {"-5", Number::Type::I64, -5},
      {"-9223372036854775808", Number::Type::I64, -9223372036854775808.0},
      {"-9223372036854775809", Number::Type::F64, -9223372036854775809.0},
      {"-0", Number::Type::F64, -0.0},
      {"1.0", Number::Type::F64, 1.0},
      {"1e2", Number::Type::F64, 100.0},
      {"2.5E-3", Number::Type::F64, 0.0025},
      {"1e-400", Number::Type::F64, 0.0},
      {"0.1", Number::Type::F64, 0.1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.token);
    Document doc;
    ASSERT_TRUE(doc.parse(row.token));
    const Node& n = *doc.root();
    ASSERT_EQ(n.kind(), Kind::Number);
    EXPECT_EQ(n.text(), row.token);
    EXPECT_EQ(n.number().type, row.type);
    EXPECT_EQ(n.number().as_f64(), row.value);
  }
  Document doc;
  ASSERT_TRUE(doc.parse("[18446744073709551615, -9223372036854775808, -0]"));
  auto it = doc.root()->children().begin();
  EXPECT_EQ(it->number().u64, 18446744073709551615u);
  ++it;
  EXPECT_EQ(it->number().i64, INT64_MIN);
  ++it;
  EXPECT_TRUE(std::signbit(it->number().f64));
}

TEST(JsonTree, SyntaxErrorsCarryTheirPosition) {
  struct Row {
    const char* text;
    const char* error;
  };
  const Row rows[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\n  \"a\": 1\n  \"b\": 2}", "expected `,` or `}` at line 3 column 3"},
      {"\n\n  {", "EOF while parsing an object at line 3 column 3"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {R"({"a":1,})", "key must be a string at line 1 column 8"},
      {R"(["a)", "EOF while parsing a string at line 1 column 3"},
      {"[\"a\x01\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {R"(["\q"])", "invalid escape at line 1 column 3"},
      {"[1e400]", "number out of range at line 1 column 2"},
      {"[-]", "expected value at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[\"\xFF\"]", "invalid unicode code point at line 1 column 3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(read_outcome(row.text, require_complete), row.error);
  }
  // A NUL byte is no end of the text.
  EXPECT_EQ(read_outcome(std::string("[1]\0", 4), require_complete), "trailing characters at line 1 column 4");
  EXPECT_EQ(read_outcome(std::string("[\"a\0\"]", 6), require_complete),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4");
  // Beyond the double range without an exponent, too.
  EXPECT_EQ(read_outcome("[1" + std::string(400, '0') + "]", require_complete),
            "number out of range at line 1 column 2");
}

// Valid numbers whose exponent or integer part RapidJSON's own scanner
// refuses are read by the engine's reading; only what no double can hold is
// refused.
TEST(JsonTree, ReadsValidNumbersPastTheScannersLimits) {
  const std::string long_mantissa = "1" + std::string(400, '0') + "e-300";
  const std::string text = "[0e400, 0.0e999, -0E+400, " + long_mantissa + ", 12, \"0e400\", 1.5e-999]";
  Document doc;
  ASSERT_TRUE(doc.parse(text)) << doc.syntax_error().message;
  std::vector<double> values;
  std::vector<std::string> texts;
  for (const Node& n : doc.root()->children()) {
    if (n.kind() != Kind::Number) {
      EXPECT_EQ(n.text(), "0e400");  // a string stays as written
      continue;
    }
    values.push_back(n.number().as_f64());
    texts.emplace_back(n.text());
  }
  EXPECT_EQ(values, (std::vector<double>{0.0, 0.0, -0.0, 1e100, 12.0, 0.0}));
  EXPECT_TRUE(std::signbit(values[2]));
  EXPECT_EQ(texts, (std::vector<std::string>{"0e400", "0.0e999", "-0E+400", long_mantissa, "12", "1.5e-999"}));
  // Offsets still name the tokens in the text.
  const Node& fourth = *std::next(doc.root()->children().begin(), 3);
  EXPECT_EQ(fourth.begin_offset(), text.find(long_mantissa));
  EXPECT_EQ(fourth.end_offset(), text.find(long_mantissa) + long_mantissa.size());

  // Past the double range: refused where the number begins, even when
  // another number forced the second reading.
  EXPECT_EQ(read_outcome("[0e400, 1e400]", require_complete), "number out of range at line 1 column 9");
  EXPECT_EQ(read_outcome("[0e400, " + std::string(400, '9') + "]", require_complete),
            "number out of range at line 1 column 9");
  // Malformed numbers keep their syntax errors.
  EXPECT_EQ(read_outcome("[0e400, 1.e5]", require_complete), "invalid number at line 1 column 11");
  EXPECT_EQ(read_outcome("[0e400, 01]", require_complete), "expected `,` or `]` at line 1 column 10");

  // A malformed number followed by a valid one: the second reading must not
  // join them into one token. Each gives the error the text gives when its
  // first number is one the scanner reads (padded to the same offsets).
  const char* const malformed[] = {"--4", "-0--4", "1e--5", "1.-5", "1e+-5", "-.5", "1.5e--1", "--4e999", "-e5"};
  for (const char* tail : malformed) {
    SCOPED_TRACE(tail);
    EXPECT_EQ(read_outcome(std::string("[0e400, ") + tail, require_complete),
              read_outcome(std::string("[    0, ") + tail, require_complete));
    EXPECT_EQ(read_outcome(std::string("[0e400, ") + tail + "]", require_complete),
              read_outcome(std::string("[    0, ") + tail + "]", require_complete));
  }
  EXPECT_EQ(read_outcome("[0e1111,--4", require_complete), "expected value at line 1 column 10");
}

// A lone low surrogate escape would be stored as bytes that are not UTF-8:
// refused like a lone high one, at the escape, in values and keys alike.
TEST(JsonTree, RefusesLoneSurrogateEscapes) {
  const struct {
    std::string text;
    std::string outcome;
  } rows[] = {
      {R"(["x\udc00y"])", "lone leading surrogate in hex escape at line 1 column 4"},
      {R"(["x\ud800y"])", "lone leading surrogate in hex escape at line 1 column 4"},
      {R"({"k\uDFFF": 1})", "lone leading surrogate in hex escape at line 1 column 4"},
      {R"(["\ud83d\ude00 then \n\udc00"])", "lone leading surrogate in hex escape at line 1 column 23"},
      {R"(["\ud83d\ude00", "\u00e9\u0915"])", "ok"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(read_outcome(row.text, require_complete), row.outcome);
  }
}

TEST(JsonTree, RefusesNestingDeeperThanTheLimit) {
  auto nested = [](int depth) { return std::string(size_t(depth), '[') + std::string(size_t(depth), ']'); };
  EXPECT_EQ(read_outcome(nested(kMaxDepth), require_complete), "ok");
  EXPECT_EQ(read_outcome(nested(kMaxDepth + 1), require_complete),
            "recursion limit exceeded at line 1 column 129");
  // Far deeper input is refused the same way, without deep recursion.
  EXPECT_EQ(read_outcome(std::string(100000, '{'), require_complete),
            "key must be a string at line 1 column 2");
  EXPECT_EQ(read_outcome(std::string(100000, '['), require_complete),
            "recursion limit exceeded at line 1 column 129");
}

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
  EXPECT_EQ(read_outcome(R"("a\"b")", read_bool),
            R"(invalid type: string "a\"b", expected a boolean at line 1 column 6)");
}

TEST(JsonTypes, IntegersRefuseFloatsAndOutOfRangeValues) {
  EXPECT_EQ(outcome(read<int32_t>("-7", read_int<int32_t>)), "ok");
  EXPECT_EQ(*read<int32_t>("-7", read_int<int32_t>), -7);
  EXPECT_EQ(outcome(read<int32_t>("3000000000", read_int<int32_t>)),
            "invalid value: integer `3000000000`, expected i32 at line 1 column 10");
  EXPECT_EQ(outcome(read<uint64_t>("-1", read_int<uint64_t>)),
            "invalid value: integer `-1`, expected u64 at line 1 column 2");
  EXPECT_EQ(outcome(read<int32_t>("1.0", read_int<int32_t>)),
            "invalid type: floating point `1.0`, expected i32 at line 1 column 3");
  EXPECT_EQ(*read<float>("16777217", read_f32), 16777216.0f);
}

// A record with every field rule, read the way typed readers of the engine
// read theirs.
struct Sample {
  std::string name;
  int32_t count = 0;
  std::optional<std::string> note;
  bool flag = false;
};

ReadResult<Sample> read_sample(const Node& n) {
  static constexpr std::array<Field, 4> kFields = {{
      {"name", FieldRule::Required},
      {"count", FieldRule::Required},
      {"note", FieldRule::Optional},
      {"flag", FieldRule::Default},
  }};
  Sample s;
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
  auto r = read<Sample>(R"({"zzz": [1, {"q": null}], "count": 3, "name": "n", "note": null})", read_sample);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->count, 3);
  EXPECT_FALSE(r->note);
  EXPECT_FALSE(r->flag);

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
  EXPECT_EQ(read_outcome(R"({"a": 1, "b": null })", entries), "null entry at line 1 column 20");
  EXPECT_EQ(read_outcome("[]", entries), "invalid type: sequence, expected a map at line 1 column 0");

  auto elements = [&](const Node& n) {
    return read_seq(n, [&](size_t, const Node& v) -> ReadResult<void> {
      if (v.is_null()) return read_fail("null element");
      return {};
    });
  };
  EXPECT_EQ(read_outcome("[1, 2]", elements), "ok");
  EXPECT_EQ(read_outcome("[1, null, 2]", elements), "null element at line 1 column 10");
  EXPECT_EQ(read_outcome("{}", elements), "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(JsonVariant, ReadsExternallyTaggedUnions) {
  static constexpr std::array<Variant, 3> kVariants = {{
      {"AllEvents", VariantShape::Unit},
      {"Fixed", VariantShape::Newtype},
      {"Interval", VariantShape::Struct},
  }};
  std::string got;
  auto variant = [&](const Node& n) {
    return read_variant(n, kVariants, [&](size_t i, const Node* payload) -> ReadResult<void> {
      got = std::string(kVariants[i].name) + (payload ? ":" + std::string(payload->text()) : "");
      return {};
    });
  };
  struct Row {
    const char* text;
    const char* result;  // got, or the error
  };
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
    std::string r = read_outcome(row.text, variant);
    EXPECT_EQ(r == "ok" ? got : r, row.result);
  }

  const std::array<std::string_view, 2> two = {"A", "B"};
  EXPECT_EQ(unknown_variant("X", two).message, "unknown variant `X`, expected `A` or `B`");
  EXPECT_EQ(unknown_variant("X", std::span(two).first(1)).message, "unknown variant `X`, expected `A`");
}

TEST(JsonWriter, WritesCompactAndIndentedForms) {
  auto write = [](Writer& w) {
    w.start_object();
    w.key("a");
    w.int64(-1);
    w.key("b");
    w.start_array();
    w.boolean(true);
    w.null();
    w.raw_number("1.5");
    w.end_array();
    w.key("c");
    w.start_object();
    w.end_object();
    w.key("d");
    w.start_array();
    w.end_array();
    w.key("e\"");
    w.string("x\n\x01/\xC3\xA9");
    w.end_object();
  };
  Writer compact;
  write(compact);
  EXPECT_EQ(compact.take(),
            R"({"a":-1,"b":[true,null,1.5],"c":{},"d":[],"e\"":"x\n\u0001/)" "\xC3\xA9" R"("})");
  Writer indented(Writer::Style::Indented);
  write(indented);
  EXPECT_EQ(indented.take(),
            "{\n  \"a\": -1,\n  \"b\": [\n    true,\n    null,\n    1.5\n  ],\n  \"c\": {},\n  \"d\": [],\n"
            "  \"e\\\"\": \"x\\n\\u0001/\xC3\xA9\"\n}");
  // The writer is reusable after take().
  compact.uint64(18446744073709551615u);
  EXPECT_EQ(compact.take(), "18446744073709551615");
}

}  // namespace
}  // namespace veltrane::platform::json
