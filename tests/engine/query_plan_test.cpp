#include "engine/query_plan.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <vector>

#include "engine/event_index.h"
#include "engine/obs_dates.h"

namespace veltrane::query_plan {
namespace {

using event_index::EventContext;
using event_index::EventScopeConfig;
using event_index::QueryConfig;
using event_index::ResultTable;
using value::Value;

// Kernels on or off for one scope; restores the switch as it was.
class KernelsSwitch {
 public:
  explicit KernelsSwitch(bool on) : was_(kernels_enabled()) { set_kernels_enabled(on); }
  ~KernelsSwitch() { set_kernels_enabled(was_); }

 private:
  bool was_;
};

// Equal bit for bit: numbers by their bits (NaN and -0 included), every
// other value as Value compares.
bool same(const Value& a, const Value& b) {
  const float* x = a.get_if<float>();
  const float* y = b.get_if<float>();
  if (x != nullptr || y != nullptr) {
    return x != nullptr && y != nullptr && std::bit_cast<uint32_t>(*x) == std::bit_cast<uint32_t>(*y);
  }
  return a.kind() == b.kind() && a == b;
}

// The first difference between the interpreter's result and the kernels',
// or "" when they agree.
std::string difference(const Result<ResultTable>& want, const Result<ResultTable>& got) {
  if (!want || !got) {
    const std::string w = want ? "rows" : "error " + want.error().to_string();
    const std::string g = got ? "rows" : "error " + got.error().to_string();
    return w == g ? "" : "interpreter: " + w + "\nkernels: " + g;
  }
  if (want->column_names != got->column_names) return "column names differ";
  if (want->rows.size() != got->rows.size()) return "row counts differ";
  for (size_t r = 0; r < want->rows.size(); ++r) {
    for (size_t c = 0; c < want->rows[r].size(); ++c) {
      if (!same(want->rows[r][c], got->rows[r][c])) {
        return "row " + std::to_string(r) + " column " + want->column_names[c] + ": interpreter " +
               want->rows[r][c].to_string() + ", kernels " + got->rows[r][c].to_string();
      }
    }
  }
  return "";
}

std::vector<bool> compiled_features(const std::vector<std::string>& texts, const EventScopeConfig& scope);

class Random {
 public:
  explicit Random(uint32_t seed) : rng_(seed) {}
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  template <size_t N>
  const char* one_of(const char* const (&xs)[N]) {
    return xs[size_t(pick(0, int(N) - 1))];
  }

 private:
  std::mt19937 rng_;
};

std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// A date-time in January to April 2023: often at midnight or noon, so that
// observation dates fall on event times and the edge rule matters.
std::string random_time(Random& r) {
  const int month = r.pick(1, 4);
  const int day = r.pick(1, 28);
  const int hour = r.pick(0, 2) == 0 ? r.pick(0, 23) : 12 * r.pick(0, 1);
  const int minute = r.pick(0, 3) == 0 ? r.pick(0, 59) : 0;
  return "2023-" + two_digits(month) + "-" + two_digits(day) + "T" + two_digits(hour) + ":" + two_digits(minute) +
         ":00";
}

// An amount: mostly numbers of mixed magnitude (so that exact sums carry
// several partials), some integers, zeros of both signs, missing and null
// values, and in a mixed store texts and booleans too.
std::string random_amount(Random& r, bool mixed) {
  const int k = r.pick(0, mixed ? 19 : 15);
  if (k <= 7) return std::to_string(r.pick(-50, 500)) + (r.pick(0, 1) ? ".25" : ".5");
  if (k == 8) return std::to_string(r.pick(1, 9)) + "e" + std::to_string(r.pick(5, 9));
  if (k == 9) return r.one_of({"0.1", "-0.0", "0.0"});
  if (k <= 12) return std::to_string(r.pick(-3, 40));
  if (k == 13) return "null";
  if (k <= 15) return "";  // missing
  if (k <= 17) return "\"x\"";
  return r.pick(0, 1) ? "true" : "false";
}

std::string random_event(Random& r, int n, const std::string& user, bool mixed, const std::string& experiment = "") {
  std::string attrs;
  auto attr = [&](const std::string& name, const std::string& v) {
    if (v.empty()) return;
    attrs += (attrs.empty() ? "" : ", ") + ("\"" + name + "\": " + v);
  };
  attr("amount", random_amount(r, mixed));
  const int c = r.pick(0, mixed ? 6 : 5);
  attr("channel", c <= 2 ? "\"web\"" : c <= 4 ? "\"app\"" : c == 5 ? "" : "7");
  // qty is on every event (a comparison with a missing value fails), but in
  // a mixed store.
  attr("qty", mixed && r.pick(0, 9) == 0 ? "" : std::to_string(r.pick(0, 5)));
  attr("flag", r.pick(0, 3) == 0 ? "" : r.pick(0, 1) ? "true" : "false");
  const std::string entities = user.empty() ? "{}" : R"({"user": ")" + user + "\"}";
  const std::string in_experiment = experiment.empty() ? "" : R"("experiment_id": ")" + experiment + "\", ";
  return "{" + in_experiment + R"("event_type": ")" + std::string(r.pick(0, 2) ? "purchase" : "view") +
         R"(", "event_time": ")" + random_time(r) + R"(", "entities": )" + entities + R"(, "event_id": "e)" +
         std::to_string(n) + R"(", "attrs": {)" + attrs + "}}";
}

