/*
 * Checks the regex function family through eval_regex_function: matching and extraction,
 * replacement with group references, and counting, replacing and splitting around empty matches.
 * It also checks that wrong argument kinds and bad patterns are refused, and that patterns stay
 * correct as the per-thread cache fills. Most tests hand a table of rows to run, each row giving a
 * kind, its arguments and the expected value or failure. The last tests build their arguments as
 * expressions instead: a failing argument ends the call, feature texts read their arguments from
 * one stored event, and an aliased value is refused.
 */
#include "engine/evaluation/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/evaluation/families.h"
#include "tests/engine/evaluation/call_helpers.h"

namespace veltrane::evaluation::regex {
namespace {

using namespace evaluation::testing;
using K = ExprFuncDiscriminants;

// Binds the regex evaluator once, so each test lists only rows of kind, arguments and expected
// outcome for expect_calls to check.
void run(const std::vector<CallRow>& rows) { expect_calls(eval_regex_function, rows); }

// Match is unanchored: "b" is found inside "abc", but "^b" is not. Extract gives the whole
// leftmost match, not its first group, so "id=42" comes back whole. No match gives None, while an
// empty match such as "x*" on "abc" gives the empty text, so the two cases stay distinct.
TEST(RegexFunctions, MatchAndExtract) {
  run({
      {K::RegexMatch, {S("abc"), S("b")}, B(true)},
      {K::RegexMatch, {S("abc"), S("^b")}, B(false)},
      {K::RegexMatch, {S("abc"), S("")}, B(true)},
      {K::RegexMatch, {S("ABC"), S("(?i)b")}, B(true)},
      {K::RegexMatch, {S("é"), S("^.$")}, B(true)},  // one character, two bytes
      {K::RegexExtract, {S("order 123 and 456"), S("[0-9]+")}, S("123")},
      {K::RegexExtract, {S("id=42"), S("id=([0-9]+)")}, S("id=42")},
      {K::RegexExtract, {S("abc"), S("[0-9]+")}, Value::None()},
      {K::RegexExtract, {S("abc"), S("x*")}, S("")},
      {K::RegexExtract, {S("abab"), S("a|ab")}, S("a")},  // leftmost-first, not longest
  });
}

TEST(RegexFunctions, ReplaceAndGroupExpansion) {
  // Three groups in order, so the replacement "$3/$2/$1" puts them back in reverse order.
  const std::string date = "([0-9]+)-([0-9]+)-([0-9]+)";
  // Every group reference that names no group, or a group that took no part in the match, expands
  // to the empty text, even an index too large for any integer. "$$" gives one "$". A "$" that
  // begins no reference, or a "${" that is never closed, is copied as it stands. What an expansion
  // produces is not searched again.
  run({
      {K::RegexReplace, {S("a1b22"), S("[0-9]+"), S("#")}, S("a#b#")},
      {K::RegexReplace, {S("2023-05-01"), S(date), S("$3/$2/$1")}, S("01/05/2023")},
      {K::RegexReplace, {S("price"), S("p"), S("$$")}, S("$rice")},
      {K::RegexReplace, {S("abc"), S("x"), S("y")}, S("abc")},
      // "$1st" names a group "1st" (absent: empty); braces end the reference.
      {K::RegexReplace, {S("ab"), S("(a)"), S("$1st")}, S("b")},
      {K::RegexReplace, {S("ab"), S("(a)"), S("${1}st")}, S("astb")},
      {K::RegexReplace, {S("k=v"), S("(?P<key>\\w+)=(?P<val>\\w+)"), S("$val:${key}")}, S("v:k")},
      {K::RegexReplace, {S("ab"), S("(a)"), S("[$0]")}, S("[a]b")},
      {K::RegexReplace, {S("ab"), S("(a)"), S("[$9]")}, S("[]b")},  // no such group
      {K::RegexReplace, {S("ab"), S("(a)"), S("[$99999999999999999999]")}, S("[]b")},
      {K::RegexReplace, {S("b"), S("(a)?b"), S("[$1]")}, S("[]")},  // group took no part
      {K::RegexReplace, {S("ab"), S("a"), S("$")}, S("$b")},        // "$" at the end
      {K::RegexReplace, {S("ab"), S("a"), S("$-")}, S("$-b")},      // "$" begins no reference
      {K::RegexReplace, {S("ab"), S("(a)"), S("${1")}, S("${1b")},  // unclosed brace
      {K::RegexReplace, {S("ab"), S("(a)"), S("${}")}, S("b")},
      {K::RegexReplace, {S("ab"), S("(a)"), S("$$1")}, S("$1b")},
      {K::RegexReplace, {S("aaa"), S("a"), S("$0$0")}, S("aaaaaa")},  // no rescan
  });
}

TEST(RegexFunctions, EmptyMatchesInReplaceSplitAndCount) {
  // Empty matches sit at character boundaries: "" on "abc" matches at 4 places, one before each
  // character and one at the end, but "é" gives only 2 because its two bytes make one character.
  // "a*" on "baaab" matches empty at 0, then "aaa", then empty at the end. No empty match is taken
  // right where "aaa" ended, so the count is 3 and the replacement is "-b-b-". Split keeps empty
  // pieces at both ends and between adjacent separators.
  run({
      {K::RegexCount, {S("banana"), S("a")}, I(3)},
      {K::RegexCount, {S("banana"), S("x")}, I(0)},
      {K::RegexCount, {S("abc"), S("")}, I(4)},
      {K::RegexCount, {S(""), S("")}, I(1)},
      {K::RegexCount, {S("é"), S("")}, I(2)},  // empty matches fall between characters
      {K::RegexCount, {S("baaab"), S("a*")}, I(3)},
      {K::RegexCount, {S("aaaa"), S("aa")}, I(2)},  // non-overlapping
      {K::RegexReplace, {S("abc"), S(""), S("-")}, S("-a-b-c-")},
      {K::RegexReplace, {S("baaab"), S("a*"), S("-")}, S("-b-b-")},
      {K::RegexReplace, {S("é"), S(""), S("-")}, S("-é-")},
      {K::RegexSplit, {S("a,b,,c"), S(",")}, VS({"a", "b", "", "c"})},
      {K::RegexSplit, {S(",a,"), S(",")}, VS({"", "a", ""})},
      {K::RegexSplit, {S("abc"), S("x")}, VS({"abc"})},
      {K::RegexSplit, {S(""), S(",")}, VS({""})},
      {K::RegexSplit, {S("ab"), S("")}, VS({"", "a", "b", ""})},
      {K::RegexSplit, {S("a1b22c"), S("[0-9]+")}, VS({"a", "b", "c"})},
      // "^" anchors at the start of the text only, not where a later search begins.
      {K::RegexCount, {S("aaa"), S("^a")}, I(1)},
      {K::RegexReplace, {S("a a"), S("\\ba"), S("x")}, S("x x")},
  });
}

// The kind check comes before compiling the pattern: an Int text with the bad pattern "(" still
// fails on its kind, not on the pattern.
TEST(RegexFunctions, KindsAreTestedBeforeThePattern) {
  // The failure lists every argument's kind in order after this fixed text.
  const std::string match = "Invalid arguments for regex_match. It expects Str, Str. But the provided value types are ";
  run({
      {K::RegexMatch, {I(1), S("a")}, fail(match + "Int, Str")},
      {K::RegexMatch, {Value::None(), S("a")}, fail(match + "None, Str")},
      {K::RegexMatch, {I(1), S("(")}, fail(match + "Int, Str")},
      {K::RegexExtract, {S("a"), N(1)},
       fail("Invalid arguments for regex_extract. It expects Str, Str. But the provided value types are Str, Num")},
      {K::RegexReplace, {S("a"), S("a"), I(1)},
       fail("Invalid arguments for regex_replace. It expects Str, Str, Str. But the provided value types are Str, Str, Int")},
      {K::RegexSplit, {B(true), B(false)},
       fail("Invalid arguments for regex_split. It expects Str, Str. But the provided value types are Bool, Bool")},
      {K::RegexCount, {S("a"), D(2023, 1, 1)},
       fail("Invalid arguments for regex_count. It expects Str, Str. But the provided value types are Str, Date")},
  });
}

TEST(RegexFunctions, RefusedPatternGivesTheReasonEveryTime) {
  // The reason after this prefix is RE2's own error text followed by the offending part of the
  // pattern.
  const std::string head = "Invalid regex pattern. Full traceback:\n\n";
  run({
      {K::RegexMatch, {S("abc"), S("(")}, fail(head + "missing ): (")},
      // Asked again (now from the cache), the refusal is the same.
      {K::RegexCount, {S("abc"), S("(")}, fail(head + "missing ): (")},
      // Backreferences would need backtracking; RE2 refuses them.
      {K::RegexMatch, {S("aa"), S("(a)\\1")}, fail(head + "invalid escape sequence: \\1")},
      {K::RegexMatch, {S("abc"), S("a{2000}")}, fail(head + "invalid repetition size: {2000}")},
      // Beyond the compiled-size limit.
      {K::RegexMatch, {S("abc"), S("\\pL{1000}\\pL{1000}")}, fail(head + "pattern too large - compile failed")},
  });
}

// "\C" matches a single byte, which could cut a character in two and build
// a text that is not UTF-8: refused as RE2 refuses it inside a class. Where
// the backslash is itself escaped or quoted, there is no "\C".
TEST(RegexFunctions, ByteLevelPatternsAreRefused) {
  const std::string head = "Invalid regex pattern. Full traceback:\n\n";
  // One expected refusal for every row below that holds a real "\C". The rows place it after an
  // anchor, inside an alternation, a flag group, or after \Q...\E quoting, and it must be found in
  // each case.
  const Result<Value> any_byte = fail(head + "invalid escape sequence: \\C");
  // The later rows hold a "C" after an escaped or quoted backslash, or a "C" in a Unicode class or
  // a hex escape, and they compile and match as usual.
  run({
      {K::RegexExtract, {S("é"), S("\\C")}, any_byte},
      {K::RegexReplace, {S("é"), S("^\\C"), S("")}, any_byte},
      {K::RegexMatch, {S("é"), S("a|\\C+")}, any_byte},
      {K::RegexCount, {S("é"), S("(?s:\\C)")}, any_byte},
      {K::RegexSplit, {S("é"), S("\\Q\\\\E\\C")}, any_byte},  // "\Q\" quotes one backslash
      {K::RegexMatch, {S("é"), S("\\Q\\E\\C")}, any_byte},
      {K::RegexMatch, {S("é"), S("[\\C]")}, any_byte},  // RE2's own refusal
      // Not the byte escape.
      {K::RegexExtract, {S("a\\Cb"), S("\\\\C")}, S("\\C")},
      {K::RegexExtract, {S("a\\Cb"), S("\\Q\\C\\E")}, S("\\C")},
      {K::RegexExtract, {S("a\\\\Cb"), S("\\\\\\\\C")}, S("\\\\C")},
      {K::RegexMatch, {S("\x01"), S("\\pC")}, B(true)},  // the Unicode class C
      {K::RegexExtract, {S("éC"), S("\\x{43}")}, S("C")},
      {K::RegexExtract, {S("é"), S("(?s).")}, S("é")},
  });
}

TEST(RegexFunctions, ManyPatternsOnOneThreadStayCorrect) {
  // More distinct patterns than the per-thread cache holds, then the first again.
  for (int i = 0; i < 200; ++i) {
    // The number both labels the trace and makes each pattern distinct; each pattern is a literal
    // that matches itself.
    const std::string n = std::to_string(i);
    SCOPED_TRACE(n);
    EXPECT_EQ(outcome(call(eval_regex_function, K::RegexMatch, {S("x" + n + "y"), S("x" + n + "y")})),
              outcome(B(true)));
  }
  // "x0y" was compiled first and has since been crowded out; compiling it again must still give
  // the first occurrence.
  EXPECT_EQ(outcome(call(eval_regex_function, K::RegexExtract, {S("x0yx0y"), S("x0y")})), outcome(S("x0y")));
}

TEST(RegexFunctions, FirstFailingArgumentEndsTheCall) {
  // Argument 0 reads fine, but arguments 1 and 2 both fail to parse. The call must end with
  // argument 1's error, so argument 2's error is never reported.
  std::vector<Expr> args;
  args.push_back(Expr::make_lit_str("abc"));
  args.push_back(Expr::make_parsing_error("pattern"));
  args.push_back(Expr::make_parsing_error("replacement"));
  expect_error_of_argument(eval_regex_function, K::RegexReplace, args, 1);
}

TEST(RegexFunctions, FeatureTextsOverAnEvent) {
  // Attribute values become the arguments. "pat" supplies a pattern at run time, "bad" supplies a
  // pattern that is refused, the JSON null arrives as None and the JSON number 3 arrives as Num.
  const OneEventStore store(R"({"event_type": "t", "event_time": "2023-05-01",
    "entities": {"user": "u"}, "attrs": {"sku": "AB-123-x", "pat": "[0-9]+", "bad": "(", "n": 3, "missing": null}})");
  // The replacement swaps only the matched "AB-123" and keeps the unmatched tail "-x". With the
  // Num argument, the kind refusal still comes before the bad pattern "(" is compiled.
  expect_texts(store, {
      {"regex_extract(sku, pat)", S("123")},
      {"regex_replace(sku, '([A-Z]+)-([0-9]+)', '$2-$1')", S("123-AB-x")},
      {"regex_count(sku, '-')", I(2)},
      {"regex_match(sku, bad)", fail("Invalid regex pattern. Full traceback:\n\nmissing ): (")},
      {"regex_match(missing, 'a')",
       fail("Invalid arguments for regex_match. It expects Str, Str. But the provided value types are None, Str")},
      {"regex_match(n, '(')",
       fail("Invalid arguments for regex_match. It expects Str, Str. But the provided value types are Num, Str")},
  });
}

TEST(RegexFunctions, AliasedValueIsRefusedByItsInnerKind) {
  // The aliased Str is refused even though the message names Str, its inner kind, for both
  // arguments.
  std::vector<Expr> args = aliased(S("abc"));
  args.push_back(Expr::make_lit_str("b"));
  EXPECT_EQ(outcome(call_exprs(eval_regex_function, ExprFuncDiscriminants::RegexMatch, args)),
            outcome(fail("Invalid arguments for regex_match. It expects Str, Str. But the provided value types are Str, Str")));
}

}  // namespace
}  // namespace veltrane::evaluation::regex
