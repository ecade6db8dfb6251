/*
 * Turns value columns into rows by moving each value out of its column, after checking that no
 * column is shorter than the first.
 */
#include "engine/utils.h"

#include <utility>

#include "engine/platform/error.h"

namespace veltrane::utils {

std::vector<std::vector<value::Value>> transpose_vv(std::vector<std::vector<value::Value>> columns) {
  std::vector<std::vector<value::Value>> rows;
  if (columns.empty()) return rows;
  const size_t n = columns.front().size();
  for (const auto& column : columns) {
    if (column.size() < n) internal_failure("transpose_vv: a column is shorter than the first");
  }
  rows.resize(n);
  // Each row reserves one slot per column before the values are moved in.
  for (auto& row : rows) row.reserve(columns.size());
  for (auto& column : columns) {
    for (size_t k = 0; k < n; ++k) rows[k].push_back(std::move(column[k]));
  }
  return rows;
}

}  // namespace veltrane::utils