std::string random_window(Random& r) {
  const int k = r.pick(0, 10);
  if (k == 0) return "last " + std::to_string(r.pick(1, 90)) + " days";
  if (k == 1) return "last " + std::to_string(r.pick(1, 72)) + " hours";
  if (k == 2) return "next " + std::to_string(r.pick(1, 20)) + " days";
  const char* const fixed[] = {"past", "LastMonth", "YTD", "future", "MTD", "Yesterday", "LastWeek",
                               "between '2023-02-01' to '2023-03-10'"};
  return fixed[k - 3];
}

// What an aggregation reads: its expression, event type, where condition,
// window.
struct Rows {
  std::string expr, from, where, window;
};

std::string random_where(Random& r) {
  // Comparisons with amount fail where it is missing: drawn rarely.
  const char* const wheres[] = {"", "", "", " where channel = 'web'", " where channel != 'app'", " where qty > 2",
                                " where 2 >= qty and channel = 'web'", " where qty <= 3.5 or channel = 'web'",
                                " where flag", " where amount > 3", " where qty > @limit",
                                " where channel = @channel and @limit >= qty"};
  return r.one_of(wheres);
}

Rows random_rows(Random& r, bool numeric) {
  // Texts and date-times fail the numeric kinds: they are drawn mostly for
  // the kinds that read any value, so that most queries give rows.
  const char* const exprs[] = {"amount", "amount", "amount", "*", "qty", "flag", "event_time", "channel"};
  const char* const froms[] = {"", "", " from purchase", " from purchase", " from view"};
  return Rows{exprs[r.pick(0, numeric && r.pick(0, 9) != 0 ? 5 : 7)], r.one_of(froms), random_where(r),
              random_window(r)};
}

std::string aggregation(std::string_view kind, const Rows& rows) {
  return std::string(kind) + "(" + rows.expr + ") over " + rows.window + rows.from + rows.where;
}

std::string random_aggregation(Random& r, const char* kind) {
  const std::string_view k = kind;
  const bool numeric = k == "sum" || k == "avg" || k == "var" || k == "stdev" || k == "median" || k == "min" ||
                       k == "max";
  return aggregation(k, random_rows(r, numeric));
}

const char* const kRunningKinds[] = {"count", "sum", "avg", "var", "stdev", "min", "max"};

// Several running kinds over the same rows and window, which share one
// sliding pass; some over another window or where condition, which do not;
// now and then one the interpreter computes (coalesce), or one that
// declines rows the others read (a Boolean for min / max, a text for all
// but count).
std::vector<std::string> random_family(Random& r, int first) {
  const Rows rows = random_rows(r, r.pick(0, 3) != 0);
  std::vector<std::string> out;
  for (int i = 0, n = r.pick(2, 7); i < n; ++i) {
    Rows own = rows;
    const int change = r.pick(0, 9);
    if (change == 0) own.window = random_window(r);
    if (change == 1) own.where = random_where(r);
    const std::string aggr = aggregation(r.one_of(kRunningKinds), own);
    const std::string alias = " as g" + std::to_string(first + i);
    out.push_back(change == 2 ? "coalesce(" + aggr + ", 0)" + alias : aggr + alias);
  }
  return out;
}

std::string random_feature(Random& r, int i) {
  const char* const kinds[] = {"count", "sum", "avg", "var", "stdev", "median", "first", "last",
                               "time_of_first", "time_of_last", "time_of_next", "min", "max"};
  const char* kind = r.one_of(kinds);
  const std::string aggr = random_aggregation(r, kind);
  const std::string alias = " as f" + std::to_string(i);
  const int shape = r.pick(0, 11);
  if (shape == 0) return "date_diff(obs_dt, " + aggr + ")" + alias;
  if (shape == 1) return "date_diff(" + aggr + ", obs_dt)" + alias;
  if (shape == 2) return "date_diff(obs_dt, last(event_time) over " + random_window(r) + ")" + alias;
  if (shape == 3) return "coalesce(" + aggr + ", 0)" + alias;
  if (shape <= 5) {
    // Answered from the events' times alone, which the store then reads by
    // themselves where no other feature reads the same events whole.
    const char* const timed[] = {"count(*)", "first(event_time)", "last(event_time)", "last(*)",
                                 "time_of_first(*)", "time_of_last(event_time)", "time_of_next(*)"};
    const char* const froms[] = {"", " from purchase", " from view"};
    return std::string(r.one_of(timed)) + " over " + random_window(r) + r.one_of(froms) + alias;
  }
  return aggr + alias;
}

