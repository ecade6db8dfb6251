#include "engine/evaluation/families.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/platform/error.h"

namespace veltrane::evaluation {
namespace {

using ast::core::Expr;
using ast::core::ExprFuncDiscriminants;
using ast::core::FuncFamily;

// A family takes its own kinds only: every other pairing of a kind with a
// family is an internal failure that names both, before any argument is
// evaluated (the arguments here are too few for any kind that has some).
TEST(Families, EachTakesItsOwnKindsOnly) {
  const eval::EvalContext ctx;
  const event_index::VariableValues vars;
  const std::vector<Expr> no_args;
  for (FuncFamily family : {FuncFamily::Math, FuncFamily::Choice, FuncFamily::Text, FuncFamily::Regex,
                            FuncFamily::Date}) {
    ast::core::ExprFuncDiscriminantsIter kinds;
    while (const std::optional<ExprFuncDiscriminants> kind = kinds.next()) {
      const bool own = ast::core::family(*kind) == family;
      const bool taken = own && family != FuncFamily::Math && family != FuncFamily::Choice;
      if (taken) continue;
      SCOPED_TRACE(std::string(ast::core::name(family)) + " " + std::string(ast::core::name(*kind)));
      const std::string message =
          "not a " + std::string(ast::core::name(family)) + " function: " + std::string(ast::core::name(*kind));
      EXPECT_THAT([&] { (void)eval_family_function(family, *kind, nullptr, ctx, vars, no_args); },
                  ::testing::ThrowsMessage<InternalFailure>(::testing::StrEq(message)));
    }
  }
}

}  // namespace
}  // namespace veltrane::evaluation
