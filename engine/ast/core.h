// The expression tree: every feature text and select query becomes a tree of
// Expr nodes, which the evaluator walks and the query driver keeps for the
// whole query.
//
// Invariants:
//  1. A node owns all of its children (sub-trees, texts, lists, records);
//     nothing in a tree is shared. Children are never null where the kind
//     requires them; optional children (AggrExpr::groupby, ::cond) may be.
//  2. A tree is built once (by the tree builder, or by the factories below)
//     and only read afterwards. Copying is explicit: clone() is deep.
//  3. The payload of a node is the one its kind prescribes (factories check
//     it); accessors for another payload are internal failures.
//  4. depth() is 1 for a leaf and 1 + the largest depth of the owned sub-trees
//     otherwise (the aggregation's nth argument and window bounds included).
//     The tree builder never hands out a tree deeper than kMaxTreeDepth, so
//     recursion over built trees (printing, copying, comparing, freeing,
//     evaluating) is bounded.
//
// Thread safety: a built tree is immutable; const methods may be called
// concurrently.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/ast/core_fwd.h"
#include "engine/event.h"
#include "engine/interval.h"
#include "engine/platform/datetime.h"
#include "engine/platform/error.h"

namespace veltrane::ast::core {

using ExprPtr = std::unique_ptr<Expr>;

// The deepest tree the builder produces; deeper ones become error nodes.
inline constexpr uint32_t kMaxTreeDepth = 1000;

// A 32-bit float with a total order: NaN equals NaN and is greater than every
// other value; 0.0 equals -0.0. Intentionally copyable.
struct OrderedFloat {
  float value = 0.0f;

  friend bool operator==(OrderedFloat a, OrderedFloat b) { return (a <=> b) == 0; }
  friend std::strong_ordering operator<=>(OrderedFloat a, OrderedFloat b) {
    const bool na = a.value != a.value, nb = b.value != b.value;
    if (na || nb) return na == nb ? std::strong_ordering::equal
                                  : (na ? std::strong_ordering::greater : std::strong_ordering::less);
    if (a.value < b.value) return std::strong_ordering::less;
    if (a.value > b.value) return std::strong_ordering::greater;
    return std::strong_ordering::equal;
  }
};
// "OrderedFloat(2.0)".
void debug_append(std::string& out, OrderedFloat x);

// The 72 built-in function kinds, in declaration order. The language name of
// a kind is its name converted to snake case ("DivEuclid" -> "div_euclid");
// this enumeration is the only list of functions in the system.
enum class ExprFuncDiscriminants : uint8_t {
  Floor, Ceil, Round, Trunc, Fract, Abs, Signum, DivEuclid, RemEuclid, Powf,
  Sqrt, Exp, Exp2, Ln, Log, Log2, Log10, Sin, Cos, Tan,
  Asin, Acos, Atan, Expm1, Ln1p, Sinh, Cosh, Asinh, Acosh, Atanh,
  Clamp, Len, Substr, Concat, Trim, Lower, Upper, Replace, StartsWith, EndsWith,
  Contains, RegexMatch, RegexExtract, RegexReplace, RegexSplit, RegexCount, Coalesce, DateAdd, DateSub, Hour,
  Minute, Second, Microsecond, DatePart, Extract, FormatDate, Now, CurrentDate, CurrentTime, Date,
  DateDiff, Year, Month, Day, Week, Weekday, DayOfYear, Quarter, IsStartOfMonth, IsEndOfMonth,
  IsWeekend, If,
};
inline constexpr size_t kExprFuncCount = 72;

// The PascalCase kind name ("DateAdd"), the text form of the kind.
std::string_view name(ExprFuncDiscriminants f);
// The exact number of arguments a call passes (0 to 3).
size_t arity(ExprFuncDiscriminants f);
// The language name ("date_add"): the kind name in snake case, converted once
// per process.
std::string_view language_name(ExprFuncDiscriminants f);
void debug_append(std::string& out, ExprFuncDiscriminants f);

// All kinds in declaration order; get(i) is none from index 72 on.
class ExprFuncDiscriminantsIter {
 public:
  static std::optional<ExprFuncDiscriminants> get(size_t index) {
    if (index >= kExprFuncCount) return std::nullopt;
    return ExprFuncDiscriminants(index);
  }
  std::optional<ExprFuncDiscriminants> next() { return get(index_++); }

 private:
  size_t index_ = 0;
};

// A call of a built-in function. REQUIRES: args.size() == arity(kind).
struct ExprFunc {
  ExprFuncDiscriminants kind;
  std::vector<Expr> args;  // in call order

