#include "engine/aggr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <list>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/event_store/event_store.h"
#include "engine/platform/debug.h"

namespace veltrane::aggr {
namespace {

using ast::core::Expr;
using event::Event;
using event_index::EventScopeConfig;
using event_index::QueryConfig;
using event_index::VariableValues;
using interval::NaiveDateTimeInterval;
using platform::DateTime;
using value::Value;
using ::testing::HasSubstr;
using ::testing::Not;

DateTime at(int month, int day, int hour = 0, int minute = 0) {
  return DateTime::from_parts(2023, uint32_t(month), uint32_t(day), uint32_t(hour), uint32_t(minute), 0).value();
}

Expr parse(std::string_view text) {
  Result<Expr> e = Expr::from_str(text);
  if (!e) ADD_FAILURE() << "does not parse: " << text << ": " << e.error().to_string();
  return e ? *std::move(e) : Expr::make_leaf(Expr::Kind::None);
}

std::string show(const Result<Value>& r) {
  return r ? platform::debug_string(*r) : "error: " + r.error().to_string();
}

// One entity's events in a store, and the per-entity context over them.
class Entity {
 public:
  Entity() : store_(event_store::MemoryEventStore()) {
    scope_.scope = EventScopeConfig::RelatedEntitiesEvents{{event::EntityType("user")}};
  }

  // attrs: the JSON object of the attributes.
  void add(DateTime t, std::string_view attrs, std::string_view type = "purchase", std::string_view user = "u1") {
    add_with(t, attrs, type, "{\"user\": \"" + std::string(user) + "\"}");
  }
  // entities: the JSON object of the entities; an experiment's event with
  // `experiment`.
  void add_with(DateTime t, std::string_view attrs, std::string_view type, std::string_view entities,
                std::optional<std::string_view> experiment = std::nullopt) {
    std::string json = "{\"event_type\": \"" + std::string(type) + "\", \"event_time\": \"" +
                       platform::format_datetime(t, ' ') + "\", \"entities\": " + std::string(entities) +
                       ", \"event_id\": \"e" + std::to_string(next_id_++) + "\", \"attrs\": " +
                       std::string(attrs) +
                       (experiment ? ", \"experiment_id\": \"" + std::string(*experiment) + "\"" : "") + "}";
    Result<Event> e = Event::deserialize(json);
    ASSERT_TRUE(e.has_value()) << e.error().to_string() << " in " << json;
    Result<void> r = store_.insert(*std::move(e));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }

  // plan: the query's plan of the feature, or null.
  eval::EvalContext context(const std::vector<DateTime>& dates, const eval::EvalPlan* plan = nullptr) const {
    eval::EvalContext ctx;
    ctx.plan = plan;
    ctx.event_scope = &scope_;
    ctx.entities = &key_;
    ctx.experiment_id = experiment_ ? &*experiment_ : nullptr;
    if (fetch_once_) ctx.entity_events = &fetched_;
    obs_dates::ObsDate& obs = obs_lists_.emplace_back();
    for (DateTime d : dates) obs.push_back({d, std::nullopt});
    ctx.obs_dates = obs;
    ctx.store = &store_;
    ctx.query_config = &config_;
    return ctx;
  }

  // How run() computes a feature.
  enum class Path {
    Dispatcher,  // as a query does: sliding for a bare aggregation of the nine kinds, else the per-date loop
    PerDateLoop,  // the per-date loop, whose aggregations are computed for all its dates at once
    WholeList,   // each date alone, each aggregation from its whole window: the model of the others
  };

  // The feature at each date. Each entry is the debug form of the value, or
  // one entry with the error.
  std::vector<std::string> run(std::string_view text, const std::vector<DateTime>& dates,
                               Path path = Path::Dispatcher) const {
    const Expr e = parse(text);
    // A query plans each feature once, with what it shares between entities.
    std::optional<eval::EvalPlan> plan;
    if (fetch_once_) plan = eval::EvalPlan::build(e, &store_, /*bare_times=*/true);
    const eval::EvalPlan* p = plan ? &*plan : nullptr;
    Result<eval::ObsDateValues> r = values(e, dates, path, p);
    if (!r) return {"error: " + r.error().to_string()};
    std::vector<std::string> out;
    for (DateTime d : dates) out.push_back(r->contains(d) ? platform::debug_string(r->at(d)) : "missing");
    return out;
  }
  std::vector<std::string> run(std::string_view text, const std::vector<DateTime>& dates, bool whole) const {
    return run(text, dates, whole ? Path::WholeList : Path::Dispatcher);
  }

  // The feature at each date by `path`, with `vars_`.
  Result<eval::ObsDateValues> values(const Expr& e, const std::vector<DateTime>& dates, Path path,
                                     const eval::EvalPlan* plan = nullptr) const {
    const eval::EvalContext ctx = context(dates, plan);
    return path == Path::Dispatcher    ? eval::eval_context_dispatcher(e, ctx, vars_)
           : path == Path::PerDateLoop ? eval::eval_expr_many_obsdates(ctx, e, vars_)
                                       : whole_list(e, dates, plan);
  }

  // The per-date loop with nothing shared between dates; its error is that
  // of the first date that fails, as the loop's.
  Result<eval::ObsDateValues> whole_list(const Expr& e, const std::vector<DateTime>& dates,
                                         const eval::EvalPlan* plan = nullptr) const {
    eval::ObsDateValues out;
    for (DateTime d : dates) {
      eval::EvalContext ctx = context({d}, plan);
      const obs_dates::ObservationTime at{d, std::nullopt};
      ctx.obs_time = &at;
      Result<Value> v = eval::eval_simple_expr(e, nullptr, ctx, vars_);
      if (!v) return fail(std::move(v).error().wrap("Cannot evaluate expression " + platform::debug_string(e)));
      out.insert_or_assign(d, *std::move(v));
    }
    return out;
  }

  QueryConfig config_;
  EventScopeConfig scope_;
  // The values of the variables the features read, by name and date.
  VariableValues vars_;
  event::Entities key_{{event::EntityType("user"), event::EntityID("u1")}};
  std::optional<std::string> experiment_;
  // Whether the windows are cut from one fetch per event type, as in a
  // query, instead of asked of the store one by one. The fetches serve
  // every later run, as they serve every feature of an entity in a query:
  // set only once the events, the key and the experiment are final.
  bool fetch_once_ = false;
  // Every list a context was given: contexts borrow them.
  mutable std::list<obs_dates::ObsDate> obs_lists_;

 private:
  mutable eval::EntityEvents fetched_;
  event_store::EventStoreImpl store_;
  int next_id_ = 0;
};

// Five events of u1 (amount missing on the fourth) and one of another user.
class AggrFixture : public ::testing::Test {
 protected:
  AggrFixture() {
    e_.add(at(1, 1, 10), R"({"amount": 10, "cat": "a", "ok": true, "name": "x"})");
    e_.add(at(1, 2, 10), R"({"amount": 20, "cat": "b", "ok": false, "name": "y"})");
    e_.add(at(1, 3, 10), R"({"amount": 5, "cat": "a", "ok": true})", "refund");
    e_.add(at(1, 4, 10), R"({"cat": "b", "ok": true})");
    e_.add(at(1, 5, 10), R"({"amount": 40, "cat": "a", "ok": true, "name": "z"})");
    e_.add(at(1, 3, 12), R"({"amount": 1000, "cat": "a", "ok": true})", "purchase", "u2");
  }

