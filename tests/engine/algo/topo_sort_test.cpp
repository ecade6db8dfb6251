/*
 * Checks topological_sort on graphs whose nodes are the indices 0..n-1. Each case gives edges as
 * (from, to) pairs and the expected order, or nullopt when a cycle keeps some node from ever
 * becoming ready.
 */
#include "engine/algo/topo_sort.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace veltrane::algo::topo_sort {
namespace {

using Edges = std::vector<std::pair<size_t, size_t>>;
using Order = std::optional<std::vector<size_t>>;

// Builds the node list {0, 1, ..., n-1}, so node values and edge endpoints coincide; n = 3 gives
// {0, 1, 2}.
std::vector<size_t> iota(size_t n) {
  std::vector<size_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

TEST(TopologicalSort, Orders) {
  struct Case {
    const char* name;
    size_t n;
    Edges edges;
    Order want;
  };
  // A cycle anywhere makes the whole result nullopt, even when it only blocks a downstream node,
  // as node 2 in "behind a cycle".
  const Case cases[] = {
      {"empty", 0, {}, std::vector<size_t>{}},
      {"no edges keeps node order", 3, {}, std::vector<size_t>{0, 1, 2}},
      {"one edge backwards", 2, {{1, 0}}, std::vector<size_t>{1, 0}},
      // Initially ready nodes queue first (1 and 2), then what they free.
      {"ready node before freed one", 3, {{1, 0}}, std::vector<size_t>{1, 2, 0}},
      {"chain", 4, {{3, 2}, {2, 1}, {1, 0}}, std::vector<size_t>{3, 2, 1, 0}},
      // Nodes freed by one node keep the order of its edges.
      {"edge order of successors", 3, {{0, 2}, {0, 1}}, std::vector<size_t>{0, 2, 1}},
      {"repeated edge", 2, {{0, 1}, {0, 1}}, std::vector<size_t>{0, 1}},
      {"cycle", 3, {{0, 1}, {1, 0}}, std::nullopt},
      {"self edge", 2, {{1, 1}}, std::nullopt},
      {"behind a cycle", 3, {{0, 1}, {1, 0}, {1, 2}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<size_t> nodes = iota(c.n);
    EXPECT_EQ(topological_sort(nodes, c.edges), c.want);
  }
}

}  // namespace
}  // namespace veltrane::algo::topo_sort
