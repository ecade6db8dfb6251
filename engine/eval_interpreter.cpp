/*
 * Interprets expression trees against one optional current event. eval_simple_expr dispatches on
 * the node kind and sends attribute, context and text nodes through eval_operand, whose Operand
 * borrows values that already live in the event, the tree or the variable values instead of
 * copying them. Arithmetic and ordering run in floats through eval_float, which reads literals and
 * direct attributes without building a Value. Boolean nodes go through eval_truth, which yields a
 * Truth without a Value. Calls are routed by function family: numbers and choices are computed
 * here, and text, regex and date calls go to evaluation/families.h. filter_events_by_condition
 * reuses eval_truth over a list of events, with one plan built for the whole scan.
 */
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/aggr.h"
#include "engine/eval.h"
#include "engine/evaluation/families.h"
#include "engine/evaluation/scalar.h"
#include "engine/platform/debug.h"

namespace veltrane::eval {

using ast::core::AggrExpr;
using ast::core::Expr;
using ast::core::ExprFuncDiscriminants;
using event::AttributeKey;
using event::AttributeRef;
using event::Event;
using event_index::VariableValues;
using platform::debug_string;
using value::Value;
using value::ValueType;
using Kind = Expr::Kind;
using Func = ExprFuncDiscriminants;
namespace scalar = evaluation::scalar;

namespace {

// ---------------------------------------------------------------------------
// Operands: values read without copying where they live already (in the
// event, the tree or the variable values), owned otherwise.

class Operand {
 public:
  // Owns v. The other forms set no Value, so moving them copies only a pointer or a view.
  explicit Operand(Value v) : owned_(std::in_place, std::move(v)) {}
  // Points at v, which must outlive the operand, as event attributes and variable values do during
  // one evaluation.
  static Operand borrow(const Value& v) {
    Operand o;
    o.borrowed_ = &v;
    return o;
  }
  // Views s without copying. The characters must outlive the operand: tree text, an event's entity
  // id or type, or a context entity id.
  static Operand text(std::string_view s) {
    Operand o;
    o.text_ = s;
    o.is_text_ = true;
    return o;
  }
  // Missing and None both read as an owned None. Bool and Num are small and owned, Str stays a
  // view, and Stored borrows the value held in the event.
  static Operand from_ref(const AttributeRef& r) {
    switch (r.kind) {
      case AttributeRef::Kind::Missing:
      case AttributeRef::Kind::None: return Operand(Value::None());
      case AttributeRef::Kind::Bool: return Operand(Value::Bool(r.flag));
      case AttributeRef::Kind::Num: return Operand(Value::Num(r.num));
      case AttributeRef::Kind::Str: return text(r.str);
      case AttributeRef::Kind::Stored: return borrow(*r.value);
    }
    // Reached only with a kind value outside the enumeration.
    internal_failure("AttributeRef: kind out of range");
  }

  // A text view reports Str without building a Value.
  Value::Kind kind() const { return is_text_ ? Value::Kind::Str : value().kind(); }
  // REQUIRES: not a text view.
  const Value& value() const { return borrowed_ ? *borrowed_ : *owned_; }

  // Consumes the operand: a text view is copied into a new Str, a borrowed value is copied, and an
  // owned value is moved out.
  Value take() && {
    if (is_text_) return Value::Str(std::string(text_));
    if (borrowed_) return *borrowed_;
    return *std::move(owned_);
  }
  // A text view is formatted through a temporary Str, so the message reads the same as for an
  // owned Str.
  std::string debug() const {
    if (is_text_) return debug_string(Value::Str(std::string(text_)));
    return debug_string(value());
  }
  // The operand as the operators read it (evaluation/scalar.h).
  scalar::Scalar view() const { return is_text_ ? scalar::Scalar::str(text_) : scalar::of(value()); }

