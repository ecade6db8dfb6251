/*
 * Exercises observation-date configurations end to end: reading them from JSON through the
 * one-pass, part-wise and general readers, the containers that hold per-entity times, and
 * materialising each kind against an event store. Small printers turn keys, times, dates and whole
 * configurations into compact text, so each table row compares one string holding either the
 * result or the full error with its position. Map, view and builder tests check that insertion
 * order, flat keys and parts all yield equal dates. A Store fixture loads events from JSON and
 * materialises a configuration, optionally with a QueryConfig and an interrupt.
 */
#include "engine/obs_dates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/event_index.h"
#include "engine/platform/datetime.h"
#include "tests/engine/event_helpers.h"

namespace veltrane::obs_dates {
namespace {

using event::Event;
using event::EntityID;
using event::EntityType;
using event_index::EventContext;
using event_index::QueryConfig;
using platform::DateTime;

// Prints the names sorted, in brackets, so types user and shop print as [shop,user] and the set's
// own iteration order cannot change a row's want.
std::string types_text(const EntityTypeSet& types) {
  std::vector<std::string> v;
  for (const auto& t : types) v.push_back(t.str());
  std::sort(v.begin(), v.end());
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out + "]";
}

// A key as a map or held flat.
template <typename Key>
std::string key_text(const Key& key) {
  // Serves both an EntityKey and an EntityKeyView, since both iterate as type-id pairs. A size
  // above 1 means a pair is already written, so the next one gets a comma. The empty key prints as
  // {}.
  std::string out = "{";
  for (const auto& [t, id] : key) {
    out += (out.size() > 1 ? "," : "") + std::string(EntityKeyText::of(t)) + "=" + std::string(EntityKeyText::of(id));
  }
  return out + "}";
}

std::string time_text(const ObservationTime& t) {
  // Date-times print with T between date and time; an event id, when present, follows a #.
  std::string out = platform::format_datetime(t.datetime, 'T');
  if (t.event_id) out += "#" + *t.event_id;
  return out;
}

std::string dates_text(const ObservationDates& dates) {
  std::string out;
  // Keys are separated by a space and a key's times by commas. The colon just written marks a
  // key's first time, which takes no comma.
  for (const auto& [key, times] : dates) {
    if (!out.empty()) out += " ";
    out += key_text(key) + ":";
    for (const ObservationTime& t : times) out += (out.back() == ':' ? "" : ",") + time_text(t);
  }
  return out;
}

// A compact description of a read configuration, so that table rows can say
// what a text must give.
std::string describe(const ObservationDatesConfig& c) {
  struct V {
    // Interval prints its sorted types, the date-part name, * and nth, for example
    // Interval[user]Day*7.
    std::string operator()(const Interval& i) const {
      return "Interval" + types_text(i.entity_types) + std::string(interval::name(i.date_part)) + "*" +
             std::to_string(i.nth);
    }
    std::string operator()(const Fixed& f) const {
      // Fixed dates print in their given order, with repeats kept.
      std::string out = "Fixed" + types_text(f.entity_types);
      for (const DateTime& t : f.dates) out += " " + platform::format_datetime(t, 'T');
      return out;
    }
    std::string operator()(const EntitySpecific& e) const { return "EntitySpecific " + dates_text(e.dates); }
    std::string operator()(const AllEvents&) const { return "AllEvents"; }
    std::string operator()(const AllEventsByEntity& a) const { return "AllEventsByEntity" + types_text(a.entity_types); }
    std::string operator()(const ConditionalEvents& c) const {
      return "ConditionalEvents" + types_text(c.entity_types) + " " + c.condition;
    }
    std::string operator()(const EntitiesEventSpecific& e) const {
      std::string out = "EntitiesEventSpecific";
      for (const auto& [key, pairs] : e.dates) {
        out += " " + key_text(key) + ":";
        // Each pair ends in ;, so a key with no pairs prints as "{}:" alone.
        for (const auto& [t, id] : pairs) out += platform::format_datetime(t, 'T') + "#" + id + ";";
      }
      return out;
    }
  };
  // Dispatches on whichever kind the configuration holds.
  return std::visit(V{}, c.kind);
}

// A JSON text and what reading it must give.
struct ReadRow {
  const char* text;
  const char* want;  // describe() of the result, or the error in full
};

// A unit kind reads from a bare string or a null payload, and a payload kind never reads from a
// bare string. One object key names the kind; an empty object, a number, a second kind key or
// trailing text is refused. Struct kinds read from an object, with keys in any order and unknown
// keys skipped, or from an array in field order, Interval as [entity_types, date_part, nth].
// Repeated types collapse. nth may be 0 or negative at read time; only materialising refuses it.
// Date-part names are case-sensitive.
TEST(ObservationDatesConfigRead, KindsAndRefusals) {
  // Date-times need T, seconds, a valid day and hour, two-digit fields and no zone. A fraction is
  // kept, and years 0000 and +10000 read. EntitySpecific keys are JSON objects of string pairs, so
  // spacing and pair order name one entity, and a repeated key keeps its first place with its last
  // list. An EntitySpecific list must not be empty, while an EntitiesEventSpecific list may be.
  // Its pairs need exactly a date-time and a non-null id, whereas an ObservationTime takes a null
  // or missing id.
  const ReadRow rows[] = {
      // Unit kind: bare string or null payload; payload kinds never bare.
      {R"("AllEvents")", "AllEvents"},
      {" {\"AllEvents\": null}\n", "AllEvents"},
      {R"({"AllEvents": {}})", "invalid type: map, expected unit at line 1 column 14"},
      {R"("Interval")", "invalid type: unit variant, expected struct variant at line 1 column 10"},
      {R"({"interval": 1})",
       "unknown variant `interval`, expected one of `Interval`, `Fixed`, `EntitySpecific`, `AllEvents`, "
       "`AllEventsByEntity`, `ConditionalEvents`, `EntitiesEventSpecific` at line 1 column 11"},
      {R"({"AllEvents": null, "Fixed": {}})", "expected value at line 1 column 18"},
      {R"({})", "expected value at line 1 column 2"},
      {R"(5)", "expected value at line 1 column 1"},
      {R"("AllEvents" "AllEvents")", "trailing characters at line 1 column 13"},
      // Interval: object keys in any order, unknown keys skipped; array form.
      {R"({"Interval": {"nth": 7, "comment": [1, {"x": null}], "date_part": "Day", "entity_types": ["user"]}})",
       "Interval[user]Day*7"},
      {R"({"Interval": [["user", "user", "shop"], {"Week": null}, -1]})", "Interval[shop,user]Week*-1"},
      {R"({"Interval": {"nth": 0, "date_part": "All", "entity_types": []}})", "Interval[]All*0"},
      {R"({"Interval": {"date_part": "Day", "entity_types": ["u"]}})", "missing field `nth` at line 1 column 56"},
      {R"({"Interval": {"date_part": "Day"}})", "missing field `entity_types` at line 1 column 33"},
      {R"({"Interval": {"nth": 1, "nth": 2}})", "duplicate field `nth` at line 1 column 29"},
      {R"({"Interval": [["u"], "Day"]})", "invalid length 2, expected struct Interval with 3 elements at line 1 column 27"},
      {R"({"Interval": [["u"], "Day", 1, 2]})", "trailing characters at line 1 column 32"},
      {R"({"Interval": [["u"], "Day", 1.0]})", "invalid type: floating point `1.0`, expected i64 at line 1 column 31"},
      {R"({"Interval": [["u"], "day", 1]})",
       "unknown variant `day`, expected one of `Millisecond`, `Second`, `Minute`, `Hour`, `Day`, `Week`, `All` at line 1 column 26"},
      {R"({"Interval": "x"})", "invalid type: string \"x\", expected struct Interval at line 1 column 16"},
      {R"({"Interval": [[1], "Day", 1]})", "invalid type: integer `1`, expected a string at line 1 column 16"},
      // Fixed: strict ISO date-times.
      {R"({"Fixed": {"entity_types": ["user", "shop"], "dates": ["2023-01-01T00:00:00", "2023-07-01T08:30:00.250", "2023-01-01T00:00:00"]}})",
       "Fixed[shop,user] 2023-01-01T00:00:00 2023-07-01T08:30:00.250 2023-01-01T00:00:00"},
      {R"({"Fixed": [[], []]})", "Fixed[]"},
      {R"({"Fixed": {"entity_types": [], "dates": ["2023-01-01 00:00:00"]}})",
       "input contains invalid characters at line 1 column 63"},
      {R"({"Fixed": {"entity_types": [], "dates": ["2023-01-01T00:00"]}})", "premature end of input at line 1 column 60"},
      {R"({"Fixed": {"entity_types": [], "dates": ["2023-01-01"]}})", "premature end of input at line 1 column 54"},
      {R"({"Fixed": {"entity_types": [], "dates": ["2023-01-01T00:00:00Z"]}})", "trailing input at line 1 column 64"},
      {R"({"Fixed": {"entity_types": [], "dates": ["2023-02-30T00:00:00"]}})", "input is out of range at line 1 column 63"},
      {R"({"Fixed": {"entity_types": [], "dates": ["2023-1-01T00:00:00"]}})",
       "input contains invalid characters at line 1 column 62"},
      // EntitySpecific: keys are the compact JSON of the entity map.
      {R"({"EntitySpecific": {"dates": {}}})", "EntitySpecific "},
      {R"({"EntitySpecific": {"dates": {"{\"user\":\"u2\"}": [{"datetime": "2023-01-02T00:00:00", "event_id": "e"}],
                                       "{\"shop\": \"s\", \"user\": \"u1\"}": [["2023-01-01T00:00:00", null], {"datetime": "2023-01-03T00:00:00"}]}}})",
       "EntitySpecific {user=u2}:2023-01-02T00:00:00#e {shop=s,user=u1}:2023-01-01T00:00:00,2023-01-03T00:00:00"},
      // A repeated key (pair order aside) replaces the earlier list in place.
      {R"({"EntitySpecific": {"dates": {"{\"a\":\"1\",\"b\":\"2\"}": [["2023-01-01T00:00:00", "x"]],
                                       "{\"c\":\"3\"}": [["2023-01-05T00:00:00", null]],
                                       "{\"b\":\"2\",\"a\":\"1\"}": [["2023-01-02T00:00:00", "y"]]}}})",
       "EntitySpecific {a=1,b=2}:2023-01-02T00:00:00#y {c=3}:2023-01-05T00:00:00"},
      // The compact form and any other spelling of a key name one entity;
      // escapes and texts beyond ASCII read as the general reader reads them.
      {R"({"EntitySpecific": {"dates": {"{\"u\":\"1\"}": [["2023-01-01T00:00:00", null]],
                                       "{ \"u\" : \"1\" }": [["2023-01-02T00:00:00", null]],
                                       "{\"u\":\"a\\\"b\"}": [["2023-01-03T00:00:00", null]],
                                       "{\"u\":\"\u00e9\",\"v\":\"\"}": [["2023-01-04T00:00:00", null]],
                                       "{\"\":\"\"}": [["2023-01-05T00:00:00", null]]}}})",
       "EntitySpecific {u=1}:2023-01-02T00:00:00 {u=a\"b}:2023-01-03T00:00:00 {u=\u00e9,v=}:2023-01-04T00:00:00 "
       "{=}:2023-01-05T00:00:00"},
      {R"({"EntitySpecific": {"dates": {"{\"}": []}}})",
       "invalid entity key \"{\\\"}\": EOF while parsing a string at line 1 column 3 of the key at line 1 column 36"},
      {R"({"EntitySpecific": {"dates": {"{\"a\":\"1\"}": []}}})",
       "the list must hold at least one element at line 1 column 50"},
      {R"({"EntitySpecific": {"dates": {"user": []}}})",
       "invalid entity key \"user\": expected value at line 1 column 1 of the key at line 1 column 36"},
      {R"({"EntitySpecific": {"dates": {"{\"a\":1}": []}}})",
       "invalid entity key \"{\\\"a\\\":1}\": invalid type: integer `1`, expected a string at line 1 column 6 of the key at line 1 column 41"},
      {R"({"EntitySpecific": {"dates": {"{\"a\":\"1\"}": [["2023-01-01T00:00:00"]]}}})",
       "invalid length 1, expected struct ObservationTime with 2 elements at line 1 column 71"},
      {R"({"EntitySpecific": {}})", "missing field `dates` at line 1 column 21"},
      // The compact forms callers write, and texts that differ from them
      // in one point: each reads as the general reader reads it.
      {"{\"EntitySpecific\":{\"dates\":{\"{\\\"user\\\":\\\"u1\\\"}\":[{\"datetime\":\"2023-01-01T00:00:00\"},"
       "{\"event_id\":\"e\",\"datetime\":\"2023-01-02T00:00:00.5\"},{\"datetime\":\"2023-01-03T00:00:00\",\"event_id\":null}]}}}",
       "EntitySpecific {user=u1}:2023-01-01T00:00:00,2023-01-02T00:00:00.500#e,2023-01-03T00:00:00"},
      {" {\"EntitySpecific\" :\n{ \"dates\"\t: { \"{\\\"u\\\":\\\"1\\\",\\\"v\\\":\\\"2\\\"}\" : [ [\"2023-01-01T00:00:00\" , \"e\" ] ] ,\r\n"
       "\"{\\\"u\\\":\\\"3\\\"}\":[[\"2023-01-02T00:00:00\",null]], \"{\\\"v\\\":\\\"2\\\",\\\"u\\\":\\\"1\\\"}\":[[\"2023-01-03T00:00:00\",null]] } } } ",
       "EntitySpecific {u=1,v=2}:2023-01-03T00:00:00 {u=3}:2023-01-02T00:00:00"},
      // Runs past eight bytes, ending in DEL (plain) or in an escape or a
      // non-ASCII byte (both left to the general reader).
      {"{\"EntitySpecific\":{\"dates\":{\"{\\\"user_account\\\":\\\"u-0123456789\x7f\\\"}\":"
       "[{\"datetime\":\"2023-01-01T00:00:00\",\"event_id\":\"event-012345\x7f\"}]}}}",
       "EntitySpecific {user_account=u-0123456789\x7f}:2023-01-01T00:00:00#event-012345\x7f"},
      {"{\"EntitySpecific\":{\"dates\":{\"{\\\"user_account\\\":\\\"u-0123456789\\\"}\":"
       "[{\"datetime\":\"2023-01-01T00:00:00\",\"event_id\":\"event-01234567\\u0065\"},"
       "{\"datetime\":\"2023-01-02T00:00:00\",\"event_id\":\"event-01234567\xc3\xa9\"}]}}}",
       "EntitySpecific {user_account=u-0123456789}:2023-01-01T00:00:00#event-01234567e,"
       "2023-01-02T00:00:00#event-01234567\xc3\xa9"},
      {R"({"EntitySpecific": {"dates": {"{\"u\":\"1\"}": [{"datetime": "2023-01-01T00:00:00", "note": 1}]}}})",
       "EntitySpecific {u=1}:2023-01-01T00:00:00"},
      {R"({"EntitySpecific": {"dates": {"{\"u\":\"1\"}": [{"datetime": "2023-01-01T00:00:00", "event_id": "\u0065"}]}}})",
       "EntitySpecific {u=1}:2023-01-01T00:00:00#e"},
      {R"({"EntitySpecific": {"dates": {"{\"u\":\"1\"}": [{"event_id": null}]}}})",
       "missing field `datetime` at line 1 column 66"},
      {R"({"EntitySpecific": {"dates": {"{\"u\":\"1\"}": [{"datetime": "2023-01-01T00:00:00", "datetime": "x"}]}}})",
       "duplicate field `datetime` at line 1 column 94"},
      {R"({"EntitySpecific":{"dates":{"{\"u\":\"1\"}":[{"datetime":"0000-01-01T23:59:59"},{"datetime":"+10000-12-31T00:00:00"}]}}})",
       "EntitySpecific {u=1}:0000-01-01T23:59:59,+10000-12-31T00:00:00"},
      {R"({"EntitySpecific":{"dates":{"{\"u\":\"1\"}":[{"datetime":"2023-02-29T00:00:00"}]}}})",
       "input is out of range at line 1 column 79"},
      {R"({"EntitySpecific":{"dates":{"{\"u\":\"1\"}":[{"datetime":"2023-01-01T24:00:00"}]}}})",
       "input is out of range at line 1 column 79"},
      {R"({"EntitySpecific": {"dates": {"{\"u\":\"1\"}": [{"datetime": "2023-01-01 00:00:00"}]}}})",
       "input contains invalid characters at line 1 column 83"},
      {R"({"EntitySpecific": {"dates": {"{\"u\":\"1\"}": [{"datetime": "2023-01-01T00:00:00", "event_id": 5}]}}})",
       "invalid type: integer `5`, expected a string at line 1 column 97"},
      {R"({"EntitySpecific": {"dates": {"{\"u\":\"1\"}": [{"datetime": "2023-01-01T00:00:00"}]}, "dates": {}}})",
       "duplicate field `dates` at line 1 column 94"},
      {R"({"EntitySpecific": {"dates": {"{\"u\":\"1\"}": [{"datetime": "2023-01-01T00:00:00"}]}}} x)",
       "trailing characters at line 1 column 89"},
      {R"({"EntitySpecific": {"dates": {"{\"u\":\"1\"}": [{"datetime": "2023-01-01T00:00:00"}]}}, "AllEvents": null})",
       "expected value at line 1 column 86"},
      {R"({"EntitySpecific": {"dates": {"{\"u\":\"1\"}": [{"datetime": "2023-01-01T00:00:00"}]})",
       "EOF while parsing an object at line 1 column 85"},
      {R"({"EntitySpecific": [{}, 1]})", "trailing characters at line 1 column 25"},
      // AllEventsByEntity and ConditionalEvents.
      {R"({"AllEventsByEntity": ["user", "shop", "user"]})", "AllEventsByEntity[shop,user]"},
      {R"({"AllEventsByEntity": []})", "AllEventsByEntity[]"},
      {R"({"AllEventsByEntity": "user"})", "invalid type: string \"user\", expected a sequence at line 1 column 28"},
      {R"({"ConditionalEvents": {"entity_types": ["user"], "condition": "event_type = 'a'"}})",
       "ConditionalEvents[user] event_type = 'a'"},
      {R"({"ConditionalEvents": [["user"]]})",
       "invalid length 1, expected struct ConditionalEvents with 2 elements at line 1 column 32"},
      // EntitiesEventSpecific: pairs of exactly two.
      {R"({"EntitiesEventSpecific": {"dates": {}}})", "EntitiesEventSpecific"},
      {R"({"EntitiesEventSpecific": {"dates": {"{\"user\":\"u1\"}": [["2023-01-01T00:00:00", "e1"], ["2023-01-02T00:00:00", "e2"]], "{}": []}}})",
       "EntitiesEventSpecific {user=u1}:2023-01-01T00:00:00#e1;2023-01-02T00:00:00#e2; {}:"},
      {R"({"EntitiesEventSpecific": {"dates": {"{\"user\":\"u1\"}": [["2023-01-01T00:00:00"]]}}})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 82"},
      {R"({"EntitiesEventSpecific": {"dates": {"{\"user\":\"u1\"}": [["2023-01-01T00:00:00", "a", 3]]}}})",
       "trailing characters at line 1 column 89"},
      {R"({"EntitiesEventSpecific": {"dates": {"{\"user\":\"u1\"}": [["2023-01-01T00:00:00", null]]}}})",
       "invalid type: null, expected a string at line 1 column 87"},
  };
  for (const ReadRow& row : rows) {
    // The text is printed with any failure.
    SCOPED_TRACE(row.text);
    // The one-pass reader (for the texts it takes) and the general reader
    // give the same result and the same message.
    Result<ObservationDatesConfig> r = ObservationDatesConfig::deserialize(row.text);
    // Success and failure each reduce to one string, so a row checks either the read value or the
    // full message with its position.
    EXPECT_EQ(r ? describe(*r) : r.error().to_string(), row.want);
    Result<ObservationDatesConfig> full = ObservationDatesConfig::deserialize_full(row.text);
    // deserialize_full must give the very same text, so the readers agree even on the positions in
    // their errors.
    EXPECT_EQ(full ? describe(*full) : full.error().to_string(), row.want);
  }
}

