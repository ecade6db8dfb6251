#include "engine/event_index.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/platform/debug.h"
#include "engine/platform/pool.h"
#include "tests/engine/event_helpers.h"

namespace veltrane::event_index {
namespace {

using event::Event;
using event::EventType;
using platform::DateTime;

using test_support::ev;

TEST(EventContext, NewEventForwardsToTheStoreAndItsRefusal) {
  EventContext ctx;
  EXPECT_EQ(ctx.store().get_n_events(), 0u);
  ASSERT_TRUE(ctx.new_event(ev("a", DateTime(0, 0))).has_value());
  Result<void> again = ctx.new_event(ev("a", DateTime(60, 0)));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "An event with this ID already exists.");
  EXPECT_EQ(again.error().kind(), Error::Kind::AlreadyExists);
  EXPECT_EQ(ctx.store().get_n_events(), 1u);
  ASSERT_NE(ctx.store().get_event_by_id("a"), nullptr);

  // Each context has a store of its own.
  EventContext other = EventContext::new_memory();
  EXPECT_EQ(other.store().get_n_events(), 0u);
}

struct ConfigRow {
  const char* text;
  const char* want;  // the read record in short form, or the error in full
};

TEST(QueryConfigRead, FormsAndRefusals) {
  const ConfigRow rows[] = {
      {"{}", "--"},
      {" [] ", "--"},
      {"[true]", "P-"},
      {"[false, true]", "-I"},
      {R"({"note": [1, {}], "include_events_on_obs_date": true, "parallel": true})", "PI"},
      {"[true, true, true]", "trailing characters at line 1 column 14"},
      {R"({"parallel": null})", "invalid type: null, expected a boolean at line 1 column 17"},
      {R"({"parallel": true, "parallel": false})", "duplicate field `parallel` at line 1 column 29"},
      {"5", "invalid type: integer `5`, expected struct QueryConfig at line 1 column 1"},
      {"{} {}", "trailing characters at line 1 column 4"},
  };
  for (const ConfigRow& row : rows) {
    SCOPED_TRACE(row.text);
    Result<QueryConfig> r = QueryConfig::deserialize(row.text);
    std::string got = r ? std::string(r->parallel ? "P" : "-") + (r->include_events_on_obs_date ? "I" : "-")
                        : r.error().to_string();
    EXPECT_EQ(got, row.want);
  }
}

TEST(EventScopeConfigRead, FormsAndRefusals) {
  const ConfigRow rows[] = {
      {R"({"RelatedEntitiesEvents": ["user", "shop", "user"]})", "Related[user,shop,user]"},
      {R"({"RelatedEntitiesEvents": []})", "Related[]"},
      {R"("AllEvents")", "AllEvents"},
      {R"({"AllEvents": null})", "AllEvents"},
      {R"({"RelatedEntitiesEvents": "user"})", "invalid type: string \"user\", expected a sequence at line 1 column 32"},
      {R"("RelatedEntitiesEvents")", "invalid type: unit variant, expected newtype variant at line 1 column 23"},
      {R"({"allEvents": null})",
       "unknown variant `allEvents`, expected `RelatedEntitiesEvents` or `AllEvents` at line 1 column 12"},
  };
  for (const ConfigRow& row : rows) {
    SCOPED_TRACE(row.text);
    Result<EventScopeConfig> r = EventScopeConfig::deserialize(row.text);
    std::string got;
    if (!r) {
      got = r.error().to_string();
    } else if (const auto* related = std::get_if<EventScopeConfig::RelatedEntitiesEvents>(&r->scope)) {
      got = "Related[";
      for (size_t i = 0; i < related->entity_types.size(); ++i) got += (i ? "," : "") + related->entity_types[i].str();
      got += "]";
    } else {
      got = "AllEvents";
    }
    EXPECT_EQ(got, row.want);
  }
}

// ---------------------------------------------------------------------------
// The query driver.

using features::RawQuery;
using obs_dates::ObservationDatesConfig;

RawQuery feature_list(std::vector<std::string> texts) { return RawQuery{RawQuery::FeatureList{std::move(texts)}}; }

std::string show_table(const Result<ResultTable>& r) {
  if (!r) return "error: " + r.error().to_string();
  std::string out = "[";
  for (size_t i = 0; i < r->column_names.size(); ++i) out += (i ? "|" : "") + r->column_names[i];
  out += "]";
  for (const Row& row : r->rows) {
    out += " (";
    for (size_t i = 0; i < row.size(); ++i) out += (i ? "," : "") + row[i].to_string();
    out += ")";
  }
  return out;
}

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    add(R"({"event_type": "buy", "event_time": "2023-01-02T00:00:00", "entities": {"user": "u1"}, "event_id": "a2", "attrs": {"amount": 2}})");
    add(R"({"event_type": "buy", "event_time": "2023-01-01T00:00:00", "entities": {"user": "u1"}, "event_id": "a1", "attrs": {"amount": 1}})");
    add(R"({"event_type": "buy", "event_time": "2023-01-01T00:00:00", "entities": {"user": "u2", "shop": "s"}, "event_id": "b1", "attrs": {"amount": 10}})");
    add(R"({"event_type": "buy", "event_time": "2023-01-03T00:00:00", "entities": {"user": "u3", "device": "d"}, "event_id": "c1", "attrs": {"amount": 100}})");
  }
  void add(std::string_view json) {
    Result<event::Event> e = event::Event::deserialize(json);
    ASSERT_TRUE(e) << json;
    ASSERT_TRUE(ctx_.new_event(*std::move(e)).has_value());
  }
  Result<ResultTable> run(std::string_view dates_json, RawQuery query, QueryConfig config = {},
                          std::optional<uint64_t> chunk = std::nullopt, EventScopeConfig scope = {}) const {
    Result<ObservationDatesConfig> dates = ObservationDatesConfig::deserialize(dates_json);
    EXPECT_TRUE(dates) << dates_json;
    return ctx_.extract_records_from_expr(*dates, std::move(scope), std::move(query), config, std::nullopt, chunk);
  }

  EventContext ctx_;
};

