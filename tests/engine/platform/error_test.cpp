#include "engine/platform/error.h"

#include <gtest/gtest.h>

namespace veltrane {
namespace {

Result<int> parse_positive(int x) {
  if (x <= 0) return fail("not positive");
  return x;
}

Result<int> doubled(int x) {
  int v = VT_TRY(parse_positive(x));
  return 2 * v;
}

TEST(Error, WrapKeepsMessageAndJoinsCauses) {
  Error e = Error("inner").wrap("middle").wrap("outer");
  EXPECT_EQ(e.message(), "outer");
  EXPECT_EQ(e.to_string(), "outer: middle: inner");
  EXPECT_EQ(e.chain().size(), 3u);
}

// The error side of a Result is one pointer: a Result holding a value pays
// for no more.
static_assert(sizeof(Error) == sizeof(void*));

TEST(Error, KindSurvivesWrappingAndCopying) {
  const Error plain("bad");
  EXPECT_EQ(plain.kind(), Error::Kind::Invalid);
  Error e = Error(Error::Kind::AlreadyExists, "inner").wrap("outer");
  EXPECT_EQ(e.kind(), Error::Kind::AlreadyExists);
  EXPECT_EQ(e.to_string(), "outer: inner");
  const Error copy = e;
  EXPECT_EQ(copy, e);
  EXPECT_NE(copy, Error("inner").wrap("outer"));  // same texts, another kind
  EXPECT_EQ(name(copy.kind()), "AlreadyExists");
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(doubled(3).value(), 6);
  ASSERT_FALSE(doubled(-1).has_value());
  EXPECT_EQ(doubled(-1).error().to_string(), "not positive");
}

TEST(Error, InternalFailureThrows) {
  EXPECT_THROW(internal_failure("boom"), InternalFailure);
}

}  // namespace
}  // namespace veltrane
