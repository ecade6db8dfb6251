#include "engine/query_plan.h"

#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "absl/functional/function_ref.h"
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

const EventScopeConfig kUserScope{EventScopeConfig::RelatedEntitiesEvents{{event::EntityType("user")}}};

// `texts` over ctx's store at `dates` (their JSON form), with the kernels on
// or off.
Result<ResultTable> run_features(const EventContext& ctx, const std::vector<std::string>& texts,
                                 const std::string& dates, bool kernels, const QueryConfig& config = {},
                                 const EventScopeConfig& scope = kUserScope,
                                 const std::optional<std::string>& experiment = std::nullopt) {
  KernelsSwitch on(kernels);
  Result<obs_dates::ObservationDatesConfig> d = obs_dates::ObservationDatesConfig::deserialize(dates);
  EXPECT_TRUE(d) << dates << (d ? "" : ": " + d.error().to_string());
  if (!d) return std::unexpected(d.error());
  return ctx.extract_records_from_expr(*std::move(d), scope, features::RawQuery{features::RawQuery::FeatureList{texts}},
                                       config, experiment, std::nullopt);
}

// User u's events, one per text `"TIME", "attrs": {...}` (the fields after
// event_time), of `type_of(text)`, their ids e1, e2, ... in order.
void add_user_events(EventContext& ctx, std::span<const char* const> texts,
                     absl::FunctionRef<std::string_view(std::string_view)> type_of) {
  int n = 0;
  for (const char* e : texts) {
    Result<event::Event> ev = event::Event::deserialize(
        std::string(R"({"event_type": ")") + std::string(type_of(e)) + R"(", "entities": {"user": "u"}, "event_id": "e)" +
        std::to_string(++n) + R"(", "event_time": )" + e + "}");
    ASSERT_TRUE(ev) << e;
    ASSERT_TRUE(ctx.new_event(*std::move(ev))) << e;
  }
}

void add_user_events(EventContext& ctx, std::span<const char* const> texts) {
  add_user_events(ctx, texts, [](std::string_view) { return std::string_view("purchase"); });
}

// Stores event e<n> of `type` at `time` with the attributes `attrs` (the
// members of a JSON object), for `user`, or without entities when `user` is
// empty.
void add_event(EventContext& ctx, int n, const std::string& user, const std::string& type, const std::string& time,
               const std::string& attrs) {
  const std::string entities = user.empty() ? "{}" : R"({"user": ")" + user + "\"}";
  Result<event::Event> ev = event::Event::deserialize(
      R"({"event_type": ")" + type + R"(", "event_time": ")" + time + R"(", "entities": )" + entities +
      R"(, "event_id": "e)" + std::to_string(n) + R"(", "attrs": {)" + attrs + "}}");
  ASSERT_TRUE(ev) << attrs;
  ASSERT_TRUE(ctx.new_event(*std::move(ev)));
}

