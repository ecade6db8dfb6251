/*
 * Exercises the PEG runtime and its reporting helpers against a small grammar compiled once from
 * text, whose rules must be defined in the order their names are listed. Tests run a rule over a
 * text and compare a flat dump of the resulting nodes, the failure's position with its expected
 * and excluded rule lists, the nesting limit, how ANY takes bytes, case folding, the compiler's
 * error messages, and the line, column and marker of reports. Node vectors are in preorder, and
 * each node's size counts itself and all of its descendants, which is how dump walks and nests
 * them.
 */
#include "engine/platform/peg.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace veltrane::platform::peg {
namespace {

// A small grammar that exercises every rule kind.
constexpr std::array<std::string_view, 14> kNames = {"WS",    "word",  "pair",     "list",   "tight",
                                                     "loose", "compound", "inner", "paren",  "choice",
                                                     "either", "alts",    "excluded", "top"};
// One definition per line gives the name, the rule kind, then the expression, and text after # is
// a comment. %whitespace names the rule skipped between items, and silent rules make no node of
// their own: top's result has pair at its root.
constexpr std::string_view kGrammar = R"peg(
%whitespace WS
WS        silent           " " / NEWLINE
word      atomic           ALNUM+
pair      ordinary         word word?          # white space before the optional stays consumed
list      ordinary         word ("," word)*    # white space before a failed repetition is given back
tight     atomic           word "-" loose      # rules inside an atomic rule make no nodes
loose     ordinary         word "+" word       # ... and skip no white space there
compound  compound-atomic  "<" inner ">"
inner     ordinary         word "." word
paren     ordinary         "(" paren ")" "x" / "(" paren ")" "y" / "z"
choice    silent           pair "!" / list "?"
either    ordinary         word / paren
alts      silent           paren / compound / word
excluded  ordinary         !word ANY
top       silent           START choice END
)peg";

const Grammar& grammar() {
  // Compiled on the first call and shared by every test after it; a compile error is reported
  // through ADD_FAILURE with its message.
  static const Grammar g = [] {
    auto compiled = Grammar::compile(kGrammar, kNames);
    if (!compiled) ADD_FAILURE() << compiled.error().to_string();
    return std::move(*compiled);
  }();
  return g;
}

// A RuleId is the name's position in kNames; an unknown name records a test failure and falls back
// to rule 0.
RuleId id(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<RuleId>(i);
  }
  ADD_FAILURE() << "no rule " << name;
  return 0;
}

// "rule[start,end]" per node, preorder, nesting in parentheses.
std::string dump(const std::vector<Node>& nodes, size_t begin, size_t end) {
  std::string out;
  // Stepping by each node's size skips its whole subtree, so only siblings are visited at this
  // level. For example, pair at 0 with size 3 covers its two words at 1 and 2, which the recursive
  // call over [1,3) prints inside parentheses.
  for (size_t i = begin; i < end; i += nodes[i].size) {
    if (!out.empty()) out += ' ';
    out += std::string(kNames[nodes[i].rule]) + "[" + std::to_string(nodes[i].start) + "," +
           std::to_string(nodes[i].end) + "]";
    if (nodes[i].size > 1) out += "(" + dump(nodes, i + 1, i + nodes[i].size) + ")";
  }
  return out;
}

// Parses from byte 0 with the named rule and returns the dump, or FAIL when parse gives an error;
// a depth of 200 leaves room for every text here.
std::string run(std::string_view rule, std::string_view text, size_t max_depth = 200) {
  auto result = grammar().parse(id(rule), text, max_depth);
  if (!result) return "FAIL";
  return dump(*result, 0, result->size());
}

TEST(PegRuntime, RuleKindsAndWhiteSpace) {
  struct Case {
    std::string_view rule, text, nodes;
  };
  // Offsets are in bytes. In "ab \r\n cd" the second word starts at 6, so both the space and the
  // line end are skipped. list on "a , b ," ends at 5 because the white space before the failed
  // repetition is given back, while pair on "ab " keeps it and ends at 3. compound-atomic keeps
  // the nodes of its inner rules but skips no white space inside, so "<a . b>" fails.
  const Case cases[] = {
      {"pair", "ab cd", "pair[0,5](word[0,2] word[3,5])"},
      {"pair", "ab ", "pair[0,3](word[0,2])"},
      {"pair", "ab \r\n cd", "pair[0,8](word[0,2] word[6,8])"},
      {"list", "a , b ,", "list[0,5](word[0,1] word[4,5])"},
      {"list", "a ,b", "list[0,4](word[0,1] word[3,4])"},
      {"tight", "ab-cd + ef", "FAIL"},
      {"tight", "ab-cd+ef", "tight[0,8]"},
      {"loose", "ab + cd", "loose[0,7](word[0,2] word[5,7])"},
      {"compound", "<a.b>", "compound[0,5](inner[1,4](word[1,2] word[3,4]))"},
      {"compound", "<a . b>", "FAIL"},
      {"top", "ab cd!", "pair[0,5](word[0,2] word[3,5])"},
      {"top", "a,b?", "list[0,3](word[0,1] word[2,3])"},
      {"paren", "(((z)y)x)y", "paren[0,10](paren[1,8](paren[2,6](paren[3,4])))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " on \"" + std::string(c.text) + "\"");
    EXPECT_EQ(run(c.rule, c.text), c.nodes);
  }
}

