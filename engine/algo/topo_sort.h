// Topological order of a small graph (the evaluation order of features).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace veltrane::algo::topo_sort {

// Kahn's method with a first-in first-out queue. The nodes are the indices
// 0 .. nodes.size() - 1; `nodes` gives the order in which the initially
// ready nodes are queued. An edge (from, to) puts `from` before `to`; nodes
// that become ready together keep the order of their edges.
// Returns none when some node lies on or behind a cycle (a self-edge
// included); an empty list for no nodes.
// REQUIRES: every index in `nodes` and in `edges` is below nodes.size().
std::optional<std::vector<size_t>> topological_sort(std::span<const size_t> nodes,
                                                    std::span<const std::pair<size_t, size_t>> edges);

}  // namespace veltrane::algo::topo_sort