// Equal bit for bit: numbers by their bits (NaN and -0 included), every
// other value as Value compares.
bool same(const Value& a, const Value& b) {
  // Maps entry by entry, in their order.
  if (const auto* m = a.get_if<value::Box<value::ValueMap>>()) {
    const auto* n = b.get_if<value::Box<value::ValueMap>>();
    if (n == nullptr || (*m)->size() != (*n)->size()) return false;
    for (auto i = (*m)->begin(), j = (*n)->begin(); i != (*m)->end(); ++i, ++j) {
      if (i->first != j->first || !same(i->second, j->second)) return false;
    }
    return true;
  }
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

// The interpreter's answer to the features over `dates`, and its
// difference from the kernels' ("" when they agree).
struct Compared {
  Result<ResultTable> want;
  std::string difference;
};
Compared against_interpreter(const EventContext& ctx, const std::vector<std::string>& texts,
                             const std::string& dates) {
  Result<ResultTable> want = run_features(ctx, texts, dates, false);
  std::string diff = difference(want, run_features(ctx, texts, dates, true));
  return {std::move(want), std::move(diff)};
}

std::vector<bool> compiled_features(const std::vector<std::string>& texts, const EventScopeConfig& scope,
                                    const std::vector<event::Event>& events = {});

std::vector<bool> compiled_features(const EventContext& ctx, const std::vector<std::string>& texts,
                                    const EventScopeConfig& scope);

// The features all compiled, and the kernels answering over `dates` as the
// interpreter does, which answers with rows.
void expect_compiled_as_interpreted(const EventContext& ctx, const std::vector<std::string>& texts,
                                    const std::string& dates) {
  EXPECT_EQ(compiled_features(ctx, texts, EventScopeConfig{}), std::vector<bool>(texts.size(), true));
  const auto [want, diff] = against_interpreter(ctx, texts, dates);
  ASSERT_TRUE(want) << want.error().to_string();
  EXPECT_EQ(diff, "");
}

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

// Event n's score: numbers that repeat (2 and 2.0, 0, 0.0 and -0.0), or
// missing; drawn from n, not from a Random, so that the other attributes
// stay as drawn.
const char* score_of(int n) {
  const char* const scores[] = {"2", "2.0", "", "0", "-0.0", "1.5", "0.0", "2", "-3", "null", "1.5", "-3.0"};
  return scores[(n * 7 + 3) % 12];
}

// The score of event n as an Int value, where it is written without a
// point: JSON makes every number a float, an event built in C++ may hold
// Ints, which group by their own text and rank as numbers.
std::optional<int32_t> int_score(int n) {
  const std::string s = score_of(n);
  if (s.empty() || s == "null" || s.find('.') != std::string::npos) return std::nullopt;
  return std::stoi(s);
}

// Event n's tag: one of a few texts, of many (one per event), a date's
// text, the empty text, or missing; its map m's entry k: a text of a few or
// of many, or missing; its label (label_of, set on the built event): a
// text on a purchase, a number on a view (the store keeps one kind per
// attribute and event type), or missing. Drawn from n, as score_of. (A
// null would be refused beside texts.)
std::string tag_of(int n) {
  const int k = (n * 5 + 1) % 11;
  if (k >= 6 && k <= 9) return "\"t" + std::to_string(n) + "\"";
  const char* const tags[] = {"", "\"APP\"", "\"web\"", "\"Web\"", "\"APP\"", "\"2023-01-07\"", "", "", "", "", "\"\""};
  return tags[k];
}

std::string map_of(int n) {
  const int k = (n * 3 + 2) % 5;
  if (k == 0) return R"({"z": true})";
  if (k == 1) return R"({"k": "wx)" + std::to_string(n) + R"(", "z": true})";
  return std::string(R"({"k": ")") + (k == 2 ? "web" : "APP") + R"(", "z": true})";
}

std::optional<Value> label_of(int n, bool purchase) {
  if (n % 7 == 3) return std::nullopt;
  if (!purchase) return Value::Num(float(n % 3));
  return Value::Str(n % 2 ? "web" : "l" + std::to_string(n));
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
  attr("score", score_of(n));
  attr("tag", tag_of(n));
  attr("m", map_of(n));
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

// The variables random_call reads, each defined by a per-date value, at
// random places among `texts` (the evaluation order puts each definition
// before its uses).
void add_variables(Random& r, std::vector<std::string>& texts) {
  const std::string w = random_window(r);
  const std::string defs[] = {
      std::string("@n := ") + r.one_of({"count(*) over past", "count(*) over last 10 days from purchase"}),
      "@x := " + std::string(r.one_of({"avg(amount) over ", "sqrt(0 - count(*) over past) + count(qty) over ",
                                       "count(*) over last 3 days / count(*) over "})) + w,
      r.pick(0, 3) ? "@s := coalesce(last(channel) over " + w + ", 'none')"
                   : "@s := upper(coalesce(first(channel) over " + w + ", 'none'))",
      "@h := hour(coalesce(last(event_time) over " + w + ", obs_dt))",
  };
  for (const std::string& d : defs) texts.insert(texts.begin() + r.pick(0, int(texts.size())), d);
}

// Random stores and queries of features made by `feature(r, i)`: every
// feature through the kernels must give what the interpreter gives, bit for
// bit, errors included, under the related-entities scope and again under the
// all-events scope (where every entity reads the store's events, and a
// window without any is absent). The number of queries that gave rows under
// the first; `all_events`, where given, counts those under the second.
template <typename MakeFeature>
int compare_random_queries(Random& r, int trials, int max_features, MakeFeature&& feature,
                           int* all_events = nullptr) {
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
      const std::optional<int32_t> score = int_score(n);
      Result<event::Event> ev = event::Event::deserialize(random_event(r, n++, user, mixed, x));
      if (!ev) {
        ADD_FAILURE() << "an event that does not read";
        return;
      }
      // A third of the stores hold Int scores (a store keeps one kind per
      // attribute): there the other scores are left out.
      event::Event::Builder b(*ev);
      if (trial % 3 == 0) {
        b.remove_attribute("score");
        if (score) b.attribute("score", Value::Int(*score));
      }
      if (std::optional<Value> label = label_of(n, ev->event_type().view() == "purchase")) {
        b.attribute("label", *std::move(label));
      }
      ev = b.build();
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
      for (int e = r.pick(0, 60); e > 0; --e) add(std::string("u") + std::to_string(u));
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
    add_variables(r, texts);
    // A variable of date-times read before and after its definition in
    // query order; now and then defined twice, or by a maximum of Booleans
    // (which the kernels decline where they meet one).
    if (r.pick(0, 2) == 0) {
      auto anywhere = [&](std::string text) { texts.insert(texts.begin() + r.pick(0, int(texts.size())), text); };
      const std::string window = random_window(r);
      anywhere(r.pick(0, 5) == 0 ? "@t := if(coalesce(max(flag) over " + window + ", false), obs_dt, null)"
                                 : "@t := last(event_time) over " + window);
      anywhere("date_diff(obs_dt, @t) as read_t");
      anywhere("hour(coalesce(@t, obs_dt)) as hour_t");
      if (r.pick(0, 5) == 0) anywhere("@t := first(event_time) over past");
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
    std::string query;
    for (const std::string& t : texts) query += "\n  " + t;
    for (const bool related : {true, false}) {
      const EventScopeConfig in = related ? scope : EventScopeConfig{EventScopeConfig::AllEvents{}};
      auto run = [&](bool kernels) { return run_features(ctx, texts, dates, kernels, config, in, experiment); };
      const Result<ResultTable> want = run(false);
      const Result<ResultTable> got = run(true);
      EXPECT_EQ(difference(want, got), "") << (related ? "" : "all events, ") << "query:" << query;
      if (::testing::Test::HasFailure()) return compared;
      if (want && related) ++compared;
      if (want && !related && all_events != nullptr) ++*all_events;
    }
  }
  return compared;
}

TEST(QueryPlanProperty, KernelsAgreeWithTheInterpreterBitForBit) {
  Random r(20261214);
  // Most queries give rows: the comparison is not one of errors only.
  EXPECT_GT(compare_random_queries(r, 300, 7, random_feature), 150);
}

// The kinds the kernels compute through their definitions (and time_of_*
// with a where condition), over every kind of row the stores hold: ties
// (small integers, zeros of both signs), None and missing values, Booleans,
// texts, integers among texts (a mixed store's channel), date-times; alone,
// inside per-date expressions, and beside the other kinds.
std::string random_kind_feature(Random& r, int i) {
  const char* const kinds[] = {"mode", "argmax", "argmin", "any", "all", "max_consecutive_true",
                               "avg_time_between", "values", "nth", "time_of_first", "time_of_last",
                               "time_of_next"};
  const std::string kind = r.one_of(kinds);
  Rows rows = random_rows(r, false);
  const bool truth = kind == "any" || kind == "all" || kind == "max_consecutive_true" || kind == "avg_time_between" ||
                     kind.starts_with("time_of");
  if (truth && r.pick(0, 2) != 0) rows.expr = "flag";
  if ((kind == "mode" || kind.starts_with("arg")) && r.pick(0, 2) == 0) rows.expr = "qty";
  if (kind.starts_with("time_of") && rows.where.empty()) rows.where = random_where(r);
  if (kind == "nth") {
    rows.expr += std::string(", ") + r.one_of({"0", "1", "2", "-1", "-2", "-3", "1.9", "-0.5", "0 - 1", "7"});
  }
  const std::string aggr = aggregation(kind, rows);
  const std::string alias = " as k" + std::to_string(i);
  switch (r.pick(0, 9)) {
    case 0: return "coalesce(" + aggr + ", 0)" + alias;
    case 1: return "(" + aggr + ") or (any(flag) over " + random_window(r) + ")" + alias;
    case 2: return random_feature(r, i);
    default: return aggr + alias;
  }
}

TEST(QueryPlanProperty, KindKernelsAgreeWithTheInterpreterBitForBit) {
  Random r(20261215);
  EXPECT_GT(compare_random_queries(r, 300, 6, random_kind_feature), 150);
}

std::string random_call(Random& r);

// An aggregation with a group-by or a having clause, of a kind the kernels
// compile or not: groups of texts, Booleans, numbers (floats or Ints),
// event types and missing values; having values that tie (both zeros
// among them), missing ones, or texts (declined).
std::string random_clause_feature(Random& r, int i) {
  const char* const kinds[] = {"count", "sum", "avg", "var", "stdev", "min", "max", "first", "last",
                               "time_of_first", "time_of_last", "time_of_next", "median"};
  std::string aggr = random_aggregation(r, r.one_of(kinds));
  if (r.pick(0, 1) != 0) {
    aggr += std::string(" group by ") +
            r.one_of({"channel", "channel", "flag", "qty", "event_type", "score", "amount"});
  } else {
    aggr += std::string(" having ") + r.one_of({"max ", "min "}) +
            r.one_of({"score", "score", "score", "score", "qty", "amount", "channel"});
  }
  return aggr + " as f" + std::to_string(i);
}

TEST(QueryPlanProperty, GroupByAndHavingAgreeWithTheInterpreterBitForBit) {
  Random r(20261215);
  EXPECT_GT(compare_random_queries(r, 300, 4, random_clause_feature), 150);
}

// One user's events, in time order, with the observation dates given: each
// feature of `texts` compiled and run with the kernels on and off. The
// interpreter's result, or its error.
Result<ResultTable> run_both(const std::vector<event::Event>& events, const std::vector<std::string>& texts,
                             const std::string& dates, std::string& difference_found) {
  EventContext ctx;
  for (const event::Event& e : events) EXPECT_TRUE(ctx.new_event(event::Event(e)));
  const EventScopeConfig scope{EventScopeConfig::RelatedEntitiesEvents{{event::EntityType("user")}}};
  auto run = [&](bool kernels) { return run_features(ctx, texts, dates, kernels, QueryConfig{}, scope); };
  Result<ResultTable> want = run(false);
  difference_found = difference(want, run(true));
  return want;
}

// The clauses' edge cases, each feature compiled and its values the
// interpreter's: groups in the order of their first row in the window (not
// of the entity), the group of missing values (''), a group whose every
// value is missing, an empty window; having values that tie, both zeros
// among them, missing having values, a window without any.
TEST(QueryPlan, GroupByAndHavingAtTheirEdges) {
  std::vector<event::Event> events;
  struct Row {
    const char* time;
    const char* channel;  // nullptr: missing
    std::optional<float> amount;
    std::optional<Value> score;
  };
  const Row rows[] = {
      {"2023-01-01T00:00:00", "web", 1.5f, Value::Num(2.0f)},
      {"2023-01-02T00:00:00", "app", 2.0f, Value::Num(2.0f)},
      {"2023-01-03T00:00:00", nullptr, 4.0f, Value::Num(-0.0f)},
      {"2023-01-04T00:00:00", "app", std::nullopt, std::nullopt},
      {"2023-01-05T00:00:00", "tv", std::nullopt, std::nullopt},
      {"2023-01-06T00:00:00", "web", 8.0f, Value::Num(0.0f)},
      {"2023-01-07T00:00:00", "app", 16.0f, Value::Num(2.0f)},
      {"2023-01-08T00:00:00", "web", 32.0f, Value::Num(2.0f)},
  };
  int n = 0;
  for (const Row& row : rows) {
    Result<event::Event> ev = event::Event::deserialize(
        R"({"event_type": "purchase", "event_time": ")" + std::string(row.time) +
        R"(", "entities": {"user": "u"}, "event_id": "e)" + std::to_string(n++) + R"(", "attrs": {}})");
    ASSERT_TRUE(ev);
    event::Event::Builder b(*ev);
    if (row.channel != nullptr) b.attribute_str("channel", row.channel);
    if (row.amount) b.attribute_num("amount", *row.amount);
    if (row.score) b.attribute("score", *row.score);
    b.attribute_bool("paid", n % 3 != 1);
    events.push_back(b.build());
  }
  std::string dates = R"({"EntitySpecific": {"dates": {"{\"user\":\"u\"}": [)";
  for (int day = 1; day <= 10; ++day) {
    dates += (day > 1 ? ", " : "") + ("[\"2023-01-" + two_digits(day) + "T12:00:00\", null]");
  }
  dates += "]}}}";
  const std::vector<std::string> texts = {
      "count(*) over last 3 days group by channel",
      "sum(amount) over past group by channel",
      "min(amount) over last 5 days group by channel",
      "first(amount) over last 4 days group by channel",
      "last(amount) over past group by channel",
      "var(amount) over past group by channel",
      "stdev(amount) over last 2 days group by channel",
      "count(*) over last 1 days from view group by channel",
      "count(*) over past group by event_type",
      "count(*) over past having max score",
      "sum(amount) over past having max score",
      "first(amount) over last 5 days having min score",
      "last(channel) over last 3 days having max score",
      "avg(amount) over last 2 days having min score",
      "max(amount) over last 1 days having max score",
      "time_of_last(paid) over past group by channel",
      "time_of_first(paid) over last 5 days having max amount",
  };
  EXPECT_EQ(compiled_features(texts, EventScopeConfig{}, events), std::vector<bool>(texts.size(), true));
  std::string found;
  const Result<ResultTable> want = run_both(events, texts, dates, found);
  ASSERT_TRUE(want) << want.error().to_string();
  EXPECT_EQ(found, "");
  // Spot checks that the comparison is of the values meant.
  EXPECT_EQ(want->rows[3][0].to_string(), "{app: 2, : 1}");  // 01-04 noon: the last 3 days
  EXPECT_EQ(want->rows[9][9].to_string(), "4");                       // the rows of score 2
}

// var and stdev of a class at a date whose window the interpreter reads as
// a list: the two-pass variance, which differs in its last bits from the
// running state's over these tenths.
TEST(QueryPlan, VarianceOfAClassReadAsAList) {
  EventContext ctx;
  const char* const rows[] = {
      R"("2023-01-01T00:00:00", "attrs": {"channel": "web", "ratio": 1.3})",
      R"("2023-01-02T00:00:00", "attrs": {"channel": "web", "ratio": 2.9})",
      R"("2023-01-03T00:00:00", "attrs": {"channel": "web", "ratio": 0.1})",
      R"("2023-01-04T00:00:00", "attrs": {"channel": "web", "ratio": 0.7})",
  };
  add_user_events(ctx, rows);
  const std::string dates = R"({"EntitySpecific": {"dates": {"{\"user\":\"u\"}": [["2023-01-05T00:00:00", null]]}}})";
  const std::vector<std::string> texts = {"var(ratio) over past group by channel",
                                          "stdev(ratio) over past group by channel", "var(ratio) over past"};
  const Result<ResultTable> want = run_features(ctx, texts, dates, false);
  ASSERT_TRUE(want) << want.error().to_string();
  EXPECT_EQ(difference(want, run_features(ctx, texts, dates, true)), "");
  // The list's variance, and the running state's beside it.
  EXPECT_EQ(want->rows[0][0].to_string(), "{web: 1.4500002}");
  EXPECT_EQ(want->rows[0][2].to_string(), "1.45");
}

