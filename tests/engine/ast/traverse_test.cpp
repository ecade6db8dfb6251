#include "engine/ast/traverse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace veltrane::ast::traverse {
namespace {

using core::Expr;
using K = Expr::Kind;

// Names every visited node: attributes and context attributes by their key,
// every other node by its kind.
std::optional<std::string> label(const Expr& e) {
  if (e.kind() == K::AttrUntyped || e.kind() == K::ContextAttr) return e.key().to_string();
  return std::string(core::name(e.kind()));
}

// Only the uses of variables, as the feature ordering collects them.
std::optional<std::string> use(const Expr& e) {
  if (e.kind() == K::ContextAttr && e.key().is_single()) return e.key().parts.front();
  return std::nullopt;
}

Expr parsed(std::string_view text) {
  Result<Expr> e = Expr::from_str(text);
  if (!e) ADD_FAILURE() << e.error().to_string();
  return e ? std::move(*e) : Expr::make_leaf(K::None);
}

using Names = std::vector<std::string>;

TEST(TraverseExpr, VisitsLevelByLevel) {
  struct Case {
    const char* text;
    Names want;
  };
  const Case cases[] = {
      // Add(Mul(x, y), z): the root, then its children, then theirs.
      {"x * y + z", {"Add", "Mul", "z", "x", "y"}},
      {"x", {"x"}},  // a leaf root is visited once
      {"if(a, b + 1, c)", {"Function", "a", "Add", "c", "b", "LitInt"}},
      {"@v := x - 1", {"VariableAssign", "Sub", "x", "LitInt"}},
      {"select a, b as c for @entities := u", {"Select", "a", "Alias", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(traverse_expr(parsed(c.text), label), c.want);
  }
}

TEST(TraverseExpr, AggregationPartsInTheirOrder) {
  // where, group by, having, the aggregated expression, then the n of nth and
  // the two bounds of a between-dates window: a variable used only in the
  // last three still orders its definition first.
  const Expr e = parsed("nth(@e, @n) over between @f to @t where @w group by @g having max @h");
  EXPECT_EQ(traverse_expr(e, use), (Names{"w", "g", "h", "e", "n", "f", "t"}));
  // The having clause is followed to its expression, not to a Having node.
  EXPECT_EQ(traverse_expr(parsed("count(*) over past having min @h"), label),
            (Names{"Aggr", "h", "Wildcard"}));
  // Dotted context names are no variable uses.
  EXPECT_EQ(traverse_expr(parsed("@a.b + @c"), use), (Names{"c"}));
}

}  // namespace
}  // namespace veltrane::ast::traverse