// The per-entity texts callers write are read in one pass, as the general
// reader reads them; the dates' hours, minutes and seconds all differ, so
// that a part read into another shows.
TEST(ObservationDatesConfigRead, OnePassTakesTheCommonPerEntityTexts) {
  // Covers times in object and pair form, a two-pair key, EntitiesEventSpecific pairs, and
  // 2024-02-29, which is valid in a leap year.
  const ReadRow rows[] = {
      {R"({"EntitySpecific":{"dates":{"{\"user\":\"u1\"}":[{"datetime":"2023-01-05T07:08:09"},)"
       R"({"datetime":"2023-12-31T23:45:12","event_id":"e"}],"{\"user\":\"u2\"}":[["2024-02-29T13:59:01",null]]}}})",
       "EntitySpecific {user=u1}:2023-01-05T07:08:09,2023-12-31T23:45:12#e {user=u2}:2024-02-29T13:59:01"},
      {R"({"EntitySpecific": {"dates": {"{\"a\":\"1\",\"b\":\"2\"}": [["1999-11-30T01:02:03", "x"]]}}})",
       "EntitySpecific {a=1,b=2}:1999-11-30T01:02:03#x"},
      {R"({"EntitiesEventSpecific":{"dates":{"{\"user\":\"u1\"}":[["2023-06-01T10:20:30","e1"],)"
       R"(["2023-06-02T00:00:59","e2"]]}}})",
       "EntitiesEventSpecific {user=u1}:2023-06-01T10:20:30#e1;2023-06-02T00:00:59#e2;"},
  };
  for (const ReadRow& row : rows) {
    SCOPED_TRACE(row.text);
    // deserialize_one_pass returns an empty optional, not an error, for texts it does not take.
    std::optional<ObservationDatesConfig> one_pass = ObservationDatesConfig::deserialize_one_pass(row.text);
    // Each of these rows must be taken by the one pass.
    ASSERT_TRUE(one_pass.has_value());
    EXPECT_EQ(describe(*one_pass), row.want);
    Result<ObservationDatesConfig> full = ObservationDatesConfig::deserialize_full(row.text);
    ASSERT_TRUE(full) << full.error().to_string();
    EXPECT_EQ(describe(*full), row.want);
  }
  // Other kinds and other forms are left to the general reader.
  for (const char* text : {R"("AllEvents")", R"({"Fixed": {"entity_types": ["u"], "dates": []}})",
                           R"({"EntitySpecific": {"dates": {"{\"u\":\"1\"}": [{"datetime": "2023-01-01 00:00:00"}]}}})"}) {
    SCOPED_TRACE(text);
    // A unit kind, Fixed, and a date-time with a space all get an empty optional from the one
    // pass.
    EXPECT_FALSE(ObservationDatesConfig::deserialize_one_pass(text).has_value());
  }
}