// Rows the kernels leave to the interpreter, its values and errors given
// as they were: having values of texts, group sums over texts, a where
// condition that fails, a group-by of an expression.
TEST(QueryPlan, GroupByAndHavingDeclines) {
  std::vector<event::Event> events;
  const char* const texts_of[] = {R"("x")", R"("y")", R"("z")"};
  for (int i = 0; i < 3; ++i) {
    Result<event::Event> ev = event::Event::deserialize(
        R"({"event_type": "purchase", "event_time": "2023-01-0)" + std::to_string(i + 1) +
        R"(T00:00:00", "entities": {"user": "u"}, "event_id": "e)" + std::to_string(i) +
        R"(", "attrs": {"channel": "web", "qty": )" + std::to_string(i) + R"(, "label": )" + texts_of[i] + "}}");
    ASSERT_TRUE(ev);
    events.push_back(*std::move(ev));
  }
  const std::string dates = R"({"EntitySpecific": {"dates": {"{\"user\":\"u\"}": [["2023-01-05T00:00:00", null]]}}})";
  const struct {
    std::string text;
    bool compiled;
    bool rows;
  } cases[] = {
      {"count(*) over past having max channel", true, true},
      {"sum(label) over past group by channel", true, false},
      {"min(qty) over past having max label", true, true},
      // A row expression's where: compiled, its failing rows declined.
      {"count(*) over past where qty > label group by channel", true, false},
      {"count(*) over past group by qty + 1", false, true},
      {"coalesce(count(*) over past having max qty, 0)", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(compiled_features({c.text}, EventScopeConfig{}, events), std::vector<bool>{c.compiled});
    std::string found;
    const Result<ResultTable> want = run_both(events, {c.text}, dates, found);
    EXPECT_EQ(want.has_value(), c.rows) << (want ? "" : want.error().to_string());
    EXPECT_EQ(found, "");
  }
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
      case 13:
      case 14: return random_call(r);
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

// A call of a function of the text, regex or date family, in / not in or
// not, over aggregation results and obs_dt: None operands (empty
// windows), NaN, texts of every kind, and now and then a row where the
// function refuses its operands or its pattern.
std::string random_call(Random& r) {
  const std::string w = random_window(r);
  const std::string time = r.one_of({"obs_dt", "last(event_time) over ", "coalesce(last(event_time) over ",
                                     "first(event_time) over ", "time_of_last(flag) over "});
  const std::string t = time == "obs_dt" ? time : time.starts_with("coalesce") ? time + w + ", obs_dt)" : time + w;
  const std::string date = r.one_of({"date(obs_dt)", "date(", "date_add(date(obs_dt), count(*) over past)"});
  const std::string d = date == "date(" ? "date(coalesce(first(event_time) over " + w + ", obs_dt))" : date;
  const std::string text = r.one_of({"coalesce(last(channel) over ", "last(channel) over ", "'web'"});
  const std::string x = text == "'web'" ? text : text.starts_with("coalesce") ? text + w + ", 'none')" : text + w;
  const std::string n = r.one_of({"count(*) over past", "sum(qty) over LastMonth", "avg(amount) over last 3 days",
                                  "sqrt(0 - count(*) over past)", "2"});
  switch (r.pick(0, 24)) {
    case 0: return std::string(r.one_of({"hour", "minute", "second", "microsecond", "date"})) + "(" + t + ")";
    case 1: return std::string(r.one_of({"year", "month", "day", "week", "weekday", "day_of_year", "quarter",
                                         "is_start_of_month", "is_end_of_month", "is_weekend"})) + "(" + d + ")";
    case 2: return std::string(r.one_of({"date_part", "extract"})) + "(" + r.one_of({"'month'", "'hour'", "'dow'"}) +
                   ", " + t + ")";
    case 3: return std::string(r.one_of({"date_add", "date_sub"})) + "(" + d + ", " +
                   r.one_of({"3", "count(*) over past", "sum(qty) over past"}) + ")";
    case 4: return "format_date(" + std::string(r.one_of({"'%Y-%m'", "'%d %H'"})) + ", " + d + ")";
    case 5: return std::string(r.one_of({"lower", "upper", "len", "trim"})) + "(" + x + ")";
    case 6: return std::string(r.one_of({"concat", "starts_with", "ends_with", "contains"})) + "(" + x + ", " +
                   r.one_of({"'w'", "'app'", "format_date('%m', date(obs_dt))"}) + ")";
    case 7: return "replace(" + x + ", 'e', " + r.one_of({"'E'", "''"}) + ")";
    case 8: return "substr(" + x + ", " + r.one_of({"0", "1"}) + ", " + r.one_of({"2", "count(*) over past"}) + ")";
    case 9: return std::string(r.one_of({"regex_match", "regex_extract", "regex_count", "regex_split"})) + "(" + x +
                   ", " + r.one_of({"'w.b'", "'[a-z]'", "'p+'"}) + ")";
    case 10: return "regex_replace(" + x + ", " + r.one_of({"'a'", "'('"}) + ", 'o')";
    case 11: return "date_diff(obs_dt, " + t + ")";
    case 12:
    case 13: return std::string(r.one_of({"hour(", "weekday(", "len("})) +
                    (r.pick(0, 1) ? "hour(" + t + ")" : "len(" + x + ")") + r.one_of({")", ") + 1"});
    case 14:
    case 15: return "if(is_weekend(" + d + "), " + x + ", format_date('%d', " + d + "))";
    case 16: return "concat(@s, " + std::string(r.one_of({"'-'", "format_date('%m', date(obs_dt))"})) + ")";
    case 17: return std::string(r.one_of({"hour", "weekday"})) + "(" + r.one_of({"@h", "@n"}) + ")";
    case 21: return "hour(" + t + ") + " + n;
    default: return "coalesce(" + std::string(r.one_of({"hour", "day", "lower"})) + "(" +
                    r.one_of({"last(event_time) over ", "first(channel) over "}) + w + "), -1)";
  }
}

// A test of a variable of add_variables against a tuple (the left side
// of in / not in is a name), alone or as an operand.
std::string random_membership(Random& r) {
  std::string test;
  switch (r.pick(0, 3)) {
    case 0: test = std::string(r.one_of({"@n", "@h"})) + r.one_of({" in (0, 1, 2)", " not in (12, 3)"}); break;
    case 1: test = std::string("@x") + r.one_of({" in (0.5, 2.0)", " not in (2.5, 0.0)"}); break;
    case 2: test = std::string("@s") + r.one_of({" in ('web', 'none')", " not in ('app')"}); break;
    default: test = std::string("@x") + r.one_of({" in (1, 2)", " in ('web')"}); break;  // of another kind: fails
  }
  if (r.pick(0, 1)) return test;
  return test + r.one_of({" and ", " or ", " = "}) + random_call(r);
}

std::string random_expression_feature(Random& r, int i) {
  // Now and then a feature of another shape, that the expressions share rows and windows with.
  if (r.pick(0, 4) == 0) return random_feature(r, i);
  if (r.pick(0, 5) == 0) return random_membership(r) + " as f" + std::to_string(i);
  return random_expression(r, r.pick(1, 3)) + " as f" + std::to_string(i);
}

// Random per-date trees: bit for bit with the interpreter, and most of
// them compiled (the comparison is not one of the interpreter with itself).
TEST(QueryPlanProperty, PerDateExpressionsAgreeWithTheInterpreterBitForBit) {
  Random r(20261215);
  EXPECT_GT(compare_random_queries(r, 700, 4, random_expression_feature), 150);
  int compiled = 0, all = 0;
  for (int i = 0; i < 300; ++i) {
    const std::vector<std::string> texts = {"@limit := 2", "@channel := 'web'", random_expression(r, r.pick(1, 3))};
    compiled += compiled_features(texts, EventScopeConfig{})[2];
    ++all;
  }
  EXPECT_GT(compiled, all / 2);
}

// An aggregated expression of a per-event form, which the kernels evaluate
// once per row (or once per text of its one input, of a worker): arithmetic, choices, functions, membership, over fields of
// every kind (missing and null values, texts and Booleans among numbers in
// a mixed store), literals and literal variables. Some fail at some rows (a
// missing flag as a condition, a text in arithmetic, @limit := 'x').
const char* random_row_value(Random& r) {
  const char* const values[] = {"amount * 2", "qty + 1", "amount / qty", "if(channel = 'web', amount, 0)",
                                "coalesce(amount, 0)", "coalesce(amount, qty)", "len(channel)",
                                "if(flag, qty, amount)", "amount * @limit", "hour(event_time)",
                                "if(qty > 2, amount, channel)", "coalesce(flag, 1)", "event_type",
                                "floor(amount) - qty", "if(channel = 'app', qty, amount)", "if(amount > 100, null, amount)",
                                "lower(channel)", "abs(amount)", "qty > 2", "starts_with(channel, 'w')",
                                "date_add(event_time, qty)",
                                // Of one text each (a memo's): of a few or of many texts, of
                                // values of any kind, failing at some texts.
                                "lower(tag)", "len(tag)", "concat(m.k, '!')", "upper(m.k)", "date(tag)",
                                "if(starts_with(tag, 't'), len(tag), tag * 2)", "lower(event_type)",
                                "regex_extract(tag, '[0-9]+')", "lower(label)", "coalesce(label, 'none')",
                                "len(label) + label", "concat(tag, channel)"};
  return r.one_of(values);
}

// A where condition of a per-event form; some fail at some rows, some give
// a value other than a Boolean (which passes no row).
const char* random_row_where(Random& r) {
  const char* const wheres[] = {" where lower(channel) = 'web'", " where starts_with(channel, 'w')",
                                " where regex_match(channel, '^w')", " where hour(event_time) < 12",
                                " where channel in ('web', 'app')", " where channel not in ('web')",
                                " where event_type = 'purchase'", " where event_type in ('purchase', 'view')",
                                " where qty in (1, 2)", " where len(channel) > @limit", " where amount * 2 > 100",
                                " where flag and starts_with(channel, 'a')", " where if(flag, qty > 1, false)",
                                " where coalesce(amount, 0)", " where event_type != 'view' or qty > 3",
                                " where channel = 'web' and lower(channel) != 'x'",
                                " where qty > 1 or starts_with(channel, 'a')",
                                " where lower(tag) = 'web'", " where starts_with(tag, 't1')",
                                " where regex_match(m.k, '^w')", " where regex_match(tag, '(')",
                                " where len(m.k) > 2 or lower(tag) = 'app'", " where lower(event_type) = 'purchase'",
                                " where contains(tag, '3') and qty > 1", " where is_weekend(date(tag))",
                                " where upper(label) = 'WEB'", " where starts_with(label, 'l1') or label = 2",
                                " where starts_with(concat(channel, tag), 'webt')"};
  return r.one_of(wheres);
}

std::string random_row_feature(Random& r, int i) {
  if (r.pick(0, 5) == 0) return random_feature(r, i);
  // The kinds with a definition, and the clauses, read the rows' values whole.
  const char* const kinds[] = {"count", "sum", "avg", "var", "stdev", "median", "min", "max",
                               "first", "last", "time_of_first", "time_of_last", "time_of_next",
                               "mode", "argmax", "argmin", "any", "all", "max_consecutive_true",
                               "avg_time_between", "values", "nth"};
  const std::string kind = r.one_of(kinds);
  const bool positional = kind == "first" || kind == "last" || kind.starts_with("time_of");
  const char* const froms[] = {"", " from purchase", " from view"};
  Rows rows{r.pick(0, 4) == 0 ? random_rows(r, false).expr : random_row_value(r), r.one_of(froms),
            r.pick(0, 2) != 0 ? random_row_where(r) : random_where(r), random_window(r)};
  if (kind == "nth") rows.expr += std::string(", ") + r.one_of({"1", "-1", "2"});
  std::string aggr = aggregation(kind, rows);
  const bool clauses = kind == "count" || kind == "sum" || kind == "min" || kind == "max" || kind == "first" ||
                       kind == "last" || kind == "time_of_last";
  if (clauses && r.pick(0, 3) == 0) {
    aggr += r.pick(0, 1) == 0 ? std::string(" group by ") + r.one_of({"channel", "event_type", "flag"})
                              : std::string(" having ") + r.one_of({"max qty", "min amount"});
    return aggr + " as f" + std::to_string(i);
  }
  // A date out of the positional kinds: date_diff of it and obs_dt.
  if (positional && r.pick(0, 3) == 0) return "date_diff(obs_dt, " + aggr + ") as f" + std::to_string(i);
  return aggr + " as f" + std::to_string(i);
}

// Per-event aggregated expressions and where conditions: bit for bit with
// the interpreter, errors included, and most of them compiled.
TEST(QueryPlanProperty, RowExpressionsAgreeWithTheInterpreterBitForBit) {
  Random r(20261216);
  EXPECT_GT(compare_random_queries(r, 480, 5, random_row_feature), 120);
  int compiled = 0, all = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string feature = random_row_feature(r, 0);
    compiled += compiled_features({"@limit := 2", feature}, EventScopeConfig{})[1];
    ++all;
  }
  EXPECT_GT(compiled, all * 2 / 3);
}

