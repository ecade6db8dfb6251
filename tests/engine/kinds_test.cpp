// The kinds' definitions against each other's facts: what a kind answers
// over no rows is stated once per definition, and every path that meets no
// rows (the whole list, the running state, the kind table's column, the
// interpreter's sliding state) must give it.
#include <gtest/gtest.h>

#include <vector>

#include "engine/aggr_parts.h"
#include "engine/kernels/kinds/definition.h"
#include "engine/partial_agg.h"
#include "engine/platform/debug.h"

namespace veltrane::kernels::kinds {
namespace {

using value::Value;

TEST(KindDefinitions, EveryPathAnswersNoRowsAsTheDefinitionSays) {
  size_t defined = 0;
  for (size_t i = 0; i < ast::core::AggregateFunction::kCount; ++i) {
    const K k = K(i);
    SCOPED_TRACE(ast::core::name(k));
    const Definition* d = definition(k);
    ASSERT_NE(d, nullptr);
    ++defined;
    EXPECT_EQ(d->kind, k);
    const Value empty = d->empty();
    const std::vector<value::ValueWithTimestamp> none;
    const Result<Value> listed = d->whole_list(none, 1);
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_EQ(*listed, empty) << platform::debug_string(*listed);
    if (d->way == Way::Running) {
      EXPECT_EQ(CountState{}.finish(*d), empty);
    }
    if (d->way != Way::Moments) continue;
    // A sliding kind answers an absent window as it answers no rows.
    EXPECT_EQ(aggr::empty_result(k), empty);
    EXPECT_EQ(answer_value(*d, Moments{}.totals(d->parts)), empty);
    EXPECT_EQ(partial_agg::PartialAggregateWrapper(k).evaluate(), empty);
  }
  EXPECT_EQ(defined, ast::core::AggregateFunction::kCount);
}

}  // namespace
}  // namespace veltrane::kernels::kinds
