// Queries when memory runs out: every allocation of a query fails in turn,
// on every path a feature may take. The query must end with
// std::bad_alloc (the module's MemoryError) or give its full answer; never
// crash, never answer something else.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/arrow_export.h"
#include "engine/event_index.h"
#include "engine/query_plan.h"
#include "tests/engine/failing_allocations.h"

namespace veltrane::event_index {
namespace {

using features::RawQuery;
using obs_dates::ObservationDatesConfig;
using test_support::fail_each_allocation;
using test_support::FailingAllocations;

// Renders a result as one string so that two results can be compared whole: an error as "error: "
// and its text, rows as parenthesised, comma-separated values run together with no separator
// between rows.
std::string show(const Result<ResultTable>& r) {
  if (!r) return "error: " + r.error().to_string();
  std::string out;
  for (const Row& row : r->rows) {
    out += "(";
    for (size_t i = 0; i < row.size(); ++i) out += (i ? "," : "") + row[i].to_string();
    out += ")";
  }
  return out;
}

// Fixture whose store is filled once in SetUp and read, never changed, by every run of a test.
class QueryMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three users over 12 days, groups that come and go, and ticks without
    // entities.
    for (int i = 0; i < 36; ++i) {
      const std::string id = std::to_string(i);
      // Two-digit day of January: i = 5 gives 5 / 3 + 1 = 2, written "02"; i = 27 gives 10, "10".
      // Each day holds three buys, at hours 00 to 02, one per user u0 to u2.
      const std::string day = (i / 3 + 1 < 10 ? "0" : "") + std::to_string(i / 3 + 1);
      add(R"({"event_type": "buy", "event_time": "2023-01-)" + day + R"(T0)" + std::to_string(i % 3) +
          R"(:00:00", "entities": {"user": "u)" + std::to_string(i % 3) + R"("}, "event_id": "b)" + id +
          R"(", "attrs": {"x": )" + std::to_string(i % 7) + R"(, "s": "g)" + std::to_string(i % 5) + R"("}})");
      // A tick on every fourth i (9 of the 36), at noon and with no entities, so that windows also
      // meet events that belong to no user.
      if (i % 4 == 0) {
        add(R"({"event_type": "tick", "event_time": "2023-01-)" + day + R"(T12:00:00", "entities": {}, "event_id": "t)" +
            id + R"(", "attrs": {"f": )" + std::to_string(i % 3) + "}}");
      }
    }
  }
  void add(const std::string& json) {
    Result<event::Event> e = event::Event::deserialize(json);
    ASSERT_TRUE(e) << json;
    // An ASSERT in a helper ends only add, not SetUp; the test is still marked failed.
    ASSERT_TRUE(ctx_.new_event(*std::move(e)).has_value());
  }
  // Scope: related picks the users' related events; all_events, assigned after it, overrides that;
  // neither leaves EventScopeConfig at its default.
  Result<ResultTable> run(const std::vector<std::string>& features, const char* dates_json, bool related,
                          bool all_events = false) const {
    Result<ObservationDatesConfig> dates = ObservationDatesConfig::deserialize(dates_json);
    EXPECT_TRUE(dates) << dates_json;
    EventScopeConfig scope;
    if (related) scope.scope = EventScopeConfig::RelatedEntitiesEvents{{event::EntityType("user")}};
    if (all_events) scope.scope = EventScopeConfig::AllEvents{};
    return ctx_.extract_records_from_expr(*std::move(dates), scope, RawQuery{RawQuery::FeatureList{features}}, QueryConfig{},
                                          std::nullopt, std::nullopt);
  }

  EventContext ctx_;
};