// Which per-event forms are compiled, and which stay the interpreter's.
TEST(QueryPlan, RowExpressionsCompiledOrLeftToTheInterpreter) {
  struct Case {
    const char* text;
    bool compiled;
  };
  const Case cases[] = {
      {"sum(amount * 2) over past", true},
      {"sum(if(channel = 'web', amount, 0)) over past from purchase", true},
      {"sum(coalesce(amount, 0)) over past", true},
      {"max(len(channel)) over past", true},
      {"median(amount / qty) over past", true},
      {"sum(qty * @limit) over past", true},
      {"count(*) over past where lower(channel) = 'web'", true},
      {"count(*) over past where event_type in ('purchase', 'view')", true},
      {"last(amount) over past where hour(event_time) < 12", true},
      {"sum(amount) over past where qty in (1, 2) and @name = channel", true},
      // The observation date, an aggregation or a variable that may change
      // from date to date: the per-date loop's.
      {"sum(amount * date_diff(obs_dt, event_time)) over past", false},
      {"count(*) over past where date_diff(obs_dt, event_time) < 3", false},
      {"sum(qty * @sum) over past", false},
      {"count(*) over past where qty > @sum * 2", false},
      // The clock; a name the store never recorded.
      {"count(*) over past where event_time < now()", false},
      {"sum(nothing * 2) over past", false},
      {"first(amount * 2) over past", true},
      {"time_of_last(starts_with(channel, 'w')) over past", true},
      {"date_diff(obs_dt, last(date_add(event_time, qty)) over past)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<std::string> texts = {"@limit := 2.5", "@name := 'web'", "@sum := sum(qty) over past", c.text};
    EXPECT_EQ(compiled_features(texts, EventScopeConfig{})[3], c.compiled);
  }
}

// A row whose evaluation fails declines the entity: the interpreter then
// gives its values where no window holds that row, its error where one
// does, and the other entities keep their kernels' values.
TEST(QueryPlan, ARowThatFailsLeavesTheEntityToTheInterpreter) {
  EventContext ctx;
  const char* const events[] = {
      R"("u", "2023-01-02T00:00:00", "attrs": {"amount": 1.5, "qty": 2})",
      R"("u", "2023-01-05T00:00:00", "attrs": {"amount": 2.5, "qty": 3})",
      // No qty: a comparison with it fails here, months before the windows
      // of `last 30 days`.
      R"("u", "2022-06-01T00:00:00", "attrs": {"amount": 4.0})",
      R"("v", "2023-01-03T00:00:00", "attrs": {"amount": 8.0, "qty": 5})",
  };
  int n = 0;
  for (const char* e : events) {
    const std::string text = e;
    Result<event::Event> ev = event::Event::deserialize(
        R"({"event_type": "purchase", "entities": {"user": )" + text.substr(0, 3) + R"(}, "event_id": "e)" +
        std::to_string(++n) + R"(", "event_time": )" + text.substr(5) + "}");
    ASSERT_TRUE(ev) << e;
    ASSERT_TRUE(ctx.new_event(*std::move(ev)));
  }
  const std::string dates =
      R"({"EntitySpecific": {"dates": {"{\"user\":\"u\"}": [["2023-01-03T00:00:00", null], ["2023-01-10T00:00:00", null]],)"
      R"( "{\"user\":\"v\"}": [["2023-01-10T00:00:00", null]]}}})";
  struct Case {
    const char* text;
    bool rows;  // false: the interpreter fails
  };
  const Case cases[] = {
      {"sum(if(qty > 2, amount, 0)) over last 30 days", true},
      {"count(*) over last 30 days where if(qty > 2, true, false)", true},
      {"sum(if(qty > 2, amount, 0)) over past", false},
      {"max(amount) over past where if(qty < 3, true, false)", false},
      {"avg(if(qty > 2, amount, 0)) over last 30 days where event_type = 'purchase'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<std::string> texts = {c.text};
    EXPECT_EQ(compiled_features(texts, EventScopeConfig{}), std::vector<bool>{true});
    const auto [want, diff] = against_interpreter(ctx, texts, dates);
    EXPECT_EQ(want.has_value(), c.rows) << (want ? "" : want.error().to_string());
    EXPECT_EQ(diff, "");
  }
}