  ExprFunc clone() const;
  friend bool operator==(const ExprFunc& a, const ExprFunc& b);
};

// The aggregate kind of an aggregation; only Nth carries a payload.
struct AggregateFunction {
  enum class Kind : uint8_t {
    Count, Sum, Min, Max, Avg, Median, Var, StDev, Last, Nth, First,
    TimeOfLast, TimeOfFirst, TimeOfNext, AvgDaysBetween, Values, ArgMax, ArgMin, Mode, Any, All,
    MaxConsecutiveTrue,
  };
  static constexpr size_t kCount = 22;

  Kind kind;
  ExprPtr nth;  // the expression that gives n; non-null exactly for Nth

  AggregateFunction clone() const;
  friend bool operator==(const AggregateFunction& a, const AggregateFunction& b);
};
std::string_view name(AggregateFunction::Kind k);

enum class HavingExprType : uint8_t {
  MIN,
  MAX,
};

// The having clause: keep the group whose `expr` is smallest (MIN) or largest (MAX).
struct HavingExpr {
  HavingExprType typ;
  ExprPtr expr;  // never null

  HavingExpr clone() const;
  friend bool operator==(const HavingExpr& a, const HavingExpr& b);
};

// An aggregation over a time window.
struct AggrExpr {
  AggregateFunction agg_func;
  ExprPtr agg_expr;                 // never null; evaluated per event of the window
  std::optional<std::string> from;  // the from clause as written (an event-type name)
  interval::NewInterval when;
  ExprPtr groupby;                  // optional
  ExprPtr cond;                     // optional: the where condition
  std::optional<HavingExpr> having;

  AggrExpr clone() const;
  friend bool operator==(const AggrExpr& a, const AggrExpr& b);
};

struct SelectExpr {
  std::vector<Expr> expressions;  // the items in query order

  SelectExpr clone() const;
  friend bool operator==(const SelectExpr& a, const SelectExpr& b);
};

struct FullQuery {
  std::vector<Expr> select_exprs;

  FullQuery clone() const;
  friend bool operator==(const FullQuery& a, const FullQuery& b);
};

// Payload of the two-operand kinds (Cons .. Or, In, NotIn); both non-null.
struct BinaryOperands {
  ExprPtr left;   // for In / NotIn: the tested value
  ExprPtr right;  // for In / NotIn: the tuple literal
};

// Payload of Alias and VariableAssign; expr non-null.
struct NamedExpr {
  std::string name;  // the alias, or the variable's name without "@"
  ExprPtr expr;
};

// An expression-tree node. Move-only; copy with clone().
class Expr {
 public:
  // The 55 node kinds, in declaration order.
  enum class Kind : uint8_t {
    FullQuery,        // FullQuery record; no text produces it
    EventType,        // the event type of the current event
    EventTime,        // the event time of the current event
    EventId,          // the event id of the current event
    ObservationDate,  // the current observation date-time
    EntityId,         // EntityType: the current entity id of that type; no text produces it
    AttrBool,         // AttributeKey: an attribute read as a boolean
    AttrNum,          // ... as a number
    AttrInt,          // ... as an integer
    AttrStr,          // ... as a text
    AttrMapNum,       // ... as a map of numbers
    AttrMapStr,       // ... as a map of texts
    AttrVecStr,       // ... as a list of texts
    AttrVecInt,       // ... as a list of integers
    AttrVecNum,       // ... as a list of numbers
    AttrVecBool,      // ... as a list of booleans
    AttrDate,         // ... as a date
    AttrDateTime,     // ... as a date-time
    AttrUntyped,      // AttributeKey: kind looked up at evaluation
    ContextAttr,      // AttributeKey: "@name", looked up in the evaluation context
    None,             // the null literal
    Wildcard,         // the "*" argument
    LitBool,          // bool
    LitNum,           // OrderedFloat
    LitInt,           // int32_t
    LitStr,           // text as written between the quotes
    LitDate,          // Date; no text produces it
    LitDateTime,      // DateTime; no text produces it
    TupleLitBool,     // list of bool (right side of in / not in)
    TupleLitNum,      // list of OrderedFloat
    TupleLitInt,      // list of int32_t
    TupleLitStr,      // list of texts
    Cons,             // BinaryOperands: comma operator
    Add,
    Sub,
    Mul,
    Div,
    Eq,
    Neq,
    GreaterEq,
    LessEq,
    Greater,
    Less,
    And,
    Or,
    Not,              // one sub-tree
    In,               // BinaryOperands: value, tuple literal
    NotIn,            // BinaryOperands: value, tuple literal
    Aggr,             // AggrExpr
    Having,           // HavingExpr; stands only inside an aggregation
    Alias,            // NamedExpr: alias, expression
    VariableAssign,   // NamedExpr: variable name, expression
    Select,           // SelectExpr
    Function,         // ExprFunc
    ParsingError,     // text: a failure found while building, reported at evaluation
  };
  static constexpr size_t kKindCount = 55;

