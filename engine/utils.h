// Small helpers of the query driver.
//
// Thread safety: stateless.
#pragma once

#include <vector>

#include "engine/value.h"

namespace veltrane::utils {

// Columns to rows: row k holds the k-th value of every column, in column
// order. The first column's length is the number of rows; values of longer
// columns beyond it are dropped. No columns give no rows.
// A column shorter than the first is an internal failure.
std::vector<std::vector<value::Value>> transpose_vv(std::vector<std::vector<value::Value>> columns);

}  // namespace veltrane::utils
