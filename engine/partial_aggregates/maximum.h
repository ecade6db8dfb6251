// Maximum: the running largest number of a multiset of rows that rows can
// leave again; layout and operations are Minimum's (minimum.h).
//
// Thread safety: plain data; one owner.
#pragma once

#include <optional>

#include "engine/partial_aggregates/minimum.h"

namespace veltrane::partial_aggregates {

class Maximum : public NumberMultiset {
 public:
  // The largest number (NaN rows passed over, NaN only when every row is
  // NaN); nothing when empty.
  std::optional<float> evaluate() const {
    if (empty()) return std::nullopt;
    return largest();
  }
};

}  // namespace veltrane::partial_aggregates
