#include "engine/platform/error.h"

namespace veltrane {

std::string Error::to_string() const {
  std::string out = chain_.front();
  for (size_t i = 1; i < chain_.size(); ++i) {
    out += ": ";
    out += chain_[i];
  }
  return out;
}

void internal_failure(std::string message) { throw InternalFailure(std::move(message)); }

}  // namespace veltrane
