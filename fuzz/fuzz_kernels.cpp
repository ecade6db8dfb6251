// The compiled kernels against the interpreter: from the input's bytes a
// small store (a few users or forty, events without entities, three event types,
// attributes of mixed kinds: None, texts, ints, floats with NaN, infinities
// and -0.0, Booleans, date-times; event times with ties) and a query of a
// few features drawn from a small grammar (every aggregation kind, windows,
// event types, where conditions, aggregated expressions, per-date
// expressions over them). The query runs with the kernels off and on; the
// results must agree bit for bit: numbers by their bits (NaN included),
// every other value by kind and text, errors by message. Under either event
// scope.
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/event.h"
#include "engine/event_index.h"
#include "engine/features.h"
#include "engine/obs_dates.h"
#include "engine/query_plan.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace veltrane;

// The input as a stream of choices; zeros once it runs out.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  unsigned byte() { return at_ < size_ ? data_[at_++] : 0; }
  // One of [0, n).
  unsigned pick(unsigned n) { return byte() % n; }
  // One in `in`; never once the input ran out.
  bool chance(unsigned in) { return pick(in) == in - 1; }
  template <size_t N>
  const char* one_of(const char* const (&xs)[N]) {
    return xs[pick(unsigned(N))];
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

constexpr int64_t kJan1 = 19358;  // 2023-01-01, days since the epoch

// Mostly at midnight or noon of a few days, so that times tie with each
// other and with the observation dates.
platform::DateTime random_time(Bytes& b) {
  const int64_t day = kJan1 + int64_t(b.pick(14));
  const unsigned h = b.pick(4);
  const uint32_t seconds = h == 0 ? 0 : h == 1 ? 12 * 3600 : h == 2 ? b.pick(24) * 3600 : b.pick(86400);
  return platform::DateTime::from_date(platform::Date(int32_t(day)), seconds);
}

std::string iso(platform::DateTime t) {
  const platform::Date d = t.date();
  const int32_t days = d.days_since_epoch() - int32_t(kJan1);
  const uint32_t s = t.seconds_of_day();
  char out[32];
  std::snprintf(out, sizeof out, "2023-01-%02dT%02u:%02u:%02u", int(days + 1), s / 3600, s / 60 % 60, s % 60);
  return out;
}

enum class AttrKind : uint8_t { Num, Int, Str, Bool, Time, None };

void add_attribute(Bytes& b, event::Event::Builder& e, std::string_view name, AttrKind kind) {
  if (b.chance(5)) return;  // missing
  switch (kind) {
    case AttrKind::Num: {
      const float inf = std::numeric_limits<float>::infinity();
      const float xs[] = {0.0f, -0.0f, 1.5f, -2.25f, 0.1f, 3.0f, 1e30f, 3.4e38f, -3.4e38f, 16777216.0f, 1e-30f,
                          std::numeric_limits<float>::quiet_NaN(), inf, -inf, 7.0f, 2.5f};
      e.attribute_num(name, xs[b.pick(16)]);
      return;
    }
    case AttrKind::Int: {
      const int32_t ns[] = {0, 1, -1, 2, 3, 7, 16777217, 2147483647, -2147483647 - 1, 100};
      e.attribute(name, value::Value::Int(ns[b.pick(10)]));
      return;
    }
    case AttrKind::Str: {
      const char* const ts[] = {"web", "app", "", "2023-01-05", "1.5", "Web"};
      // Now and then one of many texts (a memo of the kernels' fills up).
      e.attribute_str(name, b.chance(4) ? "t" + std::to_string(b.pick(200)) : std::string(b.one_of(ts)));
      return;
    }
    case AttrKind::Bool: e.attribute_bool(name, b.chance(2)); return;
    case AttrKind::Time: e.attribute(name, value::Value::DateTime(random_time(b))); return;
    case AttrKind::None: e.attribute_none(name); return;
  }
}

// Up to 60 events of three types (each type with its own kinds of x, y
// and z, as the store keeps one kind per type and name), for `users`
// users u0, u1, ... and, now and then, for no entity.
void fill_store(Bytes& b, event_index::EventContext& ctx, unsigned users) {
  const char* const types[] = {"a", "b", "c"};
  const char* const names[] = {"x", "y", "z"};
  AttrKind kinds[3][3];
  for (auto& type : kinds) {
    for (AttrKind& k : type) k = AttrKind(b.pick(6));
  }
  const unsigned events = b.pick(61);
  event::Event::Builder e;
  for (unsigned i = 0; i < events; ++i) {
    const unsigned type = b.pick(3);
    e.event_type(types[type]);
    e.event_time(random_time(b));
    if (!b.chance(8)) e.entity("user", "u" + std::to_string(b.pick(users)));
    e.event_id("e" + std::to_string(i));
    e.attrs_empty();
    for (unsigned a = 0; a < 3; ++a) add_attribute(b, e, names[a], kinds[type][a]);
    (void)ctx.new_event(e.build());
  }
}

std::string window(Bytes& b) {
  switch (b.pick(8)) {
    case 0: return "last " + std::to_string(1 + b.pick(10)) + " days";
    case 1: return "last " + std::to_string(1 + b.pick(48)) + " hours";
    case 2: return "next " + std::to_string(1 + b.pick(5)) + " days";
    case 3: return b.one_of({"past", "future"});
    case 4:
      return b.one_of({"ytd", "mtd", "wtd", "yesterday", "tomorrow", "lastweek", "nextweek", "lastmonth",
                       "samedaylastweek", "previousworkday", "nextworkday"});
    case 5: return "between date('2023-01-0" + std::to_string(1 + b.pick(5)) + "') to date('2023-01-0" +
                   std::to_string(5 + b.pick(5)) + "')";
    case 6: return "between date_sub(date(obs_dt), " + std::to_string(b.pick(4)) + ") to date(obs_dt)";
    default: return "last 1 week";
  }
}

// The forms the kernels compile today are drawn more often than the rest
// (the first part of each list), so that most queries compare kernels.
std::string aggregation(Bytes& b) {
  const char* const kinds[] = {"count", "sum", "avg", "var", "stdev", "min", "max", "median", "first", "last",
                               "time_of_first", "time_of_last", "time_of_next",
                               // the interpreter's today
                               "mode", "values", "argmax", "argmin", "any", "all", "max_consecutive_true",
                               "avg_time_between", "nth"};
  const char* const values[] = {"*", "x", "y", "z", "event_time", "lower(x)", "len(y)", "concat(x, '!')",
                                // the interpreter's today
                                "x * 2", "x + y", "coalesce(x, 0)", "if(z, x, y)", "x > 1", "abs(y)",
                                "event_type", "y = 'web'"};
  const char* const froms[] = {"", "", " from a", " from b", " from c", " from d"};
  const char* const wheres[] = {"", " where x = 'web'", " where y != 'app'", " where x > 2", " where 2 >= y",
                                " where y <= 1.5 or x = 'web'", " where x = 'web' and y < 1", " where y > @lim",
                                " where x < 0.0", " where starts_with(x, 'w')", " where regex_match(y, '^w')",
                                " where lower(event_type) = 'a' or lower(x) = 'app'",
                                // the interpreter's today
                                " where z", " where y in (1, 2)", " where event_type = 'a'",
                                " where lower(x) = 'web'", " where x > y"};
  auto biased = [&]<size_t N>(const char* const (&xs)[N], size_t compiled) {
    return b.chance(3) ? xs[b.pick(unsigned(N))] : xs[b.pick(unsigned(compiled))];
  };
  const std::string kind = biased(kinds, 13);
  std::string text = kind + "(" + biased(values, 8);
  if (kind == "nth") text += std::string(", ") + b.one_of({"0", "1", "-1", "3"});
  text += ") over " + window(b) + b.one_of(froms);
  text += b.chance(2) ? "" : biased(wheres, 12);
  if (b.chance(16)) text += " group by x";
  return text;
}

// A per-date expression; `binary`: whether it is an operator expression
// (or an aggregation), which goes in parentheses as an operand.
std::string expression(Bytes& b, int depth, bool& binary) {
  binary = false;
  if (depth == 0 || b.chance(3)) {
    switch (b.pick(6)) {
      case 0:
      case 1:
      case 2: binary = true; return aggregation(b);
      case 3: return "obs_dt";
      case 4: return "@lim";
      default: return b.one_of({"0", "2", "-1", "2.5", "null", "'web'", "true", "0.0"});
    }
  }
  bool ba = false, bb = false;
  const std::string a = expression(b, depth - 1, ba);
  const std::string c = expression(b, depth - 1, bb);
  const std::string pa = ba ? "(" + a + ")" : a;
  const std::string pc = bb ? "(" + c + ")" : c;
  switch (b.pick(9)) {
    case 0:
    case 1:
    case 2:
      binary = true;
      return pa + " " + b.one_of({"+", "-", "*", "/", "<", "<=", ">", ">=", "=", "!=", "and", "or"}) + " " + pc;
    case 3: return "coalesce(" + a + ", " + c + ")";
    case 4: return "if(" + pa + " > 0, " + a + ", " + c + ")";
    case 5: return "date_diff(obs_dt, " + a + ")";
    case 6: return std::string(b.one_of({"round", "abs", "sqrt", "floor", "ln"})) + "(" + a + ")";
    case 7: return "clamp(" + a + ", 0, 10)";
    default: return "date_diff(" + a + ", " + c + ")";
  }
}

// Per user, and one more without events, one to four date-times, repeats
// among them, some with an event id.
std::string observation_dates(Bytes& b, unsigned users) {
  std::string dates = R"({"EntitySpecific": {"dates": {)";
  for (unsigned u = 0; u <= users; ++u) {
    dates += (u ? ", " : "") + (R"("{\"user\":\"u)" + std::to_string(u) + R"(\"}": [)");
    std::string last;
    for (unsigned d = 0, n = 1 + b.pick(4); d < n; ++d) {
      const std::string t = !last.empty() && b.chance(3) ? last : iso(random_time(b));
      const std::string id = b.chance(6) ? "\"e" + std::to_string(b.pick(40)) + "\"" : "null";
      dates += (d ? ", " : "") + ("[\"" + t + "\", " + id + "]");
      last = t;
    }
    dates += "]";
  }
  return dates + "}}}";
}

// Equal bit for bit: numbers by their bits, every other value by kind and
// text.
bool same(const value::Value& a, const value::Value& b) {
  const float* x = a.get_if<float>();
  const float* y = b.get_if<float>();
  if (x != nullptr || y != nullptr) {
    return x != nullptr && y != nullptr && std::bit_cast<uint32_t>(*x) == std::bit_cast<uint32_t>(*y);
  }
  return a.kind() == b.kind() && a.to_string() == b.to_string();
}

// A value as a failure shows it: a float with its bits, which NaNs differ in.
std::string shown(const value::Value& v) {
  const float* x = v.get_if<float>();
  if (x == nullptr) return v.to_string();
  char bits[16];
  std::snprintf(bits, sizeof bits, "%08x", std::bit_cast<uint32_t>(*x));
  return v.to_string() + " (bits " + bits + ")";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes b(data, size);
  event_index::EventContext ctx;
  // Now and then enough users for a worker to remember windows by date
  // (query_plan.cpp, kMemoAfter).
  const unsigned users = b.chance(8) ? 40 : 3;
  fill_store(b, ctx, users);
  const std::string dates = observation_dates(b, users);
  std::vector<std::string> texts;
  if (!b.chance(3)) texts.push_back(std::string("@lim := ") + b.one_of({"2", "1.5", "'web'", "-1"}));
  for (unsigned i = 0, n = 1 + b.pick(3); i < n; ++i) {
    bool binary = false;
    texts.push_back(expression(b, int(b.pick(3)), binary) + " as f" + std::to_string(i));
  }
  const event_index::QueryConfig config{.parallel = b.chance(4), .include_events_on_obs_date = b.chance(2)};
  // The user's events, or now and then every user's (a window without any
  // event of the store is absent there).
  const event_index::EventScopeConfig scope =
      b.chance(3) ? event_index::EventScopeConfig{event_index::EventScopeConfig::AllEvents{}}
                  : event_index::EventScopeConfig{
                        event_index::EventScopeConfig::RelatedEntitiesEvents{{event::EntityType("user")}}};

  auto run = [&](bool kernels) {
    query_plan::set_kernels_enabled(kernels);
    Result<obs_dates::ObservationDatesConfig> d = obs_dates::ObservationDatesConfig::deserialize(dates);
    if (!d) fuzz::fail("observation dates that do not read", dates, d.error().to_string());
    return ctx.extract_records_from_expr(*std::move(d), scope,
                                         features::RawQuery{features::RawQuery::FeatureList{texts}}, config,
                                         std::nullopt, std::nullopt);
  };
  const Result<event_index::ResultTable> want = run(false);
  const Result<event_index::ResultTable> got = run(true);
  std::string query;
  for (const std::string& t : texts) query += "\n  " + t;
  if (!want || !got) {
    const std::string w = want ? "rows" : "error " + want.error().to_string();
    const std::string g = got ? "rows" : "error " + got.error().to_string();
    if (w != g) fuzz::fail("kernels and interpreter differ" + query, w, g);
    return 0;
  }
  if (want->column_names != got->column_names || want->rows.size() != got->rows.size()) {
    fuzz::fail("kernels and interpreter give other columns or rows" + query);
  }
  for (size_t r = 0; r < want->rows.size(); ++r) {
    for (size_t c = 0; c < want->rows[r].size(); ++c) {
      if (!same(want->rows[r][c], got->rows[r][c])) {
        fuzz::fail("kernels and interpreter differ at row " + std::to_string(r) + " column " +
                       want->column_names[c] + query,
                   shown(want->rows[r][c]), shown(got->rows[r][c]));
      }
    }
  }
  return 0;
}