  // The feature at 2023-01-06 on both paths: the dispatcher's and the
  // date-by-date loop's must agree.
  std::string both(std::string_view text) {
    std::vector<std::string> a = e_.run(text, {at(1, 6)});
    std::vector<std::string> b = e_.run(text, {at(1, 6)}, /*direct=*/true);
    if (a[0].starts_with("error") || b[0].starts_with("error")) return a[0] + " | " + b[0];
    EXPECT_EQ(a, b) << text;
    return a[0];
  }

  Entity e_;
};


struct Row {
  const char* text;
  const char* want;
};

TEST_F(AggrFixture, EveryKindByHand) {
  const Row rows[] = {
      {"count(amount) over past", "Int(4)"},
      {"count(*) over past", "Int(5)"},
      {"sum(amount) over past", "Num(75.0)"},
      {"sum(*) over past", "Num(5.0)"},
      {"min(amount) over past", "Num(5.0)"},
      {"max(amount) over past", "Num(40.0)"},
      {"avg(amount) over past", "Num(18.75)"},
      {"var(amount) over past", "Num(239.58333)"},
      {"stdev(amount) over past", "Num(15.478479)"},
      {"first(amount) over past", "Num(10.0)"},
      {"last(amount) over past", "Num(40.0)"},
      {"last(name) over past", "Str(\"z\")"},
      {"last(name) over past where cat = 'b'", "Str(\"y\")"},
      {"min(name) over past", "Str(\"x\")"},
      {"max(event_time) over past", "DateTime(2023-01-05T10:00:00)"},
      {"median(amount) over past", "Num(15.0)"},
      {"nth(amount, 1) over past", "Num(20.0)"},
      {"nth(amount, -2) over past", "None"},
      {"nth(cat, 1.9) over past", "Str(\"b\")"},
      {"time_of_last(ok) over past", "DateTime(2023-01-05T10:00:00)"},
      {"time_of_first(ok) over past", "DateTime(2023-01-01T10:00:00)"},
      {"time_of_next(ok) over past", "DateTime(2023-01-01T10:00:00)"},
      {"avg_time_between(ok) over past", "Num(1.3333334)"},
      {"values(amount) over past", "VecNum([10.0, 20.0, 5.0, 40.0])"},
      {"values(cat) over past where ok = false", "VecStr([\"b\"])"},
      {"argmax(amount) over past", "DateTime(2023-01-05T10:00:00)"},
      {"argmin(amount) over past", "DateTime(2023-01-03T10:00:00)"},
      {"argmax(cat) over past", "DateTime(2023-01-04T10:00:00)"},
      {"mode(cat) over past", "Str(\"a\")"},
      {"any(ok) over past", "Bool(true)"},
      {"all(ok) over past", "Bool(false)"},
      {"all(ok) over past where cat = 'a'", "Bool(true)"},
      {"max_consecutive_true(ok) over past", "Int(3)"},
      // where, from
      {"sum(amount) over past where cat = 'a'", "Num(55.0)"},
      {"count(*) over past where name = 'y' or cat = 'a'", "Int(4)"},
      {"count(*) over past from refund", "Int(1)"},
      {"count(*) over past where name", "Int(0)"},
      // having: the rows of the extreme having value
      {"sum(amount) over past having max amount", "Num(40.0)"},
      {"count(*) over past having max cat", "Int(2)"},
      {"count(*) over past having min ok", "Int(1)"},
      {"first(amount) over past having max cat", "Num(20.0)"},
      {"mode(amount) over past having min amount", "Num(5.0)"},
      // windows
      {"count(*) over last 2 days", "Int(2)"},
      {"sum(amount) over last 3 days", "Num(45.0)"},
      {"count(*) over Yesterday", "Int(1)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(both(r.text), r.want);
  }
}

TEST_F(AggrFixture, GroupBy) {
  const std::vector<std::string> got = e_.run("sum(amount) over past group by cat", {at(1, 6)});
  EXPECT_TRUE(got[0] == "Map({AttributeName(\"a\"): Num(55.0), AttributeName(\"b\"): Num(20.0)})" ||
              got[0] == "Map({AttributeName(\"b\"): Num(20.0), AttributeName(\"a\"): Num(55.0)})")
      << got[0];
  EXPECT_THAT(e_.run("count(amount) over past where cat = 'b' group by ok", {at(1, 6)})[0],
              HasSubstr("AttributeName(\"true\"): Int(0)"));
  EXPECT_EQ(e_.run("count(*) over past where cat = 'zz' group by cat", {at(1, 6)})[0], "Map({})");
}

TEST_F(AggrFixture, Errors) {
  struct ErrRow {
    const char* text;
    const char* starts;
  };
  const ErrRow errors[] = {
      {"count(*) over past group by cat having max amount",
       "Group by and Having cannot be defined in the same aggregation"},
      {"count(*) over past where amount + 'a' > 1", "Error evaluating where expression: Cannot apply function"},
      {"sum(name) over past group by cat", "Error evaluating aggregation: Cannot convert Str("},
      {"sum(name) over past", "Cannot convert Str(\"x\") to FLOAT TYPE"},
      {"count(amount + 'a') over past", "Cannot apply function"},
      {"median(amount + 'a') over past", "Cannot apply function"},
      {"nth(amount, 'a') over past", "Cannot evaluate nth n_expr LitStr(\"a\") as integer"},
      {"nth(amount, amount) over past", "Cannot parse nth expression argument"},
      {"count(*) over past having max ok + 1", "Cannot apply function"},
      {"count(*) over between 'a' + 1 to '2023-01-05'", "Couldn't parse the interval"},
      {"count(*) over between '2023-01-01' to 'a' + 1 group by cat", "Couldn't parse the interval"},
  };
  for (const ErrRow& r : errors) {
    SCOPED_TRACE(r.text);
    for (bool direct : {false, true}) {
      const std::string got = e_.run(r.text, {at(1, 6)}, direct)[0];
      ASSERT_TRUE(got.starts_with("error: ")) << got;
      EXPECT_THAT(got, HasSubstr(r.starts));
    }
  }
  // Values without an order between them.
  const Expr argmax = parse("argmax(x) over past");
  Result<Value> unordered = calc_agg(argmax.aggr(), {{Value::Str("a"), at(1, 1)}, {Value::Int(1), at(1, 2)}}, {});
  ASSERT_FALSE(unordered.has_value());
  EXPECT_EQ(unordered.error().message(), "Cannot order argmax values Str(\"a\") and Int(1)");
  // Without an observation time the direct path has no window.
  const Expr e = parse("count(*) over past");
  EXPECT_EQ(show(eval_agg(e.aggr(), eval::EvalContext{}, {})), "error: Cannot extract date");
}

TEST_F(AggrFixture, EmptyWindowsOnBothPaths) {
  // A window the store answers with no events, and one the where empties.
  for (const std::string where : {"", " where cat = 'zz'"}) {
    const Row rows[] = {
        {"count(amount) over last 1 hours{w}", "Int(0)"},
        {"sum(amount) over last 1 hours{w}", "Num(0.0)"},
        {"var(amount) over last 1 hours{w}", "Num(0.0)"},
        {"stdev(amount) over last 1 hours{w}", "Num(0.0)"},
        {"avg(amount) over last 1 hours{w}", "None"},
        {"min(amount) over last 1 hours{w}", "None"},
        {"max(amount) over last 1 hours{w}", "None"},
        {"first(amount) over last 1 hours{w}", "None"},
        {"last(amount) over last 1 hours{w}", "None"},
        {"mode(amount) over last 1 hours{w}", "None"},
        {"median(amount) over last 1 hours{w}", "None"},
        {"count(*) over last 1 hours{w} having max amount", "Int(0)"},
        {"median(amount) over last 1 hours{w} having max amount", "None"},
        {"any(ok) over last 1 hours{w}", "Bool(false)"},
        {"all(ok) over last 1 hours{w}", "Bool(true)"},
        {"max_consecutive_true(ok) over last 1 hours{w}", "Int(0)"},
    };
    for (const Row& r : rows) {
      std::string text = r.text;
      text.replace(text.find("{w}"), 3, where);
      SCOPED_TRACE(text);
      EXPECT_EQ(both(text), r.want);
    }
  }
}

// Under the all-events scope a window without events is absent (None for
// the kinds that tell absent from empty), whatever lies just outside it:
// one event of another entity, just inside or just outside each edge of
// `last 1 days` under both edge rules, decides it alone.
// The n of nth: an Int as itself, a Num truncated towards zero and clamped
// to the Int range, NaN 0; any other kind refused.
TEST(NthPosition, ReadsTheNExpression) {
  struct Row {
    Expr n;
    int64_t want;
  };
  const Row rows[] = {
      {Expr::make_lit_int(0), 0},
      {Expr::make_lit_int(-1), -1},
      {Expr::make_lit_num(1.9f), 1},
      {Expr::make_lit_num(-0.5f), 0},
      {Expr::make_lit_num(-2.5f), -2},
      {Expr::make_lit_num(std::nanf("")), 0},
      {Expr::make_lit_num(3e9f), 2147483647},
      {Expr::make_lit_num(-3e9f), -2147483648LL},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(platform::debug_string(r.n));
    Result<int64_t> got = nth_position({}, r.n);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, r.want);
  }
  Result<int64_t> text = nth_position({}, Expr::make_lit_str("x"));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), "Cannot evaluate nth n_expr LitStr(\"x\") as integer");
}