constexpr const char* kAllEvents = R"("AllEvents")";

TEST_F(Driver, ColumnsRowsAndVariables) {
  struct Row {
    const char* name;
    RawQuery query;
    const char* want;
  } rows[] = {
      {"aliases and texts", feature_list({"amount + 1", "amount * 2 as double"}),
       "[amount + 1|double] (2,2) (3,4) (11,20) (101,200)"},
      // A later definition used by an earlier feature: evaluated first, no column.
      {"variable defined later", feature_list({"@x * 10 as x10", "@x := amount + 1", "amount"}),
       "[x10|amount] (20,1) (30,2) (110,10) (1010,100)"},
      {"only definitions", feature_list({"@x := amount"}), "[]"},
      {"no features", feature_list({}), "[]"},
      {"select items", RawQuery{RawQuery::SingleQuery{"select amount, amount + 1 as a1, @v := 2 for @entities := user"}},
       "[|a1] (1,2) (2,3) (10,11) (100,101)"},
      {"entity-specific failure", feature_list({"@entities.device"}),
       "error: Cannot evaluate expression ContextAttr(Nested([\"entities\", \"device\"])): Cannot find "
       "entity type EntityType(\"device\") to evaluate expression ContextAttr(Nested([\"entities\", \"device\"]))"},
      {"feature that does not parse", feature_list({"amount +"}), ""},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string got = show_table(run(kAllEvents, std::move(row.query)));
    if (std::string(row.name) == "feature that does not parse") {
      EXPECT_TRUE(got.starts_with("error: Failed to parse feature from string.")) << got;
    } else {
      EXPECT_EQ(got, row.want);
    }
  }
}

TEST_F(Driver, OneRowPerDistinctDateTimeAscending) {
  // u1 is observed at 01-03, 01-01 twice and 01-02: three rows, ascending.
  const char* dates = R"({"EntitySpecific": {"dates": {"{\"user\":\"u1\"}": [
      ["2023-01-03T00:00:00", null], ["2023-01-01T00:00:00", null], ["2023-01-02T00:00:00", null],
      ["2023-01-01T00:00:00", null]]}}})";
  EXPECT_EQ(show_table(run(dates, feature_list({"1 as one", "@entities.user"}))),
            "[one|@entities.user] (1,u1) (1,u1) (1,u1)");
  // Entity order is the order in which the dates first named them.
  EXPECT_EQ(show_table(run(kAllEvents, feature_list({"@entities.user"}))), "[@entities.user] (u1) (u1) (u2) (u3)");
}

TEST_F(Driver, ErrorsComeBeforeWorkAndUnchanged) {
  // The dates come first: a bad condition wins over a feature that does not parse.
  EXPECT_EQ(show_table(run(R"({"ConditionalEvents": [["user"], "1 +"]})", feature_list({"amount +"}))),
            "error: Cannot parse conditional expressiong 1 +: Error parsing condition");
  EXPECT_EQ(show_table(run(R"({"Interval": [["user"], "Day", 0]})", feature_list({"1"}))),
            "error: nth must be positive");
  // No entity: the column names and no rows, in every form.
  const char* none = R"({"Fixed": [["nobody"], ["2023-01-01T00:00:00"]]})";
  EXPECT_EQ(show_table(run(none, feature_list({"1 as one"}))), "[one]");
  EXPECT_EQ(show_table(run(none, feature_list({"1 as one"}), QueryConfig{.parallel = true}, 3)), "[one]");
  // A zero chunk size is ignored sequentially and refused in parallel, even without entities.
  EXPECT_EQ(show_table(run(none, feature_list({"1 as one"}), QueryConfig{}, 0)), "[one]");
  EXPECT_THROW(run(none, feature_list({"1 as one"}), QueryConfig{.parallel = true}, 0), InternalFailure);
}

