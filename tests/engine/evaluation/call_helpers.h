// Calls a function family's entry point with literal arguments, as the
// interpreter would with the argument expressions of a call.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "engine/ast/core.h"
#include "engine/eval.h"
#include "engine/event_store/event_store.h"
#include "engine/platform/error.h"
#include "engine/value.h"

namespace veltrane::evaluation::testing {

using ast::core::Expr;
using ast::core::ExprFuncDiscriminants;
using value::Value;

// The literal expression that evaluates to `v`.
inline Expr literal(const Value& v) {
  if (v.is_none()) return Expr::make_leaf(Expr::Kind::None);
  if (const auto* b = v.get_if<bool>()) return Expr::make_lit_bool(*b);
  if (const auto* x = v.get_if<float>()) return Expr::make_lit_num(*x);
  if (const auto* n = v.get_if<int32_t>()) return Expr::make_lit_int(*n);
  if (const auto* s = v.get_if<std::string>()) return Expr::make_lit_str(*s);
  if (const auto* d = v.get_if<platform::Date>()) return Expr::make_lit_date(*d);
  if (const auto* t = v.get_if<platform::DateTime>()) return Expr::make_lit_datetime(*t);
  internal_failure("no literal for this value");
}

using EntryPoint = Result<Value> (*)(ExprFuncDiscriminants, const event::Event*, const eval::EvalContext&,
                                     const event_index::VariableValues&, std::span<const Expr>);

inline Result<Value> call_exprs(EntryPoint entry, ExprFuncDiscriminants kind, const std::vector<Expr>& args) {
  const eval::EvalContext ctx;
  const event_index::VariableValues vars;
  return entry(kind, nullptr, ctx, vars, args);
}

inline Result<Value> call(EntryPoint entry, ExprFuncDiscriminants kind, const std::vector<Value>& args) {
  std::vector<Expr> exprs;
  for (const Value& v : args) exprs.push_back(literal(v));
  return call_exprs(entry, kind, exprs);
}

// "ok: <debug form>" or "error: <message and causes>", for one-line comparisons.
inline std::string outcome(const Result<Value>& r) {
  if (!r) return "error: " + r.error().to_string();
  std::string out = "ok: ";
  value::debug_append(out, *r);
  return out;
}

// An aliased literal: its kind is the inner value's, yet the families refuse it.
inline std::vector<Expr> aliased(const Value& v) {
  std::vector<Expr> out;
  out.push_back(Expr::make_alias("x", literal(v)));
  return out;
}

// A store holding one event, to evaluate feature texts against it (the
// attribute kinds come from the store).
class OneEventStore {
 public:
  explicit OneEventStore(std::string_view json) : store_(event_store::MemoryEventStore()) {
    Result<event::Event> e = event::Event::deserialize(json);
    if (!e) internal_failure("bad test event: " + e.error().to_string());
    Result<void> r = store_.insert(*std::move(e));
    if (!r) internal_failure("cannot insert the test event: " + r.error().to_string());
    event_ = store_.all_events().value().back();
    ctx_.store = &store_;
  }

  Result<Value> eval(std::string_view text) const {
    Result<Expr> e = Expr::from_str(text);
    if (!e) return fail("does not parse: " + e.error().to_string());
    return eval::eval_simple_expr(*e, event_, ctx_, vars_);
  }

 private:
  event_store::EventStoreImpl store_;
  const event::Event* event_ = nullptr;
  eval::EvalContext ctx_;
  event_index::VariableValues vars_;
};

inline Value S(std::string s) { return Value::Str(std::move(s)); }
inline Value I(int32_t n) { return Value::Int(n); }
inline Value B(bool b) { return Value::Bool(b); }
inline Value N(float x) { return Value::Num(x); }
inline Value D(int32_t y, uint32_t m, uint32_t d) { return Value::Date(*platform::Date::from_ymd(y, m, d)); }
inline Value DT(int32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi, uint32_t s, uint32_t nanos = 0) {
  return Value::DateTime(*platform::DateTime::from_parts(y, mo, d, h, mi, s, nanos));
}
inline Value VS(std::vector<std::string> xs) { return Value(Value::Repr(std::move(xs))); }

}  // namespace veltrane::evaluation::testing