// A side of and / or that is no Boolean makes the whole condition false,
// whatever the other side: not a side that merely fails to pass.
TEST(QueryPlan, AWhereSideThatIsNoBooleanFailsTheWholeCondition) {
  EventContext ctx;
  const char* const events[] = {
      R"("2023-01-02T00:00:00", "attrs": {"amount": 1.5, "qty": 2, "flag": true})",
      R"("2023-01-03T00:00:00", "attrs": {"amount": 0.0, "qty": 5, "flag": false})",
      R"("2023-01-04T00:00:00", "attrs": {"qty": 7, "channel": "web"})",
  };
  add_user_events(ctx, events);
  const std::string dates = R"({"Fixed": {"entity_types": ["user"], "dates": ["2023-01-10T00:00:00"]}})";
  const char* const cases[] = {
      "count(*) over past where coalesce(amount, 0) or qty > 1",
      "count(*) over past where qty > 1 or amount",
      "count(*) over past where qty > 1 and (channel or flag)",
      "count(*) over past where event_type or qty > 1",
      "count(*) over past where (qty > 1 or amount) or flag",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const std::vector<std::string> texts = {text};
    EXPECT_EQ(compiled_features(texts, EventScopeConfig{}), std::vector<bool>{true});
    const Result<ResultTable> want = run_features(ctx, texts, dates, false);
    ASSERT_TRUE(want) << want.error().to_string();
    EXPECT_EQ(difference(want, run_features(ctx, texts, dates, true)), "");
  }
}

// Per-event expressions over nested keys, the event's entity key and its
// id: compiled, and the interpreter's values, None where a key is missing.
TEST(QueryPlan, RowExpressionsOverNestedKeysAndTheEventsFields) {
  EventContext ctx;
  const char* const events[] = {
      R"("2023-01-02T00:00:00", "attrs": {"m": {"a": 1.5, "b": "X"}})",
      R"("2023-01-03T00:00:00", "attrs": {"m": {"b": "y", "c": true}})",
      R"("2023-01-04T00:00:00", "attrs": {"m": {"a": 4, "b": "x"}})",
      R"("2023-01-05T00:00:00", "attrs": {})",
  };
  add_user_events(ctx, events);
  const std::string dates =
      R"({"EntitySpecific": {"dates": {"{\"user\":\"u\"}": [["2023-01-03T12:00:00", null], ["2023-01-10T00:00:00", null]]}}})";
  const std::vector<std::string> texts = {
      "sum(coalesce(m.a, 0) * 2) over past",
      "count(*) over past where lower(coalesce(m.b, '')) = 'x'",
      "sum(if(m.b = 'x', m.a, 0)) over past",
      "count(coalesce(m.a, m.b)) over past",
      "max(len(event_id)) over past where entities.user = 'u'",
      "last(concat(coalesce(m.b, '-'), event_type)) over past",
  };
  expect_compiled_as_interpreted(ctx, texts, dates);
}