// For each case the query's own answer is taken first with nothing failing, then the same query is
// run again with each allocation failed in turn.
TEST_F(QueryMemory, EveryPathEndsWithBadAllocOrItsAnswer) {
  struct Case {
    const char* name;
    std::vector<std::string> features;
    bool related;
    const char* dates = R"("AllEvents")";
    bool all_events = false;  // the all-events scope: the store's rows, read once for the query
  } cases[] = {
      {"group by, fixed dates", {"count(*) over past group by s"}, true,
       R"({"Fixed": {"entity_types": ["user", "shop"], "dates": ["2023-01-04T00:00:00", "2023-01-09T00:00:00"]}})"},
      {"group by, per date", {"count(*) over past group by s", "@g := count(x) over past group by s", "@g"}, true},
      {"group by, one window", {"sum(x) over last 3 days group by s"}, true},
      {"having", {"values(x) over past having max s", "@h := last(x) over past having min s", "@h"}, true},
      {"per-date loop", {"coalesce(median(x) over past, 0) + 1", "mode(s) over last 4 days", "values(x) over past",
                         "coalesce(last(x) over past, values(x) over past)", "argmax(x) over past",
                         "any(s = 'g1') over past", "max_consecutive_true(s != 'g2') over past",
                         "avg_time_between(s = 'g3') over past", "first(s) over last 2 days"}, true},
      {"sliding", {"sum(x) over past", "var(x) over last 3 days", "min(x) over past where s != 'g1'"}, true},
      {"kernels", {"median(x) over past", "sum(x) over last 3 days", "last(s) over past",
                   "count(*) over past / (1 + count(x) over last 2 days)"},
       true},
      {"variables", {"@m := max(x) over past", "@c := mode(s) over past", "coalesce(@m, 0) * 2", "@c"}, true},
      {"functions", {"count(*) over past where regex_count(coalesce(s, ''), 'g[12]') > 0"}, true},
      {"functions of one text, memoized", {"count(*) over past where lower(s) = 'g1'", "values(upper(s)) over past",
                                           "sum(x) over past where starts_with(s, 'g') and regex_match(s, '[12]$')"},
       true},
      {"events without entities", {"count(*) over last 3 days from tick", "sum(f) over past from tick + 1",
                                   "median(f) over past from tick"}, true},
      {"all events", {"sum(x) over last 3 days", "mode(s) over last 2 days", "count(*) over past group by s",
                      "count(*) over last 1 days where s != 'g1'", "count(*) over last 2 days where lower(s) = 'g2'"},
       false, R"({"Fixed": {"entity_types": ["user"], "dates": ["2023-01-04T00:00:00", "2023-01-09T00:00:00"]}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference answer, computed outside any FailingAllocations.
    const Result<ResultTable> want = run(c.features, c.dates, c.related, c.all_events);
    const std::string wanted = show(want);
    const int64_t runs = fail_each_allocation([&](int64_t k) {
      // Only allocations made while fail is alive are subject to failure.
      FailingAllocations fail(k);
      try {
        const Result<ResultTable> got = run(c.features, c.dates, c.related, c.all_events);
        // Failing stops before show builds its strings, so the check itself cannot be failed.
        fail.stop_failing();
        // Maps are compared regardless of their order.
        EXPECT_TRUE(show(got) == wanted || (got && want && got->rows == want->rows)) << "allocation " << k << ": " << show(got) << "\n" << wanted;
      } catch (const std::bad_alloc&) {
        // A bad_alloc counts only if the injected failure was reached; a run that threw without
        // one is an error.
        EXPECT_TRUE(fail.failed());
      }
      // The lambda tells fail_each_allocation whether this run hit a failing allocation.
      return fail.failed();
    });
    // At least ten runs, so the query made enough allocations for the check to reach into its
    // paths.
    EXPECT_GE(runs, 10);
  }
}

// The export of a result of maps, lists and texts into Arrow arrays.
TEST_F(QueryMemory, ArrowExportEndsWithBadAllocOrItsArrays) {
  // The result to export is computed once, with every allocation working.
  const Result<ResultTable> r =
      run({"count(*) over past group by s", "values(x) over past", "last(s) over past"}, R"("AllEvents")", false);
  ASSERT_TRUE(r) << show(r);
  // Copies each row's values into one column per column name.
  auto columns = [&] {
    result_columns::Columns block(r->column_names.size());
    for (const Row& row : r->rows) {
      for (size_t c = 0; c < row.size(); ++c) block.columns[c].append(value::Value(row[c]));
    }
    return block;
  };
  const int64_t runs = fail_each_allocation([&](int64_t k) {
    // The block and names are built before fail exists, so only Table::make and the stream's own
    // allocations are failed; both are moved into make.
    result_columns::Columns block = columns();
    std::vector<std::string> names = r->column_names;
    FailingAllocations fail(k);
    try {
      std::shared_ptr<const arrow_export::Table> table = arrow_export::Table::make(std::move(names), std::move(block));
      ArrowArrayStream stream;
      arrow_export::export_stream(table, &stream);
      ArrowArray array;
      // Under the Arrow C stream interface a return of 0 means an array was produced; that array
      // must then be given back through its release callback.
      const int rc = stream.get_next(&stream, &array);
      if (rc == 0) {
        EXPECT_EQ(array.length, int64_t(r->rows.size()));
        array.release(&array);
      }
      // The stream is released whether or not get_next succeeded.
      stream.release(&stream);
    } catch (const std::bad_alloc&) {
    }
    // Reached after a caught bad_alloc as well as after success, unlike the query test, which
    // stops failing only inside its try.
    fail.stop_failing();
    return fail.failed();
  });
  EXPECT_GE(runs, 10);
}

}  // namespace
}  // namespace veltrane::event_index