TEST_F(Driver, SequentialParallelAndChunkedGiveTheSameRows) {
  for (int i = 0; i < 200; ++i) {
    std::string id = std::to_string(i);
    add(R"({"event_type": "buy", "event_time": "2023-02-0)" + std::to_string(1 + i % 9) +
        R"(T00:00:00", "entities": {"user": "v)" + id + R"("}, "event_id": "v)" + id +
        R"(", "attrs": {"amount": )" + id + "}}");
  }
  auto query = [] { return feature_list({"@y := amount * 3", "@y + 1 as y1", "@entities.user as who"}); };
  const std::string sequential = show_table(run(kAllEvents, query()));
  ASSERT_FALSE(sequential.starts_with("error")) << sequential;
  const std::optional<uint64_t> chunks[] = {std::nullopt, 1, 7, 1000};
  for (std::optional<uint64_t> chunk : chunks) {
    SCOPED_TRACE(chunk ? std::to_string(*chunk) : "no chunks");
    EXPECT_EQ(show_table(run(kAllEvents, query(), QueryConfig{.parallel = true}, chunk)), sequential);
  }
  // Sequentially a zero chunk size is ignored.
  EXPECT_EQ(show_table(run(kAllEvents, query(), QueryConfig{}, 0)), sequential);
}

// The events without entities are read once per query and shared by the
// workers: every worker must see them whole, whichever asks first.
TEST_F(Driver, EventsWithoutEntitiesAreSharedByTheWorkers) {
  for (int i = 0; i < 300; ++i) {
    const std::string id = std::to_string(i);
    const std::string day = "0" + std::to_string(1 + i % 9);
    add(R"({"event_type": "buy", "event_time": "2023-02-)" + day + R"(T00:00:00", "entities": {"user": "v)" + id +
        R"("}, "event_id": "v)" + id + R"(", "attrs": {"amount": )" + id + "}}");
    add(R"({"event_type": "tick", "event_time": "2023-02-)" + day + R"(T12:00:00", "entities": {}, "event_id": "t)" +
        id + R"(", "attrs": {"factor": )" + std::to_string(i % 7) + ".5}}");
  }
  auto query = [] {
    return feature_list({"@entities.user as who", "count(*) over last 3 days where event_type = 'tick'",
                         "sum(factor) over past from tick", "max(factor) over last 2 days from tick",
                         "var(factor) over past where event_type = 'tick' and factor > 2"});
  };
  const EventScopeConfig scope{EventScopeConfig::RelatedEntitiesEvents{{event::EntityType("user")}}};
  const char* dates = R"({"AllEventsByEntity": ["user"]})";
  const std::string sequential = show_table(run(dates, query(), QueryConfig{}, std::nullopt, scope));
  ASSERT_FALSE(sequential.starts_with("error")) << sequential;
  // v8's row on 02-09 sees the ticks of 02-06, 02-07 and 02-08: 33 a day.
  EXPECT_NE(sequential.find("(v8,99,"), std::string::npos) << sequential;
  for (std::optional<uint64_t> chunk : {std::optional<uint64_t>(), std::optional<uint64_t>(1)}) {
    EXPECT_EQ(show_table(run(dates, query(), QueryConfig{.parallel = true}, chunk, scope)), sequential);
  }
}

TEST_F(Driver, ParallelErrorsAreTheLeftmostThatRan) {
  // u2 lacks a device, u3 lacks a shop: sequentially u2's error decides.
  const std::string device_missing =
      "error: Cannot evaluate expression ContextAttr(Nested([\"entities\", \"device\"])): Cannot find entity "
      "type EntityType(\"device\") to evaluate expression ContextAttr(Nested([\"entities\", \"device\"]))";
  const std::string shop_missing =
      "error: Cannot evaluate expression ContextAttr(Nested([\"entities\", \"shop\"])): Cannot find entity "
      "type EntityType(\"shop\") to evaluate expression ContextAttr(Nested([\"entities\", \"shop\"]))";
  const char* dates = R"({"EntitySpecific": {"dates": {
      "{\"user\":\"u1\",\"device\":\"d\",\"shop\":\"s\"}": [["2023-01-05T00:00:00", null]],
      "{\"user\":\"u2\",\"shop\":\"s\"}": [["2023-01-05T00:00:00", null]],
      "{\"user\":\"u3\",\"device\":\"d\"}": [["2023-01-05T00:00:00", null]]}}})";
  auto query = [] { return feature_list({"@entities.device", "@entities.shop"}); };
  EXPECT_EQ(show_table(run(dates, query())), device_missing);
  // One chunk holding every entity runs them in order on one worker.
  EXPECT_EQ(show_table(run(dates, query(), QueryConfig{.parallel = true}, 10)), device_missing);
  for (std::optional<uint64_t> chunk : {std::optional<uint64_t>(), std::optional<uint64_t>(1)}) {
    std::string got = show_table(run(dates, query(), QueryConfig{.parallel = true}, chunk));
    EXPECT_TRUE(got == device_missing || got == shop_missing) << got;
  }
}