// Row expressions memoized by the text they read, several in one query
// over the same rows, some of two sides in one condition: each its own
// memo, and a tree of two attributes none.
TEST(QueryPlan, MemoizedRowExpressionsKeepToTheirOwnTrees) {
  EventContext ctx;
  const char* const events[] = {
      R"("2023-01-02T00:00:00", "attrs": {"tag": "web", "channel": "app"})",
      R"("2023-01-03T00:00:00", "attrs": {"tag": "Web", "channel": "web"})",
      R"("2023-01-04T00:00:00", "attrs": {"tag": "web", "channel": "web"})",
      R"("2023-01-05T00:00:00", "attrs": {"tag": "WEB", "channel": "web"})",
      R"("2023-01-06T00:00:00", "attrs": {"tag": "Web", "channel": "app"})",
  };
  add_user_events(ctx, events);
  const std::string dates =
      R"({"EntitySpecific": {"dates": {"{\"user\":\"u\"}": [["2023-01-03T12:00:00", null], ["2023-01-10T00:00:00", null]]}}})";
  const std::vector<std::string> texts = {
      "values(lower(tag)) over past",
      "values(len(tag)) over past",
      "values(concat(tag, channel)) over past",
      "count(*) over past where lower(tag) = 'web' and starts_with(tag, 'W')",
      "count(*) over past where upper(tag) = 'WEB' or lower(channel) = 'x'",
  };
  expect_compiled_as_interpreted(ctx, texts, dates);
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
  add_user_events(ctx, events);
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
      // Every other function by the interpreter's own code, row by row: a
      // row where it refuses its operands fails, unless a choice drops it.
      {"hour(coalesce(last(event_time) over past, obs_dt))", true},
      {"hour(last(event_time) over past)", false},
      {"year(coalesce(last(event_time) over past, obs_dt))", false},
      {"year(date(obs_dt)) * 100 + month(date(coalesce(first(event_time) over past, obs_dt)))", true},
      {"format_date('%Y-%m-%d', date_sub(date(obs_dt), count(*) over past))", true},
      {"date_part('month', obs_dt) + quarter(date_add(date(obs_dt), count(*) over past))", true},
      {"upper(coalesce(last(channel) over past, 'none'))", true},
      {"len(last(channel) over past)", false},
      {"if(count(*) over past > 0, len(last(channel) over past), 0)", true},
      {"concat(format_date('%d', date(obs_dt)), coalesce(last(channel) over past, '?'))", true},
      {"regex_extract(coalesce(last(channel) over past, ''), '[a-z]+')", true},
      {"regex_match(coalesce(last(channel) over past, ''), '(')", false},
      {"regex_split(coalesce(last(channel) over past, 'a-b'), 'e')", true},
      {"starts_with(coalesce(last(channel) over past, ''), 'w') or is_weekend(date(obs_dt))", true},
      {"hour(obs_dt) + sqrt(0 - count(*) over past)", true},
      {"@limit in (2.5, 1.0) or count(*) over past > 1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<std::string> texts = {"@limit := 2.5", c.text};
    EXPECT_EQ(compiled_features(texts, EventScopeConfig{}), (std::vector<bool>{false, true}));
    const auto [want, diff] = against_interpreter(ctx, texts, dates);
    EXPECT_EQ(want.has_value(), c.rows) << (want ? "" : want.error().to_string());
    EXPECT_EQ(diff, "");
  }
  // Calls over obs_dt alone are the interpreter's: its walk costs less.
  EXPECT_EQ(compiled_features({"weekday(date(obs_dt))", "weekday(date(obs_dt)) + count(*) over past"},
                              EventScopeConfig{}),
            (std::vector<bool>{false, true}));
}

// Variables whose definitions have kernels, read as columns by the
// compiled features after them in evaluation order (wherever they stand in
// the query), and lent to the interpreter for the features it computes. A
// name defined twice stays the interpreter's; a definition the kernels
// decline (a sum over all event types, which an event without entities
// joins) is the interpreter's, and so are the features that read it.
TEST(QueryPlan, VariablesReadAsColumns) {
  EventContext ctx;
  const char* const events[] = {
      R"("purchase", "entities": {"user": "u"}, "event_time": "2023-01-02T10:00", "attrs": {"qty": 2, "channel": "web"})",
      R"("purchase", "entities": {"user": "u"}, "event_time": "2023-01-05T23:00", "attrs": {"qty": 3, "channel": "app"})",
      R"("purchase", "entities": {"user": "v"}, "event_time": "2023-01-03T08:30", "attrs": {"qty": 1, "channel": "web"})",
      R"("purchase", "entities": {"user": "v"}, "event_time": "2023-01-09T12:00", "attrs": {"qty": 4})",
      R"("view", "entities": {}, "event_time": "2023-01-03T00:00", "attrs": {"qty": 5})",
  };
  int n = 0;
  for (const char* e : events) {
    Result<event::Event> ev =
        event::Event::deserialize(R"({"event_id": "e)" + std::to_string(++n) + R"(", "event_type": )" + e + "}");
    ASSERT_TRUE(ev) << e;
    ASSERT_TRUE(ctx.new_event(*std::move(ev)));
  }
  // Before every event, between them, after them.
  const std::string at =
      R"([["2023-01-01T00:00:00", null], ["2023-01-04T00:00:00", null], ["2023-01-10T00:00:00", null]])";
  const std::string dates = R"({"EntitySpecific": {"dates": {"{\"user\":\"u\"}": )" + at + R"(, "{\"user\":\"v\"}": )" +
                            at + "}}}";
  const std::vector<std::string> texts = {
      "date_diff(obs_dt, @t) as before",
      "@t := last(event_time) over past from purchase",
      "hour(coalesce(@t, obs_dt)) as after",
      "@twice := count(*) over past",
      "@twice + 1 as twice",
      "@twice := sum(qty) over past",
      "@m := sum(qty) over past",
      "coalesce(@m, -1) as declined",
      "count(*) over past where qty > @d as interpreted",
      "@d := coalesce(date_diff(obs_dt, @t), 0)",
      "@d * 2 as chained",
      "@s := upper(coalesce(last(channel) over past from purchase, 'none'))",
      "concat(@s, '!') as text",
      // Read after other texts were computed in the columns @s's was.
      "concat(concat(concat(lower('A'), lower('B')), lower('C')), @s) as text_later",
      "count(*) over past where channel != @s as reads_text",
      "@t as itself",
  };
  EXPECT_EQ(compiled_features(texts, EventScopeConfig{}),
            (std::vector<bool>{true, true, true, false, false, false, true, true, false, true, true, true, true, true,
                               false, true}));
  for (const bool parallel : {false, true}) {
    auto run = [&](bool kernels) {
      return run_features(ctx, texts, dates, kernels, QueryConfig{.parallel = parallel});
    };
    const Result<ResultTable> want = run(false);
    ASSERT_TRUE(want) << want.error().to_string();
    ASSERT_EQ(want->rows.size(), 6u);
    EXPECT_EQ(difference(want, run(true)), "") << "parallel " << parallel;
  }
}