  using Payload =
      std::variant<std::monostate, FullQuery, event::EntityType, event::AttributeKey, bool, OrderedFloat,
                   int32_t, std::string, platform::Date, platform::DateTime, std::vector<bool>,
                   std::vector<OrderedFloat>, std::vector<int32_t>, std::vector<std::string>,
                   BinaryOperands, ExprPtr, std::unique_ptr<AggrExpr>, HavingExpr, NamedExpr, SelectExpr,
                   ExprFunc>;

  Expr(Expr&&) noexcept = default;
  Expr& operator=(Expr&&) noexcept = default;
  Expr(const Expr&) = delete;
  Expr& operator=(const Expr&) = delete;
  ~Expr() = default;

  // Factories. Each checks that `kind` takes the payload it is given (an
  // internal failure otherwise).
  // EventType, EventTime, EventId, ObservationDate, None, Wildcard.
  static Expr make_leaf(Kind kind);
  static Expr make_entity_id(event::EntityType t);
  // The twelve typed attributes, AttrUntyped, ContextAttr.
  static Expr make_attr(Kind kind, event::AttributeKey key);
  static Expr make_lit_bool(bool b);
  static Expr make_lit_num(float x);
  static Expr make_lit_int(int32_t n);
  static Expr make_lit_str(std::string s);
  static Expr make_lit_date(platform::Date d);
  static Expr make_lit_datetime(platform::DateTime t);
  static Expr make_tuple_bool(std::vector<bool> xs);
  static Expr make_tuple_num(std::vector<OrderedFloat> xs);
  static Expr make_tuple_int(std::vector<int32_t> xs);
  static Expr make_tuple_str(std::vector<std::string> xs);
  // Cons .. Or, In, NotIn.
  static Expr make_binary(Kind kind, Expr left, Expr right);
  static Expr make_not(Expr operand);
  static Expr make_aggr(AggrExpr aggr);
  static Expr make_having(HavingExpr having);
  static Expr make_alias(std::string alias, Expr expr);
  static Expr make_variable_assign(std::string name, Expr expr);
  static Expr make_select(SelectExpr select);
  static Expr make_full_query(FullQuery query);
  // REQUIRES: func.args.size() == arity(func.kind).
  static Expr make_function(ExprFunc func);
  static Expr make_parsing_error(std::string message);

  // Parses one feature text or, when its trimmed lower-case form begins with
  // "select", a select query, and builds its tree. Fails only with the
  // parser's report for a text that does not parse; problems found while
  // building become ParsingError nodes.
  static Result<Expr> from_str(std::string_view text);

  Kind kind() const { return kind_; }
  uint32_t depth() const { return depth_; }
  const Payload& payload() const { return payload_; }

  // Typed access; each is an internal failure for a node of another kind.
  const FullQuery& full_query() const { return get<FullQuery>(); }
  const event::EntityType& entity_type() const { return get<event::EntityType>(); }
  const event::AttributeKey& key() const { return get<event::AttributeKey>(); }
  bool lit_bool() const { return get<bool>(); }
  float lit_num() const { return get<OrderedFloat>().value; }
  int32_t lit_int() const { return get<int32_t>(); }
  // LitStr: the literal's text; ParsingError: the message.
  const std::string& text() const { return get<std::string>(); }
  platform::Date lit_date() const { return get<platform::Date>(); }
  platform::DateTime lit_datetime() const { return get<platform::DateTime>(); }
  const std::vector<bool>& tuple_bool() const { return get<std::vector<bool>>(); }
  const std::vector<OrderedFloat>& tuple_num() const { return get<std::vector<OrderedFloat>>(); }
  const std::vector<int32_t>& tuple_int() const { return get<std::vector<int32_t>>(); }
  const std::vector<std::string>& tuple_str() const { return get<std::vector<std::string>>(); }
  // Cons .. Or, In, NotIn.
  const Expr& left() const { return *get<BinaryOperands>().left; }
  const Expr& right() const { return *get<BinaryOperands>().right; }
  // Not.
  const Expr& operand() const { return *get<ExprPtr>(); }
  const AggrExpr& aggr() const { return *get<std::unique_ptr<AggrExpr>>(); }
  const HavingExpr& having() const { return get<HavingExpr>(); }
  // Alias: the alias; VariableAssign: the variable's name.
  const std::string& name() const { return get<NamedExpr>().name; }
  // Alias, VariableAssign: the named sub-tree.
  const Expr& inner() const { return *get<NamedExpr>().expr; }
  const SelectExpr& select() const { return get<SelectExpr>(); }
  const ExprFunc& func() const { return get<ExprFunc>(); }

