/*
 * Collects the observation date-times of a context into a vector and sorts them ascending; the
 * vector-returning form is built on the buffer-filling one.
 */
#include "engine/eval_context.h"

#include <algorithm>
#include <vector>

namespace veltrane::eval {

Result<std::vector<platform::DateTime>> EvalContext::get_sorted_obs_dates() const {
  std::vector<platform::DateTime> out;
  VT_TRY(sorted_obs_dates_into(out));
  return out;
}

Result<void> EvalContext::sorted_obs_dates_into(std::vector<platform::DateTime>& out) const {
  out.clear();
  if (!obs_dates) return fail("Needs observation datest");
  out.reserve(obs_dates->size());
  for (const auto& o : *obs_dates) out.push_back(o.datetime);
  // Stable, so equal date-times keep the order they had in obs_dates.
  std::stable_sort(out.begin(), out.end());
  return {};
}

}  // namespace veltrane::eval