TEST(PegRuntime, BacktrackingIsRemembered) {
  // Each level fails its first alternative only at the last byte and is then
  // read again: without remembered results this takes 2^depth steps.
  std::string text;
  for (int i = 0; i < 60; ++i) text += "(";
  text += "z";
  for (int i = 0; i < 60; ++i) text += ")y";
  // The result is one paren node for each of the 60 levels plus the innermost one that takes z, so
  // 61 nodes, and the outermost ends at the last byte.
  auto result = grammar().parse(id("paren"), text, 1000);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->size(), 61u);
  EXPECT_EQ(result->front().end, text.size());
}

TEST(PegRuntime, FailureReportsFurthestPositionAndExpectedRules) {
  struct Case {
    std::string_view rule, text;
    size_t position;
    std::vector<std::string_view> expected, excluded;
  };
  const Case cases[] = {
      // The furthest failed rule start wins over the rule that began earlier.
      {"loose", "ab + ;", 5, {"word"}, {}},
      // Rules failing at one position accumulate, listed in declaration order.
      {"alts", ";", 0, {"word", "compound", "paren"}, {}},
      // A rule whose inner rules left one record at its own start is named by
      // that record; with two or more, by itself.
      {"pair", ";", 0, {"word"}, {}},
      {"either", ";", 0, {"either"}, {}},
      // Nothing is recorded inside an atomic rule: it stands for its inside.
      {"tight", "ab-cd+;", 0, {"tight"}, {}},
      // A rule that matches inside a negative lookahead is excluded.
      {"excluded", "ab", 0, {}, {"word"}},
      // No tracked rule at all.
      {"top", "ab cd;", 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " on \"" + std::string(c.text) + "\"");
    // Every case must fail as NoMatch; a depth of 100 is far above what these texts nest.
    auto failure = grammar().parse(id(c.rule), c.text, 100);
    ASSERT_FALSE(failure.has_value());
    EXPECT_EQ(failure.error().kind, FailureKind::NoMatch);
    EXPECT_EQ(failure.error().position, c.position);
    std::vector<RuleId> expected, excluded;
    for (std::string_view name : c.expected) expected.push_back(id(name));
    for (std::string_view name : c.excluded) excluded.push_back(id(name));
    EXPECT_EQ(failure.error().expected, expected);
    EXPECT_EQ(failure.error().excluded, excluded);
  }
  // When ANY's one character does not start a word, the lookahead passes and the rule matches.
  EXPECT_EQ(run("excluded", ")"), "excluded[0,1]");
}

TEST(PegRuntime, NestingBeyondTheLimitStopsTheParse) {
  const std::string deep(100000, '(');
  // Nesting stops at byte 50, where the paren beyond the limit of 50 would begin, long before the
  // text ends.
  auto failure = grammar().parse(id("paren"), deep, 50);
  ASSERT_FALSE(failure.has_value());
  EXPECT_EQ(failure.error().kind, FailureKind::NestingTooDeep);
  EXPECT_EQ(failure.error().position, 50u);
  // A limit of 3 still admits three paren levels. The second text needs four, so the whole parse
  // gives FAIL rather than a partial tree.
  EXPECT_EQ(run("paren", "((z)x)y", 3), "paren[0,7](paren[1,5](paren[2,3]))");
  EXPECT_EQ(run("paren", "(((z)x)y)x", 3), "FAIL");
}