TEST_F(Driver, TheSinkTakesEntitiesInOrderAndMayStopTheQuery) {
  for (int i = 0; i < 100; ++i) {
    std::string id = std::to_string(i);
    add(R"({"event_type": "buy", "event_time": "2023-02-01T00:00:00", "entities": {"user": "v)" + id +
        R"("}, "event_id": "v)" + id + R"(", "attrs": {"amount": )" + id + "}}");
  }
  // Keeps each entity's first cell; refuses the entity after `limit`.
  struct Sink final : RowSink {
    size_t limit;
    std::vector<std::string> names;
    std::vector<std::string> cells;
    explicit Sink(size_t limit) : limit(limit) {}
    bool columns(std::vector<std::string> n) override {
      names = std::move(n);
      return limit > 0;
    }
    bool rows(const result_columns::SharedColumns& all, size_t begin, size_t) override {
      if (cells.size() == limit) return false;
      cells.push_back(std::string(all.column(0).str_at(begin)));
      return true;
    }
  };
  auto stream = [&](QueryConfig config, Sink& sink) {
    Result<ObservationDatesConfig> dates = ObservationDatesConfig::deserialize(kAllEvents);
    return ctx_.stream_records_from_expr(*dates, EventScopeConfig{}, feature_list({"@entities.user as who"}), config,
                                         std::nullopt, std::nullopt, sink);
  };
  Sink all(SIZE_MAX);
  ASSERT_TRUE(stream(QueryConfig{}, all).value_or(false));
  ASSERT_EQ(all.cells.size(), 103u);
  EXPECT_EQ(all.names, std::vector<std::string>{"who"});
  for (bool parallel : {false, true}) {
    for (size_t limit : {size_t(0), size_t(1), size_t(50), size_t(103)}) {
      SCOPED_TRACE(std::to_string(limit) + (parallel ? " parallel" : " sequential"));
      Sink sink(limit);
      Result<bool> completed = stream(QueryConfig{.parallel = parallel}, sink);
      ASSERT_TRUE(completed);
      EXPECT_EQ(*completed, limit == 103);
      EXPECT_EQ(sink.cells, std::vector<std::string>(all.cells.begin(), all.cells.begin() + limit));
    }
  }
}

