// Expression text: parse and build the tree, print it, copy it; the copy must
// equal the tree and print alike. The same text as a feature list must give
// features with an evaluation order naming each feature once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ast/core.h"
#include "engine/features.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using veltrane::ast::core::Expr;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = Expr::from_str(text);
  if (!tree) return 0;
  std::string printed;
  debug_append(printed, *tree);
  const Expr copy = tree->clone();
  if (!(copy == *tree)) veltrane::fuzz::fail("copy differs from the tree", printed);
  std::string printed_copy;
  debug_append(printed_copy, copy);
  if (printed_copy != printed) veltrane::fuzz::fail("copy prints differently", printed, printed_copy);

  // The lines of the text as a feature list.
  veltrane::features::RawQuery::FeatureList list;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    list.texts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  auto features = veltrane::features::Features::try_from(veltrane::features::RawQuery{std::move(list)});
  if (!features) return 0;
  std::vector<bool> seen(features->features.size(), false);
  if (features->evaluation_order.size() != seen.size()) veltrane::fuzz::fail("evaluation order misses features");
  for (size_t i : features->evaluation_order) {
    if (i >= seen.size() || seen[i]) veltrane::fuzz::fail("evaluation order is no permutation");
    seen[i] = true;
  }
  return 0;
}