TEST(PegRuntime, AnyTakesOneWholeCharacter) {
  constexpr std::array<std::string_view, 2> names = {"one", "two"};
  auto g = Grammar::compile("one ordinary ANY END\ntwo ordinary ANY ANY END\n", names);
  ASSERT_TRUE(g.has_value()) << g.error().to_string();
  // Each text is one character of one to four bytes, or a lone 0xff byte. ANY takes each of them
  // whole, so one ANY reaches END and two do not.
  for (std::string_view text : {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xff"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(g->parse(0, text, 10).has_value());
    EXPECT_FALSE(g->parse(1, text, 10).has_value());
  }
  EXPECT_TRUE(g->parse(1, "\xc3" "a", 10).has_value());  // a cut-off sequence is one byte
}

TEST(PegRuntime, CaseInsensitiveTextFoldsAsciiOnly) {
  constexpr std::array<std::string_view, 1> names = {"k"};
  auto g = Grammar::compile("k ordinary \"select\"i END", names);
  ASSERT_TRUE(g.has_value());
  for (std::string_view text : {"select", "SELECT", "SeLeCt"}) EXPECT_TRUE(g->parse(0, text, 10).has_value());
  // Folding covers ASCII letters only, so an s followed by a two-byte sequence does not match, and
  // END refuses the trailing x of "selectx".
  for (std::string_view text : {"selec", "s\xc3\xa9lect", "selectx"}) {
    EXPECT_FALSE(g->parse(0, text, 10).has_value());
  }
  // A choice of single characters is one byte test; it folds the same way.
  auto chars = Grammar::compile("k ordinary (\"q\"i / \"-\" / DIGIT)+ END", names);
  ASSERT_TRUE(chars.has_value());
  for (std::string_view text : {"q", "Q-9", "--qQ07"}) EXPECT_TRUE(chars->parse(0, text, 10).has_value());
  // The empty text fails because + needs at least one match, and the two-byte sequence after q is
  // in none of the alternatives.
  for (std::string_view text : {"", "r", "+", "q\xc3\xa9"}) EXPECT_FALSE(chars->parse(0, text, 10).has_value());
}

TEST(PegRuntime, MalformedGrammarsAreRefused) {
  constexpr std::array<std::string_view, 2> names = {"a", "b"};
  struct Case {
    std::string_view text, message;
  };
  const Case cases[] = {
      {"a ordinary b\n", "grammar: rule b is not defined"},
      {"b ordinary \"x\"\na ordinary b\n", "grammar line 1: rule b is unknown, repeated or out of order (expected a)"},
      {"a ordinary c\nb ordinary \"x\"\n", "grammar line 1: unknown rule c"},
      {"a loud \"x\"\nb ordinary \"x\"\n", "grammar line 1: unknown rule kind loud"},
      {"a ordinary (\"x\"\nb ordinary \"x\"\n", "grammar line 1: expected )"},
      {"a ordinary \"x\" / \nb ordinary \"x\"\n", "grammar line 1: empty alternative before end of definition"},
      {"a ordinary \"x\n", "grammar line 1: unterminated text"},
      {"  \"x\"\n", "grammar line 1: continuation line without a rule"},
      {"%whitespace c\na ordinary \"x\"\nb ordinary \"y\"\n", "grammar line 1: unknown white-space rule c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto g = Grammar::compile(c.text, names);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().to_string(), c.message);
  }
}

TEST(PegReport, LocatesLinesAndCharacterColumns) {
  struct Case {
    std::string_view text;
    size_t position;
    size_t line, column;
    std::string_view line_text;
  };
  const Case cases[] = {
      {"abc", 0, 1, 1, "abc"},
      {"abc", 3, 1, 4, "abc"},
      {"ab\ncd", 4, 2, 2, "cd"},
      {"ab\r\ncd", 5, 2, 2, "cd"},
      {"ab\rcd\r\n", 3, 2, 1, "cd"},
      {"\xc3\xa9\xc3\xa9x", 4, 1, 3, "\xc3\xa9\xc3\xa9x"},
      {"a\n", 2, 2, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const SourceLocation where = locate(c.text, c.position);
    EXPECT_EQ(where.line, c.line);
    EXPECT_EQ(where.column, c.column);
    EXPECT_EQ(where.line_text, c.line_text);
  }
}

TEST(PegReport, MarkerFollowsTabsAndCharacters) {
  // The marker line copies the tab so the caret lines up at any tab width, then adds one space per
  // character. Column 4 comes after the tab, one two-byte character and a space.
  EXPECT_EQ(format_report(locate("\t\xc3\xa9 x", 4), "expected y"),
            "line 1, column 4: expected y\n"
            "1 | \t\xc3\xa9 x\n"
            "  | \t  ^");
  EXPECT_EQ(format_report(locate(std::string(9, '\n') + "ab", 11), "m"),
            "line 10, column 3: m\n"
            "10 | ab\n"
            "   |   ^");
}

TEST(PegReport, ExpectationMessages) {
  using Names = std::vector<std::string_view>;
  // Expected names are joined with commas and a final "or", and excluded ones are listed first
  // after "unexpected". With both lists empty, a fixed message is given.
  EXPECT_EQ(expectation_message(Names{"a"}, Names{}), "expected a");
  EXPECT_EQ(expectation_message(Names{"a", "b", "c"}, Names{}), "expected a, b or c");
  EXPECT_EQ(expectation_message(Names{"a"}, Names{"x", "y"}), "unexpected x or y; expected a");
  EXPECT_EQ(expectation_message(Names{}, Names{"x"}), "unexpected x");
  EXPECT_EQ(expectation_message(Names{}, Names{}), "no rule matches here");
}

}  // namespace
}  // namespace veltrane::platform::peg
