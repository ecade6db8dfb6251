// The operators' semantics over one value each side: equality, the
// orderings, arithmetic, truth, and the reading of a value as a number.
// The interpreter, the per-date columns (query_plan_exprs) and the kernels'
// where conditions each hold their operands in a form of their own (a
// Value or a borrowed text, a typed column, an event's attribute); each
// views an operand as a Scalar and calls these, so that every path computes
// the same value and none restates the rules.
//
// The rules, as the language has them:
//  1. Numbers: a Num is itself, an Int its nearest 32-bit float; every
//     other kind (Bool, texts, dates) is no number. Arithmetic and the
//     orderings take two numbers, in 32-bit IEEE float (NaN, infinities,
//     division by zero as IEEE has them); any other operand is an error.
//  2. Equality: None equals nothing (= is false, != true, even None with
//     None); Bool with Bool, text with text, two Ints exactly, else two
//     numbers as floats within the float epsilon (equal infinities are
//     equal; NaN equals nothing); any other pair is incomparable, an error.
//     Membership in a tuple of texts is equality with one of them.
//  3. Truth: a where condition passes at Bool true alone. A side of and /
//     or that is no Boolean makes the whole result false, whatever the
//     other side; both sides are always evaluated. The condition of if and
//     the operand of not must be Booleans (else an error).
//
// Thread safety: pure functions.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "engine/ast/core.h"
#include "engine/event.h"
#include "engine/value.h"

namespace veltrane::evaluation::scalar {

// The kinds of an operand as the operators tell them apart.
enum class Kind : uint8_t {
  None,   // missing data
  Bool,   // `flag`
  Int,    // `n`, and `x` its nearest float
  Num,    // `x`
  Str,    // `text`
  Other,  // any other kind: dates, date-times, lists, maps, an aliased value
};

// One operand, viewed where it lives: its text is borrowed.
struct Scalar {
  Kind kind = Kind::None;
  bool flag = false;
  int32_t n = 0;
  float x = 0.0f;
  std::string_view text;

  static constexpr Scalar none() { return {}; }
  static constexpr Scalar boolean(bool b) { return make(Kind::Bool, b, 0, 0.0f, {}); }
  static constexpr Scalar integer(int32_t i) { return make(Kind::Int, false, i, float(i), {}); }
  static constexpr Scalar number(float f) { return make(Kind::Num, false, 0, f, {}); }
  static constexpr Scalar str(std::string_view s) { return make(Kind::Str, false, 0, 0.0f, s); }
  static constexpr Scalar other() { return make(Kind::Other, false, 0, 0.0f, {}); }