// Random stores and queries of features made by `feature(r, i)`: every
// feature through the kernels must give what the interpreter gives, bit for
// bit, errors included. The number of queries that gave rows.
template <typename MakeFeature>
int compare_random_queries(Random& r, int trials, int max_features, MakeFeature&& feature) {
  int compared = 0;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE(trial);
    const bool mixed = r.pick(0, 5) == 0;
    // Some stores hold experiments' events too, of which a query reads one
    // experiment's or none; some take their events in batches (the late
    // ones sorted in at the end of each); some lose an experiment to a flush
    // before more events come, late.
    const bool experiments = r.pick(0, 3) == 0;
    const bool batches = !mixed && r.pick(0, 2) == 0;
    EventContext ctx;
    const int users = r.pick(1, 4);
    int n = 0;
    std::vector<event::Event> batch;
    auto add = [&](const std::string& user) {
      const std::string x = experiments && r.pick(0, 2) == 0 ? "x" + std::to_string(r.pick(1, 2)) : "";
      Result<event::Event> ev = event::Event::deserialize(random_event(r, n++, user, mixed, x));
      if (!ev) {
        ADD_FAILURE() << "an event that does not read";
        return;
      }
      // The store keeps one kind per attribute name and refuses an event
      // of another: the first kind drawn is the store's.
      if (batches) {
        batch.push_back(*std::move(ev));
      } else {
        (void)ctx.new_event(*std::move(ev));
      }
    };
    auto end_batch = [&] {
      if (!batch.empty()) (void)ctx.new_events(std::move(batch));
      batch.clear();
    };
    for (int u = 0; u < users; ++u) {
      for (int e = r.pick(0, 60); e > 0; --e) add("u" + std::to_string(u));
      end_batch();
    }
    // Events without entities, which belong to every entity's windows.
    for (int e = r.pick(0, 1) * r.pick(1, 4); e > 0; --e) add("");
    end_batch();
    if (experiments && r.pick(0, 1) == 0) {
      ctx.store().flush_experiment("x2");
      for (int e = r.pick(0, 12); e > 0; --e) add("u" + std::to_string(r.pick(0, users - 1)));
      end_batch();
    }
    const std::optional<std::string> experiment =
        experiments && r.pick(0, 2) != 0 ? std::optional<std::string>("x" + std::to_string(r.pick(1, 2)))
                                         : std::nullopt;
    // Observation dates: some entities at several date-times, repeated ones
    // among them, and one entity without events.
    std::string dates = R"({"EntitySpecific": {"dates": {)";
    for (int u = 0; u <= users; ++u) {
      dates += (u ? ", " : "") + (R"("{\"user\":\"u)" + std::to_string(u) + R"(\"}": [)");
      const int q = r.pick(1, 8);
      std::string last;
      for (int d = 0; d < q; ++d) {
        const std::string t = !last.empty() && r.pick(0, 4) == 0 ? last : random_time(r);
        dates += (d ? ", " : "") + ("[\"" + t + "\", null]");
        last = t;
      }
      dates += "]";
    }
    dates += "}}}";
    std::vector<std::string> texts;
    const int features = r.pick(1, max_features);
    for (int i = 0; i < features; ++i) texts.push_back(feature(r, i));
    // Families of running kinds over the same rows, among the other features.
    for (int f = r.pick(0, 2); f > 0; --f) {
      const std::vector<std::string> family = random_family(r, int(texts.size()));
      texts.insert(texts.begin() + r.pick(0, int(texts.size())), family.begin(), family.end());
    }
    // The key columns of a query: the date and the entity (an entity type
    // the key lacks fails).
    if (r.pick(0, 1) == 0) texts.insert(texts.begin(), "obs_dt");
    if (r.pick(0, 1) == 0) texts.insert(texts.begin(), r.pick(0, 19) == 0 ? "@entities.shop" : "@entities.user");
    if (r.pick(0, 3) == 0) {
      texts.push_back("@v := sum(amount) over past from purchase");
      texts.push_back("@v + 1 as with_variable");
    }
    // The variables some where conditions read, defined by literals before
    // or after the features that read them.
    const std::string limit = std::string("@limit := ") + r.one_of({"2", "2.5", "-1", "'x'"});
    const std::string channel = std::string("@channel := ") + r.one_of({"'web'", "'app'", "7"});
    texts.insert(r.pick(0, 1) ? texts.begin() : texts.end(), limit);
    texts.insert(r.pick(0, 1) ? texts.begin() : texts.end(), channel);
    // The user's events, or (rarely) an empty list of related types.
    const EventScopeConfig scope{EventScopeConfig::RelatedEntitiesEvents{
        r.pick(0, 9) == 0 ? std::vector<event::EntityType>{} : std::vector<event::EntityType>{event::EntityType("user")}}};
    const QueryConfig config{.parallel = r.pick(0, 2) == 0, .include_events_on_obs_date = r.pick(0, 1) == 1};
    auto run = [&](bool kernels) {
      KernelsSwitch on(kernels);
      Result<obs_dates::ObservationDatesConfig> d = obs_dates::ObservationDatesConfig::deserialize(dates);
      EXPECT_TRUE(d) << dates;
      return ctx.extract_records_from_expr(*d, scope, features::RawQuery{features::RawQuery::FeatureList{texts}},
                                           config, experiment, std::nullopt);
    };
    const Result<ResultTable> want = run(false);
    const Result<ResultTable> got = run(true);
    std::string query;
    for (const std::string& t : texts) query += "\n  " + t;
    EXPECT_EQ(difference(want, got), "") << "query:" << query;
    if (::testing::Test::HasFailure()) return compared;
    if (want) ++compared;
  }
  return compared;
}

TEST(QueryPlanProperty, KernelsAgreeWithTheInterpreterBitForBit) {
  Random r(20261214);
  // Most queries give rows: the comparison is not one of errors only.
  EXPECT_GT(compare_random_queries(r, 300, 7, random_feature), 150);
}

// A per-date expression `depth` levels deep over aggregations (empty
// windows, counts of zero, None results), obs_dt, literals (Int and Num,
// texts, null, Booleans) and variables, through the nodes users write over
// aggregation results. `binary`: whether the text is an operator
// expression, which an operand of another one puts in parentheses.
std::string random_expression(Random& r, int depth, bool* binary = nullptr) {
  if (binary != nullptr) *binary = false;
  const char* const numeric[] = {"amount", "amount", "qty", "*"};
  if (depth == 0 || r.pick(0, 4) == 0) {
    const char* const kinds[] = {"avg", "min", "max", "first", "last", "median", "stdev"};
    // An aggregation as an operand goes in parentheses: a between window's
    // bound would take the operator after it.
    if (binary != nullptr) *binary = true;
    switch (r.pick(0, 19)) {
      case 0:
      case 1:
      case 2: return std::string(r.one_of({"count(*)", "sum(amount)", "count(amount)", "sum(qty)"})) + " over " +
                     random_window(r) + r.one_of({"", " from purchase", " where channel = 'web'"});
      case 3:
      case 4:
        if (binary != nullptr) *binary = false;
        return "coalesce(" + std::string(r.one_of(kinds)) + "(" + r.one_of(numeric) + ") over " + random_window(r) +
               ", " + r.one_of({"0", "-1", "2.5"}) + ")";
      case 5: return std::string(r.one_of(kinds)) + "(" + r.one_of(numeric) + ") over " + random_window(r);
      case 6: {
        const char* const any[] = {"count", "sum", "avg", "min", "max", "first", "last", "time_of_last", "median"};
        return random_aggregation(r, r.one_of(any));
      }
      default: break;
    }
    if (binary != nullptr) *binary = false;
    switch (r.pick(7, 19)) {
      case 7:
      case 8: return "coalesce(date_diff(obs_dt, time_of_last(*) over " + random_window(r) + "), 99)";
      case 9: return "date_diff(obs_dt, " + std::string(r.one_of({"first", "last", "time_of_first"})) +
                     "(event_time) over " + random_window(r) + ")";
      case 10: return r.one_of({"obs_dt", "'2023-02-01'", "'web'", "null", "true", "false"});
      case 11:
      case 12: return r.one_of({"@limit", "@limit", "@channel", "@v"});
      // Numbers apart by less than the float epsilon, and Ints that one float holds.
      default: return r.one_of({"0", "2", "-1", "3", "2.5", "0.0", "-0.5", "16777217", "16777216", "7", "0.00000001"});
    }
  }
  bool binary_a = false, binary_b = false;
  const std::string a = random_expression(r, depth - 1, &binary_a);
  const std::string b = random_expression(r, depth - 1, &binary_b);
  // Operands of an operator expression.
  const std::string pa = binary_a ? "(" + a + ")" : a;
  const std::string pb = binary_b ? "(" + b + ")" : b;
  if (binary != nullptr) *binary = true;
  switch (r.pick(0, 16)) {
    case 0:
    case 1: return pa + " " + r.one_of({"+", "-", "*", "/"}) + " " + pb;
    case 2: return pa + " / " + pb;
    case 3: return pa + " " + r.one_of({"<", "<=", ">", ">="}) + " " + pb;
    case 4: return pa + " " + r.one_of({"=", "!="}) + " " + pb;
    case 5: return pa + " > " + r.one_of({"0", "3", "@limit"}) + " " + r.one_of({"and", "or"}) + " " + pb + " " +
                   r.one_of({"<", "="}) + " 2";
    case 6: return pa + " " + r.one_of({"and", "or"}) + " " + pb;
    case 7: return pa + " / count(*) over " + random_window(r);
    default: break;
  }
  if (binary != nullptr) *binary = false;
  switch (r.pick(0, 8)) {
    case 0:
    case 1: return "coalesce(" + a + ", " + b + ")";
    case 2: return "if(" + pa + " > " + r.one_of({"0", "2", "@limit"}) + ", " + a + ", " + b + ")";
    case 3: return "if(" + random_expression(r, depth - 1) + ", " + a + ", " + b + ")";
    case 4: return "date_diff(" + a + ", " + b + ")";
    case 5: return std::string(r.one_of({"round", "floor", "abs", "sqrt", "ln", "signum", "exp"})) + "(" + a + ")";
    case 6: return std::string(r.one_of({"powf", "div_euclid", "rem_euclid"})) + "(" + a + ", " + b + ")";
    // Bounds in order: a bound above the other stops the interpreter's call.
    case 7: return "clamp(" + a + ", " + r.one_of({"0", "-1.5"}) + ", " + r.one_of({"10", "count(*) over past"}) + ")";
    default: return "date_diff(obs_dt, " + a + ")";
  }
}

std::string random_expression_feature(Random& r, int i) {
  // Now and then a feature of another shape, that the expressions share rows and windows with.
  if (r.pick(0, 4) == 0) return random_feature(r, i);
  return random_expression(r, r.pick(1, 3)) + " as f" + std::to_string(i);
}

// Random per-date trees: bit for bit with the interpreter, and most of
// them compiled (the comparison is not one of the interpreter with itself).
TEST(QueryPlanProperty, PerDateExpressionsAgreeWithTheInterpreterBitForBit) {
  Random r(20261215);
  EXPECT_GT(compare_random_queries(r, 600, 4, random_expression_feature), 150);
  int compiled = 0, all = 0;
  for (int i = 0; i < 300; ++i) {
    const std::vector<std::string> texts = {"@limit := 2", "@channel := 'web'", random_expression(r, r.pick(1, 3))};
    compiled += compiled_features(texts, EventScopeConfig{})[2];
    ++all;
  }
  EXPECT_GT(compiled, all / 2);
}

// The per-date nodes where their rules bite, each feature alone in its
// query: compiled, and with the interpreter's values, or its error where a
// row fails (the kernel then declines the feature for the entity).
TEST(QueryPlan, PerDateNodesAtTheirEdges) {
  EventContext ctx;
  const char* const events[] = {
      R"("2023-01-02T00:00:00", "attrs": {"amount": 1.5, "qty": 2, "channel": "web"})",
      R"("2023-01-05T00:00:00", "attrs": {"amount": 0.1, "qty": 3, "channel": "app"})",
      R"("2023-01-10T12:00:00", "attrs": {"amount": 2.0, "qty": 0, "channel": "web"})",
  };
  int n = 0;
  for (const char* e : events) {
    Result<event::Event> ev = event::Event::deserialize(
        R"({"event_type": "purchase", "entities": {"user": "u"}, "event_id": "e)" + std::to_string(++n) +
        R"(", "event_time": )" + e + "}");
    ASSERT_TRUE(ev) << e;
    ASSERT_TRUE(ctx.new_event(*std::move(ev)));
  }
  // Before every event, between them, a day after the last.
  const std::string dates =
      R"({"EntitySpecific": {"dates": {"{\"user\":\"u\"}": [["2023-01-01T00:00:00", null],)"
      R"( ["2023-01-06T00:00:00", null], ["2023-01-11T00:00:00", null], ["2023-01-11T00:00:00", null]]}}})";
  struct Case {
    const char* text;
    bool rows;  // false: the interpreter fails
  };
  const Case cases[] = {
      // Int exact against Int, a float within the epsilon of another.
      {"16777217 = 16777216", true},
      {"16777217 = 16777216.0", true},
      {"0.0 = 0.00000001", true},
      {"count(*) over past != 2", true},
      {"count(*) over past = null", true},
      {"last(channel) over past = 'web'", true},
      {"last(channel) over past = 1", false},
      // Division by zero, NaN, None in arithmetic.
      {"sum(amount) over past / count(*) over last 1 days", true},
      {"0 / count(*) over last 1 days", true},
      {"avg(amount) over last 1 days + 1", false},
      {"coalesce(avg(amount) over last 1 days, 0) * 2", true},
      {"coalesce(avg(amount) over past, count(*) over past)", true},
      // A choice drops the failing argument the interpreter does not evaluate.
      {"if(count(*) over past > 0, sum(amount) over past, 'a' + 1)", false},
      {"if(count(*) over past >= 0, sum(amount) over past, 'a' + 1)", true},
      {"if(count(*) over past, 1, 2)", false},
      {"true or null", true},
      {"count(*) over past > 1 and sum(qty) over past < 4", true},
      // Dates.
      {"date_diff(obs_dt, last(event_time) over past) / 7", false},
      {"coalesce(date_diff(obs_dt, last(event_time) over past), 0) / 7", true},
      {"date_diff('2023-02-01', obs_dt)", true},
      {"date_diff(obs_dt, max(qty) over past)", true},
      {"obs_dt + 1", false},
      // Mathematics.
      {"round(sum(amount) over past * 10) / 10", true},
      {"sqrt(0 - count(*) over past)", true},
      {"powf(count(*) over past, 0.5)", true},
      {"div_euclid(sum(qty) over past, count(*) over last 1 days)", true},
      {"clamp(sum(amount) over past, 0, count(*) over past)", true},
      {"@limit * count(*) over past", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<std::string> texts = {"@limit := 2.5", c.text};
    EXPECT_EQ(compiled_features(texts, EventScopeConfig{}), (std::vector<bool>{false, true}));
    auto run = [&](bool kernels) {
      KernelsSwitch on(kernels);
      Result<obs_dates::ObservationDatesConfig> d = obs_dates::ObservationDatesConfig::deserialize(dates);
      EXPECT_TRUE(d);
      return ctx.extract_records_from_expr(
          *d, EventScopeConfig{EventScopeConfig::RelatedEntitiesEvents{{event::EntityType("user")}}},
          features::RawQuery{features::RawQuery::FeatureList{texts}}, QueryConfig{}, std::nullopt, std::nullopt);
    };
    const Result<ResultTable> want = run(false);
    EXPECT_EQ(want.has_value(), c.rows) << (want ? "" : want.error().to_string());
    EXPECT_EQ(difference(want, run(true)), "");
  }
}

// Whether each of `texts` is compiled under `scope`, over a clean store of
// one event.
std::vector<bool> compiled_features(const std::vector<std::string>& texts, const EventScopeConfig& scope) {
  EventContext ctx;
  Result<event::Event> ev = event::Event::deserialize(
      R"({"event_type": "purchase", "event_time": "2023-01-01T00:00:00", "entities": {"user": "u"}, "event_id": "a",
          "attrs": {"amount": 1.5, "qty": 2, "channel": "web"}})");
  EXPECT_TRUE(ev);
  EXPECT_TRUE(ctx.new_event(*std::move(ev)));
  Result<features::Features> fs = features::Features::try_from(features::RawQuery{features::RawQuery::FeatureList{texts}});
  EXPECT_TRUE(fs) << texts.back() << ": " << (fs ? "" : fs.error().to_string());
  if (!fs) return std::vector<bool>(texts.size(), false);
  std::vector<eval::EvalPlan> plans;
  for (const features::Feature& f : fs->features) plans.push_back(eval::EvalPlan::build(f.expr, &ctx.store()));
  const QueryPlan plan = QueryPlan::compile(*fs, plans, scope);
  std::vector<bool> out;
  for (size_t i = 0; i < texts.size(); ++i) out.push_back(plan.compiled(i));
  return out;
}

