#include "engine/platform/debug.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/platform/datetime.h"
#include "engine/platform/typed_text.h"

namespace veltrane::platform {
namespace {

TEST(DebugText, QuotesAndEscapes) {
  struct Case {
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"'", R"("'")"},
      {"\x01\x1f", R"("\u{1}\u{1f}")"},
      {"\x7f", R"("\u{7f}")"},                    // DEL: a control
      {"\xc2\x85", R"("\u{85}")"},                // NEL: a C1 control
      {"\xc2\xa0", "\"\xc2\xa0\""},               // no-break space: a space separator
      {"\xe2\x80\x8b", R"("\u{200b}")"},          // zero-width space: a format char
      {"\xe2\x80\xa8", R"("\u{2028}")"},          // line separator
      {"\xef\xbb\xbf", R"("\u{feff}")"},          // byte-order mark: a format char
      {"e\xcc\x81", R"("e\u{301}")"},             // combining acute accent
      {"\xe2\x83\x9d", R"("\u{20dd}")"},          // enclosing circle: Me
      {"\xe0\xa6\xbe", R"("\u{9be}")"},           // Bengali vowel sign AA: an Mc that extends
      // Every mark is escaped, whether or not it extends a grapheme; a
      // letter that extends one is not.
      {"\xe0\xa4\x83", R"("\u{903}")"},           // Devanagari visarga: an Mc that does not extend
      {"\xe0\xa4\x95\xe0\xa4\xbf", "\"\xe0\xa4\x95\\u{93f}\""},  // ka + vowel sign I (Mc)
      {"\xef\xbe\x9e", "\"\xef\xbe\x9e\""},       // halfwidth voiced sound mark: Lm, Grapheme_Extend
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
      {"\xe4\xb8\xad\xe6\x96\x87", "\"\xe4\xb8\xad\xe6\x96\x87\""},  // CJK
      {"\xc3\xa9", "\"\xc3\xa9\""},               // precomposed e-acute
      {"\xee\x80\x80", R"("\u{e000}")"},          // private use
      {"\xf4\x8f\xbf\xbf", R"("\u{10ffff}")"},    // noncharacter, unassigned
      {"\xcd\xb8", R"("\u{378}")"},               // unassigned in the Greek block
      {"\xff", R"("\u{fffd}")"},                  // not UTF-8
      {"a\xe2\x82", R"("a\u{fffd}")"},            // truncated sequence
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(debug_string(std::string_view(c.text)), c.want);
  }
}

struct TestNameTag {
  static constexpr std::string_view name = "TestName";
};

TEST(DebugForms, Composites) {
  EXPECT_EQ(debug_string(std::optional<std::string>()), "None");
  EXPECT_EQ(debug_string(std::optional<std::string>("x")), R"(Some("x"))");
  EXPECT_EQ(debug_string(std::vector<std::string>{"a", "b"}), R"(["a", "b"])");
  EXPECT_EQ(debug_string(std::vector<bool>{true, false}), "[true, false]");
  EXPECT_EQ(debug_string(std::vector<float>{1.0f, 2.5f, 1e16f}), "[1.0, 2.5, 1e16]");
  EXPECT_EQ(debug_string(std::vector<int32_t>{}), "[]");
  EXPECT_EQ(debug_string(int32_t(-7)), "-7");
  EXPECT_EQ(debug_string(uint64_t(18446744073709551615u)), "18446744073709551615");
  EXPECT_EQ(debug_string(TypedText<TestNameTag>("a\"b")), R"(TestName("a\"b"))");
  std::string out;
  debug_append_map(out, std::map<std::string, int32_t>{{"a", 1}, {"b", 2}});
  EXPECT_EQ(out, R"({"a": 1, "b": 2})");
  EXPECT_EQ(debug_string(Date::from_ymd(2023, 1, 5).value()), "2023-01-05");
  EXPECT_EQ(debug_string(DateTime::from_parts(2023, 1, 5, 10, 0, 0, 500'000'000).value()),
            "2023-01-05T10:00:00.500");
}

}  // namespace
}  // namespace veltrane::platform
