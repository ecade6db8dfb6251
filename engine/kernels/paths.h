// Which path each feature of a query takes, and why: the texts that name
// what compile left to the interpreter, and the counts of the entities a
// kernel handed back to it at run time.
//
// A reason is a short fixed text naming the first part of the feature that
// is not compiled: a form ("group by", "aggregation kind mode"), or a node
// of the tree as the language writes it ("function lower", "*", "in"),
// after the place it stands in ("where: ", "aggregated expression: ").
//
// Thread safety: DeclineCounts has one owner (a worker's state, or the
// query's total under the driver's lock).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ast/core.h"

namespace veltrane::query_plan {

// A node of the tree as a reason names it: "function lower", an operator
// ("*", "and", "not in"), "event_type", "attribute", "variable", ...
std::string describe(const ast::core::Expr& e);

// Why a kernel handed an entity's feature back to the interpreter.
enum class Decline : uint8_t {
  RowKind,      // a row of another kind than the kernel reads
  Where,        // a where condition that would fail on some row
  Window,       // a window that does not materialise at some date
  PerDateNode,  // a per-date node that would fail at some date
  Interrupted,  // the query was interrupted
  EntityType,   // @entities.<type> of a type the key lacks
  BareRows,     // events without entities that the interpreter merges in
  NotFetched,   // rows the entity's fetch (or the all-events scope's store) does not serve, or no dates
  RowFails,     // an aggregated expression that would fail on some row
  KindRows,     // rows a kind's loop or a clause's classes leave to the interpreter
  Definer,      // a variable whose definition the kernels left to the interpreter
};
inline constexpr size_t kDeclineKinds = 11;

// "a row of another kind", "a where that would fail", ...
std::string_view describe(Decline d);

// Per feature, per Decline, the entities declined.
class DeclineCounts {
 public:
  void add(size_t feature, Decline why) {
    if (by_feature_.size() <= feature) by_feature_.resize(feature + 1);
    ++by_feature_[feature][size_t(why)];
  }
  // Adds `other`'s counts to these and clears `other`.
  void take(DeclineCounts& other);
  uint64_t count(size_t feature, Decline why) const {
    return feature < by_feature_.size() ? by_feature_[feature][size_t(why)] : 0;
  }
  bool empty() const { return by_feature_.empty(); }

 private:
  std::vector<std::array<uint64_t, kDeclineKinds>> by_feature_;
};

}  // namespace veltrane::query_plan