// Date-times centuries away from the epoch: windows and rows beyond the
// range the kernels cut by integer keys, alone and mixed with near ones.
TEST(QueryPlan, FarDateTimesCutAsTheInterpreterCutsThem) {
  const std::vector<std::vector<std::string>> stores = {
      {"1650-03-01T10:00:00", "1650-03-20T00:00:00"},
      {"2450-06-01T00:00:00", "2450-06-15T12:00:00"},
      {"1650-03-01T10:00:00", "2023-01-10T00:00:00", "2450-06-01T00:00:00"},
      {"2023-01-10T00:00:00", "2023-01-20T00:00:00"},
  };
  const std::string dates =
      R"({"EntitySpecific": {"dates": {"{\"user\":\"u\"}": [["1650-03-20T00:00:00", null],)"
      R"( ["2023-01-20T00:00:00", null], ["2450-06-15T12:00:00", null], ["2450-07-01T00:00:00", null]]}}})";
  const std::vector<std::string> texts = {"count(*) over last 30 days", "sum(amount) over past",
                                          "count(*) over future", "last(amount) over LastMonth",
                                          "date_diff(obs_dt, last(event_time) over past)"};
  for (const std::vector<std::string>& times : stores) {
    EventContext ctx;
    int n = 0;
    for (const std::string& t : times) {
      ++n;
      Result<event::Event> ev = event::Event::deserialize(
          R"({"event_type": "purchase", "event_time": ")" + t + R"(", "entities": {"user": "u"}, "event_id": "e)" +
          std::to_string(n) + R"(", "attrs": {"amount": )" + std::to_string(n) + "}}");
      ASSERT_TRUE(ev) << t;
      ASSERT_TRUE(ctx.new_event(*std::move(ev)));
    }
    for (const bool include_end : {false, true}) {
      auto run = [&](bool kernels) {
        KernelsSwitch on(kernels);
        Result<obs_dates::ObservationDatesConfig> d = obs_dates::ObservationDatesConfig::deserialize(dates);
        EXPECT_TRUE(d);
        return ctx.extract_records_from_expr(
            *d, EventScopeConfig{EventScopeConfig::RelatedEntitiesEvents{{event::EntityType("user")}}},
            features::RawQuery{features::RawQuery::FeatureList{texts}},
            QueryConfig{.include_events_on_obs_date = include_end}, std::nullopt, std::nullopt);
      };
      const Result<ResultTable> want = run(false);
      ASSERT_TRUE(want) << want.error().to_string();
      EXPECT_EQ(difference(want, run(true)), "") << times.front() << " include_end " << include_end;
    }
  }
}