// Long per-entity texts are read in parts on the pool: the same
// configuration as the general reader's, whatever the blanks, forms and
// repeated keys across parts; a refused member anywhere refuses the whole
// text, which the general reader then reads (an event id that holds the
// text of a key included).
TEST(ObservationDatesConfigRead, LongTextsReadInPartsAsTheGeneralReader) {
  // Builds an EntitySpecific text with the given number of user keys. odd_member, which must begin
  // with its own comma, is inserted after the key at the middle index.
  auto entity_specific = [](size_t entities, const std::string& odd_member) {
    std::string text = R"({"EntitySpecific": {"dates": {)";
    for (size_t i = 0; i < entities; ++i) {
      // u7 comes back near the end: it keeps its first place, with the last dates.
      const size_t id = i + 3 == entities ? 7 : i;
      // There is no comma before the first key, and a newline with indent comes before every third
      // key, so the parts split across varied blanks.
      text += i == 0 ? "" : (i % 3 == 0 ? ",\n  " : ",");
      text += R"("{\"user\":\"u)" + std::to_string(id) + R"(\"}": [)";
      // Even keys take an object-form time plus a pair on day 10 + i % 19; for example, i = 4
      // gives 2023-03-14 with event e4. Odd keys take one pair with a null id.
      text += i % 2 == 0 ? R"({"datetime": "2023-01-05T07:08:09"}, ["2023-03-)" + std::to_string(10 + i % 19) +
                               R"(T00:00:00", "e)" + std::to_string(i) + R"("]])"
                         : R"(["2024-02-29T13:59:01", null]])";
      // For 30000 keys the odd member follows the key at index 15000.
      if (i == entities / 2) text += odd_member;
    }
    return text + "}}}";
  };
  // Builds 40000 EntitiesEventSpecific keys of two pairs each. b is i % 39000, so entries 39000 to
  // 39999 repeat keys 0 to 999 with their own event ids, far from the keys' first places.
  std::string events = R"({"EntitiesEventSpecific":{"dates":{)";
  for (size_t i = 0; i < 40000; ++i) {
    events += (i == 0 ? "" : ",") + std::string(R"("{\"a\":\"1\",\"b\":\")") + std::to_string(i % 39000) +
              R"(\"}":[["2023-06-01T10:20:30","e1"],["2023-06-02T00:00:59","e)" + std::to_string(i) + R"("]])";
  }
  events += "}}}";
  // one_pass says whether deserialize_one_pass must take the text.
  struct Case {
    const char* name;
    std::string text;
    bool one_pass;
  } cases[] = {
      {"entity specific", entity_specific(30000, ""), true},
      {"entities event specific", events, true},
      {"an escape the one pass refuses",
       entity_specific(30000, R"(, "{\"user\":\"x\"}": [["2023-01-01T00:00:00", "tab\there"]])"), false},
      {"an event id holding a key's text",
       entity_specific(30000, R"(, "{\"user\":\"x\"}": [["2023-01-01T00:00:00", "{\"user\":\"y\"}"]])"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each text must pass 2^20 = 1,048,576 bytes.
    ASSERT_GT(c.text.size(), size_t(1) << 20);
    Result<ObservationDatesConfig> full = ObservationDatesConfig::deserialize_full(c.text);
    ASSERT_TRUE(full) << full.error().to_string();
    std::optional<ObservationDatesConfig> one_pass = ObservationDatesConfig::deserialize_one_pass(c.text);
    // The one pass takes the first two texts and refuses the two that carry an odd member.
    ASSERT_EQ(one_pass.has_value(), c.one_pass);
    if (one_pass) {
      // Its value must equal the general reader's, compared whole with ==.
      EXPECT_TRUE(*one_pass == *full);
      // Off the pool: one part.
      std::optional<ObservationDatesConfig> one_part = ObservationDatesConfig::deserialize_one_pass(c.text, false);
      ASSERT_TRUE(one_part.has_value());
      EXPECT_TRUE(*one_part == *full);
    }
    // deserialize gives the general reader's value in every case, including the texts the one pass
    // refuses.
    Result<ObservationDatesConfig> read = ObservationDatesConfig::deserialize(c.text);
    ASSERT_TRUE(read);
    EXPECT_TRUE(*read == *full);
  }
}

TEST(ObservationDatesConfigRead, DeepNestingIsRefusedByTheReader) {
  // Nests three hundred arrays as the value of a key that Interval would otherwise skip.
  std::string text = R"({"Interval": {"x": )" + std::string(300, '[') + std::string(300, ']') + "}}";
  Result<ObservationDatesConfig> r = ObservationDatesConfig::deserialize(text);
  // The depth is refused with a positioned error rather than skipped.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("at line 1"), std::string::npos) << r.error().to_string();
}

TEST(ObservationDatesConfigRead, CopiesAreIndependent) {
  Result<ObservationDatesConfig> r = ObservationDatesConfig::deserialize(
      R"({"EntitySpecific": {"dates": {"{\"user\":\"u1\"}": [["2023-01-01T00:00:00", "e"]]}}})");
  ASSERT_TRUE(r);
  // Copies the read configuration, then frees only the copy's dates.
  ObservationDatesConfig copy = *r;
  EXPECT_EQ(copy, *r);
  ObservationDates& dates = std::get<EntitySpecific>(copy.kind).dates;
  // free_on_pool consumes the dates and leaves them empty, so the copy no longer equals its
  // source.
  std::move(dates).free_on_pool();
  EXPECT_NE(copy, *r);
  // The source still prints its one time, so the copy shared nothing with it.
  EXPECT_EQ(dates_text(std::get<EntitySpecific>(r->kind).dates), "{user=u1}:2023-01-01T00:00:00#e");
}

TEST(EntityKeyMap, FirstInsertionOrderAcrossGrowthAndReassignment) {
  // A key of one user pair, with u followed by the number as its id.
  auto key = [](int i) { return EntityKey{{EntityType("user"), EntityID("u" + std::to_string(i))}}; };
  EntityKeyMap<int> map;
  // An empty map finds nothing.
  EXPECT_EQ(map.find(key(0)), nullptr);
  for (int i = 0; i < 1000; ++i) map.insert_or_assign(key(i), i);
  for (int i = 0; i < 1000; i += 7) map.insert_or_assign(key(i), -i);  // known keys keep their place
  // The empty key is a valid key of its own and is entered last.
  map.insert_or_assign(EntityKey{}, 5);
  ASSERT_EQ(map.size(), 1001u);
  for (int i = 0; i < 1000; ++i) {
    SCOPED_TRACE(i);
    // Entries stay in first-insertion order: entry i is key i, despite growth and reassignment.
    EXPECT_EQ(map.entries()[size_t(i)].first, key(i));
    ASSERT_NE(map.find(key(i)), nullptr);
    // Multiples of 7 hold the value they were reassigned, -i.
    EXPECT_EQ(*map.find(key(i)), i % 7 == 0 ? -i : i);
  }
  EXPECT_EQ(map.entries().back().first, EntityKey{});
  EXPECT_EQ(map.find(EntityKey{{EntityType("user"), EntityID("u1000")}}), nullptr);
  // The same id under another type is a different key.
  EXPECT_EQ(map.find(EntityKey{{EntityType("shop"), EntityID("u1")}}), nullptr);
  // A copy finds its own entries and changes apart from its source.
  EntityKeyMap<int> copy = map;
  // Changing an existing key and adding a new one touch the copy only; the copy then holds 1002
  // keys against the source's 1001.
  copy.insert_or_assign(key(3), 30);
  copy.insert_or_assign(key(1000), 1000);
  EXPECT_EQ(*copy.find(key(3)), 30);
  EXPECT_EQ(*map.find(key(3)), 3);
  EXPECT_EQ(map.find(key(1000)), nullptr);
  EXPECT_EQ(copy.size(), 1002u);
}

TEST(EntityKeyMap, ReservedRoomKeepsKeysOrderAndValues) {
  auto key = [](int i) { return EntityKey{{EntityType("user"), EntityID("u" + std::to_string(i))}}; };
  // Reserved when empty, when holding keys (they are placed again), and for
  // fewer keys than it holds (nothing changes).
  for (int before : {0, 1, 13, 700}) {
    SCOPED_TRACE(before);
    EntityKeyMap<int> map;
    for (int i = 0; i < before; ++i) map.insert_or_assign(key(i), i);
    // Reserves room for 1000 keys beyond those held, then reserves below the size, which must
    // change nothing.
    map.reserve(size_t(before) + 1000);
    map.reserve(1);
    // Inserts keys i % 1200 for i up to 1699. Keys 0 to 499 come again at i = 1200 to 1699, so
    // they end at i + 1200 and the rest at i, whatever was held before. For example, with 700 keys
    // held, key 3 goes from 3 to 1203.
    for (int i = before; i < 1700; ++i) map.insert_or_assign(key(i % 1200), i);
    ASSERT_EQ(map.size(), 1200u);
    for (int i = 0; i < 1200; ++i) {
      ASSERT_EQ(map.entries()[size_t(i)].first, key(i));
      ASSERT_NE(map.find(key(i)), nullptr);
      EXPECT_EQ(*map.find(key(i)), i < 500 ? i + 1200 : i);
    }
  }
}

// Made in one go, a map must equal the one insert_or_assign makes key by
// key: the same entries in the same order (a key given again in its first
// place with its last value), each found; on the pool and off it, with
// keys enough for the pool to share the index out.
TEST(EntityKeyMap, FromEntriesAsEnteredOneByOne) {
  auto key = [](int i) { return EntityKey{{EntityType("user"), EntityID("u" + std::to_string(i))}}; };
  struct Case {
    const char* name;
    std::vector<int> ids;  // the keys' numbers in order; the value is the position
  };
  std::vector<int> many(20000);
  for (int i = 0; i < 20000; ++i) many[size_t(i)] = i;
  // first_again ends with key 0 again. last_again gives key 19999 first at position 10, so it
  // takes that place and keeps the value 20000 of its later entry. often_again cycles 700 keys
  // over 9000 entries.
  std::vector<int> first_again = many, last_again = many, often_again;
  first_again.push_back(0);
  last_again.insert(last_again.begin() + 10, 19999);
  for (int i = 0; i < 9000; ++i) often_again.push_back(i % 700);
  const Case cases[] = {
      {"none", {}}, {"one", {5}}, {"few, one again", {1, 2, 1, 3}}, {"many distinct", many},
      {"the first again at the end", first_again}, {"the last early too", last_again},
      {"every key often", often_again},
  };
  for (const Case& c : cases) {
    for (bool on_pool : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (on_pool ? " on the pool" : ""));
      EntityKeyMap<int> model;
      std::vector<EntityKeyMap<int>::Entry> entries;
      std::vector<size_t> hashes;
      // The model takes each entry by insert_or_assign. The same pairs, with their EntityKeyHash
      // values one per entry in order, go to from_entries.
      for (size_t p = 0; p < c.ids.size(); ++p) {
        model.insert_or_assign(key(c.ids[p]), int(p));
        entries.emplace_back(key(c.ids[p]), int(p));
        hashes.push_back(EntityKeyHash{}(entries.back().first));
      }
      // Both vectors are moved in; with on_pool set, the pool may share out the index.
      const EntityKeyMap<int> made = EntityKeyMap<int>::from_entries(std::move(entries), std::move(hashes), on_pool);
      ASSERT_TRUE(made == model);
      for (const auto& [k, v] : model) {
        ASSERT_NE(made.find(k), nullptr);
        // Each key is found through the built index, holding its last value.
        ASSERT_EQ(*made.find(k), v);
      }
      // A key never entered, u-1, is not found.
      EXPECT_EQ(made.find(key(-1)), nullptr);
    }
  }
}

