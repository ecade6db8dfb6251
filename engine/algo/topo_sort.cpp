/*
 * Orders graph nodes so each edge's source comes before its target, by counting in-degrees,
 * packing successors into one per-node array and draining ready nodes in queue order.
 */
#include "engine/algo/topo_sort.h"

#include "engine/platform/error.h"

namespace veltrane::algo::topo_sort {

std::optional<std::vector<size_t>> topological_sort(std::span<const size_t> nodes,
                                                    std::span<const std::pair<size_t, size_t>> edges) {
  const size_t k = nodes.size();
  std::vector<size_t> in_degree(k, 0);
  // Successors in edge order, as one flat array indexed by node.
  std::vector<size_t> first(k + 1, 0);
  for (const auto& [from, to] : edges) {
    if (from >= k || to >= k) internal_failure("edge endpoint outside the graph");
    ++first[from + 1];
    ++in_degree[to];
  }
  // Prefix sums turn out-degree counts into start offsets: edges (0,2),(0,1),(1,2) over 3 nodes
  // give counts [0,2,1,0] and offsets [0,2,3,3], so node 0's successors sit at 0..1.
  for (size_t i = 0; i < k; ++i) first[i + 1] += first[i];
  std::vector<size_t> successors(edges.size());
  std::vector<size_t> fill(first.begin(), first.end() - 1);
  for (const auto& [from, to] : edges) successors[fill[from]++] = to;

  // The result doubles as the queue: everything before `head` is taken.
  std::vector<size_t> order;
  order.reserve(k);
  for (size_t n : nodes) {
    if (n >= k) internal_failure("node outside the graph");
    if (in_degree[n] == 0) order.push_back(n);
  }
  for (size_t head = 0; head < order.size(); ++head) {
    const size_t n = order[head];
    for (size_t s = first[n]; s < first[n + 1]; ++s) {
      if (--in_degree[successors[s]] == 0) order.push_back(successors[s]);
    }
  }
  // Nodes on or behind a cycle never reach in-degree zero, so fewer than k are placed.
  if (order.size() != k) return std::nullopt;
  return order;
}

}  // namespace veltrane::algo::topo_sort