// A worker remembers each window by date-time across its entities (once
// it has begun a few dozen). Dates 1024 days apart, and date-times of one
// day, meet in one place of that memory; entities that take turns with
// them get their own windows.
TEST(QueryPlan, WindowsOfDatesThatShareAPlaceInTheWorkersMemory) {
  // Per entity, in turn: the three dates 1024 days apart; the same days at
  // other times; a mix, out of order.
  const char* const patterns[] = {
      R"([["2023-01-10T00:00:00", null], ["2025-10-30T00:00:00", null], ["2028-08-19T00:00:00", null]])",
      R"([["2023-01-10T06:00:00", null], ["2025-10-30T18:30:00", null], ["2028-08-19T00:00:01", null]])",
      R"([["2028-08-19T00:00:00", null], ["2023-01-10T06:00:00", null], ["2025-10-30T00:00:00", null]])",
  };
  constexpr int kEntities = 80;
  EventContext ctx;
  std::string dates = R"({"EntitySpecific": {"dates": {)";
  int n = 0;
  for (int u = 0; u < kEntities; ++u) {
    const std::string user = "u" + std::to_string(u);
    for (const char* t : {"2022-12-20T00:00:00", "2023-01-09T12:00:00", "2025-10-01T00:00:00",
                          "2025-10-29T08:00:00", "2028-08-01T00:00:00", "2028-08-18T23:00:00"}) {
      ++n;
      Result<event::Event> ev = event::Event::deserialize(
          R"({"event_type": "purchase", "event_time": ")" + std::string(t) + R"(", "entities": {"user": ")" + user +
          R"("}, "event_id": "e)" + std::to_string(n) + R"(", "attrs": {"amount": )" + std::to_string(n % 17) + "}}");
      ASSERT_TRUE(ev);
      ASSERT_TRUE(ctx.new_event(*std::move(ev)));
    }
    dates += (u ? ", " : "") + (R"("{\"user\":\")" + user + R"(\"}": )") + patterns[u % 3];
  }
  dates += "}}}";
  const std::vector<std::string> texts = {"sum(amount) over last 30 days", "count(*) over LastMonth",
                                          "sum(amount) over YTD", "last(amount) over last 2 days",
                                          "date_diff(obs_dt, last(event_time) over past)"};
  for (const bool parallel : {false, true}) {
    auto run = [&](bool kernels) {
      KernelsSwitch on(kernels);
      Result<obs_dates::ObservationDatesConfig> d = obs_dates::ObservationDatesConfig::deserialize(dates);
      EXPECT_TRUE(d) << dates;
      return ctx.extract_records_from_expr(
          *d, EventScopeConfig{EventScopeConfig::RelatedEntitiesEvents{{event::EntityType("user")}}},
          features::RawQuery{features::RawQuery::FeatureList{texts}}, QueryConfig{.parallel = parallel},
          std::nullopt, std::nullopt);
    };
    const Result<ResultTable> want = run(false);
    ASSERT_TRUE(want) << want.error().to_string();
    ASSERT_EQ(want->rows.size(), size_t(3 * kEntities));
    EXPECT_EQ(difference(want, run(true)), "") << "parallel " << parallel;
  }
}

