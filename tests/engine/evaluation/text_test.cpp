/*
 * Checks the text function family through eval_text_function. Length and substring bounds count
 * bytes, substring refuses bounds that cut a UTF-8 character, trim uses Unicode white space, case
 * mapping is full, and replace works left to right without overlap. Most tests pass rows of kind,
 * arguments and expected value or failure to run, which hands them to the shared call helpers. The
 * remaining tests check that the first failing argument ends a call, that feature texts work over
 * one stored event, and that an aliased value is refused.
 */
#include "engine/evaluation/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/evaluation/families.h"
#include "tests/engine/evaluation/call_helpers.h"

namespace veltrane::evaluation::text {
namespace {

using namespace evaluation::testing;
using K = ExprFuncDiscriminants;

// Binds the text evaluator so each row needs only kind, arguments and expected outcome.
void run(const std::vector<CallRow>& rows) { expect_calls(eval_text_function, rows); }

TEST(TextFunctions, LengthCountsBytes) {
  // "é" is one character but two bytes, so its length is 2.
  run({
      {K::Len, {S("hello")}, I(5)},
      {K::Len, {S("")}, I(0)},
      {K::Len, {S("é")}, I(2)},
      {K::Len, {N(1)}, fail("Invalid argument for len. It expects a compatible type. But the provided value type is Num")},
      {K::Len, {Value::None()},
       fail("Invalid argument for len. It expects a compatible type. But the provided value type is None")},
  });
}

TEST(TextFunctions, SubstringAtCharacterAndByteEdges) {
  const std::string oob = "Substring out of bounds";
  const std::string cut = "Substring bounds fall inside a UTF-8 character";
  // Start and length are byte counts, and start plus length may not pass the end. On "hello",
  // start 3 with length 3 ends at 6, past 5, so it fails, while start 5 with length 0 gives "". In
  // "héllo", é takes bytes 1 and 2, so a bound at byte 2 cuts it; (0, 2) fails for its end and (2,
  // 1) for its start.
  run({
      {K::Substr, {S("hello"), I(1), I(3)}, S("ell")},
      {K::Substr, {S("hello"), I(2), I(3)}, S("llo")},
      {K::Substr, {S("hello"), I(3), I(3)}, fail(oob)},
      {K::Substr, {S("hello"), I(5), I(0)}, S("")},
      {K::Substr, {S("hello"), I(6), I(0)}, fail(oob)},
      {K::Substr, {S("hello"), I(-1), I(2)}, fail(oob)},
      {K::Substr, {S("hello"), I(0), I(-1)}, fail(oob)},
      // start + length beyond what an Int holds must not wrap round.
      {K::Substr, {S("hello"), I(2), I(INT32_MAX)}, fail(oob)},
      // h, é (two bytes), llo
      {K::Substr, {S("héllo"), I(1), I(2)}, S("é")},
      {K::Substr, {S("héllo"), I(2), I(1)}, fail(cut)},
      {K::Substr, {S("héllo"), I(0), I(2)}, fail(cut)},
      {K::Substr, {S("héllo"), I(3), I(3)}, S("llo")},
      {K::Substr, {S("hello"), N(1), I(1)},
       fail("Invalid arguments for substr. It expects Str, Int, Int. But the provided value types are Str, Num, Int")},
  });
}

TEST(TextFunctions, ConcatAndTests) {
  // Shared prefix for concat refusals; the argument kinds follow it in order.
  const std::string concat = "Invalid arguments for concat. It expects compatible types. But the provided value types are ";
  run({
      {K::Concat, {S("ab"), S("ç")}, S("abç")},
      {K::Concat, {S("a"), Value::None()}, fail(concat + "Str, None")},
      {K::Contains, {S("abc"), S("")}, B(true)},
      {K::Contains, {S("abc"), S("bc")}, B(true)},
      {K::Contains, {S("abc"), S("B")}, B(false)},
      {K::StartsWith, {S(""), S("")}, B(true)},
      {K::StartsWith, {S("abc"), S("ab")}, B(true)},
      {K::StartsWith, {S("abc"), S("bc")}, B(false)},
      {K::EndsWith, {S("abc"), S("bc")}, B(true)},
      {K::EndsWith, {S("bc"), S("abc")}, B(false)},
      {K::Contains, {I(1), S("")},
       fail("Invalid arguments for contains. It expects compatible types. But the provided value types are Int, Str")},
      {K::StartsWith, {S(""), B(true)},
       fail("Invalid arguments for starts_with. It expects compatible types. But the provided value types are Str, Bool")},
      {K::EndsWith, {N(1), N(2)},
       fail("Invalid arguments for ends_with. It expects compatible types. But the provided value types are Num, Num")},
  });
}

// Trim removes the Unicode White_Space characters, not only ASCII ones, at both ends and never
// inside the text. A text made only of such characters trims to "".
TEST(TextFunctions, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  run({
      {K::Trim, {S("\t a b \n")}, S("a b")},
      // no-break space, ideographic space, line separator, next line
      {K::Trim, {S("\u00A0\u3000x\u2028\u0085")}, S("x")},
      {K::Trim, {S(" \u3000 ")}, S("")},
      {K::Trim, {S("")}, S("")},
      // zero width space is not White_Space
      {K::Trim, {S("\u200Bx")}, S("\u200Bx")},
      {K::Trim, {I(1)}, fail("Invalid argument for trim. It expects a compatible type. But the provided value type is Int")},
  });
}

// Full mappings can change the length: "ß" uppers to the two letters "SS", and "İ" lowers to two
// code points.
TEST(TextFunctions, FullCaseMapping) {
  run({
      {K::Upper, {S("straße")}, S("STRASSE")},
      {K::Lower, {S("ÀÉÎ")}, S("àéî")},
      // Final sigma: the last Σ of a word becomes ς.
      {K::Lower, {S("ΟΔΟΣ ΟΔΟΣ")}, S("οδος οδος")},
      // Language-neutral mappings: dotless ı uppers to I, dotted İ lowers to
      // i with a combining dot, I lowers to i.
      {K::Upper, {S("ı")}, S("I")},
      {K::Lower, {S("İ")}, S("i\u0307")},
      {K::Lower, {S("I")}, S("i")},
      {K::Upper, {S("ǆ")}, S("Ǆ")},
      {K::Lower, {S("MiXeD 123")}, S("mixed 123")},
      {K::Lower, {Value::None()},
       fail("Invalid argument for lower. It expects a compatible type. But the provided value type is None")},
      {K::Upper, {D(2023, 1, 1)},
       fail("Invalid argument for upper. It expects a compatible type. But the provided value type is Date")},
  });
}

TEST(TextFunctions, ReplaceIsLeftToRightAndNonOverlapping) {
  // "aa" is found at 0 in "aaa", and the search goes on from 2, so the result is "ba". An empty
  // pattern inserts at every character boundary, both ends included, and the empty text still gets
  // one insertion.
  run({
      {K::Replace, {S("aaa"), S("aa"), S("b")}, S("ba")},
      {K::Replace, {S("ab"), S(""), S("-")}, S("-a-b-")},
      {K::Replace, {S(""), S(""), S("-")}, S("-")},
      // An empty pattern inserts between characters, not between bytes.
      {K::Replace, {S("é"), S(""), S("-")}, S("-é-")},
      // The replacement is not scanned again.
      {K::Replace, {S("aXa"), S("a"), S("aa")}, S("aaXaa")},
      {K::Replace, {S("abc"), S("x"), S("y")}, S("abc")},
      {K::Replace, {S("a"), S("a"), I(1)},
       fail("Invalid arguments for replace. It expects Str, Str, Str. But the provided value types are Str, Str, Int")},
  });
}

TEST(TextFunctions, FirstFailingArgumentEndsTheCall) {
  // Both arguments fail to parse, and the call must end with argument 0's error.
  std::vector<Expr> args;
  args.push_back(Expr::make_parsing_error("first"));
  args.push_back(Expr::make_parsing_error("second"));
  expect_error_of_argument(eval_text_function, K::Concat, args, 0);
}

TEST(TextFunctions, FeatureTextsOverAnEvent) {
  // Two spaces, "Ö" (two bytes), "laf" and two spaces make the 9 bytes that len reports. Once
  // trimmed, byte 1 falls inside "Ö", so substr(…, 0, 1) is refused. Lowering turns "Ö" into "ö",
  // so contains finds "öl".
  const OneEventStore store(R"({"event_type": "t", "event_time": "2023-05-01",
    "entities": {"user": "u"}, "attrs": {"name": "  Ölaf  ", "n": 3, "missing": null}})");
  expect_texts(store, {
      {"upper(trim(name))", S("ÖLAF")},
      {"len(name)", I(9)},
      {"concat(name, missing)",
       fail("Invalid arguments for concat. It expects compatible types. But the provided value types are Str, None")},
      {"len(n)", fail("Invalid argument for len. It expects a compatible type. But the provided value type is Num")},
      {"substr(trim(name), 0, 1)", fail("Substring bounds fall inside a UTF-8 character")},
      {"contains(lower(name), 'öl')", B(true)},
  });
}

TEST(TextFunctions, AliasedValueIsRefusedByItsInnerKind) {
  // The aliased Str is refused even though the message reports its inner kind, Str.
  EXPECT_EQ(outcome(call_exprs(eval_text_function, ExprFuncDiscriminants::Len, aliased(S("abc")))),
            outcome(fail("Invalid argument for len. It expects a compatible type. But the provided value type is Str")));
}

}  // namespace
}  // namespace veltrane::evaluation::text