TEST_F(Driver, FewEntitiesSplitTheirDatesWithTheSameRowsAndErrors) {
  // Fewer entities than threads: each entity's dates are shared out. u1's
  // dates come unordered and repeated; a memo on 01-08 and a note on 01-20
  // have no amount.
  for (int d = 4; d <= 28; ++d) {
    const std::string day = (d < 10 ? "0" : "") + std::to_string(d);
    const std::string attrs = d == 8 || d == 20 ? "{}" : R"({"amount": )" + std::to_string(d % 7) + "}";
    const std::string type = d == 8 ? "memo" : d == 20 ? "note" : "buy";
    add(R"({"event_type": ")" + type + R"(", "event_time": "2023-01-)" +
        day + R"(T06:00:00", "entities": {"user": "u1"}, "event_id": "d)" + day + R"(", "attrs": )" + attrs + "}");
  }
  std::string u1_dates;
  for (int d : {21, 9, 3, 27, 3, 14, 5, 30, 11, 17, 2, 25, 8, 19, 12, 29, 6, 23, 15}) {
    u1_dates += std::string(u1_dates.empty() ? "" : ", ") + "[\"2023-01-" + (d < 10 ? "0" : "") + std::to_string(d) +
                "T00:00:00\", null]";
  }
  const std::string dates = R"({"EntitySpecific": {"dates": {"{\"user\":\"u1\"}": [)" + u1_dates +
                            R"(], "{\"user\":\"u2\"}": [["2023-01-05T00:00:00", null]]}}})";
  const std::vector<std::vector<std::string>> queries = {
      {"@l := last(amount) over past from buy", "@l + 1 as next", "median(amount) over last 5 days from buy",
       "count(*) over last 2 days", "nth(amount, -2) over past from buy"},
      // The notes fail only late dates, the memos only early ones: the
      // notes are evaluated first, at every date, and their error decides.
      {"count(*) over last 3 days from note where amount > 2", "count(*) over last 3 days from memo where amount > 2"},
  };
  const EventScopeConfig users{EventScopeConfig::RelatedEntitiesEvents{{event::EntityType("user")}}};
  std::vector<std::string> sequential;
  for (const std::vector<std::string>& q : queries) {
    SCOPED_TRACE(q.front());
    sequential.push_back(show_table(run(dates, feature_list(q), {}, std::nullopt, users)));
    EXPECT_EQ(show_table(run(dates, feature_list(q), QueryConfig{.parallel = true}, std::nullopt, users)),
              sequential.back());
  }
  EXPECT_FALSE(sequential[0].starts_with("error")) << sequential[0];
  EXPECT_NE(sequential[1].find("Some(\"note\")"), std::string::npos) << sequential[1];

  // A sink is handed u1's rows whole, its ranges joined, and may stop the
  // query there.
  struct FirstOnly final : RowSink {
    std::vector<size_t> sizes;
    bool columns(std::vector<std::string>) override { return true; }
    bool rows(const result_columns::SharedColumns&, size_t begin, size_t end) override {
      sizes.push_back(end - begin);
      return false;
    }
  } first;
  Result<ObservationDatesConfig> config = ObservationDatesConfig::deserialize(dates);
  ASSERT_TRUE(config);
  Result<bool> completed = ctx_.stream_records_from_expr(*config, users, feature_list(queries[0]),
                                                         QueryConfig{.parallel = true}, std::nullopt, std::nullopt,
                                                         first);
  ASSERT_TRUE(completed);
  EXPECT_FALSE(*completed);
  EXPECT_EQ(first.sizes, std::vector<size_t>{18});  // u1's distinct date-times
}

// Thousands of entities on the pool, each writing its rows in place, give
// the sequential rows, kernels and interpreter alike; a failing entity in
// the middle gives the sequential error, after the sink was handed every
// row before it, in order, each range right after the one before.
TEST_F(Driver, ManyEntitiesWriteTheirRowsInPlace) {
  constexpr int kUsers = 3000;
  for (int i = 0; i < kUsers; ++i) {
    const std::string id = std::to_string(i);
    // v1200 has no device, v2500 no shop: sequentially v1200's error decides.
    const std::string device = i == 1200 ? "" : R"(, "device": "d)" + std::to_string(i % 5) + R"(")";
    const std::string shop = i == 2500 ? "" : R"(, "shop": "s")";
    for (int day = 1; day <= 1 + i % 3; ++day) {
      add(R"({"event_type": "buy", "event_time": "2023-03-0)" + std::to_string(day) +
          R"(T00:00:00", "entities": {"user": "v)" + id + R"(")" + device + shop + R"(}, "event_id": "v)" + id + "-" +
          std::to_string(day) + R"(", "attrs": {"amount": )" + std::to_string(i % 11) + "}}");
    }
  }
  const EventScopeConfig users{EventScopeConfig::RelatedEntitiesEvents{{event::EntityType("user")}}};
  // Each user's key holds its other entities; one to three dates, one twice.
  std::string dates_text = R"({"EntitySpecific": {"dates": {)";
  for (int i = 0; i < kUsers; ++i) {
    std::string key = R"(\"user\":\"v)" + std::to_string(i) + R"(\")";
    if (i != 1200) key += R"(,\"device\":\"d)" + std::to_string(i % 5) + R"(\")";
    if (i != 2500) key += R"(,\"shop\":\"s\")";
    dates_text += (i == 0 ? "" : ",") + std::string(R"("{)") + key + R"(}": [["2023-03-02T12:00:00", null])";
    for (int d = 0; d < i % 3; ++d) dates_text += R"(, ["2023-03-0)" + std::to_string(4 - d) + R"(T00:00:00", null])";
    dates_text += R"(, ["2023-03-02T12:00:00", null]])";
  }
  dates_text += "}}}";
  const char* dates = dates_text.c_str();
  auto rows_query = [] {
    return feature_list({"@entities.user as who", "obs_dt", "sum(amount) over past from buy",
                         "@l := last(amount) over past from buy", "@l + 1 as next",
                         "nth(amount, -2) over past from buy", "count(*) over last 2 days"});
  };
  const std::string sequential = show_table(run(dates, rows_query(), {}, std::nullopt, users));
  ASSERT_FALSE(sequential.starts_with("error")) << sequential.substr(0, 300);
  for (std::optional<uint64_t> chunk : {std::optional<uint64_t>(), std::optional<uint64_t>(64)}) {
    EXPECT_EQ(show_table(run(dates, rows_query(), QueryConfig{.parallel = true}, chunk, users)), sequential);
  }

  struct Ranges final : RowSink {
    size_t next = 0;
    bool contiguous = true;
    size_t handed = 0;
    bool finished_called = false;
    bool columns(std::vector<std::string>) override { return true; }
    bool rows(const result_columns::SharedColumns& all, size_t begin, size_t end) override {
      contiguous &= begin == next && end > begin && end <= all.size();
      next = end;
      ++handed;
      return true;
    }
    void finished(result_columns::SharedColumns&) override { finished_called = true; }
  };
  auto failing = [] { return feature_list({"@entities.user as who", "@entities.device", "@entities.shop"}); };
  const std::string seq_error = show_table(run(dates, failing(), {}, std::nullopt, users));
  ASSERT_NE(seq_error.find("\"device\""), std::string::npos) << seq_error;
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel" : "sequential");
    EXPECT_EQ(show_table(run(dates, failing(), QueryConfig{.parallel = parallel}, std::nullopt, users)), seq_error);
    Ranges sink;
    Result<ObservationDatesConfig> config = ObservationDatesConfig::deserialize(dates);
    ASSERT_TRUE(config);
    Result<bool> r = ctx_.stream_records_from_expr(*config, users, failing(), QueryConfig{.parallel = parallel},
                                                   std::nullopt, std::nullopt, sink);
    ASSERT_FALSE(r);
    EXPECT_TRUE(sink.contiguous);
    EXPECT_EQ(sink.handed, 1200u);  // the entities before v1200
    EXPECT_FALSE(sink.finished_called);
  }
}

