// Features: the parsed features of one query and the order in which the
// query driver evaluates them, so that every variable definition comes before
// the features that use it.
//
// A variable definition is an Expr::VariableAssign node (its name carries no
// "@"); a use is an Expr::ContextAttr node with a single-part key. Names
// compare byte for byte.
//
// Thread safety: plain data; const methods may be called concurrently.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/ast/core.h"
#include "engine/platform/error.h"

namespace veltrane::features {

// One requested feature. Move-only (it owns its tree); copy with clone().
struct Feature {
  ast::core::Expr expr;              // the tree without its top-level alias
  std::string text;                  // the source text as passed (list form); empty for select items
  std::optional<std::string> alias;  // the name given with "as" to the whole expression

  // Parses one feature text (entry rule single_expression) and splits a
  // top-level alias off. Fails only for a text that does not parse: the
  // error "parsing error" with the parser's report as its cause.
  static Result<Feature> from_str(std::string_view text);

  // A tree turned into a feature: a top-level Alias is split into its inner
  // tree and alias; the text is empty. Only the root is looked at.
  static Feature from_expr(ast::core::Expr expr);

  Feature clone() const;
};

// The query as the caller gave it.
struct RawQuery {
  struct FeatureList {
    std::vector<std::string> texts;  // one feature per text, in query order
  };
  struct SingleQuery {
    std::string text;  // one select query
  };
  std::variant<FeatureList, SingleQuery> repr;

  // The features in query order. SingleQuery: the parser's report for a text
  // that does not parse, "Cannot parse query" for one that is no select
  // query. FeatureList: see feature_texts_to_features.
  Result<std::vector<Feature>> to_features_vec() const;
};

// Each text through Feature::from_str, in order. The first text that fails
// ends the conversion (later texts are not parsed) with the error
// "Failed to parse feature from string. Full traceback:\n\n" followed by that
// text's error in full (causes joined by ": "), without further causes.
Result<std::vector<Feature>> feature_texts_to_features(std::span<const std::string> texts);

// A deep copy of each select item turned into a feature (Feature::from_expr).
std::vector<Feature> select_items_to_features(std::span<const ast::core::Expr> items);

// The features of one query and their evaluation order.
struct Features {
  std::vector<Feature> features;         // query order
  std::vector<size_t> evaluation_order;  // a permutation of the feature indices

  // Parses the raw query (its errors are returned unchanged) and orders the
  // features: every definition before its uses. A use counts wherever it
  // stands in the tree, the n of an nth aggregation and the bounds of a
  // between-dates window included. When a name is defined more than once,
  // the last definition (query order, then visit order) is the one used. A
  // use of an undefined name orders nothing. Features that become ready
  // together go by feature index. Definitions that depend on each other in a
  // cycle (a feature using its own definition included) make the whole order
  // plain query order.
  static Result<Features> try_from(RawQuery query);
};

}  // namespace veltrane::features