 private:
  static constexpr Scalar make(Kind k, bool b, int32_t i, float f, std::string_view s) {
    Scalar out;
    out.kind = k;
    out.flag = b;
    out.n = i;
    out.x = f;
    out.text = s;
    return out;
  }
};

// A value as an operand; borrows `v`'s text.
Scalar of(const value::Value& v);
// What an event's attribute names, as an operand (Missing is None);
// borrows from the event.
Scalar of(const event::AttributeRef& r);

// Rule 1: whether operands of kind `k` read as numbers.
constexpr bool is_number(Kind k) { return k == Kind::Num || k == Kind::Int; }
// Rule 1: the number an operand reads as, or none.
constexpr std::optional<float> number(const Scalar& s) {
  if (is_number(s.kind)) return s.x;
  return std::nullopt;
}

// The binary operators over numbers (rule 1).
enum class Op : uint8_t { Add, Sub, Mul, Div, Less, LessEq, Greater, GreaterEq };

// Whether `op` gives a Bool (an ordering) rather than a Num.
constexpr bool is_ordering(Op op) { return op >= Op::Less; }

// The operator of a tree node: + - * / < <= > >=; none for any other kind.
constexpr std::optional<Op> operator_of(ast::core::Expr::Kind k) {
  using K = ast::core::Expr::Kind;
  switch (k) {
    case K::Add: return Op::Add;
    case K::Sub: return Op::Sub;
    case K::Mul: return Op::Mul;
    case K::Div: return Op::Div;
    case K::Less: return Op::Less;
    case K::LessEq: return Op::LessEq;
    case K::Greater: return Op::Greater;
    case K::GreaterEq: return Op::GreaterEq;
    default: return std::nullopt;
  }
}

// `a op b`: a float for arithmetic, a bool for an ordering.
template <Op O>
constexpr auto apply(float a, float b) {
  if constexpr (O == Op::Add) return a + b;
  if constexpr (O == Op::Sub) return a - b;
  if constexpr (O == Op::Mul) return a * b;
  if constexpr (O == Op::Div) return a / b;
  if constexpr (O == Op::Less) return a < b;
  if constexpr (O == Op::LessEq) return a <= b;
  if constexpr (O == Op::Greater) return a > b;
  if constexpr (O == Op::GreaterEq) return a >= b;
}

// f(std::integral_constant<Op, op>{}): a loop over many rows picks its
// operator once, outside the loop.
template <typename F>
constexpr decltype(auto) with_op(Op op, F&& f) {
  switch (op) {
    case Op::Add: return f(std::integral_constant<Op, Op::Add>{});
    case Op::Sub: return f(std::integral_constant<Op, Op::Sub>{});
    case Op::Mul: return f(std::integral_constant<Op, Op::Mul>{});
    case Op::Div: return f(std::integral_constant<Op, Op::Div>{});
    case Op::Less: return f(std::integral_constant<Op, Op::Less>{});
    case Op::LessEq: return f(std::integral_constant<Op, Op::LessEq>{});
    case Op::Greater: return f(std::integral_constant<Op, Op::Greater>{});
    case Op::GreaterEq: return f(std::integral_constant<Op, Op::GreaterEq>{});
  }
  return f(std::integral_constant<Op, Op::GreaterEq>{});
}

// Arithmetic `a op b`. REQUIRES: !is_ordering(op).
inline float arithmetic(Op op, float a, float b) {
  return with_op(op, [&](auto o) -> float {
    if constexpr (is_ordering(o)) {
      return 0.0f;
    } else {
      return apply<o>(a, b);
    }
  });
}
// The ordering `a op b`. REQUIRES: is_ordering(op).
inline bool order(Op op, float a, float b) {
  return with_op(op, [&](auto o) -> bool {
    if constexpr (is_ordering(o)) {
      return apply<o>(a, b);
    } else {
      return false;
    }
  });
}

// Two numbers as = compares them when either is a Num (rule 2).
inline bool floats_equal(float a, float b) {
  // Equal infinities differ by NaN; they are still equal.
  return a == b || std::fabs(a - b) < FLT_EPSILON;
}

// Rule 2: whether a = b; none where the pair is incomparable.
constexpr std::optional<bool> equal(const Scalar& a, const Scalar& b) {
  if (a.kind == Kind::None || b.kind == Kind::None) return false;
  if (a.kind == Kind::Bool && b.kind == Kind::Bool) return a.flag == b.flag;
  if (a.kind == Kind::Str && b.kind == Kind::Str) return a.text == b.text;
  if (a.kind == Kind::Int && b.kind == Kind::Int) return a.n == b.n;
  const std::optional<float> x = number(a), y = number(b);
  if (x && y) return floats_equal(*x, *y);
  return std::nullopt;
}

// `v in texts`, a tuple of texts: a text by equality; None is in none;
// none (an error) for any other kind.
template <typename Texts>
constexpr std::optional<bool> in_texts(const Scalar& v, const Texts& texts) {
  if (v.kind == Kind::None) return false;
  if (v.kind != Kind::Str) return std::nullopt;
  for (const auto& t : texts) {
    if (std::string_view(t) == v.text) return true;
  }
  return false;
}

// Rule 3: an operand of and / or, or a where condition's value.
enum class Truth : uint8_t { False, True, NotBool };

constexpr Truth truth(bool b) { return b ? Truth::True : Truth::False; }
constexpr Truth truth(const Scalar& s) { return s.kind == Kind::Bool ? truth(s.flag) : Truth::NotBool; }

// `a and b` (`conjunction`) or `a or b`.
constexpr bool logic(bool conjunction, Truth a, Truth b) {
  if (a == Truth::NotBool || b == Truth::NotBool) return false;
  const bool p = a == Truth::True, q = b == Truth::True;
  return conjunction ? p && q : p || q;
}

// Whether a where condition of this truth, or value, passes its row.
constexpr bool passes(Truth t) { return t == Truth::True; }
inline bool passes(const value::Value& v);

// The condition of if, or the operand of not: its Boolean, or none (an
// error).
constexpr std::optional<bool> condition(const Scalar& s) {
  if (s.kind == Kind::Bool) return s.flag;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Implementation

inline Scalar of(const value::Value& v) {
  switch (v.kind()) {
    case value::Value::Kind::None: return Scalar::none();
    case value::Value::Kind::Bool: return Scalar::boolean(*v.get_if<bool>());
    case value::Value::Kind::Int: return Scalar::integer(*v.get_if<int32_t>());
    case value::Value::Kind::Num: return Scalar::number(*v.get_if<float>());
    case value::Value::Kind::Str: return Scalar::str(*v.get_if<std::string>());
    case value::Value::Kind::Wildcard:
    case value::Value::Kind::MapNum:
    case value::Value::Kind::MapStr:
    case value::Value::Kind::VecBool:
    case value::Value::Kind::VecNum:
    case value::Value::Kind::VecInt:
    case value::Value::Kind::VecStr:
    case value::Value::Kind::Date:
    case value::Value::Kind::DateTime:
    case value::Value::Kind::Map:
    case value::Value::Kind::ValueWithAlias:
    case value::Value::Kind::NotCalculatedYet: return Scalar::other();
  }
  return Scalar::other();
}

inline Scalar of(const event::AttributeRef& r) {
  switch (r.kind) {
    case event::AttributeRef::Kind::Missing:
    case event::AttributeRef::Kind::None: return Scalar::none();
    case event::AttributeRef::Kind::Bool: return Scalar::boolean(r.flag);
    case event::AttributeRef::Kind::Num: return Scalar::number(r.num);
    case event::AttributeRef::Kind::Str: return Scalar::str(r.str);
    case event::AttributeRef::Kind::Stored: return of(*r.value);
  }
  return Scalar::other();
}

inline bool passes(const value::Value& v) { return passes(truth(of(v))); }

}  // namespace veltrane::evaluation::scalar