  // Releases the payload of an Alias or VariableAssign (name, sub-tree).
  // REQUIRES: kind() is Alias or VariableAssign.
  static NamedExpr take_named(Expr&& e);
  // Releases the items of a Select. REQUIRES: kind() is Select.
  static SelectExpr take_select(Expr&& e);
  // Releases the clause of a Having. REQUIRES: kind() is Having.
  static HavingExpr take_having(Expr&& e);

  // A deep copy sharing nothing with this tree.
  Expr clone() const;

  // Node by node: same kinds and equal payloads (floats by OrderedFloat).
  friend bool operator==(const Expr& a, const Expr& b);

  // Every owned sub-tree, in the order of the debug form; for an
  // aggregation: the nth argument, the aggregated expression, the window
  // bounds, the group-by, the condition, the having expression.
  template <typename F>
  void for_each_child(F&& f) const;

 private:
  Expr(Kind kind, Payload payload);

  template <typename T>
  const T& get() const {
    const T* p = std::get_if<T>(&payload_);
    if (p == nullptr) wrong_payload();
    return *p;
  }
  [[noreturn]] void wrong_payload() const;

  Kind kind_;
  uint32_t depth_;
  Payload payload_;
};

// The variant name of a kind ("Add", "ParsingError").
std::string_view name(Expr::Kind k);

// Debug forms (single line), e.g. "Add(LitInt(1), AttrUntyped(Single(\"x\")))",
// "LitNum(OrderedFloat(2.0))", "Function(Now)", "Alias(\"s\", LitInt(1))",
// "Aggr(AggrExpr { agg_func: Count, agg_expr: ..., from: None, when: DirectionOnly(Past), groupby: None, cond: None, having: None })".
void debug_append(std::string& out, const Expr& e);
void debug_append(std::string& out, const ExprFunc& f);
void debug_append(std::string& out, const AggregateFunction& f);
void debug_append(std::string& out, HavingExprType t);
void debug_append(std::string& out, const HavingExpr& h);
void debug_append(std::string& out, const AggrExpr& a);
void debug_append(std::string& out, const SelectExpr& s);
void debug_append(std::string& out, const FullQuery& q);

// ---------------------------------------------------------------------------

template <typename F>
void Expr::for_each_child(F&& f) const {
  switch (kind_) {
    case Kind::Cons:
    case Kind::Add:
    case Kind::Sub:
    case Kind::Mul:
    case Kind::Div:
    case Kind::Eq:
    case Kind::Neq:
    case Kind::GreaterEq:
    case Kind::LessEq:
    case Kind::Greater:
    case Kind::Less:
    case Kind::And:
    case Kind::Or:
    case Kind::In:
    case Kind::NotIn:
      f(left());
      f(right());
      return;
    case Kind::Not:
      f(operand());
      return;
    case Kind::Aggr: {
      const AggrExpr& a = aggr();
      if (a.agg_func.nth) f(*a.agg_func.nth);
      f(*a.agg_expr);
      if (const auto* b = std::get_if<interval::BetweenDatesExpressions>(&a.when.repr)) {
        f(*b->from_date);
        f(*b->to_date);
      }
      if (a.groupby) f(*a.groupby);
      if (a.cond) f(*a.cond);
      if (a.having) f(*a.having->expr);
      return;
    }
    case Kind::Having:
      f(*having().expr);
      return;
    case Kind::Alias:
    case Kind::VariableAssign:
      f(inner());
      return;
    case Kind::Select:
      for (const Expr& e : select().expressions) f(e);
      return;
    case Kind::FullQuery:
      for (const Expr& e : full_query().select_exprs) f(e);
      return;
    case Kind::Function:
      for (const Expr& e : func().args) f(e);
      return;
    case Kind::EventType:
    case Kind::EventTime:
    case Kind::EventId:
    case Kind::ObservationDate:
    case Kind::EntityId:
    case Kind::AttrBool:
    case Kind::AttrNum:
    case Kind::AttrInt:
    case Kind::AttrStr:
    case Kind::AttrMapNum:
    case Kind::AttrMapStr:
    case Kind::AttrVecStr:
    case Kind::AttrVecInt:
    case Kind::AttrVecNum:
    case Kind::AttrVecBool:
    case Kind::AttrDate:
    case Kind::AttrDateTime:
    case Kind::AttrUntyped:
    case Kind::ContextAttr:
    case Kind::None:
    case Kind::Wildcard:
    case Kind::LitBool:
    case Kind::LitNum:
    case Kind::LitInt:
    case Kind::LitStr:
    case Kind::LitDate:
    case Kind::LitDateTime:
    case Kind::TupleLitBool:
    case Kind::TupleLitNum:
    case Kind::TupleLitInt:
    case Kind::TupleLitStr:
    case Kind::ParsingError:
      return;
  }
}

}  // namespace veltrane::ast::core