// A key held flat reads back as its map: its pairs in type order, equal
// to the map and hashed alike (the dates find it by its map), filled into
// a map that held another key (of the same types, of others, of more or
// fewer pairs) without a trace of that key.
TEST(EntityKeyView, ReadsBackAsItsMap) {
  // Builds an EntityKey pair by pair.
  auto map = [](std::vector<std::pair<std::string, std::string>> pairs) {
    EntityKey key;
    for (auto& [t, id] : pairs) key.insert_or_assign(EntityType(t), EntityID(id));
    return key;
  };
  const std::string long_id(40, 'x');
  // The keys cover no pair, an empty id, an empty type, a 40-byte id, non-ASCII text, three pairs,
  // and two pairs that differ from another key only in one id.
  const EntityKey keys[] = {
      map({}),
      map({{"user", "u1"}}),
      map({{"user", ""}}),
      map({{"", "u1"}}),
      map({{"user", long_id}}),
      map({{"üser", "ü1"}}),
      map({{"user", "u1"}, {"shop", "s"}, {"device", long_id}}),
      map({{"user", "u2"}, {"shop", "s"}}),
  };
  ObservationDates::Part part;
  for (const EntityKey& k : keys) {
    // TimesRange holds the part index, the first time and the count. Each key gets the one time
    // pushed next, at seconds equal to its index, so key i dates from DateTime(i, 0).
    part.add(k, TimesRange{0, part.times.size(), 1});
    part.times.push_back(ObservationTime{DateTime(int64_t(part.times.size()), 0), std::nullopt});
  }
  // Builds from a single part, off the pool.
  const ObservationDates dates = ObservationDates::from_parts({part}, false);
  ASSERT_EQ(dates.size(), std::size(keys));
  for (size_t i = 0; i < std::size(keys); ++i) {
    SCOPED_TRACE(key_text(keys[i]));
    // The flat view of the i-th key, in insertion order.
    const EntityKeyView view = dates.key(i);
    EXPECT_EQ(key_text(view), key_text(keys[i]));
    EXPECT_EQ(view.size(), keys[i].size());
    EXPECT_TRUE(view == keys[i]);
    EXPECT_EQ(view.to_map(), keys[i]);
    // The view hashes the same as the map, which lets find locate a flat key from its map.
    EXPECT_EQ(EntityKeyHash{}(view), EntityKeyHash{}(keys[i]));
    ASSERT_TRUE(dates.find(keys[i]).has_value());
    EXPECT_EQ(dates.find(keys[i])->front().datetime, DateTime(int64_t(i), 0));
    for (const EntityKey& before : keys) {
      EntityKey filled = before;
      // assign_to replaces whatever the target held, leaving no pair of the earlier key behind.
      view.assign_to(filled);
      EXPECT_EQ(filled, keys[i]) << "over " << key_text(before);
    }
    for (size_t j = 0; j < std::size(keys); ++j) {
      EXPECT_EQ(view == dates.key(j), i == j);
      // A view equals only its own key, flat or as a map, even where two keys share their types
      // and differ in one id.
      EXPECT_EQ(view == keys[j], i == j);
    }
  }
  EXPECT_FALSE(dates.find(map({{"user", "u3"}})).has_value());
  // A key that matches only two of a stored key's three pairs is not found.
  EXPECT_FALSE(dates.find(map({{"user", "u1"}, {"shop", "s"}})).has_value());
  EXPECT_TRUE(EntityKeyView().empty());
  // A default view is empty and equals the empty map.
  EXPECT_TRUE(EntityKeyView() == map({}));
}