// Keys as the dates hold them flat: one the store does not hold, a key
// of no entity, non-ASCII texts, an id past a short string's room, and a
// key of two entities given twice in either order (one entity, its first
// place, its last dates). Each worker fills its own key from them, entity
// after entity of other types: sequentially and on the pool alike.
TEST_F(Driver, KeysHeldFlatReachTheStoreAsGiven) {
  add(R"({"event_type": "buy", "event_time": "2023-01-01T00:00:00", "entities": {"üser": "ü1"}, "event_id": "n1", "attrs": {"amount": 5}})");
  const std::string long_id = "an id longer than the room of a short string";
  add(R"({"event_type": "buy", "event_time": "2023-01-01T00:00:00", "entities": {"user": ")" + long_id +
      R"("}, "event_id": "l1", "attrs": {"amount": 7}})");
  const std::string dates = R"({"EntitySpecific": {"dates": {
      "{\"user\":\"u2\",\"shop\":\"s\"}": [["2023-01-09T00:00:00", null]],
      "{\"user\":\"nobody\"}": [["2023-01-09T00:00:00", null]],
      "{}": [["2023-01-09T00:00:00", null]],
      "{\"üser\":\"ü1\"}": [["2023-01-09T00:00:00", null]],
      "{\"user\":\")" + long_id + R"(\"}": [["2023-01-09T00:00:00", null]],
      "{\"shop\":\"s\",\"user\":\"u2\"}": [["2023-01-08T00:00:00", null], ["2023-01-10T00:00:00", null]]}}})";
  const EventScopeConfig related{EventScopeConfig::RelatedEntitiesEvents{
      {event::EntityType("user"), event::EntityType("shop"), event::EntityType("üser")}}};
  auto query = [] { return feature_list({"count(*) over past", "sum(amount) over past from buy"}); };
  const std::string want = "[count(*) over past|sum(amount) over past from buy] (1,10) (1,10) (0,0) (0,0) (1,5) (1,7)";
  EXPECT_EQ(show_table(run(dates, query(), {}, std::nullopt, related)), want);
  for (std::optional<uint64_t> chunk : {std::optional<uint64_t>(), std::optional<uint64_t>(1)}) {
    EXPECT_EQ(show_table(run(dates, query(), QueryConfig{.parallel = true}, chunk, related)), want);
  }
}

