/*
 * Turns plan nodes and decline reasons into the short texts that reasons show, and sums the
 * per-feature decline counts. describe(Expr) names a node as the language writes it, and
 * describe(Decline) gives one phrase per reason. DeclineCounts::take folds one owner's counts into
 * another's, such as a worker's counts into the query's total.
 */
#include "engine/kernels/paths.h"

namespace veltrane::query_plan {

using ast::core::Expr;
using Kind = Expr::Kind;

std::string describe(const Expr& e) {
  // Typed attributes are checked before the switch, so every typed attribute kind reads
  // "attribute" without a case of its own; AttrUntyped gets the same text below.
  if (ast::core::is_typed_attribute(e.kind())) return "attribute";
  switch (e.kind()) {
    case Kind::Function: return "function " + std::string(ast::core::language_name(e.func().kind));
    case Kind::Aggr: return "aggregation kind " + std::string(ast::core::language_name(e.aggr().agg_func.kind));
    case Kind::Add: return "+";
    case Kind::Sub: return "-";
    case Kind::Mul: return "*";
    case Kind::Div: return "/";
    case Kind::Eq: return "=";
    case Kind::Neq: return "!=";
    case Kind::GreaterEq: return ">=";
    case Kind::LessEq: return "<=";
    case Kind::Greater: return ">";
    case Kind::Less: return "<";
    case Kind::And: return "and";
    case Kind::Or: return "or";
    case Kind::Not: return "not";
    case Kind::In: return "in";
    case Kind::NotIn: return "not in";
    case Kind::Cons: return ",";
    case Kind::EventType: return "event_type";
    case Kind::EventTime: return "event_time";
    case Kind::EventId: return "event_id";
    case Kind::ObservationDate: return "obs_dt";
    case Kind::Wildcard: return "wildcard";
    case Kind::None: return "null";
    case Kind::ContextAttr: return "variable";
    case Kind::LitBool:
    case Kind::LitNum:
    case Kind::LitInt:
    case Kind::LitStr:
    case Kind::LitDate:
    case Kind::LitDateTime: return "literal";
    case Kind::AttrUntyped: return "attribute";
    // Any node kind without a case of its own falls back to the kind's own name.
    default: return std::string(ast::core::name(e.kind()));
  }
}

std::string_view describe(Decline d) {
  switch (d) {
    case Decline::RowKind: return "a row of another kind";
    case Decline::Where: return "a where that would fail";
    case Decline::Window: return "a window that does not materialise";
    case Decline::PerDateNode: return "a per-date node failing";
    case Decline::Interrupted: return "interrupted";
    case Decline::EntityType: return "an entity type the key lacks";
    case Decline::BareRows: return "events without entities to merge";
    case Decline::NotFetched: return "rows not fetched";
    case Decline::RowFails: return "an expression that would fail on some row";
    case Decline::KindRows: return "rows the kind's loop leaves to the interpreter";
    case Decline::Definer: return "a variable defined by the interpreter";
  }
  // Reached only by a value outside the enumerators, which then gets an empty text.
  return "";
}

void DeclineCounts::take(DeclineCounts& other) {
  // Grows to the longer list so that features only `other` counted get rows; resize
  // value-initialises the new arrays, so their counts start at zero.
  if (by_feature_.size() < other.by_feature_.size()) by_feature_.resize(other.by_feature_.size());
  for (size_t f = 0; f < other.by_feature_.size(); ++f) {
    for (size_t k = 0; k < kDeclineKinds; ++k) by_feature_[f][k] += other.by_feature_[f][k];
  }
  // Clearing `other` means that taking it a second time adds nothing twice.
  other.by_feature_.clear();
}

}  // namespace veltrane::query_plan
