// The memo of a row expression over one text: the values and errors the
// interpreter's walk gives at every row, through the memo's first sight of
// a text, its later hits and past its bound.
#include "engine/kernels/row_exprs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/event_index.h"
#include "engine/features.h"

namespace veltrane::query_plan::row_exprs {
namespace {

using value::Value;

std::string show(const Result<Value>& v) {
  if (!v) return "error " + v.error().to_string();
  return std::string(value::to_string(v->type())) + " " + v->to_string();
}

class RowMemo : public ::testing::Test {
 protected:
  void SetUp() override {
    // Texts of a few, repeated, and many once each (long enough that the
    // memo's bound comes before their end); empty and missing tags; u, a
    // text of its own at each event (the full memo, missed at every row,
    // is no longer looked in).
    for (int n = 0; n < 3000; ++n) {
      std::string tag;
      switch (n % 6) {
        case 0: tag = R"("tag": "web", )"; break;
        case 1: tag = R"("tag": "Web", )"; break;
        case 2: tag = R"("tag": "", )"; break;
        case 3: break;
        default: tag = R"("tag": "t)" + std::to_string(n) + std::string(60, 'x') + "\", ";
      }
      Result<event::Event> e = event::Event::deserialize(
          std::string(R"({"event_type": ")") + (n % 4 ? "buy" : "view") +
          R"(", "event_time": "2023-01-02T00:00:00", "entities": {"user": "u"}, "event_id": "e)" + std::to_string(n) +
          R"(", "attrs": {)" + tag + R"("u": "u)" + std::to_string(n) + R"(", "channel": "app"}})");
      ASSERT_TRUE(e);
      events_.push_back(*e);
      const auto added = ctx_.new_event(*std::move(e));
      ASSERT_TRUE(added) << n << ": " << added.error().to_string();
    }
  }

  // The feature `text` compiled as a row expression, with its plan.
  struct Compiled {
    features::Features features;
    eval::EvalPlan plan;
    std::optional<RowExpr> row;
  };
  std::unique_ptr<Compiled> compile(const std::string& text) {
    Result<features::Features> fs = features::Features::try_from(features::RawQuery{features::RawQuery::FeatureList{{text}}});
    EXPECT_TRUE(fs) << text;
    auto c = std::make_unique<Compiled>(Compiled{*std::move(fs), {}, std::nullopt});
    c->plan = eval::EvalPlan::build(c->features.features[0].expr, &ctx_.store());
    c->row = RowExpr::compile(c->features.features[0].expr, c->plan, [](const ast::core::Expr&) { return nullptr; });
    return c;
  }

  event_index::EventContext ctx_;
  std::vector<event::Event> events_;
};

// Memoized trees: every row's value and truth as the walk's, twice over the
// rows (the second pass all hits where the first kept the text), and the
// memo within its bound however many texts the rows hold.
TEST_F(RowMemo, ValuesAndErrorsAreTheWalksWithinTheBound) {
  const char* const texts[] = {
      "lower(tag) = 'web'", "starts_with(tag, 't1')", "regex_match(tag, '(')", "concat(tag, '!')",
      "len(tag) + 1",       "tag * 2",                "lower(event_type)",     "if(event_type = 'view', 1, 2)",
      "concat(u, '!')",     "u = 'u7'",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const std::unique_ptr<Compiled> c = compile(text);
    ASSERT_TRUE(c->row.has_value());
    EXPECT_TRUE(c->row->memoized());
    eval::EvalContext rows = RowExpr::rows_context(eval::EvalContext{});
    eval::EvalContext walk = rows;
    walk.plan = &c->plan;
    Memo values, truths;
    for (int pass = 0; pass < 2; ++pass) {
      for (const event::Event& e : events_) {
        const Result<Value> want = eval::eval_simple_expr(c->features.features[0].expr, &e, walk, {});
        ASSERT_EQ(show(c->row->eval(e, rows, values)), show(want)) << e.event_id().value_or("");
        const std::optional<evaluation::scalar::Truth> truth = c->row->truth(e, rows, truths);
        EXPECT_EQ(truth.has_value(), want.has_value());
        if (truth && want) {
          EXPECT_EQ(*truth, evaluation::scalar::truth(evaluation::scalar::of(*want)));
        }
      }
    }
    EXPECT_GE(values.size(), 2u);
    EXPECT_LE(values.size(), Memo::kBytes / Memo::kEntryBytes);
    EXPECT_EQ(truths.size(), values.size());
    // Each repeated text is kept once; the texts seen once fill it up to its
    // bound, and no further.
    if (std::string_view(text).find("event_type") == std::string_view::npos) {
      EXPECT_GT(values.size(), 100u);
      EXPECT_LT(values.size(), 1000u);
    }
  }
}

// A tree that reads more of the event than one attribute or its type is
// not memoized.
TEST_F(RowMemo, TreesOfSeveralInputsAreNotMemoized) {
  struct Case {
    const char* text;
    bool memoized;
  };
  const Case cases[] = {
      {"upper(lower(tag)) = 'WEB' or starts_with(tag, 'w')", true},
      {"concat(tag, event_type)", false},
      {"concat(tag, channel)", false},
      {"if(hour(event_time) > 1, tag, 'x')", false},
      {"concat(tag, event_id)", false},
      {"concat(entities.user, tag)", false},
      // Judged without the walk.
      {"tag in ('web', 'x')", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    const std::unique_ptr<Compiled> c = compile(k.text);
    ASSERT_TRUE(c->row.has_value());
    EXPECT_EQ(c->row->memoized(), k.memoized);
  }
}

}  // namespace
}  // namespace veltrane::query_plan::row_exprs
