// A query plan: the features of one query compiled once into typed kernels
// that run per entity, beside the interpreter.
//
// Per entity the kernels share one sorted list of the observation
// date-times; the windows of each distinct window (its kind and edges) at
// every date, computed once (and remembered by the worker, by date-time,
// for the entities after it); and each distinct (event type, where
// condition, aggregated expression) read from the entity's fetched events
// into typed arrays (a number, a value kind and the where outcome per row),
// in one pass over each event type's events for all of them. The
// aggregations then run over those arrays: the running kinds with
// the very running states and order of additions of the interpreter's
// sliding path (exact sums, moved forward or rebuilt on the same
// decisions), the positional kinds by position, without reading the rows
// they skip, the median by sorting each window's numbers as the whole-list
// computation orders them. The running kinds over the same rows and window
// (features, or leaves of per-date expressions, as in sum(x) / count(x))
// share one sliding pass, made by the first of them to run for the entity:
// it keeps what their kinds read (the sum, the sum of squares, the count,
// one multiset for min and max), puts its own values and holds the others'
// until they run. A member that declines the entity's rows
// is left out of the pass and declines alone.
// Under the all-events scope the rows are the store's, of every type
// (kernels/all_events.h): fetched and read once per query, under a
// once-flag, by the first kernel that runs, then shared read-only by every
// worker, each entity's windows cut from them; a window that cuts no event
// there gives the absent window's value.
// An event type whose kernels need nothing of its events but their times
// (count(*), first / last / time_of_* of * or event_time, without where),
// and whose events no feature left to the interpreter reads, is fetched as
// times alone: the store reads them from the entity's lists, without the
// events.
//
// What is compiled (everything else is the interpreter's, feature by
// feature, in the same query):
//  - a top-level aggregation count, sum, min, max, avg, var, stdev,
//    median, first, last, time_of_first, time_of_last or time_of_next
//    without group-by or having, under either event scope; and so
//    the kinds with a definition (kernels/kinds/definition.h: nth with an n
//    that reads nothing, mode, argmax, argmin, any, all,
//    max_consecutive_true, avg_time_between, values: a feature of its own,
//    never a leaf), through the one kind kernel (kernels/kinds.h);
//  - a feature that is one aggregation count, sum, min, max, avg, var,
//    stdev, first, last, time_of_first, time_of_last or time_of_next with a
//    group-by of an attribute or event_type, or a having clause over an
//    attribute (kernels/group_by.h);
//  - date_diff of obs_dt and a positional one of those (either order);
//  - obs_dt, and @entities.<type> (the entity key's id);
//  - per-date expressions over those, literals and variables: + - * /, the
//    orderings, = and !=, and / or, in / not in, not, and every function
//    but log, each node evaluated over all of the entity's rows at once
//    (query_plan_exprs.h), its leaves computed by kernels of the forms
//    above into the worker's columns (but calls of the text, regex and
//    date functions over obs_dt and literals alone, which the interpreter
//    walks for less);
//  - a variable's definition of one of those forms, the variable defined
//    once and not by a literal: its values kept for the entity, read by the
//    compiled features after it in evaluation order as a leaf, and lent to
//    the interpreter for the features it evaluates (define,
//    lend_variables); a reader declines where the definition did;
//  - aggregated expressions: *, event_time, an attribute (typed, or untyped
//    where the plan reads the event's attribute, always None or always *),
//    and any other tree whose value depends on the event alone
//    (kernels/row_exprs.h), evaluated once per fetched row;
//  - where conditions: an attribute = / != a text literal, an attribute
//    compared (<, <=, >, >=) with a number literal, and / or of those and
//    of any other per-event condition (kernels/row_exprs.h), judged once
//    per fetched row; event_type = the type fetched holds at every row.
//
// A kernel that meets a row it does not read exactly as the interpreter
// (a value of another kind than it handles, a where condition or an
// aggregated expression that would fail), a window that does not materialise, an observation date with an
// event id, or (per-date expressions) a date where the interpreter's node
// would fail declines the whole feature for that entity: the interpreter
// then computes it, errors and messages included. Values are those of the
// interpreter bit for bit.
//
// Thread safety: a QueryPlan is immutable once compiled and shared by the
// workers; an EntityState has one owner (a worker).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/ast/core.h"
#include "engine/eval_context.h"
#include "engine/eval_plan.h"
#include "engine/features.h"
#include "engine/interval.h"
#include "engine/kernels/paths.h"
#include "engine/platform/datetime.h"
#include "engine/query_config.h"
#include "engine/value.h"