// Times added key by key in any order come out per key in the order they
// were added, the keys in first-insertion order; dates equal whatever
// their layout in the arena.
TEST(ObservationDates, BuilderGroupsTimesPerKeyInTheirOrder) {
  // Single-pair user keys, and times at s seconds past 1970-01-01 with an optional event id.
  auto key = [](const char* id) { return EntityKey{{EntityType("user"), EntityID(id)}}; };
  auto at = [](int s, const char* id = nullptr) {
    return ObservationTime{DateTime(s, 0), id ? std::optional<std::string>(id) : std::nullopt};
  };
  ObservationDates::Builder builder;
  builder.append(key("b"), at(3, "e3"));
  builder.append(key("a"), at(1));
  builder.append(key("b"), at(2));
  const DateTime more[] = {DateTime(9, 0), DateTime(0, 0)};
  // append_all adds date-times without event ids to one key, in their given order, unsorted.
  builder.append_all(key("c"), more);
  // An empty span adds no key: d is neither printed nor found.
  builder.append_all(key("d"), {});
  builder.append(key("a"), at(1, "e1"));
  // Building consumes the builder; keys come out as b, a, c, in the order they were first
  // appended.
  const ObservationDates dates = std::move(builder).build();
  EXPECT_EQ(dates_text(dates),
            "{user=b}:1970-01-01T00:00:03#e3,1970-01-01T00:00:02 {user=a}:1970-01-01T00:00:01,1970-01-01T00:00:01#e1 "
            "{user=c}:1970-01-01T00:00:09,1970-01-01T00:00:00");
  ASSERT_TRUE(dates.find(key("a")).has_value());
  EXPECT_EQ(dates.find(key("a"))->size(), 2u);
  EXPECT_FALSE(dates.find(key("d")).has_value());

  // The same dates in parts, with a key given again: the same value.
  std::vector<ObservationDates::Part> parts(2);
  // Part 0 gives b its times at offsets 1 and 2. a first points at at(99) at offset 0, and at(1)
  // at offset 3 is used by no range.
  parts[0].times = {at(99), at(3, "e3"), at(2), at(1)};
  parts[0].add(key("b"), TimesRange{0, 1, 2});
  parts[0].add(key("a"), TimesRange{0, 0, 1});  // replaced below
  parts[1].times = {at(9), at(0), at(1), at(1, "e1")};
  parts[1].add(key("c"), TimesRange{1, 0, 2});
  // a, given again in part 1, keeps its place after b but takes part 1's last two times.
  parts[1].add(key("a"), TimesRange{1, 2, 2});
  // On the pool and off it, from_parts gives dates equal to the builder's.
  EXPECT_TRUE(ObservationDates::from_parts(parts, true) == dates);
  EXPECT_TRUE(ObservationDates::from_parts(parts, false) == dates);
  // Changing c's first time from 9 to 8 seconds makes the dates unequal, so equality compares the
  // times themselves.
  parts[1].times[0] = at(8);
  EXPECT_FALSE(ObservationDates::from_parts(parts, false) == dates);
}

