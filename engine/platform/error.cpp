/*
 * Builds an Error's chain, joins that chain into one line of text, maps each kind to its name and
 * throws InternalFailure for internal_failure.
 */
#include "engine/platform/error.h"

#include <array>

namespace veltrane {

namespace {
// Expanding the same kind list as the enum keeps each name at its enumerator's index, so Invalid
// is entry 0.
constexpr std::array<std::string_view, Error::kKindCount> kKindNames = {
#define VELTRANE_ERROR_KIND_NAME(kind) #kind,
    VELTRANE_ERROR_KINDS(VELTRANE_ERROR_KIND_NAME)
#undef VELTRANE_ERROR_KIND_NAME
};
}  // namespace

Error::Error(Kind kind, std::string message) : rep_(std::make_unique<Rep>(Rep{kind, {}})) {
  // The chain starts with this one message, which keeps it non-empty for message() and
  // to_string().
  rep_->chain.push_back(std::move(message));
}

std::string Error::to_string() const {
  const std::vector<std::string>& chain = rep_->chain;
  // A chain of "open", "read", "eof" joins to "open: read: eof".
  std::string out = chain.front();
  for (size_t i = 1; i < chain.size(); ++i) {
    out += ": ";
    out += chain[i];
  }
  return out;
}

std::string_view name(Error::Kind kind) { return kKindNames[size_t(kind)]; }

void internal_failure(std::string message) { throw InternalFailure(std::move(message)); }

}  // namespace veltrane