// Whether each of `texts` is compiled under `scope`, over a clean store of
// `events`, or else of one event.
std::vector<bool> compiled_features(const std::vector<std::string>& texts, const EventScopeConfig& scope,
                                    const std::vector<event::Event>& events) {
  EventContext ctx;
  for (const event::Event& e : events) EXPECT_TRUE(ctx.new_event(event::Event(e)));
  if (events.empty()) {
    Result<event::Event> ev = event::Event::deserialize(
        R"({"event_type": "purchase", "event_time": "2023-01-01T00:00:00", "entities": {"user": "u"}, "event_id": "a",
            "attrs": {"amount": 1.5, "qty": 2, "channel": "web", "flag": true, "tag": "web", "label": "web",
                      "m": {"k": "web", "z": true}}})");
    EXPECT_TRUE(ev);
    EXPECT_TRUE(ctx.new_event(*std::move(ev)));
  }
  return compiled_features(ctx, texts, scope);
}

// Whether each of `texts` is compiled under `scope`, over `ctx`'s store.
std::vector<bool> compiled_features(const EventContext& ctx, const std::vector<std::string>& texts,
                                    const EventScopeConfig& scope) {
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
        return run_features(ctx, texts, dates, kernels, QueryConfig{.include_events_on_obs_date = include_end});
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
      return run_features(ctx, texts, dates, kernels, QueryConfig{.parallel = parallel});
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
  // The all-events scope's too.
  EXPECT_EQ(compiled_features(texts, EventScopeConfig{EventScopeConfig::AllEvents{}}),
            std::vector<bool>(texts.size(), true));
}

// The kinds with a definition, each alone in its query over one entity's
// rows where their rules bite: ties (the last of equal largest for argmax,
// the first of equal smallest for argmin, the value that reaches the top
// count first for mode, 0.0 and -0.0 equal but told apart in the answer),
// None rows that count for nth, mode and avg_time_between, Booleans among
// other values, and values that cannot be ordered (the kernel then
// declines for the interpreter's error). Compiled, and bit for bit.
TEST(QueryPlan, KindsAtTheirEdges) {
  EventContext ctx;
  const char* const events[] = {
      R"("2023-01-02T00:00:00", "attrs": {"amount": 0.0, "qty": 2, "flag": true, "tag": "b"})",
      R"("2023-01-03T00:00:00", "attrs": {"amount": -0.0, "qty": 3, "flag": true, "tag": "a"})",
      R"("2023-01-05T12:00:00", "attrs": {"qty": 2, "flag": false, "tag": "a"})",
      R"("2023-01-07T00:00:00", "attrs": {"amount": 4.5, "qty": 3, "tag": "b"})",
      R"("2023-01-09T00:00:00", "attrs": {"qty": 1, "flag": true, "tag": "c"})",
      R"("2023-01-12T06:00:00", "attrs": {"amount": 4.5, "qty": 3, "flag": true})",
      // Views hold other kinds under the same names: an aggregation without
      // `from` reads both.
      R"("2023-01-06T00:00:00", "attrs": {"amount": "x", "qty": 2, "flag": 1, "tag": 5})",
      R"("2023-01-10T00:00:00", "attrs": {"amount": "x", "flag": 0, "tag": 7})",
  };
  add_user_events(ctx, events, [](std::string_view e) {
    return std::string_view(e.find("\"x\"") != std::string_view::npos ? "view" : "purchase");
  });
  const std::string dates =
      R"({"EntitySpecific": {"dates": {"{\"user\":\"u\"}": [["2023-01-01T00:00:00", null], ["2023-01-04T00:00:00", null],)"
      R"( ["2023-01-08T00:00:00", null], ["2023-01-13T00:00:00", null], ["2023-01-13T00:00:00", null]]}}})";
  const char* const texts[] = {
      "mode(qty) over past", "mode(amount) over past", "mode(tag) over past", "mode(flag) over last 5 days",
      "argmax(qty) over past", "argmin(qty) over past", "argmax(amount) over past", "argmin(amount) over past",
      "argmax(tag) over past", "argmax(flag) over past",
      "nth(amount, 2) over past", "nth(amount, -1) over past", "nth(tag, -3) over past", "nth(event_time, 1) over past",
      "any(flag) over last 3 days", "all(flag) over past", "all(amount) over past", "any(tag) over past",
      "max_consecutive_true(flag) over past", "max_consecutive_true(amount) over past",
      "avg_time_between(flag) over past", "avg_time_between(amount) over past",
      "values(qty) over past", "values(amount) over past", "values(tag) over past", "values(flag) over last 4 days",
      "time_of_last(flag) over past where qty > 1", "date_diff(obs_dt, time_of_first(flag) over past where tag != 'a')",
      // The purchases alone: one kind per name.
      "argmax(amount) over past from purchase", "argmin(amount) over past from purchase",
      "mode(amount) over past from purchase", "values(amount) over past from purchase",
      "max_consecutive_true(flag) over past from purchase", "all(flag) over past from purchase",
  };
  // Whether the feature is compiled over this store.
  auto compiled = [&](const char* text) {
    Result<features::Features> fs =
        features::Features::try_from(features::RawQuery{features::RawQuery::FeatureList{{text}}});
    EXPECT_TRUE(fs);
    if (!fs) return false;
    std::vector<eval::EvalPlan> plans;
    plans.push_back(eval::EvalPlan::build(fs->features[0].expr, &ctx.store()));
    return QueryPlan::compile(*fs, plans, EventScopeConfig{}).compiled(0);
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(compiled(text));
    EXPECT_EQ(against_interpreter(ctx, {text}, dates).difference, "");
  }
  // An n that reads a variable is the interpreter's; so is values inside a
  // per-date expression, which reads its lists at some dates only.
  EXPECT_FALSE(compiled("nth(amount, @k) over past"));
  EXPECT_FALSE(compiled("coalesce(last(amount) over past, values(amount) over past)"));
  EXPECT_TRUE(compiled("coalesce(last(amount) over past, mode(amount) over past)"));
}

// A where condition that reads a variable defined by a literal compiles as
// the literal written inline; one defined otherwise stays the interpreter's
// (though that definition has a kernel of its own).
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
            (std::vector<bool>{false, false, true, true, true, false}));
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


// Runs the features with the kernels off and on, serially and in parallel
// (chunks of two entities): the tables must agree, and the kernels answer
// every entity, none declined. Returns the interpreter's tables, serial
// first, for the caller's own checks (fewer where a run failed).
std::vector<ResultTable> answered_by_kernels(const EventContext& ctx, const std::vector<std::string>& texts,
                                             const std::string& dates, const EventScopeConfig& scope) {
  std::vector<ResultTable> tables;
  for (const bool parallel : {false, true}) {
    SCOPED_TRACE(parallel);
    const QueryConfig config{.parallel = parallel};
    Result<ResultTable> want = run_features(ctx, texts, dates, false, config, scope);
    EXPECT_TRUE(want) << want.error().to_string();
    if (!want) continue;
    EXPECT_EQ(difference(want, run_features(ctx, texts, dates, true, config, scope)), "");
    KernelsSwitch on(true);
    const Result<std::vector<event_index::FeaturePath>> paths =
        paths_of(ctx, texts, dates, scope, config, parallel ? 2 : 0);
    EXPECT_TRUE(paths) << paths.error().to_string();
    if (paths) {
      for (const event_index::FeaturePath& p : *paths) EXPECT_TRUE(p.declines.empty()) << p.feature;
    }
    tables.push_back(*std::move(want));
  }
  return tables;
}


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
      {"mode(channel) over past", "aggregation", ""},
      {"sum(amount) over past group by channel", "aggregation", ""},
      {"count(*) over past having max qty", "aggregation", ""},
      {"sum(amount * 2) over past", "aggregation", ""},
      {"count(*) over past where lower(channel) = 'web' and qty > 1", "aggregation", ""},
      {"lower(last(channel) over past)", "per-date expression", ""},
      {"@w := sum(amount) over past", "aggregation", ""},
      {"@w + 1", "per-date expression", ""},
      // The aggregation itself.
      {"median(amount) over past group by channel", "interpreter", "group by of aggregation kind median"},
      {"coalesce(sum(amount) over past group by channel, 0)", "interpreter", "group by inside an expression"},
      {"date_diff(obs_dt, last(event_time) over past group by channel)", "interpreter",
       "group by inside an expression"},
      {"coalesce(values(amount) over past, 0)", "interpreter", "values inside an expression"},
      {"mode(amount) over past having max qty", "interpreter", "having of aggregation kind mode"},
      {"sum(amount + @v) over past", "interpreter", "aggregated expression: +"},
      // Its where condition: the first node not compiled, inside and / or too.
      {"count(*) over past where qty > 1 and amount < @v", "interpreter", "where: < without a number literal"},
      // Per-date nodes: the node, or what its aggregation's kernel lacks.
      {"weekday(date(obs_dt))", "interpreter", "function weekday"},
      // Variables: one defined by a literal is written inline where it is
      // read; one defined otherwise is a column of its own.
      {"@n := 2", "interpreter", "variable definition"},
      {"@v := sum(qty) over past", "aggregation", ""},
      {"@v", "variable", ""},
      {"@x := @v + 1", "per-date expression", ""},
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
  // The all-events scope compiles too; kernels turned off leave every
  // feature to the interpreter.
  const Result<std::vector<event_index::FeaturePath>> all =
      paths_of(ctx, {"count(*) over past"}, dates, EventScopeConfig{EventScopeConfig::AllEvents{}});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->at(0).path, "aggregation");
  EXPECT_EQ(all->at(0).why, "");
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
    add_event(ctx, ++n, user, type, time, attrs);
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

