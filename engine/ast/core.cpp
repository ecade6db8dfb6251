/*
 * Gives the expression tree its behaviour: tables built from the kind, function and aggregate
 * lists; checked construction; deep copy; structural equality; and single-line debug forms. Each
 * factory wraps its argument in the matching payload alternative and passes it to the private
 * constructor. The constructor rejects a payload that differs from the one the kind's table row
 * names, then derives the node's depth from its children. Copying, comparing and printing dispatch
 * on the payload held and recurse through owned sub-trees. The last section defines the
 * between-dates window members that need the complete Expr type.
 */
#include "engine/ast/core.h"

#include <algorithm>
#include <memory>
#include <type_traits>
#include <variant>
#include <utility>

#include "engine/platform/debug.h"

namespace veltrane::ast::core {
namespace {

// Expands the kind list in the same order as the Kind enumeration, so indexing by size_t(kind)
// gives that kind's name.
constexpr std::array<std::string_view, Expr::kKindCount> kKindNames = {
#define VELTRANE_EXPR_KIND_NAME(kind, payload) #kind,
    VELTRANE_EXPR_KINDS(VELTRANE_EXPR_KIND_NAME)
#undef VELTRANE_EXPR_KIND_NAME
};

// One row of the function table without its definition column, which only the evaluation code
// expands.
struct FuncInfo {
  std::string_view name;
  std::string_view language_name;
  uint8_t arity;
  FuncFamily family;
};
constexpr std::array<FuncInfo, kExprFuncCount> kFuncs = {{
#define VELTRANE_EXPR_FUNC_INFO(kind, language_name, arity, family, evaluator) \
  {#kind, language_name, arity, FuncFamily::family},
    VELTRANE_EXPR_FUNCS(VELTRANE_EXPR_FUNC_INFO)
#undef VELTRANE_EXPR_FUNC_INFO
}};

struct AggInfo {
  std::string_view name;
  std::string_view language_name;
};
// Keeps only the two name columns of each aggregate row; the other columns are ignored here.
constexpr std::array<AggInfo, AggregateFunction::kCount> kAggs = {{
#define VELTRANE_AGGREGATE_KIND_INFO(kind, language_name, slides, empty, state, at_dates) {#kind, language_name},
    VELTRANE_AGGREGATE_KINDS(VELTRANE_AGGREGATE_KIND_INFO)
#undef VELTRANE_AGGREGATE_KIND_INFO
}};

// The payload alternative each kind takes (an index into Expr::Payload).
template <typename T>
constexpr size_t payload_index() {
  // Finds the position of T among the Payload alternatives; r stays 0 if T is absent.
  return []<size_t... I>(std::index_sequence<I...>) {
    size_t r = 0;
    (void)((std::is_same_v<T, std::variant_alternative_t<I, Expr::Payload>> ? (r = I, true) : false) || ...);
    return r;
  }(std::make_index_sequence<std::variant_size_v<Expr::Payload>>());
}

// The alternative each kind must hold. Payload lists types in order of first appearance, so
// FullQuery is 0 and NoPayload is 1; EventType's entry is therefore 1.
constexpr std::array<size_t, Expr::kKindCount> kPayloadIndex = {
#define VELTRANE_EXPR_KIND_PAYLOAD_INDEX(kind, payload) payload_index<payload>(),
    VELTRANE_EXPR_KINDS(VELTRANE_EXPR_KIND_PAYLOAD_INDEX)
#undef VELTRANE_EXPR_KIND_PAYLOAD_INDEX
};

ExprPtr boxed(Expr e) { return std::make_unique<Expr>(std::move(e)); }

// A null optional child, such as an absent group-by, stays null in the copy.
ExprPtr clone_ptr(const ExprPtr& p) { return p ? boxed(p->clone()) : nullptr; }

// Two nulls compare equal and a single null compares unequal; otherwise the whole sub-trees are
// compared.
bool eq_ptr(const ExprPtr& a, const ExprPtr& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// Expr is move-only, so each element is cloned deeply into a vector reserved to the source size.
std::vector<Expr> clone_list(const std::vector<Expr>& xs) {
  std::vector<Expr> out;
  out.reserve(xs.size());
  for (const Expr& x : xs) out.push_back(x.clone());
  return out;
}

}  // namespace

// --- names ------------------------------------------------------------------

std::string_view name(Expr::Kind k) { return kKindNames[size_t(k)]; }
// These lookups index by the enum value; the table rows and the enumerators come from the same
// list in the same order.
std::string_view name(ExprFuncDiscriminants f) { return kFuncs[size_t(f)].name; }
size_t arity(ExprFuncDiscriminants f) { return kFuncs[size_t(f)].arity; }
std::string_view name(AggregateFunction::Kind k) { return kAggs[size_t(k)].name; }
std::string_view language_name(ExprFuncDiscriminants f) { return kFuncs[size_t(f)].language_name; }
FuncFamily family(ExprFuncDiscriminants f) { return kFuncs[size_t(f)].family; }

std::string_view name(FuncFamily f) {
  switch (f) {
    case FuncFamily::Math: return "math";
    case FuncFamily::Choice: return "choice";
    case FuncFamily::Text: return "text";
    case FuncFamily::Regex: return "regex";
    case FuncFamily::Date: return "date";
  }
  // Reached only for a value outside the five enumerators.
  internal_failure("function family out of range");
}
std::string_view language_name(AggregateFunction::Kind k) { return kAggs[size_t(k)].language_name; }

// --- records ----------------------------------------------------------------

ExprFunc ExprFunc::clone() const { return ExprFunc{kind, clone_list(args)}; }
bool operator==(const ExprFunc& a, const ExprFunc& b) { return a.kind == b.kind && a.args == b.args; }

AggregateFunction AggregateFunction::clone() const { return AggregateFunction{kind, clone_ptr(nth)}; }
bool operator==(const AggregateFunction& a, const AggregateFunction& b) {
  return a.kind == b.kind && eq_ptr(a.nth, b.nth);
}

HavingExpr HavingExpr::clone() const { return HavingExpr{typ, clone_ptr(expr)}; }
bool operator==(const HavingExpr& a, const HavingExpr& b) { return a.typ == b.typ && eq_ptr(a.expr, b.expr); }

// The optional having clause is cloned only when present, and the window is cloned through
// NewInterval::clone, which deep-copies between-dates bounds.
AggrExpr AggrExpr::clone() const {
  std::optional<HavingExpr> h;
  if (having) h = having->clone();
  return AggrExpr{agg_func.clone(), clone_ptr(agg_expr), from, when.clone(), clone_ptr(groupby),
                  clone_ptr(cond), std::move(h)};
}
bool operator==(const AggrExpr& a, const AggrExpr& b) {
  // The optional having clauses compare equal when both are absent; otherwise both must be present
  // and equal.
  return a.agg_func == b.agg_func && eq_ptr(a.agg_expr, b.agg_expr) && a.from == b.from && a.when == b.when &&
         eq_ptr(a.groupby, b.groupby) && eq_ptr(a.cond, b.cond) && a.having == b.having;
}

SelectExpr SelectExpr::clone() const { return SelectExpr{clone_list(expressions)}; }
bool operator==(const SelectExpr& a, const SelectExpr& b) { return a.expressions == b.expressions; }

FullQuery FullQuery::clone() const { return FullQuery{clone_list(select_exprs)}; }
bool operator==(const FullQuery& a, const FullQuery& b) { return a.select_exprs == b.select_exprs; }

// --- Expr -------------------------------------------------------------------

Expr::Expr(Kind kind, Payload payload) : kind_(kind), depth_(1), payload_(std::move(payload)) {
  // wrong_payload does not return, so depth is computed only for a node whose payload matches its
  // kind.
  if (payload_.index() != kPayloadIndex[size_t(kind)]) wrong_payload();
  uint32_t deepest = 0;
  // Visits the same children as for_each_child, including the nth argument and window bounds.
  // Example: Add(LitInt, Not(LitInt)) has child depths 1 and 2, so its depth is 3; a leaf has no
  // children, so its depth is 0 + 1 = 1.
  for_each_child([&](const Expr& c) { deepest = std::max(deepest, c.depth_); });
  depth_ = deepest + 1;
}

void Expr::wrong_payload() const {
  internal_failure("expression node " + std::string(core::name(kind_)) + " does not hold the requested payload");
}

Expr Expr::make_leaf(Kind kind) { return Expr(kind, Payload(std::monostate{})); }
Expr Expr::make_entity_id(event::EntityType t) {
  return Expr(Kind::EntityId, Payload(std::in_place_type<event::EntityType>, std::move(t)));
}
Expr Expr::make_attr(Kind kind, event::AttributeKey key) {
  return Expr(kind, Payload(std::in_place_type<event::AttributeKey>, std::move(key)));
}
Expr Expr::make_lit_bool(bool b) { return Expr(Kind::LitBool, Payload(std::in_place_type<bool>, b)); }
Expr Expr::make_lit_num(float x) {
  return Expr(Kind::LitNum, Payload(std::in_place_type<OrderedFloat>, OrderedFloat{x}));
}
Expr Expr::make_lit_int(int32_t n) { return Expr(Kind::LitInt, Payload(std::in_place_type<int32_t>, n)); }
Expr Expr::make_lit_str(std::string s) {
  return Expr(Kind::LitStr, Payload(std::in_place_type<std::string>, std::move(s)));
}
Expr Expr::make_lit_date(platform::Date d) {
  return Expr(Kind::LitDate, Payload(std::in_place_type<platform::Date>, d));
}
Expr Expr::make_lit_datetime(platform::DateTime t) {
  return Expr(Kind::LitDateTime, Payload(std::in_place_type<platform::DateTime>, t));
}
Expr Expr::make_tuple_bool(std::vector<bool> xs) {
  return Expr(Kind::TupleLitBool, Payload(std::in_place_type<std::vector<bool>>, std::move(xs)));
}
Expr Expr::make_tuple_num(std::vector<OrderedFloat> xs) {
  return Expr(Kind::TupleLitNum, Payload(std::in_place_type<std::vector<OrderedFloat>>, std::move(xs)));
}
Expr Expr::make_tuple_int(std::vector<int32_t> xs) {
  return Expr(Kind::TupleLitInt, Payload(std::in_place_type<std::vector<int32_t>>, std::move(xs)));
}
Expr Expr::make_tuple_str(std::vector<std::string> xs) {
  return Expr(Kind::TupleLitStr, Payload(std::in_place_type<std::vector<std::string>>, std::move(xs)));
}
Expr Expr::make_binary(Kind kind, Expr left, Expr right) {
  return Expr(kind, Payload(std::in_place_type<BinaryOperands>,
                            BinaryOperands{boxed(std::move(left)), boxed(std::move(right))}));
}
Expr Expr::make_not(Expr operand) {
  return Expr(Kind::Not, Payload(std::in_place_type<ExprPtr>, boxed(std::move(operand))));
}
Expr Expr::make_aggr(AggrExpr aggr) {
  // Rejects a missing aggregated expression, an nth argument that is present for a kind other than
  // Nth or absent for Nth, and a having clause without its expression. For example, Count with an
  // nth argument fails.
  if (!aggr.agg_expr || (aggr.agg_func.kind == AggregateFunction::Kind::Nth) != bool(aggr.agg_func.nth) ||
      (aggr.having && !aggr.having->expr)) {
    internal_failure("incomplete aggregation");
  }
  return Expr(Kind::Aggr, Payload(std::in_place_type<std::unique_ptr<AggrExpr>>,
                                  std::make_unique<AggrExpr>(std::move(aggr))));
}
Expr Expr::make_having(HavingExpr having) {
  if (!having.expr) internal_failure("incomplete having clause");
  return Expr(Kind::Having, Payload(std::in_place_type<HavingExpr>, std::move(having)));
}
Expr Expr::make_alias(std::string alias, Expr expr) {
  return Expr(Kind::Alias,
              Payload(std::in_place_type<NamedExpr>, NamedExpr{std::move(alias), boxed(std::move(expr))}));
}
Expr Expr::make_variable_assign(std::string name, Expr expr) {
  return Expr(Kind::VariableAssign,
              Payload(std::in_place_type<NamedExpr>, NamedExpr{std::move(name), boxed(std::move(expr))}));
}
Expr Expr::make_select(SelectExpr select) {
  return Expr(Kind::Select, Payload(std::in_place_type<SelectExpr>, std::move(select)));
}
Expr Expr::make_full_query(FullQuery query) {
  return Expr(Kind::FullQuery, Payload(std::in_place_type<FullQuery>, std::move(query)));
}
Expr Expr::make_function(ExprFunc func) {
  // Example: a Substr call with two arguments fails here because its arity is 3.
  if (func.args.size() != arity(func.kind)) {
    internal_failure("wrong number of arguments for " + std::string(core::name(func.kind)));
  }
  return Expr(Kind::Function, Payload(std::in_place_type<ExprFunc>, std::move(func)));
}
Expr Expr::make_parsing_error(std::string message) {
  return Expr(Kind::ParsingError, Payload(std::in_place_type<std::string>, std::move(message)));
}

NamedExpr Expr::take_named(Expr&& e) {
  // Checks the kind rather than the payload, since two kinds share NamedExpr; the payload is moved
  // out of e.
  if (e.kind_ != Kind::Alias && e.kind_ != Kind::VariableAssign) e.wrong_payload();
  return std::get<NamedExpr>(std::move(e.payload_));
}
SelectExpr Expr::take_select(Expr&& e) {
  if (e.kind_ != Kind::Select) e.wrong_payload();
  return std::get<SelectExpr>(std::move(e.payload_));
}
HavingExpr Expr::take_having(Expr&& e) {
  if (e.kind_ != Kind::Having) e.wrong_payload();
  return std::get<HavingExpr>(std::move(e.payload_));
}

// Pointer-holding payloads are cloned through clone_ptr or make_unique, records use their own
// clone(), and value payloads (bool, numbers, texts, lists, dates, keys) are copied.
Expr Expr::clone() const {
  Payload copy = std::visit(
      [](const auto& p) -> Payload {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, BinaryOperands>) {
          return Payload(std::in_place_type<T>, BinaryOperands{clone_ptr(p.left), clone_ptr(p.right)});
        } else if constexpr (std::is_same_v<T, ExprPtr>) {
          return Payload(std::in_place_type<T>, clone_ptr(p));
        } else if constexpr (std::is_same_v<T, std::unique_ptr<AggrExpr>>) {
          return Payload(std::in_place_type<T>, std::make_unique<AggrExpr>(p->clone()));
        } else if constexpr (std::is_same_v<T, NamedExpr>) {
          return Payload(std::in_place_type<T>, NamedExpr{p.name, clone_ptr(p.expr)});
        } else if constexpr (std::is_same_v<T, HavingExpr> || std::is_same_v<T, SelectExpr> ||
                             std::is_same_v<T, FullQuery> || std::is_same_v<T, ExprFunc>) {
          return Payload(std::in_place_type<T>, p.clone());
        } else {
          return Payload(std::in_place_type<T>, p);
        }
      },
      payload_);
  // Goes back through the checked constructor, which recomputes the copy's depth.
  return Expr(kind_, std::move(copy));
}

bool operator==(const Expr& a, const Expr& b) {
  // Equal kinds imply the same payload alternative, so the std::get on b below cannot fail.
  if (a.kind_ != b.kind_) return false;
  return std::visit(
      [&](const auto& pa) -> bool {
        using T = std::decay_t<decltype(pa)>;
        const T& pb = std::get<T>(b.payload_);
        if constexpr (std::is_same_v<T, BinaryOperands>) {
          return eq_ptr(pa.left, pb.left) && eq_ptr(pa.right, pb.right);
        } else if constexpr (std::is_same_v<T, ExprPtr>) {
          return eq_ptr(pa, pb);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<AggrExpr>>) {
          // make_aggr always stores a non-null AggrExpr, so both pointers are dereferenced without
          // a check.
          return *pa == *pb;
        } else if constexpr (std::is_same_v<T, NamedExpr>) {
          return pa.name == pb.name && eq_ptr(pa.expr, pb.expr);
        } else {
          // The remaining payloads use their own ==; OrderedFloat makes NaN equal NaN and 0.0
          // equal -0.0.
          return pa == pb;
        }
      },
      a.payload_);
}

// --- debug forms ------------------------------------------------------------

void debug_append(std::string& out, OrderedFloat x) {
  out += "OrderedFloat(";
  platform::debug_append(out, x.value);
  out += ')';
}

void debug_append(std::string& out, ExprFuncDiscriminants f) { out += name(f); }

void debug_append(std::string& out, const ExprFunc& f) {
  out += name(f.kind);
  // A zero-argument call prints its bare name, so Now appears as Function(Now).
  if (arity(f.kind) == 0) return;
  out += '(';
  for (size_t i = 0; i < f.args.size(); ++i) {
    if (i > 0) out += ", ";
    debug_append(out, f.args[i]);
  }
  out += ')';
}

void debug_append(std::string& out, const AggregateFunction& f) {
  out += name(f.kind);
  // Only Nth carries an argument, printed for example as Nth(LitInt(2)).
  if (f.nth) {
    out += '(';
    debug_append(out, *f.nth);
    out += ')';
  }
}

void debug_append(std::string& out, HavingExprType t) {
  // A value outside the two enumerators appends nothing.
  switch (t) {
    case HavingExprType::MIN:
      out += "MIN";
      return;
    case HavingExprType::MAX:
      out += "MAX";
      return;
  }
}

void debug_append(std::string& out, const HavingExpr& h) {
  out += "HavingExpr { typ: ";
  debug_append(out, h.typ);
  out += ", expr: ";
  debug_append(out, *h.expr);
  out += " }";
}

void debug_append(std::string& out, const AggrExpr& a) {
  out += "AggrExpr { agg_func: ";
  debug_append(out, a.agg_func);
  out += ", agg_expr: ";
  // agg_expr is required to be non-null; groupby and cond are optional and go through the nullable
  // printer, which handles a null pointer.
  debug_append(out, *a.agg_expr);
  out += ", from: ";
  platform::debug_append(out, a.from);
  out += ", when: ";
  interval::debug_append(out, a.when);
  out += ", groupby: ";
  platform::debug_append_nullable(out, a.groupby.get());
  out += ", cond: ";
  platform::debug_append_nullable(out, a.cond.get());
  out += ", having: ";
  platform::debug_append(out, a.having);
  out += " }";
}

void debug_append(std::string& out, const SelectExpr& s) {
  out += "SelectExpr { expressions: ";
  platform::debug_append(out, s.expressions);
  out += " }";
}

void debug_append(std::string& out, const FullQuery& q) {
  out += "FullQuery { select_exprs: ";
  platform::debug_append(out, q.select_exprs);
  out += " }";
}

void debug_append(std::string& out, const Expr& e) {
  out += name(e.kind());
  // A leaf prints only its kind, for example EventTime, without parentheses.
  if (std::holds_alternative<NoPayload>(e.payload())) return;  // a leaf prints its kind alone
  out += '(';
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        using platform::debug_append;
        if constexpr (std::is_same_v<T, NoPayload>) {
        } else if constexpr (std::is_same_v<T, BinaryOperands>) {
          core::debug_append(out, *p.left);
          out += ", ";
          core::debug_append(out, *p.right);
        } else if constexpr (std::is_same_v<T, ExprPtr>) {
          core::debug_append(out, *p);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<AggrExpr>>) {
          core::debug_append(out, *p);
        } else if constexpr (std::is_same_v<T, NamedExpr>) {
          // The name is passed as a string_view, so it prints quoted, as in Alias("s", LitInt(1)).
          debug_append(out, std::string_view(p.name));
          out += ", ";
          core::debug_append(out, *p.expr);
        } else if constexpr (std::is_same_v<T, FullQuery> || std::is_same_v<T, HavingExpr> ||
                             std::is_same_v<T, SelectExpr> || std::is_same_v<T, ExprFunc> ||
                             std::is_same_v<T, OrderedFloat>) {
          core::debug_append(out, p);
        } else if constexpr (std::is_same_v<T, event::AttributeKey>) {
          event::debug_append(out, p);
        } else if constexpr (std::is_same_v<T, std::string>) {
          debug_append(out, std::string_view(p));
        } else {
          // The remaining payloads (bool, int32_t, dates, tuples, entity type) are printed by the
          // platform overloads.
          debug_append(out, p);
        }
      },
      e.payload());
  out += ')';
}

}  // namespace veltrane::ast::core