TEST(ObservationDates, FreedOnThePoolLeavesThemEmpty) {
  // Above and below the size the pool is used for.
  for (int n : {3, 20000}) {
    SCOPED_TRACE(n);
    ObservationDates::Builder builder;
    for (int i = 0; i < n; ++i) {
      // Ids cycle over i % 5000, so 3 appends give 3 keys and 20000 appends give 5000.
      builder.append(EntityKey{{EntityType("user"), EntityID("a long enough entity id " + std::to_string(i % 5000))}},
                     ObservationTime{DateTime(i, 0), "an event id past the short string's room " + std::to_string(i)});
    }
    ObservationDates dates = std::move(builder).build();
    EXPECT_EQ(dates.size(), size_t(std::min(n, 5000)));
    // Freeing consumes the dates; the moved-from object must then be empty, find nothing, and
    // equal a default one.
    std::move(dates).free_on_pool();
    EXPECT_TRUE(dates.empty());
    EXPECT_FALSE(dates.find(EntityKey{{EntityType("user"), EntityID("a long enough entity id 1")}}).has_value());
    EXPECT_TRUE(dates == ObservationDates());
  }
}

struct ObservationTimeRow {
  const char* text;
  const char* want;
};

// Object and two-item array forms read alike, and an event id may be missing or null. Three items,
// a numeric id or a bare date-time string are refused.
TEST(ObservationTimeRead, ObjectAndArrayForms) {
  // Read as the list of an EntitySpecific key, the one place it appears.
  const ObservationTimeRow rows[] = {
      {R"({"datetime": "2023-01-01T00:00:00"})", "{a=1}:2023-01-01T00:00:00"},
      {R"({"datetime": "2023-01-01T00:00:00", "event_id": null})", "{a=1}:2023-01-01T00:00:00"},
      {R"({"event_id": "e", "datetime": "2023-01-01T00:00:00.000000001"})", "{a=1}:2023-01-01T00:00:00.000000001#e"},
      {R"(["2023-01-01T00:00:00", null])", "{a=1}:2023-01-01T00:00:00"},
      {R"(["2023-01-01T00:00:00", "e"])", "{a=1}:2023-01-01T00:00:00#e"},
      {R"({"event_id": "e"})", "missing field `datetime` at line 1 column 65"},
      {R"(["2023-01-01T00:00:00", "e", "f"])", "trailing characters at line 1 column 78"},
      {R"(["2023-01-01T00:00:00", 5])", "invalid type: integer `5`, expected a string at line 1 column 73"},
      {R"("2023-01-01T00:00:00")",
       "invalid type: string \"2023-01-01T00:00:00\", expected struct ObservationTime at line 1 column 69"},
  };
  for (const ObservationTimeRow& row : rows) {
    SCOPED_TRACE(row.text);
    // Wraps each row as the list of one EntitySpecific key, so the columns in the wants count from
    // the start of this wrapping text. A one-nanosecond fraction prints with nine digits.
    std::string text = R"({"EntitySpecific": {"dates": {"{\"a\":\"1\"}": [)" + std::string(row.text) + "]}}}";
    Result<ObservationDatesConfig> r = ObservationDatesConfig::deserialize(text);
    // Prints that one key's dates, or the full error.
    EXPECT_EQ(r ? dates_text(std::get<EntitySpecific>(r->kind).dates) : r.error().to_string(), row.want);
  }
}

// ---------------------------------------------------------------------------
// Materialisation.

// A store with the events given as JSON texts, in order.
class Store {
 public:
  // Every event must be accepted by the context; a refused one fails the test, naming its text.
  explicit Store(std::initializer_list<std::string_view> events) {
    for (std::string_view e : events) EXPECT_TRUE(ctx_.new_event(test_support::event_from(e)).has_value()) << e;
  }
  // The materialised dates in text form, or the error in full.
  std::string dates(std::string_view config_json, QueryConfig config = {},
                    platform::Interrupt* interrupt = nullptr) const {
    // The configuration must read; if it does not, the test fails and dates returns "bad config".
    Result<ObservationDatesConfig> c = ObservationDatesConfig::deserialize(config_json);
    EXPECT_TRUE(c) << config_json << ": " << (c ? "" : c.error().to_string());
    if (!c) return "bad config";
    // Materialises against a handle on the context's store, with the given QueryConfig and
    // interrupt.
    Result<ObservationDates> d = c->materialize_observation_dates(
        event_store::make_event_store_handle(ctx_.store()), config, interrupt);
    return d ? dates_text(*d) : d.error().to_string();
  }

 private:
  EventContext ctx_;
};

// Short event texts: type, time, entities, id.
std::string e(std::string_view time, std::string_view entities, std::string_view id = "",
              std::string_view extra = "") {
  // Every event has type t. For example, e("2023-01-01T10:00:00", "{\"user\": \"u1\"}", "a") gives
  // an event with that time, entity user u1 and event_id a.
  std::string out = R"({"event_type": "t", "event_time": ")" + std::string(time) + R"(", "entities": )" +
                    std::string(entities);
  // An empty id leaves event_id out. extra is pasted before the closing brace, so it must start
  // with a comma.
  if (!id.empty()) out += R"(, "event_id": ")" + std::string(id) + "\"";
  return out + std::string(extra) + "}";
}

