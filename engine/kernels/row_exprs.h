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
// A tree whose value depends on the event through one attribute alone (all
// its reads name one key) or through event_type alone, the usual
// `lower(channel) = 'web'` or `regex_match(category, ...)`, is evaluated
// once per distinct text of that input and worker (Memo): a channel or a
// category holds a handful of texts, each row of them would otherwise
// build the function's texts anew; such a tree with a function call is so
// evaluated rather than column-wise. A row whose input holds no text (a
// number, nothing) is evaluated as any other.
//
// Left to the interpreter: anything that reads obs_dt, an aggregation, a
// context attribute or a variable other than one defined once by a literal
// before the reader (its value may change from date to date), an untyped
// name the store never recorded or recorded without a kind, an alias, and
// now / current_date / current_time.
//
// Thread safety: a RowExpr is immutable once compiled and shared by the
// workers; the context made for the rows, and a Memo, have one owner.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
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

// A worker's values of one row expression by the text of its input, as
// the interpreter gave them (an error too): valid for the trees of one
// plan, over all its entities. Bounded: past kBytes of texts no entry is
// added (a column of many distinct texts is evaluated row by row), and
// once full, a memo that its rows mostly miss is no longer looked in.
// Running out of memory as an entry goes in throws std::bad_alloc and
// leaves the memo as it was.
class Memo {
 public:
  static constexpr size_t kBytes = size_t(64) << 10;
  // What one entry is charged beside its texts.
  static constexpr size_t kEntryBytes = 64;
  // The lookups of a full memo after which it is judged by its hits.
  static constexpr uint32_t kJudgedAfter = 4096;

  size_t size() const { return by_text_.size(); }

 private:
  friend class RowExpr;
  absl::flat_hash_map<std::string, Result<value::Value>> by_text_;
  size_t bytes_ = 0;
  bool full_ = false;  // an entry was left out for the bound
  bool off_ = false;   // no longer looked in
  uint32_t lookups_ = 0, hits_ = 0;  // since full_, or since last judged
};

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
  // rows_context; its plan is set to the tree's. `memo`: this tree's, of
  // the worker (memoized()).
  Result<value::Value> eval(const event::Event& event, eval::EvalContext& rows, Memo& memo) const;

  // Whether eval() and truth() go through the memo.
  bool memoized() const { return input_ != Input::None; }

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
  std::optional<evaluation::scalar::Truth> truth(const event::Event& event, eval::EvalContext& rows,
                                                 Memo& memo) const;

 private:
  // What the value of a memoized tree depends on.
  enum class Input : uint8_t { None, Attribute, EventType };

  // `use(value)` of the row's value: the memo's entry for the input's
  // text, made on first sight, or the walk's.
  template <typename Use>
  auto through_memo(const event::Event& event, eval::EvalContext& rows, Memo& memo, Use use) const;

  // How the row is judged: by the interpreter's walk, or by one of the
  // usual conditions above.
  enum class Shape : uint8_t { Walk, TypeIn, TextIn };

  // Whether the usual condition holds; nullopt where the walk must judge.
  std::optional<bool> judge(const event::Event& event) const;

  Shape shape_ = Shape::Walk;
  bool negate_ = false;                       // TypeIn, TextIn: != / not in
  const event::AttributeKey* key_ = nullptr;  // TextIn: the attribute
  std::vector<std::string_view> texts_;       // TypeIn, TextIn: borrowed from the tree
  Input input_ = Input::None;
  const event::AttributeKey* input_key_ = nullptr;  // Input::Attribute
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