 private:
  // Private, so the only ways to build an operand are the owning constructor, borrow and text, and
  // each sets exactly one source.
  Operand() = default;
  std::optional<Value> owned_;  // engaged only when owned: a view moves without touching a Value
  // Exactly one of owned_, borrowed_ and is_text_ is set; value() checks borrowed_ first and
  // otherwise assumes owned_.
  const Value* borrowed_ = nullptr;
  std::string_view text_;
  bool is_text_ = false;
};

// Declared ahead because the lookups and operators below recurse into it before its definition.
Result<Operand> eval_operand(const Expr& expr, const Event* event, const EvalContext& ctx,
                             const VariableValues& vars);

// The one error for every node that needs a current event when none was given.
Error no_event() { return Error("Event wasn't provided during the evaluation"); }

// ---------------------------------------------------------------------------
// Lookups

// Linear: an entity key holds a handful of entries, and this spares building
// an EntityType for the lookup.
const event::EntityID* find_entity(const event::Entities& entities, std::string_view type) {
  // Returns the first entry of that type, or null when the entity key has none.
  for (const auto& [t, id] : entities) {
    if (t.view() == type) return &id;
  }
  return nullptr;
}

// The plan's answer wins. Without a plan, or for a node the plan does not know, the kind is
// resolved from the memory store's schema on every call: no store is a user error, while a store
// without a memory form is an internal failure.
Result<EvalPlan::Untyped> untyped_kind(const Expr& node, const AttributeKey& key, const EvalContext& ctx) {
  if (ctx.plan) {
    if (const EvalPlan::Untyped* u = ctx.plan->untyped(node)) return *u;
  }
  if (!ctx.store) return fail("event index needed");
  const auto* memory = ctx.store->memory();
  if (!memory) internal_failure("not implemented");
  return resolve_untyped(key, *memory);
}

Result<Operand> evaluate_untyped_attribute(const Expr& node, const Event* event, const EvalContext& ctx,
                                           const AttributeKey& key) {
  const EvalPlan::Untyped u = VT_TRY(untyped_kind(node, key, ctx));
  switch (u) {
    // The message lists the memory store's schema, so that store must be present here.
    case EvalPlan::Untyped::Unrecorded: {
      std::string msg = "Cannot find attribute name " + key.to_string() +
                        " in the schema - available attributes are ";
      if (!ctx.store || !ctx.store->memory()) internal_failure("not implemented");
      event_store::debug_append(msg, ctx.store->memory()->get_schema());
      return fail(std::move(msg));
    }
    case EvalPlan::Untyped::Unguessable:
      return fail("Cannot guess attribute type, you must specify the attribute type in the expression");
    case EvalPlan::Untyped::None: return Operand(Value::None());
    case EvalPlan::Untyped::Wildcard: return Operand(Value::Wildcard());
    // Only this kind reads the event, so a missing event is an error for it alone; None and
    // Wildcard need no event.
    case EvalPlan::Untyped::Attribute:
      if (!event) return fail(no_event());
      return Operand::from_ref(event->find_attribute(key));
  }
  internal_failure("untyped kind out of range");
}

Result<Operand> evaluate_attribute_key(const Expr& node, const Event* event, const AttributeKey& key,
                                       const EvalContext& ctx) {
  // An entities.<type> key reads the id of the event's entity of that type instead of an
  // attribute. For example, entities.user on an event whose user is u1 gives the text u1.
  if (!key.is_single() && key.parts.front() == "entities") {
    if (key.parts.size() < 2) {
      return fail(
          "Nested attribute with the first elemenent entities should have a second element signifying the "
          "entity type");
    }
    // Checked before the lookup below, which reads parts[1] of the event's entities.
    if (!event) return fail("Event should be provided to extract entities key");
    // An event without an entity of that type reads as a missing attribute.
    const std::optional<std::string_view> id = event->entities().find(key.parts[1]);
    if (!id) return Operand(Value::None());
    // A view into the event's entity id, valid while the event is.
    return Operand::text(*id);
  }
  return evaluate_untyped_attribute(node, event, ctx, key);
}

// Quotes both the key and the node, so the error shows which expression needed a context event.
std::string context_needed(const AttributeKey& key, const Expr& node) {
  std::string msg = "Context needed to evaluate context attributes ";
  event::debug_append(msg, key);
  msg += " when evaluating expression ";
  ast::core::debug_append(msg, node);
  return msg;
}

// Resolution order: an entities.<type> key reads the context's entity key; a single-part key
// naming a variable reads its value at the observation date; everything else, including a variable
// with no value at that date, reads the context's event as an attribute would.
Result<Operand> evaluate_context_attribute(const Expr& node, const EvalContext& ctx,
                                           const VariableValues& vars) {
  const AttributeKey& key = node.key();
  if (!key.is_single()) {
    if (key.parts.size() < 2) return fail("Cannot extract second element of the nested attribute key - shouldn't happen");
    if (key.parts.front() == "entities") {
      // Unlike the event form, a missing entity type here is an error, not None.
      if (!ctx.entities) return fail("Entities needed");
      const event::EntityID* id = find_entity(*ctx.entities, key.parts[1]);
      if (!id) {
        std::string msg = "Cannot find entity type ";
        platform::debug_append(msg, event::EntityType(key.parts[1]));
        msg += " to evaluate expression ";
        ast::core::debug_append(msg, node);
        return fail(std::move(msg));
      }
      return Operand::text(id->view());
    }
  } else if (auto var = vars.find(key.parts.front()); var != vars.end()) {
    // The observation time takes precedence; variables_at is used only outside the per-date loop.
    const platform::DateTime* date = ctx.obs_time ? &ctx.obs_time->datetime : ctx.variables_at;
    if (date == nullptr) {
      std::string msg = "Cannot evaluate a variable ";
      event::debug_append(msg, key);
      msg += " without an observation date";
      return fail(std::move(msg));
    }
    // A variable holds one value per date-time. A date it has no value for is not an error: it
    // falls through to reading the context's event.
    auto at = var->second.find(*date);
    // Borrowed, since vars outlive this evaluation.
    if (at != var->second.end()) return Operand::borrow(at->second);
  }
  // Also reached by nested keys other than entities.<type>.
  if (!ctx.event) return fail(context_needed(key, node));
  return evaluate_attribute_key(node, ctx.event, key, ctx);
}

// Looks the type up in the context's entity key, not the event, and returns the id as an owned
// Str.
Result<Value> eval_entity_id(const Expr& node, const EvalContext& ctx) {
  if (!ctx.entities) return fail("Entities needed");
  const event::EntityID* id = find_entity(*ctx.entities, node.entity_type().view());
  if (!id) {
    std::string msg = "Cannot extract entity type ";
    platform::debug_append(msg, node.entity_type());
    return fail(std::move(msg));
  }
  return Value::Str(id->str());
}

// ---------------------------------------------------------------------------
// Numbers

Result<float> to_float(const Operand& o) {
  // scalar::number decides which kinds convert; for any other kind the error quotes the operand's
  // debug form.
  if (std::optional<float> x = scalar::number(o.view())) return *x;
  return fail("Cannot convert " + o.debug() + " to Float");
}

Result<float> ref_to_float(const AttributeRef& r) {
  // Tries the reference's own scalar form first, building no Operand. Only when that fails does it
  // go through the Operand path, whose failure quotes the value.
  if (std::optional<float> x = scalar::number(scalar::of(r))) return *x;
  return to_float(Operand::from_ref(r));
}


// An attribute read straight from the event: a typed node, or an untyped one
// the plan reads as an attribute. None when the general path must decide.
std::optional<AttributeRef> direct_attribute(const Expr& expr, const Event* event, const EvalContext& ctx) {
  // Without an event, nullopt, so that the general path reports the error.
  if (!event) return std::nullopt;
  const AttributeKey* key = direct_attribute_key(expr, ctx.plan);
  if (key == nullptr) return std::nullopt;
  // A Missing attribute is still a reference; from_ref reads it as None.
  return event->find_attribute(*key);
}

// Kept out of line so that eval_float's frame, which recurses through arithmetic, holds no
// Operand.
[[gnu::noinline]] Result<float> float_of_operand(const Expr& expr, const Event* event, const EvalContext& ctx,
                                                const VariableValues& vars) {
  Operand o = VT_TRY(eval_operand(expr, event, ctx, vars));
  return to_float(o);
}

// Tried in order: literals, then a direct attribute, then arithmetic recursing in floats, then the
// general path. For (a + 2) * 3 with a = 1.5, Mul recurses into Add, which reads 1.5 and 2 to give
// 3.5, then 3.5 * 3 gives 10.5, with no Value built at any level.
Result<float> eval_float(const Expr& expr, const Event* event, const EvalContext& ctx,
                         const VariableValues& vars) {
  // Literals and attributes are the common operands: no Value for them.
  if (expr.kind() == Kind::LitNum) return expr.lit_num();
  if (expr.kind() == Kind::LitInt) return float(expr.lit_int());
  if (std::optional<AttributeRef> r = direct_attribute(expr, event, ctx)) return ref_to_float(*r);
  // Arithmetic below arithmetic or ordering stays in floats.
  const std::optional<scalar::Op> op = scalar::operator_of(expr.kind());
  if (op && !scalar::is_ordering(*op)) {
    Result<float> l = eval_float(expr.left(), event, ctx, vars);
    Result<float> r = eval_float(expr.right(), event, ctx, vars);
    // Both sides are evaluated first; the cause of either failure is replaced by this one message.
    if (!l || !r) return fail("Cannot apply function");
    return scalar::arithmetic(*op, *l, *r);
  }
  return float_of_operand(expr, event, ctx, vars);
}

// Both sides are evaluated; their errors are dropped.
template <scalar::Op O>
[[gnu::noinline]] Result<Value> eval_arith(const Expr& expr, const Event* event, const EvalContext& ctx,
                                           const VariableValues& vars) {
  Result<float> l = eval_float(expr.left(), event, ctx, vars);
  Result<float> r = eval_float(expr.right(), event, ctx, vars);
  if (!l || !r) return fail("Cannot apply function");
  if constexpr (scalar::is_ordering(O)) {
    return Value::Bool(scalar::apply<O>(*l, *r));
  } else {
    return Value::Num(scalar::apply<O>(*l, *r));
  }
}

// ---------------------------------------------------------------------------
// Equality, logic, membership, choice

[[gnu::noinline]] Result<bool> eval_eq(const Expr& left, const Expr& right, const Event* event, const EvalContext& ctx,
                     const VariableValues& vars) {
  // Unlike arithmetic, an error on either side is returned unchanged, and the right side is not
  // evaluated after a failing left one.
  Operand l = VT_TRY(eval_operand(left, event, ctx, vars));
  Operand r = VT_TRY(eval_operand(right, event, ctx, vars));
  // scalar::equal decides which kinds compare; nullopt means incomparable, which is an error
  // rather than false.
  if (const std::optional<bool> eq = scalar::equal(l.view(), r.view())) return *eq;
  return fail("Incomparable types " + l.debug() + " == " + r.debug());
}

using scalar::Truth;

// Wraps scalar::truth so that the Boolean cases below read alike.
Truth truth_of(bool b) { return scalar::truth(b); }

// Declared ahead because eval_truth and eval_in are mutually reachable through eval_operand.
Result<bool> eval_in(const Expr& value_expr, const Expr& list_expr, const Event* event, const EvalContext& ctx,
                     const VariableValues& vars);
Result<Truth> eval_truth(const Expr& expr, const Event* event, const EvalContext& ctx,
                         const VariableValues& vars);

// Same evaluation as eval_arith, but it yields a Truth for eval_truth instead of a Bool Value.
template <scalar::Op O>
Result<Truth> compare(const Expr& expr, const Event* event, const EvalContext& ctx, const VariableValues& vars) {
  Result<float> l = eval_float(expr.left(), event, ctx, vars);
  Result<float> r = eval_float(expr.right(), event, ctx, vars);
  if (!l || !r) return fail("Cannot apply function");
  return truth_of(scalar::apply<O>(*l, *r));
}

// And / or: no short circuit; the right side is evaluated (and its error
// reported) after a successful left side.
Result<Truth> eval_logic_truth(const Expr& expr, const Event* event, const EvalContext& ctx,
                               const VariableValues& vars) {
  const Truth l = VT_TRY(eval_truth(expr.left(), event, ctx, vars));
  const Truth r = VT_TRY(eval_truth(expr.right(), event, ctx, vars));
  // scalar::logic combines the two truths, as And when the node is And and as Or otherwise.
  return truth_of(scalar::logic(expr.kind() == Kind::And, l, r));
}

// The Boolean nodes compute their truth without building a Value.
Result<Truth> eval_truth(const Expr& expr, const Event* event, const EvalContext& ctx,
                         const VariableValues& vars) {
  // Each Boolean kind computes its own truth. Neq and NotIn negate the Eq and In results, so
  // incomparable types stay errors for them as well. Any other node is evaluated as an operand and
  // judged by scalar::truth.
  const Kind k = expr.kind();
  if (k == Kind::Greater) return compare<scalar::Op::Greater>(expr, event, ctx, vars);
  if (k == Kind::Less) return compare<scalar::Op::Less>(expr, event, ctx, vars);
  if (k == Kind::GreaterEq) return compare<scalar::Op::GreaterEq>(expr, event, ctx, vars);
  if (k == Kind::LessEq) return compare<scalar::Op::LessEq>(expr, event, ctx, vars);
  if (k == Kind::Eq) return truth_of(VT_TRY(eval_eq(expr.left(), expr.right(), event, ctx, vars)));
  if (k == Kind::Neq) return truth_of(!VT_TRY(eval_eq(expr.left(), expr.right(), event, ctx, vars)));
  if (k == Kind::In) return truth_of(VT_TRY(eval_in(expr.left(), expr.right(), event, ctx, vars)));
  if (k == Kind::NotIn) return truth_of(!VT_TRY(eval_in(expr.left(), expr.right(), event, ctx, vars)));
  if (k == Kind::And || k == Kind::Or) return eval_logic_truth(expr, event, ctx, vars);
  if (k == Kind::LitBool) return truth_of(expr.lit_bool());
  Operand o = VT_TRY(eval_operand(expr, event, ctx, vars));
  return scalar::truth(o.view());
}

[[gnu::noinline]] Result<Value> eval_logic(const Expr& expr, const Event* event, const EvalContext& ctx,
                         const VariableValues& vars) {
  // Turns the truth into a Bool value through scalar::passes, the same rule the filter uses.
  return Value::Bool(scalar::passes(VT_TRY(eval_logic_truth(expr, event, ctx, vars))));
}

// Names the list's type for the error message. The tuple literals are named from the tree; only
// for any other list is `list` dereferenced, and eval_in sets it in exactly that case.
std::string_view list_kind_name(const Expr& list_expr, const Operand* list) {
  const Kind k = list_expr.kind();
  if (k == Kind::TupleLitBool) return value::to_string(ValueType::VecBool);
  if (k == Kind::TupleLitNum) return value::to_string(ValueType::VecNum);
  if (k == Kind::TupleLitInt) return value::to_string(ValueType::VecInt);
  if (k == Kind::TupleLitStr) return value::to_string(ValueType::VecCat);
  if (list->kind() == Value::Kind::Str) return value::to_string(ValueType::Str);
  return value::to_string(list->value().type());
}

[[gnu::noinline]] Result<bool> eval_in(const Expr& value_expr, const Expr& list_expr, const Event* event, const EvalContext& ctx,
                     const VariableValues& vars) {
  // The value is evaluated before the list, so its error is the one reported first.
  Operand v = VT_TRY(eval_operand(value_expr, event, ctx, vars));
  // A tuple literal is read in the tree; any other list is evaluated.
  const std::vector<std::string>* strs = nullptr;
  const std::vector<int32_t>* ints = nullptr;
  const std::vector<float>* floats = nullptr;
  const std::vector<ast::core::OrderedFloat>* tuple_floats = nullptr;
  std::optional<Operand> list;
  const Kind lk = list_expr.kind();
  if (lk == Kind::TupleLitStr) {
    strs = &list_expr.tuple_str();
  } else if (lk == Kind::TupleLitInt) {
    ints = &list_expr.tuple_int();
  } else if (lk == Kind::TupleLitNum) {
    tuple_floats = &list_expr.tuple_num();
  } else if (lk != Kind::TupleLitBool) {
    // The evaluated list is kept alive in `list`, because the vector pointers below point into it.
    // A text operand sets no pointer.
    list.emplace(VT_TRY(eval_operand(list_expr, event, ctx, vars)));
    if (list->kind() != Value::Kind::Str) {
      strs = list->value().get_if<std::vector<std::string>>();
      ints = list->value().get_if<std::vector<int32_t>>();
      floats = list->value().get_if<std::vector<float>>();
    }
  }
  const Value::Kind k = v.kind();
  // A missing value is in no list, as it equals nothing.
  if (k == Value::Kind::None) return false;
  if (strs) {
    // scalar::in_texts answers nullopt when the value is not text-comparable; the Int and Num
    // checks below are then tried.
    if (const std::optional<bool> in = scalar::in_texts(v.view(), *strs)) return *in;
  }
  // Int values match only Int lists. For example, 3 in (3.0) has an Int value and a Num list, so
  // it reaches the type error below.
  if (k == Value::Kind::Int && ints) {
    const int32_t n = *v.value().get_if<int32_t>();
    return std::find(ints->begin(), ints->end(), n) != ints->end();
  }
  // Exact float equality, for both evaluated lists and tuple literals.
  if (k == Value::Kind::Num && (floats || tuple_floats)) {
    const float x = *v.value().get_if<float>();
    if (floats) return std::any_of(floats->begin(), floats->end(), [&](float y) { return x == y; });
    return std::any_of(tuple_floats->begin(), tuple_floats->end(),
                       [&](ast::core::OrderedFloat y) { return x == y.value; });
  }
  std::string msg =
      "Can only compare the values and lists of the same type. In your example the value is ";
  msg += k == Value::Kind::Str ? value::to_string(ValueType::Str) : value::to_string(v.value().type());
  msg += ", and the list is ";
  msg += list_kind_name(list_expr, list ? &*list : nullptr);
  return fail(std::move(msg));
}

// ---------------------------------------------------------------------------
// Mathematics

// One argument; a failing conversion loses its cause.
template <typename F>
[[gnu::noinline]] Result<Value> eval_math1(const ast::core::ExprFunc& call, const Event* event, const EvalContext& ctx,
                         const VariableValues& vars, F f) {
  // f receives the float and its result becomes a Num.
  Result<float> x = eval_float(call.args[0], event, ctx, vars);
  if (!x) return fail("Cannot apply function");
  return Value::Num(f(*x));
}

// Two arguments; a failing conversion is quoted, the left one's first.
template <typename F>
[[gnu::noinline]] Result<Value> eval_math2(const ast::core::ExprFunc& call, const Event* event, const EvalContext& ctx,
                         const VariableValues& vars, F f) {
  // Both arguments are evaluated before either is checked.
  Result<float> l = eval_float(call.args[0], event, ctx, vars);
  Result<float> r = eval_float(call.args[1], event, ctx, vars);
  if (!l) return fail("Cannot apply function: " + l.error().to_string());
  if (!r) return fail("Cannot apply function: " + r.error().to_string());
  return Value::Num(f(*l, *r));
}

}  // namespace

namespace {

// All three arguments are evaluated first. For example, clamp(15, 0, 10) gives 10. A NaN x passes
// both comparisons and is returned as is.
[[gnu::noinline]] Result<Value> eval_clamp(const ast::core::ExprFunc& call, const Event* event, const EvalContext& ctx,
                         const VariableValues& vars) {
  Result<float> x = eval_float(call.args[0], event, ctx, vars);
  Result<float> lo = eval_float(call.args[1], event, ctx, vars);
  Result<float> hi = eval_float(call.args[2], event, ctx, vars);
  if (!x || !lo || !hi) return fail("Cannot apply function");
  // Inverted or NaN bounds are treated as an internal failure, not a user error.
  if (!(*lo <= *hi)) internal_failure("clamp: min > max, or a bound is NaN");
  if (*x < *lo) return Value::Num(*lo);
  if (*x > *hi) return Value::Num(*hi);
  return Value::Num(*x);
}

[[gnu::noinline]] Result<Value> eval_if(const ast::core::ExprFunc& call, const Event* event, const EvalContext& ctx,
                      const VariableValues& vars) {
  // scalar::condition decides what counts as true or false; anything else is an error.
  Operand c = VT_TRY(eval_operand(call.args[0], event, ctx, vars));
  const std::optional<bool> b = scalar::condition(c.view());
  if (!b) return fail("Condition must be true/false");
  // Only the chosen branch is evaluated, so an error in the other branch is never seen.
  return eval_simple_expr(call.args[*b ? 1 : 2], event, ctx, vars);
}

[[gnu::noinline]] Result<Value> eval_coalesce(const ast::core::ExprFunc& call, const Event* event, const EvalContext& ctx,
                            const VariableValues& vars) {
  // An error in the first argument is returned; the second argument is evaluated only when the
  // first is None.
  Value first = VT_TRY(eval_simple_expr(call.args[0], event, ctx, vars));
  if (!first.is_none()) return first;
  return eval_simple_expr(call.args[1], event, ctx, vars);
}

// A call goes where its row of the function table (ast/core.h) sends it:
// a function of numbers is computed here from its row's definition, every
// other family's from its row's definition by evaluation/families.h, so
// that no list of functions is kept here.
[[gnu::noinline]] Result<Value> eval_function(const ast::core::ExprFunc& call, const Event* event, const EvalContext& ctx,
                            const VariableValues& vars) {
  const ast::core::FuncFamily family = ast::core::family(call.kind);
  switch (family) {
    case ast::core::FuncFamily::Math:
      if (evaluation::defines_math(call.kind)) {
        // A math function the table defines takes one argument or two; any arity other than 1 is
        // read as two.
        if (ast::core::arity(call.kind) == 1) {
          return eval_math1(call, event, ctx, vars, [&](float x) { return evaluation::math1(call.kind, x); });
        }
        return eval_math2(call, event, ctx, vars,
                          [&](float a, float b) { return evaluation::math2(call.kind, a, b); });
      }
      // Clamp takes three arguments and is computed here with its own bound check.
      if (call.kind == Func::Clamp) return eval_clamp(call, event, ctx, vars);
      internal_failure("not implemented");
    case ast::core::FuncFamily::Choice:
      if (call.kind == Func::Coalesce) return eval_coalesce(call, event, ctx, vars);
      if (call.kind == Func::If) return eval_if(call, event, ctx, vars);
      internal_failure("choice: not a function the interpreter computes");
    case ast::core::FuncFamily::Text:
    case ast::core::FuncFamily::Regex:
    case ast::core::FuncFamily::Date:
      return evaluation::eval_family_function(family, call.kind, event, ctx, vars, std::span<const Expr>(call.args));
  }
  internal_failure("function family out of range");
}

// ---------------------------------------------------------------------------
// The walk

// The nodes that read what lives elsewhere are borrowed; the rest own their value.
Result<Operand> eval_operand(const Expr& expr, const Event* event, const EvalContext& ctx,
                             const VariableValues& vars) {
  // The node's kind is not checked against the value: the value read is the
  // result, whatever its kind.
  if (std::optional<AttributeRef> r = direct_attribute(expr, event, ctx)) return Operand::from_ref(*r);
  // direct_attribute returns a key for every typed attribute, so a typed node that reaches this
  // line had no event.
  const Kind k = expr.kind();
  if (is_typed_attribute(k)) return fail(no_event());
  // An untyped node reaches this line when there is no plan, when its kind is not Attribute, or
  // when it is an entities key.
  if (k == Kind::AttrUntyped) return evaluate_attribute_key(expr, event, expr.key(), ctx);
  if (k == Kind::ContextAttr) return evaluate_context_attribute(expr, ctx, vars);
  if (k == Kind::LitStr) return Operand::text(expr.text());
  if (k == Kind::EventType) {
    if (!event) return fail(no_event());
    return Operand::text(event->event_type().view());
  }
  if (k == Kind::EventId) {
    if (!event) return fail(no_event());
    // An event without an id reads as empty text.
    return Operand::text(event->event_id().value_or(std::string_view()));
  }
  // Every other kind is computed and owned.
  return Operand(VT_TRY(eval_simple_expr(expr, event, ctx, vars)));
}

// The cases of eval_simple_expr with locals of their own, kept out of its
// frame: every level of a deep tree passes through that frame.
[[gnu::noinline]] Result<Value> eval_copied(const Expr& expr, const Event* event, const EvalContext& ctx,
                                            const VariableValues& vars) {
  // The borrowed and text operands of these kinds are copied into an owned Value here.
  Operand o = VT_TRY(eval_operand(expr, event, ctx, vars));
  return std::move(o).take();
}

// REQUIRES: a tuple literal.
[[gnu::noinline]] Result<Value> eval_tuple(const Expr& expr) {
  const Kind k = expr.kind();
  if (k == Kind::TupleLitBool) return Value(Value::Repr(std::vector<bool>(expr.tuple_bool())));
  if (k == Kind::TupleLitInt) return Value(Value::Repr(std::vector<int32_t>(expr.tuple_int())));
  if (k == Kind::TupleLitStr) return Value(Value::Repr(std::vector<std::string>(expr.tuple_str())));
  std::vector<float> xs;
  xs.reserve(expr.tuple_num().size());
  for (ast::core::OrderedFloat x : expr.tuple_num()) xs.push_back(x.value);
  return Value(Value::Repr(std::move(xs)));
}

[[gnu::noinline]] Result<Value> eval_not(const Expr& expr, const Event* event, const EvalContext& ctx,
                                         const VariableValues& vars) {
  Operand o = VT_TRY(eval_operand(expr.operand(), event, ctx, vars));
  // Only what scalar::condition accepts can be negated; anything else is an error.
  const std::optional<bool> b = scalar::condition(o.view());
  if (!b) return fail("Not expression must be true/false");
  return Value::Bool(!*b);
}

[[gnu::noinline]] Result<Value> eval_alias(const Expr& expr, const Event* event, const EvalContext& ctx,
                                           const VariableValues& vars) {
  // The inner value is computed first and then wrapped under the node's name.
  Value inner = VT_TRY(eval_simple_expr(expr.inner(), event, ctx, vars));
  return Value::WithAlias(expr.name(), std::move(inner));
}

// Eq, Neq, In, NotIn.
[[gnu::noinline]] Result<Value> eval_boolean(const Expr& expr, const Event* event, const EvalContext& ctx,
                                             const VariableValues& vars) {
  // Shares eval_truth with the filter, so a value and a filter decision agree.
  return Value::Bool(scalar::passes(VT_TRY(eval_truth(expr, event, ctx, vars))));
}

}  // namespace

// An entities key is excluded because it reads the event's entity id, not an attribute. An untyped
// node qualifies only when the plan says Attribute; without a plan the general path resolves it.
const event::AttributeKey* direct_attribute_key(const Expr& node, const EvalPlan* plan) {
  const Kind k = node.kind();
  if (is_typed_attribute(k)) return &node.key();
  if (k != Kind::AttrUntyped || plan == nullptr) return nullptr;
  const AttributeKey& key = node.key();
  if (!key.is_single() && key.parts.front() == "entities") return nullptr;
  const EvalPlan::Untyped* u = plan->untyped(node);
  if (!u || *u != EvalPlan::Untyped::Attribute) return nullptr;
  return &key;
}

Result<Value> eval_window_bound(const Expr& bound, platform::DateTime t) {
  // The observation has the bound's time and no event id.
  const obs_dates::ObservationTime obs{t, std::nullopt};
  EvalContext ctx;
  ctx.obs_time = &obs;
  // One empty set of variables shared by every call. A bound that reads an event, an entity or the
  // store fails for want of it.
  static const VariableValues kNoVariables;
  return eval_simple_expr(bound, nullptr, ctx, kNoVariables);
}

Result<float> eval_and_convert_to_float(const Expr& expr, const Event* event, const EvalContext& ctx,
                                        const VariableValues& vars) {
  // Goes through eval_float, so literals, attributes and arithmetic convert without building a
  // Value.
  return eval_float(expr, event, ctx, vars);
}

// Dispatches every node kind exactly once. Recursion goes through the helpers, which are kept out
// of line so that this frame stays small at every level of the tree.
Result<Value> eval_simple_expr(const Expr& expr, const Event* event, const EvalContext& ctx,
                               const VariableValues& vars) {
  switch (expr.kind()) {
    case Kind::FullQuery:
      internal_failure("Full queries are evaluated using a different path");
    case Kind::EventTime:
      if (!event) return fail(no_event());
      return Value::DateTime(event->event_time());
    case Kind::ObservationDate:
      if (!ctx.obs_time) return fail("Need observation date here");
      return Value::DateTime(ctx.obs_time->datetime);
    case Kind::EntityId:
      return eval_entity_id(expr, ctx);
    case Kind::EventType:
    case Kind::EventId:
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
    case Kind::LitStr:
      // These nodes are read as operands, possibly borrowed, and copied once here.
      return eval_copied(expr, event, ctx, vars);
    case Kind::None: return Value::None();
    case Kind::Wildcard: return Value::Wildcard();
    case Kind::LitBool: return Value::Bool(expr.lit_bool());
    case Kind::LitNum: return Value::Num(expr.lit_num());
    case Kind::LitInt: return Value::Int(expr.lit_int());
    case Kind::LitDate: return Value::Date(expr.lit_date());
    case Kind::LitDateTime: return Value::DateTime(expr.lit_datetime());
    case Kind::TupleLitBool:
    case Kind::TupleLitNum:
    case Kind::TupleLitInt:
    case Kind::TupleLitStr:
      return eval_tuple(expr);
    case Kind::Cons:
    case Kind::Select:
      internal_failure("not yet implemented");
    case Kind::Add: return eval_arith<scalar::Op::Add>(expr, event, ctx, vars);
    case Kind::Sub: return eval_arith<scalar::Op::Sub>(expr, event, ctx, vars);
    case Kind::Mul: return eval_arith<scalar::Op::Mul>(expr, event, ctx, vars);
    case Kind::Div: return eval_arith<scalar::Op::Div>(expr, event, ctx, vars);
    case Kind::GreaterEq: return eval_arith<scalar::Op::GreaterEq>(expr, event, ctx, vars);
    case Kind::LessEq: return eval_arith<scalar::Op::LessEq>(expr, event, ctx, vars);
    case Kind::Greater: return eval_arith<scalar::Op::Greater>(expr, event, ctx, vars);
    case Kind::Less: return eval_arith<scalar::Op::Less>(expr, event, ctx, vars);
    case Kind::Eq:
    case Kind::Neq:
    case Kind::In:
    case Kind::NotIn:
      return eval_boolean(expr, event, ctx, vars);
    case Kind::And:
    case Kind::Or:
      return eval_logic(expr, event, ctx, vars);
    case Kind::Not:
      return eval_not(expr, event, ctx, vars);
    case Kind::Aggr:
      // An aggregation reads the context and variables only; the current event is not passed on.
      return aggr::eval_agg(expr.aggr(), ctx, vars);
    case Kind::Having:
      internal_failure("not implemented");
    case Kind::Alias:
      return eval_alias(expr, event, ctx, vars);
    case Kind::VariableAssign:
      // Evaluated as its inner expression; nothing is assigned here.
      return eval_simple_expr(expr.inner(), event, ctx, vars);
    case Kind::Function:
      return eval_function(expr.func(), event, ctx, vars);
    case Kind::ParsingError:
      // The node's text is the error message.
      return fail(expr.text());
  }
  internal_failure("expression kind out of range");
}

// ---------------------------------------------------------------------------
// The store's filter

Result<std::vector<const Event*>> filter_events_by_condition(const Expr& condition,
                                                             std::span<const Event* const> events,
                                                             const event_store::MemoryEventStore& store,
                                                             const event_index::QueryConfig& config,
                                                             const VariableValues& vars,
                                                             platform::Interrupt* interrupt) {
  // The store handle, plan and context are local to this scan, so each call plans the condition
  // anew.
  const event_store::EventStoreImpl handle(store);
  const EvalPlan plan = EvalPlan::build(condition, &handle);
  const event_index::EventScopeConfig all_events{event_index::EventScopeConfig::AllEvents{}};
  EvalContext ctx;
  ctx.event_scope = &all_events;
  ctx.store = &handle;
  ctx.query_config = &config;
  ctx.plan = &plan;
  ctx.interrupt = interrupt;
  std::vector<const Event*> kept;
  for (const Event* e : events) {
    // Polled before every event, so a long scan stops soon after an interrupt.
    if (ctx.interrupted()) return fail(platform::interrupted());
    // Kept exactly when the condition's value is Bool true.
    if (scalar::passes(VT_TRY(eval_truth(condition, e, ctx, vars)))) kept.push_back(e);
  }
  return kept;
}

}  // namespace veltrane::eval