TEST(MaterializeObservationDates, EmptyStoreGivesNothingButTheConfiguredMap) {
  // With no events, every kind that reads the store gives no keys and no error, Interval with All
  // included.
  Store store({});
  const char* configs[] = {
      R"({"Interval": [["user"], "Hour", 1]})",
      R"({"Fixed": [["user"], ["2023-01-01T00:00:00"]]})",
      R"("AllEvents")",
      R"({"AllEventsByEntity": ["user"]})",
      R"({"ConditionalEvents": [["user"], "true"]})",
      R"({"EntitiesEventSpecific": {"dates": {"{\"user\":\"u1\"}": [["2023-01-01T00:00:00", "e"]]}}})",
      R"({"Interval": [["user"], "All", 1]})",
  };
  for (const char* c : configs) {
    SCOPED_TRACE(c);
    EXPECT_EQ(store.dates(c), "");
  }
  // EntitySpecific gives its configured times as they stand, in their order, not sorted: 2023
  // comes before 2022.
  EXPECT_EQ(store.dates(R"({"EntitySpecific": {"dates": {"{\"user\":\"u1\"}": [["2023-01-01T00:00:00", "e"], ["2022-01-01T00:00:00", null]]}}})"),
            "{user=u1}:2023-01-01T00:00:00#e,2022-01-01T00:00:00");
}

TEST(MaterializeObservationDates, IntervalStepsAroundTheEntitysEvents) {
  // u1 has events at 10:00 and 12:00, u2 at 10:00, and shop s1 at 11:00; u3 appears only in an
  // experiment, at 09:00.
  Store store({e("2023-01-01T10:00:00", R"({"user": "u1"})"), e("2023-01-01T12:00:00", R"({"user": "u1"})"),
               e("2023-01-01T10:00:00", R"({"user": "u2"})"), e("2023-01-01T11:00:00", R"({"shop": "s1"})"),
               e("2023-01-01T09:00:00", R"({"user": "u3"})", "", R"(, "experiment_id": "x")")});
  // Steps start 1 ms before the entity's first event, advance by nth date parts while not past its
  // last event, then end 1 ms after that event. For u1 by the hour this gives 09:59:59.999,
  // 10:59:59.999 and 11:59:59.999, then 12:00:00.001, since 12:59:59.999 is past 12:00. By 50
  // minutes, the step after 11:39:59.999 would be 12:29:59.999. By 1 ms, s1's step at 11:00:00
  // equals its event and is kept. nth of 0 or below is an error result, not a throw.
  struct Row {
    const char* config;
    const char* want;
  } rows[] = {
      {R"({"Interval": [["user"], "Hour", 1]})",
       "{user=u1}:2023-01-01T09:59:59.999,2023-01-01T10:59:59.999,2023-01-01T11:59:59.999,2023-01-01T12:00:00.001 "
       "{user=u2}:2023-01-01T09:59:59.999,2023-01-01T10:00:00.001"},
      {R"({"Interval": [["user"], "Day", 1]})",
       "{user=u1}:2023-01-01T09:59:59.999,2023-01-01T12:00:00.001 {user=u2}:2023-01-01T09:59:59.999,2023-01-01T10:00:00.001"},
      {R"({"Interval": [["user"], "Minute", 50]})",
       "{user=u1}:2023-01-01T09:59:59.999,2023-01-01T10:49:59.999,2023-01-01T11:39:59.999,2023-01-01T12:00:00.001 "
       "{user=u2}:2023-01-01T09:59:59.999,2023-01-01T10:00:00.001"},
      {R"({"Interval": [["shop"], "Millisecond", 1]})",
       "{shop=s1}:2023-01-01T10:59:59.999,2023-01-01T11:00:00,2023-01-01T11:00:00.001"},
      // Entity types not listed take no part; experiment-only entities have none.
      {R"({"Interval": [["other"], "Hour", 1]})", ""},
      {R"({"Interval": [["user"], "Hour", 0]})", "nth must be positive"},
      {R"({"Interval": [["user"], "Hour", -3]})", "nth must be positive"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.config);
    EXPECT_EQ(store.dates(row.config), row.want);
  }
}

TEST(MaterializeObservationDates, IntervalSpanTakesEventsWithoutEntities) {
  Store store({e("2023-01-01T08:00:00", "{}"), e("2023-01-01T10:00:00", R"({"user": "u1"})")});
  // The event with no entities, at 08:00, moves u1's first step to 07:59:59.999 rather than 1 ms
  // before u1's own 10:00 event. One day later is past 10:00, so 10:00:00.001 follows.
  EXPECT_EQ(store.dates(R"({"Interval": [["user"], "Day", 1]})"),
            "{user=u1}:2023-01-01T07:59:59.999,2023-01-01T10:00:00.001");
}