namespace veltrane::query_plan {

// Whether queries run their compiled kernels (process-wide; on unless a test
// or benchmark turned them off). Off, every feature runs on the interpreter:
// the baseline the kernels are measured and tested against.
bool kernels_enabled();
void set_kernels_enabled(bool on);

// Where a kernel puts a feature's value at one of the entity's rows (its
// distinct observation date-times, ascending), typed where the kernel knows
// the kind. The driver's result columns implement it. A kernel puts
// nothing for an entity before it knows that it answers for it, unless the
// query is interrupted: its rows are then never read.
class ResultCells {
 public:
  virtual void put(size_t row, value::Value v) = 0;
  virtual void put_none(size_t row) = 0;
  virtual void put_int(size_t row, int32_t n) = 0;
  virtual void put_num(size_t row, float x) = 0;
  virtual void put_str(size_t row, std::string_view s) = 0;
  virtual void put_datetime(size_t row, platform::DateTime t) = 0;

 protected:
  ~ResultCells() = default;
};

class QueryPlan;

// One worker's per-entity buffers, reused from entity to entity.
class EntityState {
 public:
  EntityState();
  ~EntityState();
  EntityState(const EntityState&) = delete;
  EntityState& operator=(const EntityState&) = delete;

  // Adds the entities whose kernels declined since the state was made (or
  // last taken) to `into`, per feature and reason, and forgets them.
  void take_declines(DeclineCounts& into);

 private:
  friend class QueryPlan;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class QueryPlan {
 public:
  QueryPlan();
  ~QueryPlan();
  QueryPlan(QueryPlan&&) noexcept;
  QueryPlan& operator=(QueryPlan&&) noexcept;

  // Compiles what it can of `features`; `plans` are the features' evaluation
  // plans, by feature index (the kernels read attributes as they say).
  // Borrows both: they outlive the plan.
  static QueryPlan compile(const features::Features& features, std::span<const eval::EvalPlan> plans,
                           const event_index::EventScopeConfig& scope);

  // Whether feature i has a kernel.
  bool compiled(size_t feature) const;
  size_t compiled_count() const;
  // Feature i's path: its kernel's shape ("aggregation", "per-date
  // expression", ...), or "interpreter".
  std::string_view path(size_t feature) const;
  // Why feature i is the interpreter's: the first thing not compiled
  // (kernels/paths.h), "kernels off" for a plan not compiled; empty where
  // it has a kernel.
  std::string_view why(size_t feature) const;

  // Forgets the previous entity's arrays and windows. `ctx`: the entity's
  // context, as the interpreter gets it. Asks it once whether the query was
  // interrupted: then every kernel of the entity declines.
  void begin_entity(const eval::EvalContext& ctx, EntityState& state) const;

  // Feature i of the entity begun, into `out`, one value per row; false
  // where the kernel declines (then nothing was put, unless the query was
  // interrupted: the kernels poll it every few thousand rows they read),
  // counted in `state` with its reason. `ctx.plan` must be
  // feature i's plan. REQUIRES: compiled(i).
  bool run(size_t feature, const eval::EvalContext& ctx, EntityState& state, ResultCells& out) const;

  // Feature i, a variable's definition, into the entity's state, where the
  // compiled features after it read its values; false where the kernel
  // declines (the interpreter then defines it, and the compiled features
  // that read it decline too). REQUIRES: compiled(i).
  bool define(size_t feature, const eval::EvalContext& ctx, EntityState& state) const;
  // The values of the variables defined by kernels for the entity since
  // the last call, into `vars`, as the interpreter would have put them:
  // called before the interpreter evaluates a feature, which may read them.
  void lend_variables(EntityState& state, event_index::VariableValues& vars) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrane::query_plan
