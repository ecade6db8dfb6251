// One definition per aggregation kind (or family of kinds): what the kind
// answers over no rows, how it reads numbers, which rows it takes, its
// whole-list function (the interpreter's: calc_agg calls it), and the
// running state it is moved with where the kernel moves one from window to
// window instead of reading each window's rows. The kinds that slide over
// numbers (Way::Moments) give the parts of their running state and their
// answer from it, which the interpreter's sliding state, the kernels'
// running pass and the merge of the events without entities read.
//
// A definition holds the kind's semantics once: the interpreter's whole-list
// computation and the kernel both call its function, and where the kernel
// moves a running state the state's answer is, by construction, the
// whole-list function's over the same rows (a count of the rows that decide
// the kind, exact in any order of additions and removals).
//
// Rows: a window's rows in time order, the where condition passed, None
// values kept (these kinds do not slide, so they drop no None row).
//
// Thread safety: the definitions are immutable; the states have one owner.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/ast/core.h"
#include "engine/kernels/kinds/moments.h"
#include "engine/naive_aggregate_funcs.h"
#include "engine/platform/error.h"
#include "engine/value.h"

namespace veltrane::kernels::kinds {

using K = ast::core::AggregateFunction::Kind;

// A row's value as the kernels read it from their typed columns: its kind,
// and a number for the numeric kinds (Num itself, Int rounded, Bool 1 / 0).
// Dropped: the where condition does not hold. Other: any other kind, read
// whole from the event where a kind needs its value. Fails: a row whose
// evaluation fails, where the kernel declines.
enum class RowKind : uint8_t { Dropped, None, Num, Int, Bool, Wildcard, Other, Fails };

constexpr uint8_t bit(RowKind k) { return uint8_t(1u << unsigned(k)); }
constexpr uint8_t kAnyRow = bit(RowKind::None) | bit(RowKind::Num) | bit(RowKind::Int) | bit(RowKind::Bool) |
                            bit(RowKind::Wildcard) | bit(RowKind::Other);

// How the kernel answers the kind at each date's window.
enum class Way : uint8_t {
  Running,    // a CountState moved from window to window
  WholeList,  // the whole-list function over the window's rows
  Position,   // the row at the kind's position among the window's rows
  Moments,    // a Moments state (moments.h), on every path that slides
  Edge,       // the row that counts nearest the window's start or end
  Sorted,     // a percentile of the window's numbers in sorted order
};

struct Definition {
  K kind;
  Way way;
  // The answer over no rows (a window that cuts none): the whole-list
  // function's answer to an empty list. Not the answer to an absent window
  // (the kind table's), which the kernels never meet.
  value::Value (*empty)();
  // How it reads a value as a number, where it does.
  std::optional<value::NumberReading> reading;
  // The row kinds its kernel takes (bits of RowKind); an entity with a row
  // of another kind is declined, for the interpreter to answer.
  uint8_t reads;
  // The whole-list function over a window's rows. `n`: the position, for
  // the positional kinds. An error of it declines the entity (the
  // interpreter then reports it).
  Result<value::Value> (*whole_list)(eval::ValueList values, int64_t n);
  // Running: whether a row counts (adds one to the state's count), and the
  // answer from the count of such rows and of all rows.
  bool (*counts)(const value::Value& v) = nullptr;
  value::Value (*finish)(uint64_t counted, uint64_t rows) = nullptr;
  // Position: the index of the row that answers among `rows` rows, none
  // past either end.
  std::optional<size_t> (*position)(int64_t n, size_t rows) = nullptr;
  // Moments: the parts of the state the kind keeps, and its answer from
  // them: a number (NaN: None), or with `integral` an Int.
  uint8_t parts = 0;
  bool integral = false;
  double (*answer)(const Totals& t) = nullptr;
  // Whether its whole-list answer may differ from its running answer in
  // the last bits (the two-pass variance): a path then answers a date as
  // the interpreter's path for it does, from the list or the state.
  bool list_differs = false;
  // Edge: whether the row is the one nearest the end (else the start), and
  // whether only true rows count, answered by their date-time (else every
  // row, answered by its value).
  bool from_end = false;
  bool answers_time = false;
  // The kinds that read a list as numbers: their answer over a non-empty
  // list's numbers.
  float (*over_numbers)(std::span<const float> xs) = nullptr;
  // Sorted: the percentile (0..100) it answers of a window's numbers,
  // None rows passed over, Wildcard rows read as NaN (after every number).
  float percentile = 0.0f;
};

// A Moments kind's answer as a value.
inline value::Value answer_value(const Definition& d, const Totals& t) {
  const double x = d.answer(t);
  if (d.integral) return value::Value::Int(int32_t(x));
  return std::isnan(x) ? value::Value::None() : value::Value::Num(float(x));
}

// The running state of a Running definition: the rows that count, and all
// rows, over the rows added and not removed.
struct CountState {
  uint64_t counted = 0;
  uint64_t rows = 0;

  void add(const Definition& d, const value::Value& v) {
    counted += d.counts(v) ? 1 : 0;
    ++rows;
  }
  // REQUIRES: `v` was added.
  void remove(const Definition& d, const value::Value& v) {
    counted -= d.counts(v) ? 1 : 0;
    --rows;
  }
  void merge(const CountState& o) {
    counted += o.counted;
    rows += o.rows;
  }
  value::Value finish(const Definition& d) const { return rows == 0 ? d.empty() : d.finish(counted, rows); }
};

// The definition of kind k; never null (a pointer, as the narrower lookups
// below give).
const Definition* definition(K k);

// Whether the kind kernel (kernels/kinds.h) computes the kind: the ways
// other than Moments, Edge and Sorted, which the kernels compute on paths
// of their own.
inline bool in_kind_kernel(const Definition& d) {
  return d.way != Way::Moments && d.way != Way::Edge && d.way != Way::Sorted;
}

// The definition of kind k where it answers by an edge row, else null.
inline const Definition* edge(K k) {
  const Definition* d = definition(k);
  return d != nullptr && d->way == Way::Edge ? d : nullptr;
}

// The definition of kind k where it slides over a Moments state, else null.
inline const Definition* moments(K k) {
  const Definition* d = definition(k);
  return d != nullptr && d->way == Way::Moments ? d : nullptr;
}

// The definition of kind k where it answers a percentile of sorted
// numbers, else null.
inline const Definition* sorted(K k) {
  const Definition* d = definition(k);
  return d != nullptr && d->way == Way::Sorted ? d : nullptr;
}

// ArgMax and ArgMin pass over missing data: None and NaN.
inline bool skipped_by_arg_extremes(const value::Value& v) {
  if (v.is_none()) return true;
  const float* x = v.get_if<float>();
  return x != nullptr && std::isnan(*x);
}

}  // namespace veltrane::kernels::kinds
