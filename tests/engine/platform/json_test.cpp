#include "engine/platform/json.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "engine/platform/json_read.h"
#include "tests/engine/platform/json_helpers.h"

namespace veltrane::platform::json {
namespace {

using testing::outcome;
using testing::read_outcome;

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

// Decimals are read to the bits from_chars gives, on each side of the
// length where the exact short path gives way to it: signs, zeros, the
// point anywhere, up to sixteen digits, values that round to either side.
TEST(JsonNumber, DecimalsReadAsFromCharsReadsThem) {
  std::vector<std::string> tokens = {"0.0", "-0.0", "-0.00", "0.1", "0.3", "1.5", "19.99", "0.000000000000001",
                                     "999999999999999.9", "9007199254740993.0", "123456789012345.6",
                                     "-7.000000000000001", "0.1000000000000001"};
  uint64_t state = 12345;
  auto next = [&] { return state = state * 6364136223846793005u + 1442695040888963407u; };
  for (int k = 0; k < 20000; ++k) {
    const size_t digits = 2 + next() % 15;
    std::string t;
    for (size_t d = 0; d < digits; ++d) t += char('0' + (next() >> 33) % 10);
    while (t.size() > 2 && t[0] == '0' && t[1] != '.') t.erase(0, 1);
    t.insert(1 + (next() >> 35) % (t.size() - 1), ".");
    if (t[0] == '.') t.insert(0, "0");
    if (t.size() > 2 && t[0] == '0' && t[1] != '.') t.erase(0, 1);
    if (next() % 2) t.insert(0, "-");
    tokens.push_back(t);
  }
  for (const std::string& t : tokens) {
    ASSERT_EQ(number_token_length(t, 0), t.size()) << t;
    Number n;
    ASSERT_TRUE(parse_number(t, n)) << t;
    ASSERT_EQ(n.type, Number::Type::F64) << t;
    double expected = 0;
    std::from_chars(t.data(), t.data() + t.size(), expected);
    EXPECT_EQ(std::bit_cast<uint64_t>(n.f64), std::bit_cast<uint64_t>(expected)) << t;
  }
}

}  // namespace
}  // namespace veltrane::platform::json
