#include "engine/datetime_utils.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/platform/datetime.h"

namespace veltrane::datetime_utils {
namespace {

namespace json = platform::json;
using platform::DateTime;

constexpr const char* kZone =
    "The library only supports date times without timezone information. Please convert them to a "
    "timezone-agnostic format, such as UTC, and strip the timezone information from the string.";
constexpr const char* kUnreadable = "Failed to parse date time";

// The date-time read from the JSON value `json_text`, in its JSON form, or
// the error's message.
std::string read_time(const std::string& json_text) {
  json::Document doc;
  if (!doc.parse(json_text)) return "syntax: " + doc.syntax_error().message;
  json::ReadResult<DateTime> t = deserialize_naive_date_time(*doc.root());
  if (!t) return t.error().message;
  return platform::format_datetime(*t, 'T');
}

std::string quoted(const char* text) { return std::string("\"") + text + "\""; }

TEST(DeserializeNaiveDateTime, ReadsTheAcceptedPatterns) {
  struct Row {
    const char* text;
    const char* result;
  };
  const Row rows[] = {
      {"2023-05-01 13:45:10", "2023-05-01T13:45:10"},
      {"2023-05-01 13:45:10.250", "2023-05-01T13:45:10.250"},
      {"2023-05-01 13:45:10.5", "2023-05-01T13:45:10.500"},
      {"2023-05-01 13:45:10.1234567891", "2023-05-01T13:45:10.123456789"},
      {"2023-05-01T13:45:10", "2023-05-01T13:45:10"},
      // What the event writer writes reads back.
      {"2023-05-01T13:45:10.5", "2023-05-01T13:45:10.500"},
      {"2023-05-01T13:45:10.000250", "2023-05-01T13:45:10.000250"},
      {"2023-05-01T13:45:10.000000007", "2023-05-01T13:45:10.000000007"},
      {"2023-05-01 13:45", "2023-05-01T13:45:00"},
      {"2023-05-01T13:45", "2023-05-01T13:45:00"},
      {"2023-05-01", "2023-05-01T00:00:00"},
      {"2023-5-1", "2023-05-01T00:00:00"},
      {"2024-02-29 23:59:59", "2024-02-29T23:59:59"},
      {"0000-01-01T00:00:00", "0000-01-01T00:00:00"},
      {"9999-12-31 23:59:59", "9999-12-31T23:59:59"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(read_time(quoted(row.text)), row.result);
  }
  // A fraction may be longer than nine digits, however long: the digits past
  // the ninth (below a nanosecond) are dropped, not rounded.
  for (size_t extra : {1, 991, 5000}) {
    SCOPED_TRACE(extra);
    EXPECT_EQ(read_time(quoted(("2023-05-01 13:45:10.987654321" + std::string(extra, '9')).c_str())),
              "2023-05-01T13:45:10.987654321");
  }
}

TEST(DeserializeNaiveDateTime, RefusesZonesAndUnreadableTexts) {
  struct Row {
    const char* text;
    const char* error;
  };
  const Row rows[] = {
      {"2023-05-01T10:00:00Z", kZone},
      {"2023-05-01 10:00:00+02:00", kZone},
      {"05/01/2023 10:00-05:00", kZone},  // a "-" while the fifth character is a digit
      {"+10000-01-01T00:00:00", kZone},   // the writer's form of a year past 9999
      {"01/05/2023 10:00:00-0500", kZone},
      {"Z", kZone},
      // Refused by the "-" test, but no zone in them: the ordinary message.
      {" 2024-01-01", kUnreadable},
      {"10000-01-01", kUnreadable},
      {"10000-01-01 10:00:00", kUnreadable},
      {"0-1-1", kUnreadable},
      {"24-01-15", kUnreadable},
      {"1-2", kUnreadable},  // shorter than five characters, with a "-"
      // The fifth character is counted in characters, not bytes.
      {"\xC3\xA9" "023-05-01", kUnreadable},
      {"2023-05-01T10:00:00-05:00", kUnreadable},
      {"20230501", kUnreadable},
      {"2023-05-01 10:00:00 ", kUnreadable},
      {"2023-02-30", kUnreadable},
      {"2023-05-01 24:00:00", kUnreadable},
      {"2023-02-29T10:00:00", kUnreadable},
      {"2023-05-01T10:60:00", kUnreadable},
      {"2023-05-01T10:00:60", kUnreadable},
      {"2023-05-01t10:00:00", kUnreadable},
      {"2023-05-01T10:00:0x", kUnreadable},
      {"", kUnreadable},
      // A signed year: its written form ("-0123-...") would not pass the
      // zone test, so it is not read either.
      {"-123-05-01", kUnreadable},
      {"-999-12-31T10:00", kUnreadable},
      {"-001-01-01", kUnreadable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(read_time(quoted(row.text)), row.error);
  }
  EXPECT_EQ(read_time("5"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_time("null"), "invalid type: null, expected a string");
}

// What the reader accepts, the event writer writes in a form that reads back
// to the same time: the earliest and latest years, and times with fractions.
TEST(DeserializeNaiveDateTime, WhatIsReadIsWrittenBackReadably) {
  for (const char* text : {"0000-01-01 00:00:00", "9999-12-31 23:59:59.999999999", "0099-03-04T05:06",
                           "2023-5-1", "2023-05-01 13:45:10.000250"}) {
    SCOPED_TRACE(text);
    const std::string written = read_time(quoted(text));
    ASSERT_EQ(written.find(' '), std::string::npos) << written;  // not an error message
    EXPECT_EQ(read_time(quoted(written.c_str())), written);
  }
}

// The fixed-width pass against the patterns alone: the same answer for
// every text, on the forms it reads (every width, both separators, fields
// at and past their ranges, fractions of every length) and on their near
// misses, which it must leave to the patterns.
TEST(ParseNaiveDateTime, TheFixedFormsReadAsThePatternsDo) {
  const std::vector<std::string> texts = {
      "2024-03-01", "2024-03-01T10:20", "2024-03-01 10:20", "2024-03-01T10:20:30", "2024-03-01 10:20:30",
      "2024-03-01T10:20:30.5", "2024-03-01 10:20:30.123456789", "2024-03-01T10:20:30.1234567891234",
      "2024-03-01T10:20:30.000000001", "0000-01-01", "9999-12-31T23:59:59.999999999", "2024-02-29",
      "2023-02-29", "2024-04-31T00:00", "2024-00-10", "2024-13-01", "2024-01-00", "2024-01-32",
      "2024-03-01T24:00:00", "2024-03-01T23:60", "2024-03-01T23:59:60", "2024-03-01T10:20:30.",
      "2024-03-01T10:20:30.x", "2024-03-01T10:20:30.5Z", "2024-03-01T10:20:30Z", "2024-03-01T10:20:30+01:00",
      "2024-03-01X10:20:30", "2024-03-01t10:20:30", "2024-03-01  10:20:30", "2024-03-0110:20:30",
      "2024-3-01", "2024-03-1T10:20", "24-03-01", "12024-03-01", "-024-03-01", "2024/03/01", "2024-03-01T",
      "2024-03-01T10", "2024-03-01T10:2", "2024-03-01T10:20:3", "2024-03-01T10:20:30 ", " 2024-03-01",
      "2024-03-01T10:20:30,5", "2024-03-01T10:20:30.5.5", "2024-03-01T10:20:30.-5", "", "2024-03-01 10:20:30.5",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::optional<DateTime> fixed = parse_naive_date_time(text);
    const std::optional<DateTime> patterns = parse_naive_date_time_by_patterns(text);
    ASSERT_EQ(fixed.has_value(), patterns.has_value());
    if (fixed) {
      EXPECT_EQ(*fixed, *patterns);
    }
  }
  // Random texts over the forms' alphabet, mostly of their lengths.
  uint64_t state = 0x853c49e6748fea9bu;
  auto next = [&](uint64_t n) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return (state >> 33) % n;
  };
  // Bytes of 0xFA and up carry when a word of them is tested at once.
  constexpr std::string_view kAlphabet = "0123456789012345678901-T :./\xfa\xff";
  const std::string common = "2024-03-01T10:20:30.123456789012";
  for (int i = 0; i < 200'000; ++i) {
    std::string text = common.substr(0, 10 + next(common.size() - 9));
    for (size_t k = next(4); k > 0; --k) text[next(text.size())] = kAlphabet[next(kAlphabet.size())];
    ASSERT_EQ(parse_naive_date_time(text), parse_naive_date_time_by_patterns(text)) << text;
  }
  // Every time of a day, and every day of a leap year, in the common form.
  for (int64_t secs = 0; secs < 86400; secs += 7) {
    const std::string text = platform::format_datetime(DateTime(19722 * 86400 + secs, 0), 'T').substr(0, 19);
    ASSERT_EQ(parse_naive_date_time(text), parse_naive_date_time_by_patterns(text)) << text;
  }
  for (int64_t day = 19722; day < 19722 + 366; ++day) {
    const std::string text = platform::format_datetime(DateTime(day * 86400, 0), 'T').substr(0, 10);
    ASSERT_EQ(parse_naive_date_time(text), parse_naive_date_time_by_patterns(text)) << text;
    ASSERT_TRUE(parse_naive_date_time(text)) << text;
  }
}

}  // namespace
}  // namespace veltrane::datetime_utils