// ---------------------------------------------------------------------------
// Windows that own trees
//
// A between-dates window owns its two bound trees, so what needs them whole
// (building, copying, comparing, printing and destroying the window) is
// defined here, beside the trees, and the window module stays below them.

namespace veltrane::interval {

BetweenDatesExpressions::BetweenDatesExpressions(std::unique_ptr<ast::core::Expr> from,
                                                 std::unique_ptr<ast::core::Expr> to)
    : from_date(std::move(from)), to_date(std::move(to)) {
  // Both bounds are required; a window missing either one is an internal failure.
  if (!from_date || !to_date) internal_failure("between-dates window without its bounds");
}
// The moves and destructor are defaulted here, where Expr is complete, because destroying a
// unique_ptr<Expr> needs the complete type.
BetweenDatesExpressions::BetweenDatesExpressions(BetweenDatesExpressions&&) noexcept = default;
BetweenDatesExpressions& BetweenDatesExpressions::operator=(BetweenDatesExpressions&&) noexcept = default;
BetweenDatesExpressions::~BetweenDatesExpressions() = default;

// Each bound is deep-cloned and the result passes back through the checking constructor.
BetweenDatesExpressions BetweenDatesExpressions::clone() const {
  return BetweenDatesExpressions(std::make_unique<ast::core::Expr>(from_date->clone()),
                                 std::make_unique<ast::core::Expr>(to_date->clone()));
}

bool operator==(const BetweenDatesExpressions& a, const BetweenDatesExpressions& b) {
  return *a.from_date == *b.from_date && *a.to_date == *b.to_date;
}

NewInterval NewInterval::clone() const {
  return std::visit(
      [](const auto& x) -> NewInterval {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, BetweenDatesExpressions>) {
          // A between-dates window is move-only because it owns its bound trees, so it is cloned;
          // the other alternatives are copied.
          return NewInterval{Repr(std::in_place_type<T>, x.clone())};
        } else {
          return NewInterval{Repr(std::in_place_type<T>, x)};
        }
      },
      repr);
}

void debug_append(std::string& out, const BetweenDatesExpressions& x) {
  out += "BetweenDatesExpressions { from_date: ";
  ast::core::debug_append(out, *x.from_date);
  out += ", to_date: ";
  ast::core::debug_append(out, *x.to_date);
  out += " }";
}

void debug_append(std::string& out, const NewInterval& x) {
  // Prints the window kind's name, then its payload in parentheses, for example
  // DirectionOnly(Past).
  out += name(x.kind());
  out += '(';
  std::visit([&](const auto& payload) { debug_append(out, payload); }, x.repr);
  out += ')';
}

}  // namespace veltrane::interval
