// The aggregated expressions and where conditions of the kernels beyond a
// plain attribute (private to query_plan.cpp): any tree whose value at a
// row depends on that row's event alone (its fields, nested keys,
// event_time, event_type, event_id), on literals and on variables that hold
// one literal, through arithmetic, comparisons, logic, membership, choice
// and the functions of the language but the clock's.
//
// Such a tree is evaluated once per row of the entity's fetch, by the
// interpreter's own evaluation of the tree at that event, in the very
// context in which the interpreter's sliding path evaluates it (the
// entity's, no observation date, the variables read at one date-time): the
// kernels read its value as they read an attribute's, and a row whose
// evaluation fails makes the kernel decline, so that the interpreter gives
// the error.
//
// A tree made of the per-date expressions' nodes (query_plan_exprs.h:
// arithmetic, orderings, = and !=, and / or, coalesce, if, date_diff, the
// mathematical functions) over attributes read straight from the event,
// event_time, literals and literal variables is evaluated over all the
// rows at once, node by node as typed columns, with those nodes' own
// semantics (the interpreter's); where a row fails there, the rows are
// evaluated one by one instead, so that each row's failure is its own.
//
// Two usual conditions are judged without the interpreter's walk, as it
// judges them: event_type = / != a text, or in / not in a tuple of texts;
// an attribute in / not in a tuple of texts (where it holds a text or
// nothing; any other value goes through the interpreter).
//
// Left to the interpreter: anything that reads obs_dt, an aggregation, a
// context attribute or a variable other than one defined once by a literal
// before the reader (its value may change from date to date), an untyped
// name the store never recorded or recorded without a kind, an alias, and
// now / current_date / current_time.
//
// Thread safety: a RowExpr is immutable once compiled and shared by the
// workers; the context made for the rows has one owner.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "engine/ast/core.h"
#include "engine/eval.h"
#include "engine/evaluation/scalar.h"
#include "engine/query_config.h"
#include "engine/query_plan_exprs.h"
#include "engine/value.h"

namespace veltrane::query_plan::row_exprs {

// Whether the where condition `cond` holds at every row of a fetch of
// `event_type` (nullopt: every type): event_type = that type. The store's
// fetch of a type holds the events of that type alone, so such a condition
// passes every row and never fails.
bool holds_at_every_row(const ast::core::Expr& cond, const std::optional<std::string>& event_type);

class RowExpr {
 public:
  // `e` when every node of it is per-event as above; `literal_of(node)`:
  // the literal a variable node reads at every date of the reader, or null.
  // Borrows `e` and `plan`.
  static std::optional<RowExpr> compile(const ast::core::Expr& e, const eval::EvalPlan& plan,
                                        absl::FunctionRef<const ast::core::Expr*(const ast::core::Expr&)> literal_of);

  // The context in which rows are evaluated, made once per pass from the
  // entity's: no observation date; variables read at one date-time.
  static eval::EvalContext rows_context(const eval::EvalContext& entity);

  // The interpreter's value of the tree at `event`. `rows`: from
  // rows_context; its plan is set to the tree's.
  Result<value::Value> eval(const event::Event& event, eval::EvalContext& rows) const;

  // Whether eval_column() may serve.
  bool columnar() const { return program_.has_value(); }

  // The values at every row of `events` into `out`, row i's at i,
  // column-wise; false where some row fails (nothing is known then of the
  // others: the caller evaluates the rows one by one). `columns`: the
  // caller's buffers; `rows`: as rows_context makes it, for the calls among
  // the nodes. REQUIRES: columnar().
  bool eval_column(std::span<const event::Event* const> events, std::vector<exprs::Column>& columns,
                   const eval::EvalContext& rows, ResultCells& out) const;

  // The truth of the row's value, which a where condition or a side of
  // and / or judges (scalar.h); nullopt where the evaluation fails.
  std::optional<evaluation::scalar::Truth> truth(const event::Event& event, eval::EvalContext& rows) const;

 private:
  // How the row is judged: by the interpreter's walk, or by one of the
  // usual conditions above.
  enum class Shape : uint8_t { Walk, TypeIn, TextIn };

  // Whether the usual condition holds; nullopt where the walk must judge.
  std::optional<bool> judge(const event::Event& event) const;

  Shape shape_ = Shape::Walk;
  bool negate_ = false;                       // TypeIn, TextIn: != / not in
  const event::AttributeKey* key_ = nullptr;  // TextIn: the attribute
  std::vector<std::string_view> texts_;       // TypeIn, TextIn: borrowed from the tree
  const ast::core::Expr* expr_ = nullptr;
  const eval::EvalPlan* plan_ = nullptr;
  // The column-wise program, and what each of its leaves reads: an
  // attribute, or event_time (null).
  std::optional<exprs::Program> program_;
  std::vector<const event::AttributeKey*> leaves_;
  // The variables the tree reads, each at the one date-time rows_context
  // reads them at.
  event_index::VariableValues vars_;
};

}  // namespace veltrane::query_plan::row_exprs