// Under the all-events scope every entity reads the store's events: other
// users', of every type whatever `from` says, but not those without
// entities; a window that holds none is absent (None for most kinds and for group by,
// 0 for count and sum) while one whose events `where` drops is not. The
// store's rows are read once and shared by the workers of a parallel query.
TEST(QueryPlan, AllEventsReadTheStoresEventsAndAbsentWindows) {
  constexpr int kUsers = 40;
  EventContext ctx;
  int n = 0;
  auto add = [&](const std::string& user, const std::string& type, const std::string& time, const std::string& attrs) {
    add_event(ctx, ++n, user, type, time, attrs);
  };
  add("u0", "purchase", "2023-01-02T00:00:00", R"("amount": 1.5, "channel": "web", "flag": true)");
  add("u1", "purchase", "2023-01-03T00:00:00", R"("amount": 2.0, "channel": "app", "flag": false)");
  add("u0", "view", "2023-01-03T12:00:00", R"("channel": "web")");
  add("", "purchase", "2023-01-05T00:00:00", R"("amount": 4.0, "channel": "app")");
  // The other users' events, one per user, from February on.
  std::string dates = R"({"EntitySpecific": {"dates": {)";
  for (int u = 0; u < kUsers; ++u) {
    const std::string user = "u" + std::to_string(u);
    if (u >= 2) add(user, "purchase", "2023-02-" + two_digits(1 + u % 28) + "T06:00:00", R"("amount": 0.25)");
    dates += (u ? ", " : "") + (R"("{\"user\":\")" + user + R"(\"}": [)");
    // u0 first at a window of events, then at one without any.
    dates += u == 0 ? R"(["2023-01-04T00:00:00", null], ["2023-01-20T00:00:00", null]])"
                    : R"(["2023-02-)" + two_digits(2 + u % 27) + R"(T00:00:00", null]])";
  }
  dates += "}}}";
  const std::vector<std::string> texts = {
      "@entities.user",
      "obs_dt",
      "count(*) over last 3 days",
      "sum(amount) over last 3 days from view",
      "any(flag) over last 3 days",
      "any(flag) over last 3 days where channel = 'tv'",
      "count(*) over last 3 days group by channel",
      "last(channel) over last 3 days where event_type = 'view'",
      "avg(amount) over last 3 days having max amount",
      "coalesce(mode(channel) over last 3 days, 'none')",
      "date_diff(obs_dt, last(event_time) over last 3 days)",
      "max(amount) over past",
  };
  const EventScopeConfig all{EventScopeConfig::AllEvents{}};
  EXPECT_EQ(compiled_features(ctx, texts, all), std::vector<bool>(texts.size(), true));
  for (const ResultTable& want : answered_by_kernels(ctx, texts, dates, all)) {
    // u0 on 01-04: u0's and u1's events; on 01-20 none at all, the one
    // without entities not among them. None prints as "".
    std::string values;
    for (size_t row = 0; row < 2; ++row) {
      for (const Value& v : want.rows[row]) values += v.to_string() + "|";
      values += "\n";
    }
    EXPECT_EQ(values,
              "u0|2023-01-04 00:00:00|3|3.5|true|false|{web: 2, app: 1}|web|2|web|1|2|\n"
              "u0|2023-01-20 00:00:00|0|0||||||none||2|\n");
  }
}

// The store's rows under the all-events scope are read by blocks, where
// some entity's windows cut them: rows that would fail (a text summed, a
// comparison with a missing value) outside every window are never read,
// and the entities are answered by the kernels, as the interpreter
// answers them, across the blocks' edges.
TEST(QueryPlan, AllEventsReadTheBlocksTheWindowsCut) {
  EventContext ctx;
  Random r(20261215);
  int n = 0;
  auto add = [&](const std::string& time, const std::string& attrs, const std::string& type = "purchase") {
    Result<event::Event> ev = event::Event::deserialize(
        R"({"event_type": ")" + type + R"(", "event_time": ")" + time + R"(", "entities": {"user": "u)" +
        std::to_string(r.pick(0, 29)) + R"("}, "event_id": "e)" + std::to_string(++n) + R"(", "attrs": {)" + attrs + "}}");
    ASSERT_TRUE(ev) << attrs;
    ASSERT_TRUE(ctx.new_event(*std::move(ev)));
  };
  for (int i = 0; i < 1500; ++i) {
    add(random_time(r), R"("amount": )" + std::to_string(r.pick(-5, 50)) + R"(.5, "qty": )" +
                            std::to_string(r.pick(0, 4)) + R"(, "channel": ")" + r.one_of({"web", "app", "tv"}) +
                            "\"");
  }
  // Views that fail every form below, in June, a block's worth of rows in
  // May before them: no window reaches their block.
  for (int i = 0; i < 300; ++i) add("2023-05-" + two_digits(r.pick(1, 28)) + "T00:00:00", R"("amount": 1.5, "qty": 1)");
  for (int i = 0; i < 5; ++i) add("2023-06-0" + std::to_string(i + 1) + "T00:00:00", R"("amount": "x")", "view");
  std::string dates = R"({"EntitySpecific": {"dates": {)";
  for (int u = 0; u < 30; ++u) {
    dates += (u ? ", " : "") + (R"("{\"user\":\"u)" + std::to_string(u) + R"(\"}": [)");
    for (int d = 0; d < 3; ++d) dates += (d ? ", " : "") + ("[\"" + random_time(r) + "\", null]");
    dates += "]";
  }
  dates += "}}}";
  const std::vector<std::string> texts = {
      "sum(amount) over last 10 days",
      "count(*) over last 10 days where qty > 1",
      "mode(channel) over last 3 days",
      "count(*) over last 5 days group by channel",
      "max(amount) over past where channel = 'web'",
  };
  const EventScopeConfig all{EventScopeConfig::AllEvents{}};
  EXPECT_EQ(answered_by_kernels(ctx, texts, dates, all).size(), 2u);
  // A window that reaches them leaves the entity to the interpreter, which fails.
  const std::string june = R"({"EntitySpecific": {"dates": {"{\"user\":\"u0\"}": [["2023-06-10T00:00:00", null]]}}})";
  const Result<ResultTable> failed = run_features(ctx, {"sum(amount) over last 30 days"}, june, true, {}, all);
  ASSERT_FALSE(failed);
  EXPECT_EQ(difference(run_features(ctx, {"sum(amount) over last 30 days"}, june, false, {}, all), failed), "");
}

}  // namespace
}  // namespace veltrane::query_plan
