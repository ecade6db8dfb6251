/*
 * Turns a raw query into parsed features and an evaluation order. Feature texts are parsed one by
 * one, or a select query's items are deep-copied; either way a top-level alias is split off the
 * tree. Features::try_from then collects, per feature, the variable names it defines and the
 * single-part context names it uses. It links each use to the feature that defines the name and
 * sorts the features topologically, keeping query order when the sort yields no order.
 */
#include "engine/features.h"

#include <utility>

#include "absl/container/flat_hash_map.h"
#include "engine/algo/topo_sort.h"
#include "engine/ast/traverse.h"
#include "engine/parser/expr_parser.h"
#include "engine/platform/hash_room.h"

namespace veltrane::features {

using ast::core::Expr;

Result<Feature> Feature::from_str(std::string_view text) {
  using parser::expr_parser::ExprParser;
  using parser::expr_parser::Rule;
  auto tree = ExprParser::parse(Rule::single_expression, text);
  if (!tree) return fail(Error(tree.error().report()).wrap("parsing error"));
  Feature feature = from_expr(parser::expr_parser::generate_ast(tree->pairs()));
  // from_expr leaves text empty; only this path records the source text.
  feature.text = std::string(text);
  return feature;
}

Feature Feature::from_expr(Expr expr) {
  if (expr.kind() != Expr::Kind::Alias) return Feature{std::move(expr), std::string(), std::nullopt};
  ast::core::NamedExpr named = Expr::take_named(std::move(expr));
  return Feature{std::move(*named.expr), std::string(), std::move(named.name)};
}

Feature Feature::clone() const { return Feature{expr.clone(), text, alias}; }

Result<std::vector<Feature>> feature_texts_to_features(std::span<const std::string> texts) {
  std::vector<Feature> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    Result<Feature> feature = Feature::from_str(text);
    if (!feature) {
      return fail("Failed to parse feature from string. Full traceback:\n\n" + feature.error().to_string());
    }
    out.push_back(std::move(*feature));
  }
  return out;
}

std::vector<Feature> select_items_to_features(std::span<const Expr> items) {
  std::vector<Feature> out;
  out.reserve(items.size());
  for (const Expr& item : items) out.push_back(Feature::from_expr(item.clone()));
  return out;
}

Result<std::vector<Feature>> RawQuery::to_features_vec() const {
  if (const auto* list = std::get_if<FeatureList>(&repr)) return feature_texts_to_features(list->texts);
  const Expr tree = VT_TRY(Expr::from_str(std::get<SingleQuery>(repr).text));
  if (tree.kind() != Expr::Kind::Select) return fail("Cannot parse query");
  return select_items_to_features(tree.select().expressions);
}

Result<Features> Features::try_from(RawQuery query) {
  std::vector<Feature> features = VT_TRY(query.to_features_vec());
  const size_t n = features.size();

  auto definition = [](const Expr& e) -> std::optional<std::string> {
    if (e.kind() == Expr::Kind::VariableAssign) return e.name();
    return std::nullopt;
  };
  auto use = [](const Expr& e) -> std::optional<std::string> {
    if (e.kind() == Expr::Kind::ContextAttr && e.key().is_single()) return e.key().parts.front();
    return std::nullopt;
  };

  // Assigning by name overwrites, so when two features define x, every use of x is linked to the
  // later definer.
  absl::flat_hash_map<std::string, size_t> definer;  // the last definition wins
  std::vector<std::vector<std::string>> uses(n);
  std::vector<size_t> nodes(n);
  for (size_t i = 0; i < n; ++i) {
    for (std::string& name : ast::traverse::traverse_expr(features[i].expr, definition)) {
      // Called before each insertion into definer, as FirstSeenMap does before adding to its own
      // index.
      platform::make_hash_room(definer);
      definer[std::move(name)] = i;
    }
    uses[i] = ast::traverse::traverse_expr(features[i].expr, use);
    nodes[i] = i;
  }
  // Edges by using feature, in feature order, so that features becoming
  // ready together go by index.
  std::vector<std::pair<size_t, size_t>> edges;
  // Example: feature 1 defines x and feature 0 uses it, giving edge (1, 0) and order [1, 0]. A
  // feature using its own definition gives edge (i, i).
  for (size_t i = 0; i < n; ++i) {
    for (const std::string& name : uses[i]) {
      if (const auto d = definer.find(name); d != definer.end()) edges.emplace_back(d->second, i);
    }
  }
  std::optional<std::vector<size_t>> order = algo::topo_sort::topological_sort(nodes, edges);
  // When the sort returns no order, nodes still holds 0..n-1, which is plain query order.
  return Features{std::move(features), order ? std::move(*order) : std::move(nodes)};
}

}  // namespace veltrane::features