TEST(MaterializeObservationDates, IntervalInternalFailures) {
  Store store({e("2023-01-01T10:00:00", R"({"user": "u1"})")});
  // All as an interval step throws once an entity has events, although an empty store gave no
  // keys.
  EXPECT_THROW(store.dates(R"({"Interval": [["user"], "All", 1]})"), InternalFailure);
  // nth at the 64-bit maximum, and 100000000 weeks, throw InternalFailure instead of returning an
  // error result.
  EXPECT_THROW(store.dates(R"({"Interval": [["user"], "Week", 9223372036854775807]})"), InternalFailure);
  EXPECT_THROW(store.dates(R"({"Interval": [["user"], "Week", 100000000]})"), InternalFailure);
  // A step the calendar holds whose sum leaves it by far (days beyond 32 bits).
  EXPECT_THROW(store.dates(R"({"Interval": [["user"], "Week", 15000000000]})"), InternalFailure);
  // Out of range, by the calendar's own messages: a step no duration holds,
  // and a step that leaves the dates from the first one on.
  struct Case {
    const char* config;
    const char* message;
  };
  // 1e15 days is more than a duration holds. 1e18 ms is about 1e15 seconds, some 31.7 million
  // years; a duration holds that, but adding it to the first step leaves the date range.
  const Case cases[] = {
      {R"({"Interval": [["user"], "Day", 1000000000000000]})", "Duration out of range: 1000000000000000 Days"},
      {R"({"Interval": [["user"], "Millisecond", 1000000000000000000]})",
       "`DateTime + TimeDelta` overflowed: date-time out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    // The message is compared exactly. A missing throw adds a failure, and any other exception
    // escapes and fails the test.
    try {
      (void)store.dates(c.config);
      ADD_FAILURE() << "no internal failure";
    } catch (const InternalFailure& f) {
      EXPECT_STREQ(f.what(), c.message);
    }
  }
}

TEST(MaterializeObservationDates, FixedGivesTheConfiguredDatesToEntitiesOfTheTypes) {
  // u1 shares one event with shop s1, and u3 appears only in an experiment.
  Store store({e("2023-01-01T10:00:00", R"({"user": "u1", "shop": "s1"})"), e("2023-01-02T10:00:00", R"({"user": "u2"})"),
               e("2023-01-01T09:00:00", R"({"user": "u3"})", "", R"(, "experiment_id": "x")")});
  // Each entity of the type gets every configured date in the given order, repeats kept, while u3
  // gets none.
  EXPECT_EQ(store.dates(R"({"Fixed": [["user"], ["2023-03-01T00:00:00", "2023-02-01T00:00:00", "2023-03-01T00:00:00"]]})"),
            "{user=u1}:2023-03-01T00:00:00,2023-02-01T00:00:00,2023-03-01T00:00:00 "
            "{user=u2}:2023-03-01T00:00:00,2023-02-01T00:00:00,2023-03-01T00:00:00");
  // Each listed type gives its own one-pair keys: the event with both user and shop yields
  // {shop=s1} and {user=u1} separately, not a combined key.
  EXPECT_EQ(store.dates(R"({"Fixed": [["shop", "user"], ["2023-03-01T00:00:00"]]})"),
            "{shop=s1}:2023-03-01T00:00:00 {user=u1}:2023-03-01T00:00:00 {user=u2}:2023-03-01T00:00:00");
  // An unknown type, or an empty list of dates, gives no keys.
  EXPECT_EQ(store.dates(R"({"Fixed": [["order"], ["2023-03-01T00:00:00"]]})"), "");
  EXPECT_EQ(store.dates(R"({"Fixed": [["user"], []]})"), "");
}

TEST(MaterializeObservationDates, EventBasedKinds) {
  // us carries both user and shop, u1a and u1b share a time, none has no entities, and x2 belongs
  // to an experiment.
  Store store({e("2023-01-02T00:00:00", R"({"user": "u1", "shop": "s1"})", "us"),
               e("2023-01-01T00:00:00", R"({"user": "u1"})", "u1a"),
               e("2023-01-01T00:00:00", R"({"user": "u1"})", "u1b"),
               e("2023-01-03T00:00:00", "{}", "none"),
               e("2023-01-01T12:00:00", R"({"user": "u2"})", "x2", R"(, "experiment_id": "x")")});
  // AllEventsByEntity and ConditionalEvents take only events whose entity types are exactly those
  // listed: [user] leaves out us, and [] takes only the event with no entities.
  // EntitiesEventSpecific matches each pair by event id under its exact key. It replaces the
  // configured 1999 times with the events' own, keeps u1b once although it is given twice, and
  // drops us under {user=u1}, where that event does not belong.
  struct Row {
    const char* config;
    const char* want;
  } rows[] = {
      // Time order, events of one time in insertion order; experiment events included.
      {R"("AllEvents")",
       "{user=u1}:2023-01-01T00:00:00#u1a,2023-01-01T00:00:00#u1b {user=u2}:2023-01-01T12:00:00#x2 "
       "{shop=s1,user=u1}:2023-01-02T00:00:00#us {}:2023-01-03T00:00:00#none"},
      {R"({"AllEventsByEntity": ["shop", "user"]})", "{shop=s1,user=u1}:2023-01-02T00:00:00#us"},
      {R"({"AllEventsByEntity": []})", "{}:2023-01-03T00:00:00#none"},
      {R"({"ConditionalEvents": [["user"], "true"]})",
       "{user=u1}:2023-01-01T00:00:00#u1a,2023-01-01T00:00:00#u1b {user=u2}:2023-01-01T12:00:00#x2"},
      {R"({"ConditionalEvents": [["user"], "event_id = 'u1b' or event_id = 'x2' or event_id = 'us'"]})",
       "{user=u1}:2023-01-01T00:00:00#u1b {user=u2}:2023-01-01T12:00:00#x2"},
      {R"({"ConditionalEvents": [["user", "shop"], "event_id = 'us'"]})", "{shop=s1,user=u1}:2023-01-02T00:00:00#us"},
      {R"({"ConditionalEvents": [["user"], "event_id = 'us'"]})", ""},
      // An evaluation error of the condition comes back unchanged.
      {R"({"ConditionalEvents": [["user"], "@entities.user = 'u1'"]})", "Entities needed"},
      {R"({"ConditionalEvents": [["user"], "1 +"]})",
       "Cannot parse conditional expressiong 1 +: Error parsing condition"},
      {R"({"EntitiesEventSpecific": {"dates": {"{\"user\":\"u1\"}": [["1999-01-01T00:00:00", "u1b"], ["1999-01-01T00:00:00", "u1b"], ["1999-01-01T00:00:00", "us"]],
                                              "{\"shop\":\"s1\",\"user\":\"u1\"}": [["1999-01-01T00:00:00", "us"]]}}})",
       "{user=u1}:2023-01-01T00:00:00#u1b {shop=s1,user=u1}:2023-01-02T00:00:00#us"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.config);
    EXPECT_EQ(store.dates(row.config), row.want);
  }
}

// Every kind made from the store stops at an interrupt that fires, the
// condition's scan of ConditionalEvents included; dates given whole need no
// making.
TEST(MaterializeObservationDates, StopsAtTheInterrupt) {
  // Two events for u1, with date-only times and ids a and b.
  Store store({e("2024-01-01", R"({"user": "u1"})", "a"), e("2024-01-02", R"({"user": "u1"})", "b")});
  const char* stopped[] = {
      R"({"Interval": {"entity_types": ["user"], "date_part": "Day", "nth": 1}})",
      R"({"Fixed": {"entity_types": ["user"], "dates": ["2024-02-01T00:00:00"]}})",
      R"("AllEvents")",
      R"({"AllEventsByEntity": ["user"]})",
      R"({"ConditionalEvents": {"entity_types": ["user"], "condition": "true"}})",
      R"({"EntitiesEventSpecific": {"dates": {"{\"user\":\"u1\"}": [["2024-01-01T00:00:00", "a"]]}}})",
  };
  for (const char* config : stopped) {
    SCOPED_TRACE(config);
    // An interrupt whose check always fires, confirmed before use.
    platform::Interrupt interrupt([] { return true; });
    ASSERT_TRUE(interrupt.check());
    // Each kind that reads the store returns the Interrupted error.
    EXPECT_EQ(store.dates(config, {}, &interrupt), "Interrupted");
    platform::Interrupt never([] { return false; });
    // An interrupt that never fires lets the same configuration finish.
    EXPECT_NE(store.dates(config, {}, &never), "Interrupted");
  }
  platform::Interrupt interrupt([] { return true; });
  ASSERT_TRUE(interrupt.check());
  // EntitySpecific returns its given dates even with a firing interrupt, since it reads no events.
  EXPECT_NE(store.dates(R"({"EntitySpecific": {"dates": {"{\"user\":\"u1\"}": [["2024-01-01T00:00:00", null]]}}})", {},
                        &interrupt),
            "Interrupted");
}

TEST(MaterializeObservationDates, EventsWithoutIds) {
  // The shop event on 2023-01-02 has no id; the two user events do.
  Store store({e("2023-01-01T00:00:00", R"({"user": "u1"})", "a"), e("2023-01-02T00:00:00", R"({"shop": "s1"})"),
               e("2023-01-03T00:00:00", R"({"user": "u1"})", "c")});
  // AllEvents needs every event's id, so the shop event makes it fail. AllEventsByEntity for user
  // skips that event and succeeds, while for shop it fails. ConditionalEvents takes the id-less
  // event and prints its time with no #. EntitiesEventSpecific finds c under {user=u1} at c's own
  // time, but fails for {shop=s1}, whose event has no id. With no keys it gives nothing.
  struct Row {
    const char* config;
    const char* want;
  } rows[] = {
      {R"("AllEvents")", "To use this observation type the events should have an event_id"},
      // Skipped events need no id.
      {R"({"AllEventsByEntity": ["user"]})", "{user=u1}:2023-01-01T00:00:00#a,2023-01-03T00:00:00#c"},
      {R"({"AllEventsByEntity": ["shop"]})", "To use this observation type the events should have an event_id"},
      {R"({"ConditionalEvents": [["shop"], "true"]})", "{shop=s1}:2023-01-02T00:00:00"},
      {R"({"EntitiesEventSpecific": {"dates": {"{\"user\":\"u1\"}": [["2023-01-01T00:00:00", "c"]]}}})",
       "{user=u1}:2023-01-03T00:00:00#c"},
      {R"({"EntitiesEventSpecific": {"dates": {"{\"shop\":\"s1\"}": [["2023-01-01T00:00:00", "c"]]}}})",
       "Event must have an ID to use specific events as observation dates"},
      {R"({"EntitiesEventSpecific": {"dates": {}}})", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.config);
    EXPECT_EQ(store.dates(row.config), row.want);
  }
}

}  // namespace
}  // namespace veltrane::obs_dates
