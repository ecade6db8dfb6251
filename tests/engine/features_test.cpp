/*
 * Tests how feature texts become Feature values and how Features orders them for evaluation.
 * Feature::from_str lifts a root alias off the parsed tree but keeps the text as given.
 * RawQuery::to_features_vec reads either a list of texts or one select query. Features::try_from
 * adds an evaluation order derived from where variables are defined and used. Expected error
 * messages are built from the parser's own report through the report helper rather than copied.
 */
#include "engine/features.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/parser/expr_parser.h"
#include "engine/platform/debug.h"

namespace veltrane::features {
namespace {

using ast::core::Expr;

// Wraps texts into the two forms of RawQuery: a feature list, or a single select query.
RawQuery list(std::vector<std::string> texts) { return RawQuery{RawQuery::FeatureList{std::move(texts)}}; }
RawQuery select(std::string text) { return RawQuery{RawQuery::SingleQuery{std::move(text)}}; }

// Returns the parser's report for text that fails as a single expression, or "(parsed)" when it
// parses, so a test expecting a failure mismatches visibly.
std::string report(std::string_view text) {
  auto parsed = parser::expr_parser::ExprParser::parse(parser::expr_parser::Rule::single_expression, text);
  return parsed ? std::string("(parsed)") : parsed.error().report();
}

TEST(FeatureFromStr, SplitsTheTopLevelAliasOnly) {
  Result<Feature> f = Feature::from_str("  sum(amount) over past as total ");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->alias, "total");
  // The alias clause and the surrounding blanks stay in text even though the alias has been taken
  // out of the tree.
  EXPECT_EQ(f->text, "  sum(amount) over past as total ");  // kept as given
  EXPECT_EQ(f->expr.kind(), Expr::Kind::Aggr);

  Result<Feature> plain = Feature::from_str("a + 1");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->alias, std::nullopt);
  EXPECT_EQ(platform::debug_string(plain->expr), "Add(AttrUntyped(Single(\"a\")), LitInt(1))");

  // An alias below the root stays in the tree.
  Feature nested = Feature::from_expr(
      Expr::make_not(Expr::make_alias("inner", Expr::make_lit_bool(true))));
  // from_expr lifts an Alias only at the root; here the root is Not, so alias stays empty and the
  // Alias node remains.
  EXPECT_EQ(nested.alias, std::nullopt);
  EXPECT_EQ(platform::debug_string(nested.expr), "Not(Alias(\"inner\", LitBool(true)))");
}

TEST(FeatureFromStr, ParseFailureIsWrappedWithItsContext) {
  Result<Feature> f = Feature::from_str("a +");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "parsing error");
  // The chain holds the outer "parsing error" context first and the parser's report second.
  ASSERT_EQ(f.error().chain().size(), 2u);
  EXPECT_EQ(f.error().chain()[1], report("a +"));
  // A select query is not a feature text.
  EXPECT_FALSE(Feature::from_str("select a for @entities := u").has_value());
}