// The peers' nine features over a clean store: every one of them compiled.
TEST(QueryPlan, ThePeersFeaturesAreCompiled) {
  const std::vector<std::string> texts = {
      "count(*) over last 30 days",
      "sum(amount) over last 7 days from purchase",
      "avg(amount) over last 90 days from purchase where channel = 'web'",
      "last(amount) over past from purchase",
      "date_diff(obs_dt, last(event_time) over past)",
      "median(amount) over last 90 days from purchase",
      "sum(amount) over LastMonth from purchase",
      "sum(amount) over YTD from purchase",
      "stdev(amount) over last 90 days from purchase",
  };
  EXPECT_EQ(compiled_features(texts, EventScopeConfig{}), std::vector<bool>(texts.size(), true));
  // Another scope is the interpreter's.
  EXPECT_EQ(compiled_features(texts, EventScopeConfig{EventScopeConfig::AllEvents{}}),
            std::vector<bool>(texts.size(), false));
}

// A where condition that reads a variable defined by a literal compiles as
// the literal written inline; one defined otherwise stays the interpreter's.
TEST(QueryPlan, AWhereReadingALiteralVariableIsCompiled) {
  const std::vector<std::string> texts = {
      "@limit := 2",
      "@name := 'web'",
      "@sum := sum(qty) over past",
      "count(*) over past where qty > @limit",
      "sum(qty) over past where channel = @name or @limit >= qty",
      "count(*) over past where qty > @sum",
  };
  EXPECT_EQ(compiled_features(texts, EventScopeConfig{}),
            (std::vector<bool>{false, false, false, true, true, false}));
}