TEST_F(Driver, EntityAbsentFromTheDatesHasNoRows) {
  features::Features features = *features::Features::try_from(feature_list({"1"}));
  obs_dates::ObservationDates dates;
  Result<std::vector<Row>> rows = ctx_.extract_features_for_entity(
      dates, std::nullopt, features, event::Entities{{event::EntityType("user"), event::EntityID("u1")}},
      QueryConfig{}, EventScopeConfig{});
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

// The ranges a single entity's dates are cut into, for every number of
// ranges (the pool's threads decide it in a query, whatever the machine):
// each date-time whole in one range, no range empty, the ranges about
// equal and as many as asked while the date-times allow.
TEST(DateRangeEnds, EachDateTimeInOneRange) {
  auto times = [](std::initializer_list<int> seconds) {
    obs_dates::ObsDate out;
    for (int s : seconds) out.push_back({DateTime(s, 0), std::nullopt});
    return out;
  };
  const std::vector<obs_dates::ObsDate> lists = {
      times({1}),
      times({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}),
      times({1, 1, 1, 1, 1, 1}),
      times({1, 2, 2, 2, 2, 2, 2, 2, 3, 4, 4, 5, 6, 6, 6, 7, 8, 8, 8, 8, 9}),
      times({1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8}),
  };
  for (const obs_dates::ObsDate& sorted : lists) {
    size_t distinct = 1;
    for (size_t i = 1; i < sorted.size(); ++i) distinct += sorted[i].datetime != sorted[i - 1].datetime;
    for (size_t ranges = 1; ranges <= sorted.size() + 3; ++ranges) {
      SCOPED_TRACE(std::to_string(sorted.size()) + " times, " + std::to_string(ranges) + " ranges");
      const std::vector<size_t> ends = date_range_ends(sorted, ranges);
      ASSERT_FALSE(ends.empty());
      EXPECT_LE(ends.size(), ranges);
      EXPECT_EQ(ends.back(), sorted.size());
      size_t begin = 0;
      for (size_t end : ends) {
        EXPECT_LT(begin, end);
        if (end < sorted.size()) {
          EXPECT_NE(sorted[end - 1].datetime, sorted[end].datetime) << "cut at " << end;
        }
        begin = end;
      }
      // Distinct date-times fill every range asked for, about equally.
      if (distinct == sorted.size()) {
        EXPECT_EQ(ends.size(), std::min(ranges, sorted.size()));
        begin = 0;
        for (size_t end : ends) {
          EXPECT_LE(end - begin, (sorted.size() + ranges - 1) / ranges + 1);
          begin = end;
        }
      }
    }
  }
}

TEST(Pool, ThreadsFromTheEnvironment) {
  struct Case {
    const char* value;
    size_t want;
  } cases[] = {{nullptr, 6}, {"3", 3}, {"1", 1}, {"0", 6}, {"-2", 6}, {"", 6}, {"4x", 6}, {" 4", 6}, {"99999999999999999999", 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    EXPECT_EQ(platform::pool::threads_from_env(c.value, 6), c.want);
  }
}

TEST(Pool, CoversTheRangeOnceAndCarriesFailuresBack) {
  std::vector<std::atomic<int>> hits(10000);
  platform::pool::run(hits.size(), 1, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) hits[i].fetch_add(1);
  });
  for (const auto& h : hits) ASSERT_EQ(h.load(), 1);
  EXPECT_THROW(platform::pool::run(1000, 1,
                                   [&](size_t b, size_t) {
                                     if (b == 0) internal_failure("boom");
                                   }),
               InternalFailure);
  EXPECT_GE(platform::pool::thread_count(), 1u);
}