TEST(RawQueryToFeatures, ListForm) {
  // Each text becomes one feature in list order, and a variable assignment counts as a feature
  // too.
  Result<std::vector<Feature>> fs = list({"a as x", " b ", "@v := c"}).to_features_vec();
  ASSERT_TRUE(fs.has_value());
  ASSERT_EQ(fs->size(), 3u);
  EXPECT_EQ((*fs)[0].alias, "x");
  EXPECT_EQ((*fs)[0].text, "a as x");
  EXPECT_EQ((*fs)[1].text, " b ");
  EXPECT_EQ((*fs)[2].expr.kind(), Expr::Kind::VariableAssign);

  // An empty list yields an empty vector, not an error.
  Result<std::vector<Feature>> none = list({}).to_features_vec();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(RawQueryToFeatures, SecondOfThreeTextsFails) {
  // The third text does not parse either; the message is the second's.
  Result<std::vector<Feature>> fs = list({"a", "count(x) over", "b +"}).to_features_vec();
  ASSERT_FALSE(fs.has_value());
  // Unlike from_str's two-entry chain, the list error is flattened into one message with a single
  // chain entry.
  EXPECT_EQ(fs.error().chain().size(), 1u);
  EXPECT_EQ(fs.error().message(),
            "Failed to parse feature from string. Full traceback:\n\nparsing error: " + report("count(x) over"));
  // Pins the report's exact layout: "count(x) over" is 13 characters long, so column 14 and the
  // caret sit one place past the end of the text.
  EXPECT_EQ(fs.error().message(),
            "Failed to parse feature from string. Full traceback:\n\n"
            "parsing error: line 1, column 14: expected interval\n"
            "1 | count(x) over\n"
            "  |              ^");
}

TEST(RawQueryToFeatures, SelectForm) {
  // The for clause yields no feature, so four select items give four features, and a dotted alias
  // such as e.f is kept whole.
  Result<std::vector<Feature>> fs =
      select("select a as x, b, @v := c, d as e.f for @entities := customer").to_features_vec();
  ASSERT_TRUE(fs.has_value());
  ASSERT_EQ(fs->size(), 4u);
  EXPECT_EQ((*fs)[0].alias, "x");
  EXPECT_EQ(platform::debug_string((*fs)[0].expr), "AttrUntyped(Single(\"a\"))");
  EXPECT_EQ((*fs)[1].alias, std::nullopt);
  EXPECT_EQ(platform::debug_string((*fs)[2].expr), "VariableAssign(\"v\", AttrUntyped(Single(\"c\")))");
  EXPECT_EQ((*fs)[3].alias, "e.f");
  // Features read from a select query carry empty text, whereas list features keep theirs.
  for (const Feature& f : *fs) EXPECT_EQ(f.text, "");

  Result<std::vector<Feature>> not_select = select("a + 1").to_features_vec();
  ASSERT_FALSE(not_select.has_value());
  // A select RawQuery whose text is not a select statement fails with this fixed message.
  EXPECT_EQ(not_select.error().to_string(), "Cannot parse query");

  // A select text that does not parse gives the parser's report unchanged.
  Result<std::vector<Feature>> broken = select("select a").to_features_vec();
  ASSERT_FALSE(broken.has_value());
  // The error is the same as the one Expr::from_str gives for that text.
  EXPECT_EQ(broken.error().to_string(), Expr::from_str("select a").error().to_string());
}

// Each case gives the feature texts and the expected evaluation_order as indices into them. For
// "chain", only @a := 1 (index 3) is ready at first, then @b (2), then @c (1), then the use (0).
// The cases also show that a cycle anywhere, self use included, falls back to plain query order,
// even for @y, whose use would otherwise wait for index 2. A use waits for the last of repeated
// definitions, and undefined, differently cased or nested-key names impose no order.
TEST(FeaturesTryFrom, EvaluationOrders) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::vector<size_t> want;
  };
  const Case cases[] = {
      {"no variables", {"a", "b + 1", "count(x) over past"}, {0, 1, 2}},
      {"use before definition", {"@x * 2", "@x := 5"}, {1, 0}},
      {"chain", {"@c + 1", "@c := @b * 2", "@b := @a + 1", "@a := 1"}, {3, 2, 1, 0}},
      // Ready together: by feature index.
      {"ties by index", {"@x + 1", "@x + 2", "@x := 1", "z"}, {2, 3, 0, 1}},
      {"cycle falls back to query order", {"@a := @b + 1", "@b := @a + 1", "count(x) over past"}, {0, 1, 2}},
      {"self use falls back to query order", {"@y * 2", "@a := @a + 1", "@y := 1"}, {0, 1, 2}},
      {"the last definition is used", {"@x + 1", "@x := 1", "@x := 2"}, {1, 2, 0}},
      {"later definition then use", {"@x := 1", "@x := 2", "@x + 1"}, {0, 1, 2}},
      {"undefined use orders nothing", {"@y", "@z := 1"}, {0, 1}},
      {"nested key is no use", {"@x.y + 1", "@x := 1"}, {0, 1}},
      {"names are case-sensitive", {"@X + 1", "@x := 1"}, {0, 1}},
      {"use in where, group by and having",
       {"count(*) over past where a > @w group by @g having max @h", "@h := 1", "@g := 2", "@w := 3"},
       {1, 2, 3, 0}},
      // Uses only inside the n of nth or a between-dates bound still order
      // their definitions first.
      {"use in the n of nth", {"nth(x, @n) over past", "@n := 2"}, {1, 0}},
      {"use in a window bound", {"sum(x) over between @start to obs_dt", "@start := obs_dt - 7"}, {1, 0}},
      {"use in an alias", {"@x + 1 as y", "@x := 1"}, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Features> fs = Features::try_from(list(c.texts));
    ASSERT_TRUE(fs.has_value()) << fs.error().to_string();
    // Only evaluation_order is permuted; features stays in query order.
    EXPECT_EQ(fs->evaluation_order, c.want);
    ASSERT_EQ(fs->features.size(), c.texts.size());
    // Texts are kept byte for byte, including any alias clause.
    for (size_t i = 0; i < c.texts.size(); ++i) EXPECT_EQ(fs->features[i].text, c.texts[i]);
  }
}

TEST(FeaturesTryFrom, SelectQueryAndErrors) {
  // A select query is ordered the same way: feature 0 uses @t, so it follows feature 1, which
  // defines it.
  Result<Features> fs = Features::try_from(select("select @t * 2 as double, @t := 21 for @entities := user"));
  ASSERT_TRUE(fs.has_value());
  EXPECT_EQ(fs->evaluation_order, (std::vector<size_t>{1, 0}));
  EXPECT_EQ(fs->features[0].alias, "double");

  Result<Features> empty = Features::try_from(list({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->features.empty());
  EXPECT_TRUE(empty->evaluation_order.empty());

  Result<Features> bad = Features::try_from(select("a"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Cannot parse query");

  // A tree holding an error node is accepted; the node reports at evaluation.
  Result<Features> with_error = Features::try_from(list({"flor(x)"}));
  ASSERT_TRUE(with_error.has_value());
  // try_from succeeds and keeps the ParsingError node in the tree, rather than failing.
  EXPECT_EQ(with_error->features[0].expr.kind(), Expr::Kind::ParsingError);
}

}  // namespace
}  // namespace veltrane::features