// The paths of `texts` through EventContext::feature_paths, over `ctx`,
// for `dates` and the user scope.
Result<std::vector<event_index::FeaturePath>> paths_of(const EventContext& ctx, const std::vector<std::string>& texts,
                                                       const std::string& dates, const EventScopeConfig& scope,
                                                       const QueryConfig& config = {},
                                                       std::optional<uint64_t> chunk = std::nullopt) {
  Result<obs_dates::ObservationDatesConfig> d = obs_dates::ObservationDatesConfig::deserialize(dates);
  EXPECT_TRUE(d) << dates;
  return ctx.feature_paths(*d, scope, features::RawQuery{features::RawQuery::FeatureList{texts}}, config,
                           std::nullopt, chunk);
}

const EventScopeConfig kUserScope{EventScopeConfig::RelatedEntitiesEvents{{event::EntityType("user")}}};

// Each form's path and, where the interpreter computes it, the reason: the
// first part of the feature that is not compiled, where it stands.
TEST(QueryPlanPaths, EachFormsPathAndWhy) {
  EventContext ctx;
  Result<event::Event> ev = event::Event::deserialize(
      R"({"event_type": "purchase", "event_time": "2023-01-01T00:00:00", "entities": {"user": "u"}, "event_id": "a",
          "attrs": {"amount": 1.5, "qty": 2, "channel": "web"}})");
  ASSERT_TRUE(ev);
  ASSERT_TRUE(ctx.new_event(*std::move(ev)));
  const std::string dates = R"({"EntitySpecific": {"dates": {"{\"user\":\"u\"}": [["2023-01-02T00:00:00", null]]}}})";
  struct Case {
    const char* text;
    const char* path;
    const char* why;
  };
  const Case cases[] = {
      {"count(*) over last 30 days", "aggregation", ""},
      {"sum(amount) over past from purchase where channel = 'web' and qty > 1", "aggregation", ""},
      {"obs_dt", "obs_dt", ""},
      {"@entities.user", "entity id", ""},
      {"date_diff(obs_dt, last(event_time) over past)", "date_diff(obs_dt, aggregation)", ""},
      {"date_diff(first(event_time) over past, obs_dt)", "date_diff(aggregation, obs_dt)", ""},
      {"sum(amount) over past / count(*) over past", "per-date expression", ""},
      {"date_diff(obs_dt, sum(amount) over past)", "per-date expression", ""},
      // The aggregation itself.
      {"mode(channel) over past", "interpreter", "aggregation kind mode"},
      {"sum(amount) over past group by channel", "interpreter", "group by"},
      {"count(*) over past having max qty", "interpreter", "having"},
      {"sum(amount * 2) over past", "interpreter", "aggregated expression: *"},
      {"count(lower(channel)) over past", "interpreter", "aggregated expression: function lower"},
      // Its where condition: the first node not compiled, inside and / or too.
      {"count(*) over past where lower(channel) = 'web'", "interpreter", "where: function lower"},
      {"count(*) over past where qty > 1 and channel in ('web', 'app')", "interpreter", "where: in"},
      {"count(*) over past where qty", "interpreter", "where: attribute"},
      {"count(*) over past where event_type = 'purchase'", "interpreter", "where: event_type"},
      {"count(*) over past where qty = 2", "interpreter", "where: = without a text literal"},
      {"count(*) over past where qty > amount", "interpreter", "where: > without a number literal"},
      {"count(*) over past where abs(qty) > 1", "interpreter", "where: function abs"},
      // Per-date nodes: the node, or what its aggregation's kernel lacks.
      {"lower(last(channel) over past)", "interpreter", "function lower"},
      {"coalesce(mode(channel) over past, 'x')", "interpreter", "aggregation kind mode"},
      {"coalesce(sum(amount) over past group by channel, 0)", "interpreter", "group by"},
      {"@w + 1", "interpreter", "variable"},
      {"@w := sum(amount) over past", "interpreter", "variable definition"},
  };
  std::vector<std::string> texts;
  for (const Case& c : cases) texts.push_back(c.text);
  const Result<std::vector<event_index::FeaturePath>> paths = paths_of(ctx, texts, dates, kUserScope);
  ASSERT_TRUE(paths) << paths.error().to_string();
  ASSERT_EQ(paths->size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ((*paths)[i].feature, texts[i]);
    EXPECT_EQ((*paths)[i].path, cases[i].path);
    EXPECT_EQ((*paths)[i].why, cases[i].why);
    EXPECT_TRUE((*paths)[i].declines.empty());
  }
  // Another scope, and kernels turned off, leave every feature to the interpreter.
  const Result<std::vector<event_index::FeaturePath>> all =
      paths_of(ctx, {"count(*) over past"}, dates, EventScopeConfig{EventScopeConfig::AllEvents{}});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->at(0).path, "interpreter");
  EXPECT_EQ(all->at(0).why, "scope: all events");
  KernelsSwitch off(false);
  const Result<std::vector<event_index::FeaturePath>> none = paths_of(ctx, {"count(*) over past"}, dates, kUserScope);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->at(0).why, "kernels off");
}