TEST(AggrEdges, AllEventsWindowIsAbsentOnlyWhenItHoldsNoEvent) {
  const DateTime obs = at(1, 10);
  const DateTime start = at(1, 9);
  auto shift = [](DateTime t, int64_t ms) {
    const int64_t nanos = int64_t(t.nanos()) + ms * 1'000'000;
    const int64_t secs = t.seconds_since_epoch() + (nanos < 0 ? (nanos - 999'999'999) / 1'000'000'000
                                                              : nanos / 1'000'000'000);
    return DateTime(secs, uint32_t(nanos - (secs - t.seconds_since_epoch()) * 1'000'000'000));
  };
  struct Place {
    const char* name;
    DateTime t;
    bool in_without;  // inside [start, end)
    bool in_with;     // inside (start, end]
  };
  const Place places[] = {
      {"half a second before the start", shift(start, -500), false, false},
      {"at the start", start, true, false},
      {"half a second after the start", shift(start, 500), true, true},
      {"half a second before the end", shift(obs, -500), true, true},
      {"at the end", obs, false, true},
      {"half a second after the end", shift(obs, 500), false, false},
      {"a millisecond after the end", shift(obs, 1), false, false},
  };
  const Row present[] = {
      {"any(f) over last 1 days", "Bool(true)"},
      {"all(f) over last 1 days", "Bool(true)"},
      {"max_consecutive_true(f) over last 1 days", "Int(1)"},
      {"count(*) over last 1 days group by f", "Map({AttributeName(\"true\"): Int(1)})"},
      {"mode(f) over last 1 days", "Bool(true)"},
  };
  for (const Place& p : places) {
    for (bool include : {false, true}) {
      Entity e;
      e.scope_.scope = EventScopeConfig::AllEvents{};
      e.config_.include_events_on_obs_date = include;
      e.add(at(1, 1), R"({"f": false})");
      e.add(p.t, R"({"f": true})", "purchase", "u2");
      const bool in = include ? p.in_with : p.in_without;
      for (const Row& r : present) {
        SCOPED_TRACE(std::string(r.text) + ", an event " + p.name + (include ? ", (start, end]" : ", [start, end)"));
        const std::string want = in ? r.want : "None";
        for (Entity::Path path : {Entity::Path::Dispatcher, Entity::Path::PerDateLoop, Entity::Path::WholeList}) {
          EXPECT_EQ(e.run(r.text, {obs}, path)[0], want);
        }
        // Wrapped, the aggregation is computed date by date on the direct path.
        EXPECT_EQ(e.run("coalesce(" + std::string(r.text) + ", 'none')", {obs})[0], in ? r.want : "Str(\"none\")");
      }
    }
  }
}

TEST(AggrEdges, IncludeEventsOnObsDateCutsTheSameOnBothPaths) {
  Entity e;
  e.add(at(1, 3, 10), R"({"x": 1})");
  e.add(at(1, 4, 10), R"({"x": 2})");
  e.add(at(1, 5, 10), R"({"x": 4})");
  // obs at exactly the last event; the window starts exactly at the first.
  for (bool include : {false, true}) {
    e.config_.include_events_on_obs_date = include;
    for (const char* text : {"sum(x) over last 2 days", "sum(x) over last 2 days + 0", "count(*) over future"}) {
      SCOPED_TRACE(std::string(text) + (include ? " (start, end]" : " [start, end)"));
      EXPECT_EQ(e.run(text, {at(1, 5, 10)}), e.run(text, {at(1, 5, 10)}, true));
    }
    EXPECT_EQ(e.run("sum(x) over last 2 days", {at(1, 5, 10)})[0], include ? "Num(6.0)" : "Num(3.0)");
    EXPECT_EQ(e.run("count(*) over future", {at(1, 3, 10)})[0], include ? "Int(2)" : "Int(3)");
  }
  // The all-events scope is cut the same way.
  e.scope_.scope = EventScopeConfig::AllEvents{};
  e.config_.include_events_on_obs_date = false;
  EXPECT_EQ(e.run("sum(x) over last 2 days", {at(1, 5, 10)})[0], "Num(3.0)");
  EXPECT_EQ(e.run("sum(x) over last 2 days + 0", {at(1, 5, 10)})[0], "Num(3.0)");
}

TEST(AggrEdges, AnOpenPastHasNoFloor) {
  Entity e;
  e.add(DateTime::from_parts(1969, 6, 1, 0, 0, 0).value(), R"({"x": 1})");
  e.add(at(1, 1), R"({"x": 2})");
  EXPECT_EQ(e.run("count(*) over past", {at(2, 1)}), std::vector<std::string>{"Int(2)"});
  EXPECT_EQ(e.run("count(*) over past + 0", {at(2, 1)}), std::vector<std::string>{"Num(2.0)"});
}

TEST(AggrEdges, ALeavingGiantTakesNothingElseWithIt) {
  Entity e;
  e.add(at(1, 1, 12), R"({"x": 100000000})");
  e.add(at(1, 2, 12), R"({"x": 1})");
  e.add(at(1, 3, 12), R"({"x": 1})");
  const std::vector<DateTime> dates = {at(1, 2), at(1, 3), at(1, 4)};
  // 1e8 + 1 rounds to 1e8 as a float; once the giant leaves, the ones sum to 2.
  const std::vector<std::string> want = {"Num(100000000.0)", "Num(100000000.0)", "Num(2.0)"};
  EXPECT_EQ(e.run("sum(x) over last 2 days", dates), want);
  EXPECT_EQ(e.run("sum(x) over last 2 days", dates, true), want);
}

TEST(AggrEdges, NonFiniteRowsLeaveWithoutATrace) {
  Entity e;
  e.add(at(1, 1, 12), R"({"x": 1, "y": 0})");
  e.add(at(1, 2, 12), R"({"x": 3, "y": 1})");
  e.add(at(1, 3, 12), R"({"x": 5, "y": 1})");
  const std::vector<DateTime> dates = {at(1, 2), at(1, 3), at(1, 4)};
  // x / y is inf on the first day and x / (y - y) NaN on every day with y = 0.
  for (const char* text : {"sum(x / y) over last 2 days", "avg(x / y) over last 2 days", "var(x / y) over last 2 days",
                           "stdev(x / y) over last 2 days", "max(x / y) over last 2 days",
                           "min(x / y) over last 2 days", "sum(x * 0 / y) over last 2 days"}) {
    SCOPED_TRACE(text);
    std::vector<std::string> sliding = e.run(text, dates);
    EXPECT_EQ(sliding, e.run(text, dates, true));
    EXPECT_THAT(sliding[2], AllOf(HasSubstr("Num("), Not(HasSubstr("inf"))));
  }
  EXPECT_EQ(e.run("sum(x / y) over last 2 days", dates)[2], "Num(8.0)");
  EXPECT_EQ(e.run("var(x / y) over last 2 days", dates)[2], "Num(2.0)");
}

TEST(AggrEdges, VarianceOfLargeCloseValuesIsExact) {
  Entity e;
  e.add(at(1, 1, 12), R"({"x": 10000})");
  e.add(at(1, 2, 12), R"({"x": 10001})");
  e.add(at(1, 3, 12), R"({"x": 10002})");
  e.add(at(1, 4, 12), R"({"x": 10003})");
  const std::vector<DateTime> dates = {at(1, 4), at(1, 5)};
  EXPECT_EQ(e.run("var(x) over last 3 days", dates), (std::vector<std::string>{"Num(1.0)", "Num(1.0)"}));
  EXPECT_EQ(e.run("var(x) over last 3 days", dates, true), (std::vector<std::string>{"Num(1.0)", "Num(1.0)"}));
}

TEST(AggrEdges, TextsAndDatesInMinAndMaxSlideAsTheDirectPathComputes) {
  Entity e;
  e.add(at(1, 1, 12), R"({"s": "pear", "n": 3})");
  e.add(at(1, 2, 12), R"({"n": 5})");
  e.add(at(1, 3, 12), R"({"s": "apple"})");
  e.add(at(1, 4, 12), R"({"s": "fig", "n": 7})");
  e.add(at(1, 5, 12), R"({"n": 2})");
  const std::vector<DateTime> dates = {at(1, 2), at(1, 3), at(1, 4), at(1, 5), at(1, 6), at(1, 7)};
  for (const char* text : {"min(s) over last 2 days", "max(s) over last 2 days", "max(s) over past",
                           "max(event_time) over past", "min(event_time) over last 2 days",
                           "min(n = 5) over last 2 days", "max(n) over last 3 days"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(e.run(text, dates), e.run(text, dates, true));
  }
  EXPECT_EQ(e.run("max(event_time) over past", {at(1, 6)})[0], "DateTime(2023-01-05T12:00:00)");
  EXPECT_EQ(e.run("min(s) over last 2 days", dates),
            (std::vector<std::string>{"Str(\"pear\")", "Str(\"pear\")", "Str(\"apple\")", "Str(\"apple\")",
                                      "Str(\"fig\")", "None"}));
  // Booleans have no extreme on either path.
  EXPECT_EQ(e.run("min(n = 5) over last 2 days", {at(1, 3)})[0], "None");
}

TEST(AggrEdges, ObservationDependentAggregationsFallBackToTheDirectPath) {
  Entity e;
  e.add(at(1, 1, 12), R"({"x": 1})");
  e.add(at(1, 3, 12), R"({"x": 2})");
  const std::vector<DateTime> dates = {at(1, 2), at(1, 4)};
  EXPECT_EQ(e.run("count(obs_dt) over past", dates),
            (std::vector<std::string>{"Int(1)", "Int(2)"}));
  EXPECT_EQ(e.run("sum(x) over past where x < count(*) over past", dates),
            e.run("sum(x) over past where x < count(*) over past", dates, true));
}

TEST(AggrEdges, ExtremesSkipMissingAndNaNAndOrderExactly) {
  Entity e;
  e.add(at(1, 1, 12), R"({"x": 1, "y": 1, "h": 0.0000009})");
  e.add(at(1, 2, 12), R"({"x": 0, "y": 0, "h": 0.0})");
  e.add(at(1, 3, 12), R"({"y": 1})");
  const std::vector<DateTime> dates = {at(1, 4)};
  // 0 / 0 is NaN and x is missing on the third event: neither is an extreme.
  EXPECT_EQ(e.run("argmax(x / y) over past", {at(1, 3)})[0], "DateTime(2023-01-01T12:00:00)");
  EXPECT_EQ(e.run("argmin(x / y) over past", {at(1, 3)})[0], "DateTime(2023-01-01T12:00:00)");
  EXPECT_EQ(e.run("argmin(x) over past", dates)[0], "DateTime(2023-01-02T12:00:00)");
  // 0.0000009 is above 0.0, though within the tolerance of the value order.
  EXPECT_EQ(e.run("sum(x) over past having max h", dates)[0], "Num(1.0)");
  EXPECT_EQ(e.run("sum(x) over past having min h", dates)[0], "Num(0.0)");
}

// Whole numbers order exactly among themselves but as floats against
// fractional numbers, so 16777217 ties 16777216.0, which ties 16777216,
// though 16777217 is above 16777216: the scan's pick depends on the order
// it meets them in, and a window that holds all three must be scanned, not
// joined from ranges. Two dates make the rows fetched for both a tree of
// four, whose ranges join the last three rows as 16777217 and (16777216.0,
// 16777216). Whole numbers that large come only from lengths.
TEST(AggrEdges, ExtremesOfWholeNumbersNoFloatHoldsFollowTheScan) {
  Entity e;
  e.add(at(1, 1, 10), R"({"f": 0.5})");
  e.add(at(1, 2, 10), R"({"t": ")" + std::string(16777217, 'a') + R"("})");
  e.add(at(1, 3, 10), R"({"f": 16777216.0})");
  e.add(at(1, 4, 10), R"({"t": ")" + std::string(16777216, 'a') + R"("})");
  const std::vector<DateTime> dates = {at(1, 3, 12), at(1, 5, 9)};
  const Row rows[] = {
      {"argmax(coalesce(f, len(t))) over last 3 days", "DateTime(2023-01-04T10:00:00)"},
      {"argmin(coalesce(f, len(t))) over last 3 days", "DateTime(2023-01-04T10:00:00)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    const std::vector<std::string> want = e.run(r.text, dates, Entity::Path::WholeList);
    ASSERT_EQ(want.size(), 2u) << want[0];
    EXPECT_EQ(want[1], r.want);
    EXPECT_EQ(e.run(r.text, dates, Entity::Path::PerDateLoop), want);
  }
}

// Every kind answers every date of a per-date loop from the computation over
// all its dates, under both scopes, windows without events included: none is
// left to be computed date by date, whose cost grows with dates times events.
TEST(AggrEdges, EveryKindIsComputedForAllDatesAtOnce) {
  const char* calls[] = {"count(x)", "sum(x)", "min(x)", "max(x)", "avg(x)", "median(x)", "var(x)", "stdev(x)",
                         "last(x)", "nth(x, 1)", "first(x)", "time_of_last(b)", "time_of_first(b)",
                         "time_of_next(b)", "avg_time_between(b)", "values(x)", "argmax(x)", "argmin(x)",
                         "mode(x)", "any(b)", "all(b)", "max_consecutive_true(b)"};
  for (bool all_events : {false, true}) {
    Entity e;
    if (all_events) e.scope_.scope = EventScopeConfig::AllEvents{};
    for (int d = 1; d <= 6; ++d) {
      e.add(at(1, d, 12), "{\"x\": " + std::to_string(d % 4) + ", \"b\": " + (d % 3 != 0 ? "true" : "false") + "}");
    }
    e.add(at(1, 3, 12), R"({"x": 9, "b": true})", "purchase", "u2");
    // The last date's window holds no event.
    const std::vector<DateTime> dates = {at(1, 2), at(1, 4), at(1, 5), at(1, 7), at(1, 9)};
    for (const char* call : calls) {
      const std::string text = std::string(call) + " over last 2 days";
      SCOPED_TRACE(text + (all_events ? ", all events" : ""));
      const Expr expr = parse(text);
      const eval::EvalContext entity = e.context(dates);
      DateAggregates aggregates(dates);
      for (size_t i = 0; i < dates.size(); ++i) {
        eval::EvalContext ctx = entity;
        const obs_dates::ObservationTime obs{dates[i], std::nullopt};
        ctx.obs_time = &obs;
        aggregates.set_date(i);
        const Value* v = aggregates.find(expr.aggr(), ctx, {});
        ASSERT_NE(v, nullptr) << "date " << i;
        EXPECT_EQ(platform::debug_string(*v), show(eval_agg(expr.aggr(), ctx, {}))) << "date " << i;
      }
    }
  }
}

TEST(AggrEdges, RepeatedDatesGiveOneEntry) {
  Entity e;
  e.add(at(1, 1, 12), R"({"x": 1})");
  const Expr expr = parse("count(*) over past");
  Result<eval::ObsDateValues> r = eval::eval_context_dispatcher(expr, e.context({at(1, 2), at(1, 2)}), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 1u);
}

// Among equally frequent values the mode is the one that reaches that count
// first in event order, whichever dates are computed together: all of an
// entity's dates at once, each alone, or the dates split into ranges as a
// parallel query splits a single entity's.
TEST(AggrEdges, ModeTiesDoNotDependOnTheDatesComputedTogether) {
  Entity e;
  // Days 1..8: a b b a c c a b; every two-day window is a tie.
  const char* letters = "abbaccab";
  for (int d = 1; d <= 8; ++d) e.add(at(1, d, 12), std::string("{\"s\": \"") + letters[d - 1] + "\"}");
  std::vector<DateTime> dates;
  for (int d = 2; d <= 10; ++d) dates.push_back(at(1, d));
  const std::vector<std::string> want = {"Str(\"a\")", "Str(\"a\")", "Str(\"b\")", "Str(\"b\")", "Str(\"a\")",
                                         "Str(\"c\")", "Str(\"c\")", "Str(\"a\")", "Str(\"b\")"};
  for (const char* text : {"mode(s) over last 2 days", "mode(s) over past", "mode(s) over last 4 days"}) {
    SCOPED_TRACE(text);
    const std::vector<std::string> whole = e.run(text, dates, Entity::Path::WholeList);
    if (std::string(text) == "mode(s) over last 2 days") {
      EXPECT_EQ(whole, want);
    }
    EXPECT_EQ(e.run(text, dates, Entity::Path::Dispatcher), whole);
    for (size_t ranges = 1; ranges <= dates.size(); ++ranges) {
      for (bool reversed : {false, true}) {
        std::vector<std::string> joined;
        for (size_t r = 0; r < ranges; ++r) {
          std::vector<DateTime> part(dates.begin() + ptrdiff_t(dates.size() * r / ranges),
                                     dates.begin() + ptrdiff_t(dates.size() * (r + 1) / ranges));
          if (reversed) std::reverse(part.begin(), part.end());
          std::vector<std::string> got = e.run(text, part, Entity::Path::PerDateLoop);
          if (reversed) std::reverse(got.begin(), got.end());
          joined.insert(joined.end(), got.begin(), got.end());
        }
        EXPECT_EQ(joined, whole) << ranges << " ranges" << (reversed ? ", dates backwards" : "");
      }
    }
  }
}

// The loop's dates in the order given, windows that move backwards: two
// rows of c leave from the window's end, and the c left (the first row)
// must still decide the tie.
TEST(AggrEdges, ModeTiesHoldAsWindowsMoveBackwards) {
  Entity e;
  const char* letters = "cabcc";
  for (int d = 1; d <= 5; ++d) e.add(at(1, d, 12), std::string("{\"s\": \"") + letters[d - 1] + "\"}");
  const Expr expr = parse("mode(s) over past");
  const std::vector<DateTime> dates = {at(1, 6), at(1, 4), at(1, 3), at(1, 6)};
  DateAggregates aggregates(dates);
  eval::EvalContext ctx = e.context(dates);
  ctx.date_aggregates = &aggregates;
  std::vector<std::string> got;
  for (size_t i = 0; i < dates.size(); ++i) {
    aggregates.set_date(i);
    const obs_dates::ObservationTime obs{dates[i], std::nullopt};
    ctx.obs_time = &obs;
    got.push_back(show(eval_agg(expr.aggr(), ctx, {})));
    EXPECT_EQ(got.back(), e.run("mode(s) over past", {dates[i]}, Entity::Path::WholeList)[0]);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"Str(\"c\")", "Str(\"c\")", "Str(\"c\")", "Str(\"c\")"}));
}

TEST(AggrEdges, WindowsMovingBackwardsRebuildTheState) {
  Entity e;
  for (int d = 1; d <= 9; ++d) e.add(at(1, d, 12), "{\"x\": " + std::to_string(d) + "}");
  const Expr expr = parse("sum(x) over past");
  const eval::EvalContext ctx = e.context({at(1, 10)});
  // Starts and ends that move earlier, windows that jump over each other.
  const std::vector<NaiveDateTimeInterval> windows = {
      {at(1, 5), at(1, 8)}, {at(1, 2), at(1, 9)}, {at(1, 3), at(1, 4)}, {std::nullopt, at(1, 3)},
      {at(1, 6), std::nullopt}, {at(1, 7), at(1, 7)}, {at(1, 1), at(1, 10)},
  };
  Result<std::vector<Value>> got = eval_agg_over_windows(expr.aggr(), ctx, {}, windows);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  const float want[] = {5 + 6 + 7, 2 + 3 + 4 + 5 + 6 + 7 + 8, 3, 1 + 2, 6 + 7 + 8 + 9, 0, 45};
  for (size_t i = 0; i < windows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*got)[i], Value::Num(want[i]));
  }
}

// A random date-time of the property tests: two months, midnight or noon.
template <typename Pick>
DateTime random_time(Pick& pick) {
  return at(1 + pick(0, 1), pick(1, 28), pick(0, 1) * 12);
}

// The windows of the property tests, two of them of a random length.
template <typename Pick>
std::vector<std::string> random_windows(Pick& pick) {
  return {"last " + std::to_string(pick(1, 10)) + " days",
          "next " + std::to_string(pick(1, 5)) + " days",
          "last " + std::to_string(pick(1, 48)) + " hours",
          "past", "future", "Yesterday", "MTD", "LastWeek",
          "between '2023-01-05' to '2023-01-20'"};
}

// Random events for the property tests, over two months at midnight or
// noon: x missing on some, y in 0..2, s one of four letters. `varied` adds
// b (missing on some) and times a little before the hour, some by less than
// a second.
template <typename Pick>
void add_random_events(Entity& e, Pick& pick, int n, bool varied, std::string_view user = "u1") {
  for (int i = 0; i < n; ++i) {
    DateTime t = random_time(pick);
    if (varied && pick(0, 3) == 0) t = DateTime(t.seconds_since_epoch() - pick(1, 2), pick(0, 1) * 999'999'999);
    std::string attrs = "{";
    if (pick(0, 6) != 0) attrs += "\"x\": " + std::to_string(pick(-5, 20)) + (pick(0, 3) == 0 ? ".25" : "") + ", ";
    if (varied && pick(0, 4) != 0) attrs += std::string("\"b\": ") + (pick(0, 2) == 0 ? "false" : "true") + ", ";
    attrs += "\"y\": " + std::to_string(pick(0, 2)) + ", ";
    attrs += std::string("\"s\": \"") + char('a' + pick(0, 3)) + "\"}";
    e.add(t, attrs, "purchase", user);
  }
}

// Every aggregate kind, by its name in the language.
const char* const kAllKinds[] = {"count",  "sum",    "min",          "max",           "avg",
                                 "median", "var",    "stdev",        "last",          "first",
                                 "nth",    "time_of_last", "time_of_first", "time_of_next", "avg_time_between",
                                 "values", "argmax", "argmin",       "mode",          "any",
                                 "all",    "max_consecutive_true"};

// A round of the property tests over all kinds: the edge rule drawn, up to
// 50 random events, now and then the all-events scope with another user's
// events (which count under it alone); its observation dates, up to 14,
// sorted or not.
template <typename Pick>
std::vector<DateTime> random_round(Entity& e, Pick& pick) {
  e.config_.include_events_on_obs_date = pick(0, 1) == 1;
  add_random_events(e, pick, pick(0, 50), /*varied=*/true);
  if (pick(0, 4) == 0) {
    e.scope_.scope = EventScopeConfig::AllEvents{};
    add_random_events(e, pick, pick(0, 20), /*varied=*/true, "u2");
  }
  std::vector<DateTime> dates;
  const int q = pick(1, 14);
  for (int i = 0; i < q; ++i) dates.push_back(random_time(pick));
  if (pick(0, 1) == 0) std::sort(dates.begin(), dates.end());
  return dates;
}

// Random events, dates and windows: every sliding kind must give what the
// date-by-date loop gives for the same feature, and wrapping it in "+ 0"
// must not change a count or a sum.
TEST(AggrProperty, SlidingAgreesWithDirect) {
  std::mt19937 rng(20231);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const char* kinds[] = {"count", "sum", "min", "max", "avg", "var", "stdev", "first", "last"};
  const char* args[] = {"x", "x", "x", "*", "s", "x / y"};
  const char* wheres[] = {"", " where y > 0", " where s = 'b'", " where y = 1"};
  int compared = 0;
  for (int round = 0; round < 60; ++round) {
    Entity e;
    e.config_.include_events_on_obs_date = pick(0, 1) == 1;
    if (pick(0, 5) == 0) e.scope_.scope = EventScopeConfig::AllEvents{};
    add_random_events(e, pick, pick(0, 40), /*varied=*/false);
    std::vector<DateTime> dates;
    const int q = pick(1, 12);
    for (int i = 0; i < q; ++i) dates.push_back(random_time(pick));
    const std::vector<std::string> windows = random_windows(pick);
    for (const char* kind : kinds) {
      const std::string arg = args[pick(0, 5)];
      if (arg == "s" && (std::string(kind) == "sum" || std::string(kind) == "avg" || std::string(kind) == "var" ||
                         std::string(kind) == "stdev")) {
        continue;
      }
      const std::string text = std::string(kind) + "(" + arg + ") over " + windows[pick(0, 8)] + wheres[pick(0, 3)];
      SCOPED_TRACE(text);
      const std::vector<std::string> sliding = e.run(text, dates);
      const std::vector<std::string> direct = e.run(text, dates, true);
      ASSERT_EQ(sliding.size(), direct.size());
      for (size_t i = 0; i < sliding.size(); ++i) {
        compared += !sliding[i].starts_with("error");
        if (sliding[i] == direct[i]) continue;
        ASSERT_FALSE(sliding[i].starts_with("error") || direct[i].starts_with("error"))
            << sliding[i] << " vs " << direct[i];
        // Sums of fractions may differ in the last place of a float.
        float a = 0, b = 0;
        ASSERT_EQ(std::sscanf(sliding[i].c_str(), "Num(%f)", &a), 1) << sliding[i] << " vs " << direct[i];
        ASSERT_EQ(std::sscanf(direct[i].c_str(), "Num(%f)", &b), 1) << sliding[i] << " vs " << direct[i];
        EXPECT_NEAR(a, b, 1e-5 * std::max(1.0f, std::fabs(b))) << sliding[i] << " vs " << direct[i];
      }
      if (std::string(kind) == "count" || std::string(kind) == "sum") {
        std::vector<std::string> wrapped = e.run("(" + text + ") + 0", dates);
        for (size_t i = 0; i < wrapped.size(); ++i) {
          if (sliding[i].starts_with("error")) continue;
          if (wrapped[i].starts_with("Num(") && sliding[i].starts_with("Int(")) {
            wrapped[i] = "Int(" + wrapped[i].substr(4, wrapped[i].find('.') - 4) + ")";
          }
          EXPECT_EQ(wrapped[i], sliding[i]);
        }
      }
    }
  }
  // Most features must give values, not errors, for the check to mean much.
  EXPECT_GT(compared, 2000);
}

// Random events and dates in random order (so windows move forward, move
// backward and jump): every kind, bare and inside arithmetic, computed for
// all dates at once must give what each date computed alone from its whole
// window gives, errors included.
TEST(AggrProperty, AllDatesAtOnceAgreeWithTheWholeList) {
  std::mt19937 rng(20261214);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // The last three mix kinds from one event to the next.
  const char* args[] = {"x", "x", "b", "b", "*", "s", "x / y", "event_time",
                        "coalesce(x, len(s))", "coalesce(b, x)", "coalesce(x, s)"};
  const char* nths[] = {"0", "1", "-1", "-3", "2.5", "'a'"};
  // x is missing on some events: "x > 3" then fails, "b" reads None.
  const char* wheres[] = {"", "", " where y > 0", " where s = 'b'", " where b", " where x > 3"};
  int values = 0;
  int errors = 0;
  for (int round = 0; round < 80; ++round) {
    Entity e;
    const std::vector<DateTime> dates = random_round(e, pick);
    const std::vector<std::string> windows = random_windows(pick);
    for (const char* kind : kAllKinds) {
      std::string call = std::string(kind) + "(" + args[pick(0, 10)];
      if (std::string(kind) == "nth") call += std::string(", ") + nths[pick(0, 5)];
      const std::string window = windows[pick(0, 8)];
      const std::string where = wheres[pick(0, 5)];
      const std::string text = call + ") over " + window + where;
      for (const std::string& feature : {text, "coalesce(" + text + ", 0)"}) {
        SCOPED_TRACE(feature);
        const std::vector<std::string> want = e.run(feature, dates, Entity::Path::WholeList);
        for (Entity::Path path : {Entity::Path::Dispatcher, Entity::Path::PerDateLoop}) {
          const std::vector<std::string> got = e.run(feature, dates, path);
          // The sliding path takes the dates in ascending order: its error
          // is that of the earliest date that fails.
          if (path == Entity::Path::Dispatcher && got[0].starts_with("error") && got != want) {
            std::vector<DateTime> sorted = dates;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(got, e.run(feature, sorted, Entity::Path::WholeList));
            continue;
          }
          ASSERT_EQ(got.size(), want.size());
          for (size_t i = 0; i < got.size(); ++i) {
            (want[i].starts_with("error") ? errors : values) += 1;
            if (got[i] == want[i]) continue;
            // The running sums of the sliding kinds may differ from the
            // whole list's in the last place of a float.
            float a = 0, b = 0;
            ASSERT_EQ(std::sscanf(got[i].c_str(), "Num(%f)", &a), 1) << got[i] << " vs " << want[i];
            ASSERT_EQ(std::sscanf(want[i].c_str(), "Num(%f)", &b), 1) << got[i] << " vs " << want[i];
            EXPECT_NEAR(a, b, 1e-5 * std::max(1.0f, std::fabs(b))) << got[i] << " vs " << want[i];
          }
        }
      }
    }
  }
  // Both values and errors must be met for the check to mean much.
  EXPECT_GT(values, 20000);
  EXPECT_GT(errors, 500);
}

// Whether two values agree: numbers within the last place of a float (a
// running sum may differ from the whole list's there), maps entry by entry
// whatever their order, everything else exactly.
bool agree(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (const float* x = a.get_if<float>()) {
    const float y = *b.get_if<float>();
    return (std::isnan(*x) && std::isnan(y)) || *x == y || std::fabs(*x - y) <= 1e-5f * std::max(1.0f, std::fabs(y));
  }
  if (const auto* m = a.get_if<value::Box<value::ValueMap>>()) {
    const value::ValueMap& x = **m;
    const value::ValueMap& y = **b.get_if<value::Box<value::ValueMap>>();
    if (x.size() != y.size()) return false;
    for (const auto& [key, v] : x) {
      auto it = y.find(key);
      if (it == y.end() || !agree(v, it->second)) return false;
    }
    return true;
  }
  return a == b;
}

// An error message up to the failure of a group's computation: which group
// it reports follows the order of a hash map, which differs from map to map.
std::string group_error(const std::string& message) {
  const std::string_view cause = "Error evaluating aggregation: ";
  const size_t at = message.find(cause);
  return at == std::string::npos ? message : message.substr(0, at + cause.size());
}

// Random events, dates and windows: aggregations with a group-by or a
// having clause, and aggregations whose where condition reads variables
// (one value at every date, or one per date), computed for all dates at
// once must give what each date computed alone gives, errors included.
TEST(AggrProperty, GroupsHavingAndVariablesAgreeWithTheWholeList) {
  std::mt19937 rng(20261215);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const char* args[] = {"x", "x", "b", "*", "s", "x / y", "event_time"};
  // x is missing on some events: "x / y" then fails, a group-by of it too;
  // y = 0 makes it NaN or infinite, which a having clause passes over or
  // ranks. coalesce(x, 20) and coalesce(x, -5) give extremes of Num and
  // Int, equal in rank but not the same value; coalesce(x, 1) gives one
  // group key to Num 1.0 and Int 1.
  const char* clauses[] = {" group by s",  " group by y",    " group by b",      " group by x",
                           " group by x / y", " having max x", " having min x",  " having max s",
                           " having min s", " having max b", " having min event_time", " having max x / y",
                           " having min y", " having max coalesce(x, 20)", " having min coalesce(x, -5)",
                           " group by coalesce(x, 1)", ""};
  const char* wheres[] = {"", "", " where y > 0", " where x > @limit", " where s = @letter",
                          " where y > @limit and s != @letter", " where y < @by_date", " where x > 3"};
  int values = 0;
  int errors = 0;
  for (int round = 0; round < 60; ++round) {
    Entity e;
    const std::vector<DateTime> dates = random_round(e, pick);
    // limit and letter hold one value at every date; by_date one per date.
    const Value limit = pick(0, 1) ? Value::Int(pick(-2, 12)) : Value::Num(float(pick(-2, 12)) + 0.5f);
    const Value letter = Value::Str(std::string(1, char('a' + pick(0, 3))));
    for (DateTime d : dates) {
      e.vars_["limit"].insert_or_assign(d, limit);
      e.vars_["letter"].insert_or_assign(d, letter);
      e.vars_["by_date"].insert_or_assign(d, Value::Int(pick(0, 2)));
    }
    const std::vector<std::string> windows = random_windows(pick);
    for (const char* kind : kAllKinds) {
      std::string call = std::string(kind) + "(" + args[pick(0, 6)];
      if (std::string(kind) == "nth") call += ", 1";
      const std::string text = call + ") over " + windows[pick(0, 8)] + wheres[pick(0, 7)] + clauses[pick(0, 16)];
      for (const std::string& feature : {text, "coalesce(" + text + ", 0)"}) {
        SCOPED_TRACE(feature);
        const Expr expr = parse(feature);
        const Result<eval::ObsDateValues> want = e.values(expr, dates, Entity::Path::WholeList);
        for (Entity::Path path : {Entity::Path::Dispatcher, Entity::Path::PerDateLoop}) {
          Result<eval::ObsDateValues> got = e.values(expr, dates, path);
          if (!want) {
            ++errors;
            ASSERT_FALSE(got.has_value());
            // The sliding path takes the dates in ascending order: its
            // error is that of the earliest date that fails.
            std::vector<DateTime> sorted = dates;
            std::sort(sorted.begin(), sorted.end());
            const Result<eval::ObsDateValues> first = e.values(expr, sorted, Entity::Path::WholeList);
            ASSERT_FALSE(first.has_value());
            const std::string message = group_error(got.error().to_string());
            EXPECT_TRUE(message == group_error(want.error().to_string()) ||
                        (path == Entity::Path::Dispatcher && message == group_error(first.error().to_string())))
                << message << " vs " << want.error().to_string();
            continue;
          }
          ASSERT_TRUE(got.has_value()) << got.error().to_string();
          for (DateTime d : dates) {
            ++values;
            EXPECT_TRUE(agree(got->at(d), want->at(d)))
                << platform::debug_string(got->at(d)) << " vs " << platform::debug_string(want->at(d));
          }
        }
      }
    }
  }
  // Both values and errors must be met for the check to mean much.
  EXPECT_GT(values, 10000);
  EXPECT_GT(errors, 300);
}

// Random stores that hold, besides the entity's own events, other users'
// events, events without entities, events of two entities at once and
// experiment events, under keys of one or two entities, with and without an
// experiment: windows cut from one fetch per event type must give exactly
// what the store's answer for each window gives, on every path, errors
// included.
TEST(AggrProperty, WindowsCutFromOneFetchAgreeWithTheStore) {
  std::mt19937 rng(7011);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const char* kinds[] = {"count", "sum", "min", "max", "avg", "median", "stdev", "last", "first",
                         "nth", "values", "argmax", "argmin", "any", "time_of_next", "mode",
                         "avg_time_between", "max_consecutive_true"};
  const char* args[] = {"x", "x", "*", "s", "x / y", "event_time"};
  const char* wheres[] = {"", "", " where y > 0", " where s = 'b'", " where x > 3"};
  const char* froms[] = {"", "", " from purchase", " from refund", " from nothing"};
  const char* entities[] = {R"({"user": "u1"})", R"({"user": "u1"})", R"({"user": "u2"})", "{}",
                            R"({"user": "u1", "shop": "s1"})", R"({"shop": "s1"})"};
  const event::Entities one{{event::EntityType("user"), event::EntityID("u1")}};
  const event::Entities two{{event::EntityType("user"), event::EntityID("u1")},
                            {event::EntityType("shop"), event::EntityID("s1")}};
  int values = 0;
  for (int round = 0; round < 60; ++round) {
    Entity e;
    e.config_.include_events_on_obs_date = pick(0, 1) == 1;
    e.key_ = pick(0, 1) == 0 ? one : two;
    if (pick(0, 1) == 0) e.experiment_ = "x1";
    std::vector<event::EntityType> related = {event::EntityType("user")};
    if (pick(0, 1) == 0) related.push_back(event::EntityType("shop"));
    e.scope_.scope = EventScopeConfig::RelatedEntitiesEvents{related};
    for (int i = pick(0, 40); i > 0; --i) {
      // Some events share a date-time, so that the merge order shows.
      const DateTime t = random_time(pick);
      std::string attrs = "{";
      if (pick(0, 6) != 0) attrs += "\"x\": " + std::to_string(pick(-5, 20)) + ", ";
      attrs += "\"y\": " + std::to_string(pick(0, 2)) + ", ";
      attrs += std::string("\"s\": \"") + char('a' + pick(0, 3)) + "\"}";
      std::optional<std::string_view> experiment;
      if (pick(0, 3) == 0) experiment = "x1";
      e.add_with(t, attrs, pick(0, 2) == 0 ? "refund" : "purchase", entities[pick(0, 5)], experiment);
    }
    std::vector<DateTime> dates;
    for (int i = pick(1, 10); i > 0; --i) dates.push_back(random_time(pick));
    const std::string windows[] = {"last " + std::to_string(pick(1, 10)) + " days", "next 3 days", "past",
                                   "future", "LastWeek", "between '2023-01-05' to '2023-01-20'"};
    std::vector<std::string> texts;
    for (const char* kind : kinds) {
      std::string call = std::string(kind) + "(" + args[pick(0, 5)];
      if (std::string(kind) == "nth") call += ", 1";
      texts.push_back(call + ") over " + windows[pick(0, 5)] + froms[pick(0, 4)] + wheres[pick(0, 4)]);
    }
    // Counted by the size of each window, the events without entities apart.
    texts.push_back("count(*) over " + windows[pick(0, 5)] + froms[pick(0, 4)]);
    for (const std::string& text : texts) {
      for (const std::string& feature : {text, "coalesce(" + text + ", 0)"}) {
        SCOPED_TRACE(feature);
        for (Entity::Path path : {Entity::Path::Dispatcher, Entity::Path::PerDateLoop, Entity::Path::WholeList}) {
          e.fetch_once_ = false;
          const std::vector<std::string> want = e.run(feature, dates, path);
          e.fetch_once_ = true;
          EXPECT_EQ(e.run(feature, dates, path), want);
          values += !want[0].starts_with("error");
        }
      }
    }
  }
  EXPECT_GT(values, 3000);
}

// Random stores dense in events without entities, whose part of each
// window a query adds to the entity's own rows from one reading per query:
// every kind that merges must give, bit for bit and errors included, what
// the merged rows give. The numbers mix magnitudes (sums that are not exact
// in a double, and must not be merged), halves and quarters (sums that
// are), odd integers past 2^24 (sums halfway between two floats), zeros of
// both signs, NaN and infinities (x / y), texts, Booleans and * (which the
// numeric kinds or the extremes cannot hold) and missing values (where
// x > 3 fails on them).
TEST(AggrProperty, EventsWithoutEntitiesMergeAsTheMergedRows) {
  std::mt19937 rng(3217);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const char* kinds[] = {"count", "sum", "avg", "var", "stdev", "min", "max"};
  const char* args[] = {"x", "x", "x", "*", "x / y", "s", "b"};
  const char* wheres[] = {"", "", " where y > 0", " where s = 'b'", " where x > 3",
                          " where event_type = 'refund' and y > 0"};
  const char* froms[] = {"", "", " from purchase", " from refund"};
  const char* numbers[] = {"0.1", "1e9", "16777217", "-0.0", "0", "3", "-2.5", "7.25", "1e-30"};
  int values = 0;
  int errors = 0;
  for (int round = 0; round < 150; ++round) {
    Entity e;
    e.config_.include_events_on_obs_date = pick(0, 1) == 1;
    if (pick(0, 3) == 0) e.experiment_ = "x1";
    // A few magnitudes per store, so that some stores sum exactly and some
    // do not.
    std::vector<std::string> pool;
    for (int i = pick(1, 4); i > 0; --i) pool.push_back(numbers[pick(0, 8)]);
    // Some stores only of those, so that an extreme is now and then a zero.
    const bool pool_only = pick(0, 2) == 0;
    if (pool_only && pick(0, 1) == 0) pool = {"-0.0", "0", "3"};
    for (int i = pick(0, 60); i > 0; --i) {
      std::string attrs = "{";
      const int x = pick(0, 9);
      if (x <= 4 && !pool_only) attrs += "\"x\": " + std::to_string(pick(-5, 20)) + (pick(0, 1) ? ".5" : "") + ", ";
      if ((x <= 4 && pool_only) || (x >= 5 && x <= 8)) {
        attrs += "\"x\": " + pool[size_t(pick(0, int(pool.size()) - 1))] + ", ";
      }
      attrs += "\"y\": " + std::to_string(pick(0, 2)) + ", ";
      if (pick(0, 2) != 0) attrs += std::string("\"b\": ") + (pick(0, 1) ? "true" : "false") + ", ";
      attrs += std::string("\"s\": \"") + char('a' + pick(0, 3)) + "\"}";
      // Most events have no entities; some share a date-time with others.
      const char* entities = pick(0, 3) == 0 ? R"({"user": "u1"})" : pick(0, 5) == 0 ? R"({"user": "u2"})" : "{}";
      std::optional<std::string_view> experiment;
      if (pick(0, 9) == 0) experiment = "x1";
      e.add_with(random_time(pick), attrs, pick(0, 2) == 0 ? "refund" : "purchase", entities, experiment);
    }
    std::vector<DateTime> dates;
    for (int i = pick(1, 12); i > 0; --i) dates.push_back(random_time(pick));
    if (pick(0, 1) == 0) std::sort(dates.begin(), dates.end());
    const std::vector<std::string> windows = random_windows(pick);
    for (const char* kind : kinds) {
      const std::string text = std::string(kind) + "(" + args[pick(0, 6)] + ") over " + windows[pick(0, 8)] +
                               froms[pick(0, 3)] + wheres[pick(0, 5)];
      for (const std::string& feature : {text, "coalesce(" + text + ", 0)"}) {
        SCOPED_TRACE(feature);
        for (Entity::Path path : {Entity::Path::Dispatcher, Entity::Path::PerDateLoop}) {
          e.fetch_once_ = false;
          const std::vector<std::string> want = e.run(feature, dates, path);
          e.fetch_once_ = true;
          EXPECT_EQ(e.run(feature, dates, path), want);
          (want[0].starts_with("error") ? errors : values) += 1;
        }
      }
    }
  }
  EXPECT_GT(values, 2500);
  EXPECT_GT(errors, 100);
}

}  // namespace
}  // namespace veltrane::aggr