// The caller keeps calling while_waiting while other threads run pieces, and
// can stop them through a flag of the pieces' own.
TEST(Pool, CallerCallsWhileWaitingUntilTheOthersEnd) {
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> released{false};
  std::atomic<int> held{0};  // pieces that ran on other threads
  int waits = 0;
  bool waits_off_caller = false;
  platform::pool::run(
      64, 1,
      [&](size_t, size_t) {
        if (std::this_thread::get_id() == caller) return;
        held.fetch_add(1);
        // Held until the caller releases them (a guard against hanging).
        for (int i = 0; i < 5000 && !released.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      [&] {
        waits_off_caller |= std::this_thread::get_id() != caller;
        if (++waits == 3) released.store(true);
      });
  EXPECT_FALSE(waits_off_caller);
  // With no other thread (a pool of one) nothing is waited for.
  if (held.load() > 0) {
    EXPECT_TRUE(released.load());
    EXPECT_GE(waits, 3);
  }
}

// A query stops at the interrupt, on the calling thread and on the pool's,
// deep inside nested aggregations that would otherwise run for minutes. The
// check is asked on the calling thread only.
TEST(Interrupt, StopsAQueryWithinNestedAggregations) {
  EventContext ctx;
  for (int u = 0; u < 8; ++u) {
    for (int i = 0; i < 10; ++i) {
      Event e = Event::Builder(ev("u" + std::to_string(u) + "-" + std::to_string(i), DateTime(int64_t(i) * 86400, 0)))
                    .entity("user", "u" + std::to_string(u))
                    .attribute_num("x", 1.0f)
                    .build();
      ASSERT_TRUE(ctx.new_event(std::move(e)).has_value());
    }
  }
  std::string nested = "x";
  for (int level = 0; level < 9; ++level) nested = "sum(" + nested + ") over past";
  struct Row {
    const char* name;
    bool parallel;
    std::optional<uint64_t> chunk;
  } rows[] = {{"sequential", false, std::nullopt}, {"parallel", true, std::nullopt}, {"chunks", true, 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::thread::id caller = std::this_thread::get_id();
    int asked = 0;
    bool asked_off_caller = false;
    auto check = [&] {
      asked_off_caller |= std::this_thread::get_id() != caller;
      return ++asked > 2;  // once the evaluation is under way
    };
    platform::Interrupt interrupt(check);
    Result<ObservationDatesConfig> dates = ObservationDatesConfig::deserialize(
        R"({"Fixed": {"entity_types": ["user"], "dates": ["1970-02-01T00:00:00"]}})");
    ASSERT_TRUE(dates);
    EventScopeConfig scope{.scope = EventScopeConfig::RelatedEntitiesEvents{{event::EntityType("user")}}};
    Result<ResultTable> r = ctx.extract_records_from_expr(*dates, scope, feature_list({nested}),
                                                          QueryConfig{.parallel = row.parallel}, std::nullopt,
                                                          row.chunk, &interrupt);
    EXPECT_EQ(show_table(r), "error: Interrupted");
    EXPECT_EQ(asked, 3);
    EXPECT_FALSE(asked_off_caller);
  }
}

// One entity whose 30,000 events are its observation dates, a median over
// windows that hold most of them: the compiled kernel sorts each window's
// numbers, seconds of work, and must poll the interrupt as it reads rows,
// under either scope (the all-events scope reads the store's rows first).
TEST(Interrupt, StopsAKernelOverADatePerEvent) {
  EventContext ctx;
  for (int i = 0; i < 30'000; ++i) {
    Event e = Event::Builder(ev(std::to_string(i), DateTime(int64_t(i), 0)))
                  .entity("user", "u1")
                  .attribute_num("x", float(i % 97))
                  .build();
    ASSERT_TRUE(ctx.new_event(std::move(e)).has_value());
  }
  const EventScopeConfig related{.scope = EventScopeConfig::RelatedEntitiesEvents{{event::EntityType("user")}}};
  const EventScopeConfig all{.scope = EventScopeConfig::AllEvents{}};
  Result<ObservationDatesConfig> dates = ObservationDatesConfig::deserialize(kAllEvents);
  ASSERT_TRUE(dates);
  for (const char* feature : {"median(x) over past", "median(x) over last 30 days"}) {
    for (int run = 0; run < 4; ++run) {
      const bool parallel = run % 2 == 1;
      const EventScopeConfig& scope = run < 2 ? related : all;
      SCOPED_TRACE(::testing::Message() << feature << (parallel ? ", parallel" : ", sequential")
                                        << (run < 2 ? "" : ", all events"));
      // Ctrl-C once the evaluation is under way.
      const auto start = std::chrono::steady_clock::now();
      auto check = [&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(100); };
      platform::Interrupt interrupt(check);
      Result<ResultTable> r = ctx.extract_records_from_expr(*dates, scope, feature_list({feature}),
                                                            QueryConfig{.parallel = parallel}, std::nullopt,
                                                            std::nullopt, &interrupt);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(r ? std::string("finished") : r.error().to_string(), "Interrupted");
      EXPECT_LT(took, std::chrono::milliseconds(600));
    }
  }
}

// A child made by fork() while the pool's threads run in the parent must
// neither hang in a parallel query nor at exit.
TEST_F(Driver, ParallelQueryInAForkedChild) {
  auto query = [] { return feature_list({"amount + 1"}); };
  const std::string want = show_table(run(kAllEvents, query()));
  ASSERT_EQ(show_table(run(kAllEvents, query(), QueryConfig{.parallel = true})), want);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = show_table(run(kAllEvents, query(), QueryConfig{.parallel = true}, 1)) == want &&
              show_table(run(kAllEvents, query(), QueryConfig{.parallel = true})) == want;
#if defined(__SANITIZE_ADDRESS__)
    // The leak checker's pass at exit locks the sanitizer's allocator, which
    // a parent thread may have held at the fork: it would hang the child. The
    // exit path is checked by the plain builds.
    _exit(ok ? 0 : 1);
#else
    std::exit(ok ? 0 : 1);  // static destructors included
#endif
  }
  int status = 0;
  pid_t done = 0;
  for (int waited = 0; waited < 200 && done == 0; ++waited) {
    done = waitpid(child, &status, WNOHANG);
    if (done == 0) usleep(50'000);
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the forked child hung";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace veltrane::event_index