// Entities whose kernels decline, counted per feature and reason over every
// worker: a Boolean among the numbers of max (which the interpreter
// computes over the whole list), events without entities that the
// interpreter merges into a count.
TEST(QueryPlanPaths, DeclinesAreCountedPerFeatureOverEveryWorker) {
  constexpr int kUsers = 48;
  EventContext ctx;
  int n = 0;
  // An empty user: an event without entities.
  auto add = [&](const std::string& user, const std::string& type, const std::string& time, const std::string& attrs) {
    const std::string entities = user.empty() ? "{}" : R"({"user": ")" + user + "\"}";
    Result<event::Event> ev = event::Event::deserialize(
        R"({"event_type": ")" + type + R"(", "event_time": ")" + time + R"(", "entities": )" + entities +
        R"(, "event_id": "e)" + std::to_string(++n) + R"(", "attrs": {)" + attrs + "}}");
    ASSERT_TRUE(ev) << attrs;
    ASSERT_TRUE(ctx.new_event(*std::move(ev)));
  };
  std::string dates = R"({"EntitySpecific": {"dates": {)";
  for (int u = 0; u < kUsers; ++u) {
    const std::string user = "u" + std::to_string(u);
    add(user, "purchase", "2023-01-05T00:00:00", R"("amount": 2.5, "qty": 3)");
    add(user, "purchase", "2023-01-09T00:00:00", R"("amount": 1, "qty": 1)");
    // Every 8th user a Boolean amount (another event type, its own schema).
    if (u % 8 == 0) add(user, "note", "2023-01-06T00:00:00", R"("amount": true)");
    dates += (u ? ", " : "") + (R"("{\"user\":\")" + user + R"(\"}": [["2023-01-10T00:00:00", null]])");
  }
  dates += "}}}";
  using Declines = std::vector<std::pair<std::string, uint64_t>>;
  const std::vector<std::string> texts = {"max(amount) over past", "sum(amount) over past from purchase",
                                          "max(amount) over past + count(*) over past"};
  for (const bool parallel : {false, true}) {
    SCOPED_TRACE(parallel);
    // Chunks of two entities: many units over the pool's threads.
    const Result<std::vector<event_index::FeaturePath>> paths =
        paths_of(ctx, texts, dates, kUserScope, QueryConfig{.parallel = parallel}, parallel ? 2 : 0);
    ASSERT_TRUE(paths) << paths.error().to_string();
    EXPECT_EQ(paths->at(0).declines, (Declines{{"a row of another kind", kUsers / 8}}));
    EXPECT_EQ(paths->at(1).declines, Declines{});
    // A leaf's reason is its expression's.
    EXPECT_EQ(paths->at(2).path, "per-date expression");
    EXPECT_EQ(paths->at(2).declines, (Declines{{"a row of another kind", kUsers / 8}}));
  }
  add("", "visit", "2023-01-07T00:00:00", "");
  const Result<std::vector<event_index::FeaturePath>> merged =
      paths_of(ctx, {"count(*) over past from visit", "sum(amount) over past from purchase"}, dates, kUserScope,
               QueryConfig{.parallel = true});
  ASSERT_TRUE(merged) << merged.error().to_string();
  EXPECT_EQ(merged->at(0).declines, (Declines{{"events without entities to merge", kUsers}}));
  EXPECT_EQ(merged->at(1).declines, Declines{});
  // An entity the interpreter fails on fails the query: its error, unchanged.
  const Result<std::vector<event_index::FeaturePath>> failed =
      paths_of(ctx, {"count(*) over past where qty > 1"}, dates, kUserScope);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("Cannot apply function"), std::string::npos);
}

}  // namespace
}  // namespace veltrane::query_plan
