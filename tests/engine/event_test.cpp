#include "engine/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "absl/hash/hash.h"
#include "engine/event_json.h"
#include "engine/platform/debug.h"
#include "engine/platform/interrupt.h"
#include "engine/platform/line_reader.h"
#include "tests/engine/failing_allocations.h"
#include "tests/engine/temp_file.h"

namespace veltrane::event {
namespace {

using platform::debug_string;
using value::MapNum;
using value::MapStr;
using value::ValueMap;
using value::ValueType;

std::string outcome(const Result<Event>& r) { return r ? std::string("ok") : r.error().to_string(); }

// The attribute of this name (no dots) as a value; None when missing.
Value attr(const Event& e, std::string_view name) {
  return e.extract_attribute(AttributeKey({std::string(name)})).value_or(Value::None());
}

Event read_ok(std::string_view text) {
  Result<Event> r = Event::deserialize(text);
  EXPECT_TRUE(r) << text << ": " << r.error().to_string();
  return r ? *r : Event{};
}

constexpr const char* kZone =
    "The library only supports date times without timezone information. Please convert them to a "
    "timezone-agnostic format, such as UTC, and strip the timezone information from the string.";

TEST(EventRead, ObjectFormReadsEveryField) {
  Event e = read_ok(R"({
    "attrs": {"price": 2.5, "tags": ["a", "b"], "m": {"x": 1}, "price": 3},
    "entities": {"user": "u1", "account": "a9", "user": "u2"},
    "event_time": "2023-05-01 13:45:10.250",
    "event_type": "purchase",
    "event_id": "e1",
    "experiment_id": null,
    "extra": {"anything": [1, {"goes": null}]}
  })");
  EXPECT_EQ(e.event_type().view(), "purchase");
  EXPECT_EQ(e.event_time(), *platform::DateTime::from_parts(2023, 5, 1, 13, 45, 10, 250'000'000));
  ASSERT_EQ(e.entities().size(), 2u);
  // Ascending by entity type; a repeated type keeps its last id.
  EXPECT_EQ((*e.entities().begin()).type.view(), "account");
  EXPECT_EQ(e.entities().find("user"), "u2");
  EXPECT_EQ(e.event_id(), "e1");
  EXPECT_FALSE(e.experiment_id());
  ASSERT_TRUE(e.has_attrs());
  EXPECT_EQ(e.attrs().size(), 3u);
  EXPECT_EQ(attr(e, "price"), Value::Num(3));  // a repeated name keeps its last value
  EXPECT_EQ(attr(e, "tags"), Value(Value::Repr(std::vector<std::string>{"a", "b"})));
  EXPECT_EQ(attr(e, "m"), Value(Value::Repr(MapNum{{value::AttributeName("x"), 1.0f}})));
}

TEST(EventRead, ArrayFormNeedsAllSixFields) {
  Event e = read_ok(R"(["t", "2023-05-01", {"user": "u"}, null, "x1", {"a": true}])");
  EXPECT_EQ(e.event_type().view(), "t");
  EXPECT_EQ(e.entities().size(), 1u);
  EXPECT_FALSE(e.event_id());
  EXPECT_EQ(e.experiment_id(), "x1");
  EXPECT_EQ(attr(e, "a"), Value::Bool(true));

  e = read_ok(R"(["t", "2023-05-01", {}, null, null, null])");
  EXPECT_TRUE(e.entities().empty());
  EXPECT_TRUE(e.entity_list().empty());
  EXPECT_FALSE(e.has_attrs());
}

TEST(EventRead, MinimalObjectWritesBackWithNulls) {
  Event e = read_ok(R"({"event_type": "a", "event_time": "2023-05-01T10:00", "entities": {}})");
  EXPECT_FALSE(e.event_id());
  EXPECT_FALSE(e.experiment_id());
  EXPECT_FALSE(e.has_attrs());
  EXPECT_EQ(e.serialize(),
            R"({"event_type":"a","event_time":"2023-05-01T10:00:00","entities":{},"event_id":null,)"
            R"("experiment_id":null,"attrs":null})");
}

TEST(EventRead, ErrorsCarryMessageAndPosition) {
  struct Row {
    std::string text;
    std::string error;
  };
  const std::string time_ok = R"("event_time": "2023-05-01")";
  const Row rows[] = {
      // Missing fields: the first in field order, after the closing brace.
      {R"({"event_type": "a"})", "missing field `event_time` at line 1 column 19"},
      {R"({"entities": {}, "event_type": "a"})", "missing field `event_time` at line 1 column 35"},
      {"{\"event_type\": \"a\", " + time_ok + "\n}", "missing field `entities` at line 2 column 1"},
      // Duplicates: after the repeated key.
      {R"({"event_type": "a", "event_type": "b", "event_time": "2023-05-01", "entities": {}})",
       "duplicate field `event_type` at line 1 column 32"},
      {R"({"event_type": "a", "attrs": null, "attrs" : {}})", "duplicate field `attrs` at line 1 column 43"},
      // Wrong JSON types.
      {R"({"event_type": 5})", "invalid type: integer `5`, expected a string at line 1 column 16"},
      {R"({"event_type": null})", "invalid type: null, expected a string at line 1 column 19"},
      {R"({"event_type": "a", "event_time": 1.5})",
       "invalid type: floating point `1.5`, expected a string at line 1 column 37"},
      {R"({"entities": {"user": 7}})", "invalid type: integer `7`, expected a string at line 1 column 23"},
      {R"({"entities": ["user"]})", "invalid type: sequence, expected a map at line 1 column 13"},
      {R"({"event_id": 12})", "invalid type: integer `12`, expected a string at line 1 column 15"},
      {R"({"experiment_id": true})", "invalid type: boolean `true`, expected a string at line 1 column 22"},
      {R"({"attrs": [1]})", "invalid type: sequence, expected a map at line 1 column 10"},
      {R"("event")", "invalid type: string \"event\", expected struct Event at line 1 column 7"},
      {"42", "invalid type: integer `42`, expected struct Event at line 1 column 2"},
      {"null", "invalid type: null, expected struct Event at line 1 column 4"},
      // Values no variant accepts: after the value and the attrs' closing brace.
      {R"({"attrs": {"x": [1, "a"]}, "event_type": "a"})",
       "data did not match any variant of untagged enum Value at line 1 column 25"},
      {R"({"attrs": {"x": [null] , "y": 1}})",
       "data did not match any variant of untagged enum Value at line 1 column 23"},
      // Numbers no float holds: where the number starts, as for a double.
      {R"({"attrs": {"x": 3.5e38}})", "number out of range at line 1 column 17"},
      {R"({"attrs": {"x": [0, -1e39]}})", "number out of range at line 1 column 21"},
      {R"({"attrs": {"x": {"y": 1e39}, "z": [1, "a"]}})", "number out of range at line 1 column 23"},
      // Event times: just after the string, as any scalar's error; never at
      // the event's closing brace on a later line.
      {R"({"event_type": "a", "event_time": "2023-05-01T10:00:00Z"})", std::string(kZone) + " at line 1 column 56"},
      {R"({"event_time": "2023-05-01T10:00:00-05:00" , "event_type": "a"})",
       "Failed to parse date time at line 1 column 42"},
      {"{\n  \"event_type\": \"a\",\n  \"entities\": {},\n  \"event_time\": \"2023-05-01T10:00:00Z\"\n}",
       std::string(kZone) + " at line 4 column 38"},
      {"{\n  \"event_type\": \"a\",\n  \"event_time\": \"01/05/2023\",\n  \"entities\": {}\n}",
       "Failed to parse date time at line 3 column 28"},
      {R"({"event_type": "a", "event_time": " 2024-01-01"})", "Failed to parse date time at line 1 column 47"},
      {R"({"event_type": "a", "event_time": "10000-01-01"})", "Failed to parse date time at line 1 column 47"},
      // Array form: too few elements; a seventh; a bad time.
      {R"(["a", "2023-05-01", {}])", "invalid length 3, expected struct Event with 6 elements at line 1 column 23"},
      {R"(["a", "2023-05-01", {}, null, null, null, 7])", "trailing characters at line 1 column 43"},
      {R"(["a", "2023", {}, null, null, null])", "Failed to parse date time at line 1 column 12"},
      // The JSON reader's own errors.
      {R"({"event_type": "x\udc00y"})", "lone leading surrogate in hex escape at line 1 column 18"},
      {R"({"entities": {"u\udc00": "a"}})", "lone leading surrogate in hex escape at line 1 column 17"},
      {R"({"event_type": "a", "event_time": "2023-05-01", "entities": {}} x)",
       "trailing characters at line 1 column 65"},
      {R"({"event_type": "a",)", "EOF while parsing an object at line 1 column 19"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(outcome(Event::deserialize(row.text)), row.error);
  }
}

// deserialize reads common texts in one pass of its own and leaves the rest
// to the full reader: both must give the same event or the same message,
// for the texts the one pass takes and for those at the edge of what it
// takes.
TEST(EventRead, OnePassAgreesWithTheFullReader) {
  const std::string head = R"("event_type":"t","event_time":"2023-05-01T10:00:00","entities":{"user":"u1"})";
  auto with_attrs = [&](std::string attrs) { return "{" + head + R"(,"attrs":{)" + attrs + "}}"; };
  // Taken by the one pass.
  const std::vector<std::string> taken = {
      "{" + head + "}",
      "{" + head + R"(,"event_id":"e1","experiment_id":null,"attrs":null})",
      " \t\r\n{ \"event_type\" : \"t\" ,\n \"event_time\":\"2023-05-01 10:00:00.250\", \"entities\" : { } } \n",
      R"({"event_type":"t","event_time":"2023-05-01 10:00:00.)" + std::string(1000, '7') + R"(","entities":{}})",
      R"({"attrs":{},"entities":{"user":"u1","account":"a","user":"u2"},"experiment_id":"x","event_time":"2023-05-01","event_type":"t"})",
      with_attrs(R"("a":1,"b":-2,"c":2.5,"d":"text","e":true,"f":false,"g":null,"a":3)"),
      with_attrs(R"("n":-0,"m":-0.0,"big":18446744073709551615,"bigger":18446744073709551616)"),
      with_attrs(R"("low":-9223372036854775808,"lower":-9223372036854775809,"e":1E2,"f":1e-2,"g":3.4028235e38)"),
      with_attrs(R"("tiny":1e-50,"max":-3.4028235677e38,"x":0.1,"y":16777217,"z":1.00000006)"),
      with_attrs("\"s\":\"\x7f ~ {}[],:\""),
      // Plain runs longer than a word, the run's end at every byte of it.
      with_attrs(R"("long name of twenty":"a text of twenty-two","x":"0123456789abcdef")"),
  };
  // Left to the full reader: read alike.
  const std::vector<std::string> left = {
      with_attrs(R"("beyond":1e400,"under":1e-400)"),
      with_attrs(R"("esc":"a\"b","uni":"\u00e9","raw":"é")"),
      with_attrs(R"("esc":"abcdefghij\"k","raw":"abcdefghijé")"),
      with_attrs(R"("list":[1,2],"map":{"k":"v"})"),
      with_attrs(R"("al":["al",3],"m":{"a":"x","a":1},"n":{"a":[null],"a":"y"})"),
      "{" + head + R"(,"other":[1,{"x":null}]})",
      R"(["t","2023-05-01",{"user":"u"},null,null,{"a":1}])",
      // Refused: the same message and position.
      "{" + head + R"(,"attrs":{"a":01}})",
      with_attrs(R"("g":3.4028236e38)"),
      with_attrs(R"("a":1,"huge":-1e39,"b":2)"),
      with_attrs(R"("v":[1,1e39])"),
      with_attrs(R"("m":{"a":{"b":1e39}})"),
      with_attrs(R"("a":"x","a":1e39)"),
      "{" + head + R"(,"attrs":{"a":1,}})",
      "{" + head + R"(,"attrs":{"a":-}})",
      "{" + head + R"(,"attrs":{"a":nul}})",
      "{" + head + R"(,"attrs":{"a":truex}})",
      "{" + head + R"(,"attrs":{"a":"x\ty"}})",
      "{" + head + R"(,"attrs":{"a":"abcdefghi\tj"}})",
      "{" + head + R"(,"attrs":{"a":"abcdefgh)" + std::string(1, '\x01') + R"("}})",
      "{" + head + R"(,"attrs":{"a":"abcdefghijklmno)",
      "{" + head + R"(,"attrs":{"a":1}} x)",
      "{" + head + R"(,"attrs":{"a":1})",
      "{" + head + R"(,"event_type":"u"})",
      R"({"event_type":"t","entities":{}})",
      R"({"event_type":"t","event_time":"2023-05-01T10:00:00Z","entities":{}})",
      R"({"event_type":"t","event_time":"-2023-05-01","entities":{}})",
      R"({"event_type":"t","event_time":" 2024-01-01","entities":{}})",
      R"({"event_type":"t","event_time":"10000-01-01","entities":{}})",
      R"({"event_type":"t","event_time":"0-1-1","entities":{}})",
      R"({"event_type":"t","event_time":"01/05/2023 10:00-05:00","entities":{}})",
      R"({"event_type":"t","event_time":"2023-13-01","entities":{}})",
      R"({"event_type":"t","event_time":"2023-05-01","entities":{"user":1}})",
      R"({"event_type":"t","event_time":"2023-05-01","entities":null})",
      R"({"event_type":"t","event_time":"2023-05-01","entities":{},"event_id":5})",
      R"({"event_type":"t","event_time":"2023-05-01","entities":{},"attrs":[]})",
      std::string("{\"event_type\":\"t\0\"}", 18),
      "{}",
      "",
  };
  std::vector<std::string> texts = taken;
  texts.insert(texts.end(), left.begin(), left.end());
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    SCOPED_TRACE(text);
    const std::optional<Event> one_pass = Event::deserialize_one_pass(text);
    EXPECT_EQ(one_pass.has_value(), i < taken.size());
    if (one_pass) {
      EXPECT_EQ(*one_pass, *Event::deserialize_full(text));
    }
    const Result<Event> fast = Event::deserialize(text);
    const Result<Event> full = Event::deserialize_full(text);
    ASSERT_EQ(outcome(fast), outcome(full));
    if (!fast) continue;
    EXPECT_EQ(*fast, *full);
    // Equal floats may differ in sign: the debug forms tell them apart.
    for (const auto& [name, v] : fast->attrs()) {
      EXPECT_EQ(debug_string(*v.to_value()), debug_string(attr(*full, name.view())));
    }
  }
}

// Numbers the JSON scanner alone would refuse are read as 64-bit floats,
// then the nearest 32-bit float; the event goes in with them.
TEST(EventRead, NumbersPastTheScannersExponentRange) {
  Event e = read_ok(R"({"event_type": "a", "event_time": "2023-05-01", "entities": {},
                        "attrs": {"z": 0e400, "w": 0.0e999, "v": [1, 25e-1, 0E+500],
                                  "u": 1)" + std::string(30, '0') + "e-30}}");
  ASSERT_TRUE(e.has_attrs());
  EXPECT_EQ(attr(e, "z"), Value::Num(0));
  EXPECT_EQ(attr(e, "w"), Value::Num(0));
  EXPECT_EQ(attr(e, "v"), Value(Value::Repr(std::vector<float>{1, 2.5f, 0})));
  EXPECT_EQ(attr(e, "u"), Value::Num(1));
}

TEST(EventRead, DeepNestingInsideAttributesIsRefused) {
  std::string deep = std::string(200, '[') + std::string(200, ']');
  std::string text = R"({"event_type": "a", "event_time": "2023-05-01", "entities": {}, "attrs": {"x": )" + deep + "}}";
  // The event and attrs objects take two levels, so the 127th "[" (at byte
  // 79 + 126) opens level 129.
  EXPECT_EQ(outcome(Event::deserialize(text)), "recursion limit exceeded at line 1 column 206");
}

Event fixture() {
  ValueMap inner;
  inner.insert_or_assign(value::AttributeName("k"), Value(Value::Repr(MapStr{{value::AttributeName("z"), "zz"}})));
  inner.insert_or_assign(value::AttributeName("v"), Value::Int(4));
  Attributes attrs;
  attrs.insert_or_assign(value::AttributeName("price"), Value::Num(2.5f));
  attrs.insert_or_assign(value::AttributeName("m"), Value(Value::Repr(MapNum{{value::AttributeName("x"), 1.5f}})));
  attrs.insert_or_assign(value::AttributeName("n"), Value::Map(std::move(inner)));
  attrs.insert_or_assign(value::AttributeName("alias"), Value::WithAlias("al", Value::Num(1)));
  return Event::Builder()
      .event_type("t")
      .event_time(*platform::DateTime::from_parts(2023, 1, 5, 10, 0, 0, 500'000'000))
      .entity("user", "u1")
      .entity("account", "a\"1")
      .event_id("id")
      .attributes(attrs)
      .build();
}

TEST(EventWrite, WritesCompactSortedAndReadsBack) {
  Event e = Event::Builder(fixture()).attrs_empty().attribute_str("s", "x\ny").build();
  EXPECT_EQ(e.serialize(),
            R"({"event_type":"t","event_time":"2023-01-05T10:00:00.500","entities":{"account":"a\"1","user":"u1"},)"
            R"("event_id":"id","experiment_id":null,"attrs":{"s":"x\ny"}})");
  // A written event, fraction included, reads back as itself.
  EXPECT_EQ(read_ok(e.serialize()), e);

  Event far =
      Event::Builder().event_type("t").event_time(*platform::DateTime::from_parts(10000, 1, 1, 0, 0, 0)).build();
  EXPECT_EQ(far.serialize(),
            R"({"event_type":"t","event_time":"+10000-01-01T00:00:00","entities":{},"event_id":null,)"
            R"("experiment_id":null,"attrs":null})");
}

// What the events dump writes reads back into the same event, and so into
// the same schema: aliased values keep their kind (the object form would
// read as a map), and a repeated name's dropped value does not decide its
// map's kind.
TEST(EventWrite, DumpReadsBackAsTheSameEvent) {
  const std::string head = R"({"event_type":"t","event_time":"2023-05-01","entities":{},"attrs":{)";
  const std::string attrs[] = {
      R"("v":["al",3])",
      R"("v":[null,"x"])",
      R"("v":["al",["b",{"k":1}]])",
      R"("v":{"value":"x","alias":"al","other":[1,"a"]})",
      R"("v":{"m":{"value":"x","alias":"al","other":[null]},"n":["al",null]})",
      R"("v":{"a":"x","a":1})",
      R"("v":{"a":1,"a":"x"})",
      R"("v":{"n":{"a":[null],"a":true},"s":"x"})",
      R"("v":{"alias":"x","value":1})",
      R"("v":-0.0,"w":3.4028235e38,"x":1e-45)",
  };
  for (const std::string& a : attrs) {
    const std::string text = head + a + "}}";
    SCOPED_TRACE(text);
    const Event first = read_ok(text);
    const Event again = read_ok(first.serialize());
    EXPECT_EQ(again, first) << again.serialize();
    const Attributes x = first.extract_attributes_values();
    const Attributes y = again.extract_attributes_values();
    ASSERT_EQ(x.size(), y.size());
    for (const auto& [name, v] : x) {
      ASSERT_TRUE(y.contains(name)) << name.view();
      EXPECT_EQ(y.at(name).type(), v.type()) << name.view();
    }
  }
}

TEST(AttributeKeyTest, SplitsAtEveryDot) {
  struct Row {
    const char* text;
    std::vector<std::string> parts;
    const char* debug;
  };
  const Row rows[] = {
      {"price", {"price"}, R"(Single("price"))"},
      {"", {""}, R"(Single(""))"},
      {"m.x", {"m", "x"}, R"(Nested(["m", "x"]))"},
      {"a.b.c", {"a", "b", "c"}, R"(Nested(["a", "b", "c"]))"},
      {".a", {"", "a"}, R"(Nested(["", "a"]))"},
      {"a..b.", {"a", "", "b", ""}, R"(Nested(["a", "", "b", ""]))"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Result<AttributeKey> k = AttributeKey::from_str(row.text);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->parts, row.parts);
    EXPECT_EQ(k->is_single(), row.parts.size() == 1);
    EXPECT_EQ(k->to_string(), row.text);
    EXPECT_EQ(debug_string(*k), row.debug);
  }
}

// The empty event: default-constructed, and what a move leaves behind.
TEST(EventBlock, DefaultAndMovedFromReadAsTheEmptyEvent) {
  Event moved = fixture();
  const Event taken = std::move(moved);
  EXPECT_EQ(taken, fixture());
  const Event fresh;
  for (const Event* e : {static_cast<const Event*>(&moved), &fresh}) {
    const Event& x = *e;
    EXPECT_EQ(x.event_type().view(), "");
    EXPECT_EQ(x.event_time(), platform::DateTime());
    EXPECT_TRUE(x.entities().empty());
    EXPECT_FALSE(x.event_id());
    EXPECT_FALSE(x.experiment_id());
    EXPECT_FALSE(x.has_attrs());
    EXPECT_TRUE(x.attrs().empty());
    EXPECT_EQ(x, Event());
    EXPECT_EQ(x.serialize(),
              R"({"event_type":"","event_time":"1970-01-01T00:00:00","entities":{},"event_id":null,)"
              R"("experiment_id":null,"attrs":null})");
  }
}

// A copy owns its own heap values: it outlives the original, and the
// original's assignment from another event leaves it alone.
TEST(EventBlock, CopiesOwnTheirValues) {
  auto original = std::make_unique<Event>(fixture());
  const Event copy = *original;
  Event assigned;
  assigned = *original;
  *original = Event::Builder().event_type("other").build();
  original.reset();
  for (const Event* e : {&copy, static_cast<const Event*>(&assigned)}) {
    EXPECT_EQ(*e, fixture());
    EXPECT_EQ(e->extract_attribute(*AttributeKey::from_str("n.k.z")), Value::Str("zz"));
  }
}

// Texts of up to 7 bytes sit in their entry, longer ones after the ids:
// every mix of lengths (the bound on both sides, zero bytes and bytes above
// 0x7f inside a text) and of ids absent, empty or present reads back as it
// was given, from the event, its copy and a copy of the copy.
TEST(EventBlock, ShortAndLongTextsWithAndWithoutIds) {
  using namespace std::string_literals;
  const std::vector<std::string> texts = {"", "a", "1234567", "12345678", "\0\xff\x80z"s, "\xe2\x82\xac\0abc\xff"s,
                                          std::string(40, 'x')};
  const std::vector<std::optional<std::string>> ids = {std::nullopt, "", "id-1", "a longer event id text"};
  for (size_t i = 0; i < texts.size(); ++i) {
    for (const auto& event_id : ids) {
      for (const auto& experiment_id : ids) {
        const std::string& a = texts[i];
        const std::string& b = texts[(i + 3) % texts.size()];
        SCOPED_TRACE(debug_string(a) + " " + debug_string(b) + " " + event_id.value_or("<none>") + " " +
                     experiment_id.value_or("<none>"));
        Event::Builder builder;
        builder.event_type("t").entity("user", a).entity("account", b).event_id(event_id).experiment_id(experiment_id);
        builder.attribute_str("s", b).attribute_str("r", a).attribute_num("x", 1.5f).attribute_bool("f", true);
        const Event e = builder.build();
        const Event copy = e;
        const Event copy_of_copy = copy;
        for (const Event* x : {&e, &copy, &copy_of_copy}) {
          EXPECT_EQ(x->entities().find("user"), std::optional<std::string_view>(a));
          EXPECT_EQ(x->entities().find("account"), std::optional<std::string_view>(b));
          EXPECT_EQ(attr(*x, "s"), Value::Str(b));
          EXPECT_EQ(attr(*x, "r"), Value::Str(a));
          EXPECT_EQ(attr(*x, "x"), Value::Num(1.5f));
          EXPECT_EQ(attr(*x, "f"), Value::Bool(true));
          EXPECT_EQ(x->event_id(), event_id ? std::optional<std::string_view>(*event_id) : std::nullopt);
          EXPECT_EQ(x->experiment_id(),
                    experiment_id ? std::optional<std::string_view>(*experiment_id) : std::nullopt);
          EXPECT_EQ(*x, e);
        }
        EXPECT_EQ(Event::Builder(e).build(), e);
        // Texts that differ only past the bytes an entry holds tell events apart.
        EXPECT_NE(Event::Builder(e).entity("user", a + "!").build(), e);
        EXPECT_NE(Event::Builder(e).attribute_str("r", a + "!").build(), e);
      }
    }
  }
}

// Lookups by name id: the scan of a few attributes and the search among
// many find the same, absent names included.
TEST(EventBlock, LookupByIdAmongFewAndManyAttributes) {
  for (int n : {3, 40}) {
    SCOPED_TRACE(n);
    Event::Builder b;
    // Added in an order unlike that of their ids.
    for (int i = n - 1; i >= 0; --i) b.attribute_num("k" + std::to_string(i * 7 % n), float(i * 7 % n));
    b.attribute_str("k1", "last wins");
    const Event e = b.build();
    ASSERT_EQ(e.attrs().size(), size_t(n));
    for (int i = 0; i < n; ++i) {
      const Value want = i == 1 ? Value::Str("last wins") : Value::Num(float(i));
      EXPECT_EQ(attr(e, "k" + std::to_string(i)), want);
    }
    EXPECT_EQ(e.find_attribute(*AttributeKey::from_str("k-absent")).kind, AttributeRef::Kind::Missing);
    EXPECT_EQ(e.find_attribute(*AttributeKey::from_str("k0.x")).kind, AttributeRef::Kind::Missing);
  }
}

TEST(EventAttributes, ExtractFollowsMapKindsOnly) {
  const Event e = fixture();
  struct Row {
    const char* key;
    std::optional<Value> value;
  };
  const Row rows[] = {
      {"price", Value::Num(2.5f)},
      {"m.x", Value::Num(1.5f)},
      {"n.k.z", Value::Str("zz")},
      {"n.v", Value::Int(4)},
      {"n.k", Value(Value::Repr(MapStr{{value::AttributeName("z"), "zz"}}))},
      {"missing", std::nullopt},
      {"m.y", std::nullopt},
      {"m.x.y", std::nullopt},      // a number has no entries
      {"n.k.z.q", std::nullopt},    // nor has a text
      {"price.x", std::nullopt},
      {"alias.value", std::nullopt},  // an aliased value is not looked through
      {"n.missing.z", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(e.extract_attribute(*AttributeKey::from_str(row.key)), row.value);
  }
  Event bare;
  EXPECT_EQ(bare.extract_attribute(*AttributeKey::from_str("price")), std::nullopt);
  EXPECT_TRUE(bare.extract_attributes_values().empty());
}

TEST(EventAttributes, FlattenedViewReachesEveryDepth) {
  Attributes flat = fixture().extract_attributes_values();
  std::vector<std::pair<std::string, ValueType>> got;
  for (const auto& [name, v] : flat) got.emplace_back(name.str(), v.type());
  std::sort(got.begin(), got.end());
  const std::vector<std::pair<std::string, ValueType>> want = {
      {"alias", ValueType::Num}, {"m", ValueType::MapNum}, {"m.x", ValueType::Num},
      {"n", ValueType::Map},     {"n.k", ValueType::MapStr}, {"n.k.z", ValueType::Str},
      {"n.v", ValueType::Int},   {"price", ValueType::Num},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(flat.at("n.k.z"), Value::Str("zz"));
}

TEST(EventBasics, EntityListEqualityHashAndDebugForm) {
  Event e = fixture();
  std::vector<Entity> list = e.entity_list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (Entity{EntityType("account"), EntityID("a\"1")}));
  EXPECT_LT(list[0], list[1]);
  EXPECT_EQ(debug_string(list[1]), R"(Entity { entity_type: EntityType("user"), entity_id: EntityID("u1") })");

  Event copy = e;
  EXPECT_EQ(copy, e);
  EXPECT_EQ(absl::HashOf(copy), absl::HashOf(e));
  copy = Event::Builder(e).attribute_num("price", 3).build();
  EXPECT_NE(copy, e);
  EXPECT_EQ(absl::HashOf(copy), absl::HashOf(e));  // attrs are not hashed
  copy = Event::Builder(e).attrs_null().build();
  EXPECT_NE(copy, e);
  copy = Event::Builder(e).attrs_empty().build();
  EXPECT_NE(copy, e);
  EXPECT_NE(Event::Builder(e).attrs_empty().build(), Event::Builder(e).attrs_null().build());
  copy = Event::Builder(e).experiment_id("x").build();
  EXPECT_NE(copy, e);

  Event small = Event::Builder()
                    .event_type("a")
                    .event_time(*platform::DateTime::from_parts(2023, 1, 5, 10, 0, 0))
                    .entity("u", "1")
                    .attribute_num("x", 1)
                    .build();
  EXPECT_EQ(debug_string(small),
            R"(Event { event_type: EventType("a"), event_time: 2023-01-05T10:00:00, )"
            R"(entities: {EntityType("u"): EntityID("1")}, event_id: None, experiment_id: None, )"
            R"(attrs: Some({AttributeName("x"): Num(1.0)}) })");
}

// The batch reader on the pool: every text as deserialize reads it, in the
// texts' order, many pieces at once; the leftmost failure, wherever the
// threads meet failures; nothing after an interruption.
std::vector<std::string> batch_texts(size_t n) {
  std::vector<std::string> texts;
  for (size_t i = 0; i < n; ++i) {
    texts.push_back(R"({"event_type": "t)" + std::to_string(i % 7) + R"(", "event_time": "2024-03-0)" +
                    std::to_string(1 + i % 9) + R"(T10:00:00", "entities": {"user": "u)" + std::to_string(i % 101) +
                    R"("}, "event_id": "e)" + std::to_string(i) + R"(", "attrs": {"price": )" + std::to_string(i) +
                    (i % 13 == 0 ? R"(, "tag": "caf\u00e9"})" : "}") + "}");
  }
  return texts;
}

std::vector<std::string_view> views(const std::vector<std::string>& texts) {
  return std::vector<std::string_view>(texts.begin(), texts.end());
}

TEST(EventBatchRead, ReadsEveryTextInOrderOnThePool) {
  const std::vector<std::string> texts = batch_texts(50'000);
  const std::vector<std::string_view> in = views(texts);
  ReadEvents read = deserialize_events(in, nullptr);
  ASSERT_FALSE(read.failure) << read.failure->error.to_string();
  ASSERT_EQ(read.events.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(read.events[i].serialize(), read_ok(texts[i]).serialize()) << i;
  }
  read = deserialize_events({}, nullptr);
  EXPECT_TRUE(read.events.empty() && !read.failure);
}

TEST(EventBatchRead, TheLeftmostFailureWins) {
  std::vector<std::string> texts = batch_texts(40'000);
  // Bad texts far apart, so that different threads meet them; the
  // leftmost one's message, as deserialize gives it, is the answer.
  for (size_t bad : {39'000u, 25'001u, 12'345u, 30'000u}) texts[bad] = R"({"event_type": 1})";
  texts[12'345] = R"({"event_type": "t", "event_time": "2024-13-01"})";
  const std::vector<std::string_view> in = views(texts);
  for (int run = 0; run < 5; ++run) {
    ReadEvents read = deserialize_events(in, nullptr);
    ASSERT_TRUE(read.failure);
    EXPECT_EQ(read.failure->item, 12'345u);
    EXPECT_EQ(read.failure->error.to_string(), Event::deserialize(texts[12'345]).error().to_string());
    // The events before it, read.
    ASSERT_EQ(read.events.size(), 12'345u);
    EXPECT_EQ(read.events[12'344].serialize(), read_ok(texts[12'344]).serialize());
  }
}

TEST(EventBatchRead, AnInterruptionEndsTheReading) {
  const std::vector<std::string> texts = batch_texts(20'000);
  const std::vector<std::string_view> in = views(texts);
  // Raised before the reading starts: every thread's first poll sees it.
  auto check = [] { return true; };
  platform::Interrupt interrupt(check);
  ASSERT_TRUE(interrupt.check());
  ReadEvents read = deserialize_events(in, &interrupt);
  ASSERT_TRUE(read.failure);
  EXPECT_EQ(read.failure->error.to_string(), "Interrupted");
  EXPECT_TRUE(read.events.empty());
}

TEST(EventBatchRead, TakesTheRunsInOrderWhileReading) {
  std::vector<std::string> texts = batch_texts(30'000);
  texts[21'000] = "{";
  const std::vector<std::string_view> in = views(texts);
  // Consecutive runs from the first text, one call at a time, up to the
  // text that does not read; then that text's failure.
  size_t next = 0;
  std::atomic<int> inside{0};
  bool overlapped = false;
  std::optional<ItemFailure> failure =
      read_events(in, nullptr, [&](std::span<const size_t> items, std::vector<Event>& events) {
        overlapped = overlapped || inside.fetch_add(1) != 0;
        EXPECT_EQ(items.size(), events.size());
        for (size_t i = 0; i < events.size(); ++i) {
          EXPECT_EQ(items[i], next + i);
          EXPECT_EQ(events[i], read_ok(texts[next + i])) << next + i;
        }
        next += events.size();
        inside.fetch_sub(1);
        return std::optional<ItemFailure>();
      });
  EXPECT_FALSE(overlapped);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->item, 21'000u);
  EXPECT_EQ(next, 21'000u);

  // A refusal of `take` ends the reading, before a later text that does not
  // read; no run after it is taken.
  size_t calls_after = 0;
  failure = read_events(in, nullptr, [&](std::span<const size_t> items, std::vector<Event>&) {
    if (items.front() > 5'000) ++calls_after;
    if (items.back() >= 5'000) return std::optional<ItemFailure>(ItemFailure{5'000, Error("refused")});
    return std::optional<ItemFailure>();
  });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->item, 5'000u);
  EXPECT_EQ(failure->error.to_string(), "refused");
  EXPECT_EQ(calls_after, 0u);
}

// Runs given by the caller: each text keeps its item, runs may be empty or
// stop early, and the failure names the item of the text.
TEST(EventBatchRead, RunsOfTheCallersOwnKeepTheirItems) {
  const std::vector<std::string> texts = batch_texts(5'000);
  std::vector<size_t> items;
  std::optional<ItemFailure> failure = read_events(
      50,
      [&](size_t run, absl::FunctionRef<bool(size_t, std::string_view)> read) {
        if (run % 7 == 3) return;  // an empty run
        for (size_t i = run * 100; i < run * 100 + 100; ++i) {
          if (!read(10 * i + 1, i == 4'321 ? std::string_view("[1]") : std::string_view(texts[i]))) return;
        }
      },
      nullptr,
      [&](std::span<const size_t> run_items, std::vector<Event>&) {
        items.insert(items.end(), run_items.begin(), run_items.end());
        return std::optional<ItemFailure>();
      });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->item, 43'211u);
  EXPECT_EQ(failure->error.to_string(), Event::deserialize("[1]").error().to_string());
  std::vector<size_t> expected;
  for (size_t i = 0; i < 4'321; ++i) {
    if (i / 100 % 7 != 3) expected.push_back(10 * i + 1);
  }
  EXPECT_EQ(items, expected);
}

// A batch refused for a text that does not read, at its end or at its
// start (the other threads have read runs after it meanwhile), gives back
// the names of the texts read on the pool: the next names take their ids,
// and no thread reads a later text by an id it kept of them.
TEST(EventBatchRead, ARefusedBatchGivesItsNamesBack) {
  for (const bool bad_first : {false, true}) {
    const std::string tag = bad_first ? "first" : "last";
    std::vector<std::string> texts;
    for (size_t i = 0; i < 20'000; ++i) {
      const std::string name = "refused-" + tag + "-" + std::to_string(i);
      texts.push_back(R"({"event_type": ")" + name + R"(", "event_time": "2024-03-01", "entities": {")" + name +
                      R"(": "u"}, "attrs": {")" + name + R"(": 1, "price": 2}})");
    }
    const uint32_t before[] = {event_types().intern("before-" + tag), entity_types().intern("before-" + tag),
                               attribute_names().intern("before-" + tag)};
    texts.insert(bad_first ? texts.begin() : texts.end(), "{");
    const std::vector<std::string_view> in = views(texts);
    {
      std::vector<Event> events;
      platform::NameBatch names;
      const std::optional<ItemFailure> failure = read_events(
          in, nullptr,
          [&](std::span<const size_t>, std::vector<Event>& run) {
            std::move(run.begin(), run.end(), std::back_inserter(events));
            return std::optional<ItemFailure>();
          },
          &names);
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->item, bad_first ? 0u : 20'000u);
      EXPECT_EQ(events.size(), bad_first ? 0u : 20'000u);
      events.clear();
      names.refuse();
    }
    const std::string name = "refused-" + tag + "-19999";
    EXPECT_EQ(event_types().find(name), std::nullopt);
    EXPECT_EQ(entity_types().find(name), std::nullopt);
    EXPECT_EQ(attribute_names().find(name), std::nullopt);
    EXPECT_EQ(event_types().intern("after-" + tag), before[0] + 1);
    EXPECT_EQ(entity_types().intern("after-" + tag), before[1] + 1);
    EXPECT_EQ(attribute_names().intern("after-" + tag), before[2] + 1);
    // The same texts again, out of any batch: their names intern anew.
    texts.erase(bad_first ? texts.begin() : texts.end() - 1);
    const ReadEvents read = deserialize_events(views(texts), nullptr);
    ASSERT_FALSE(read.failure);
    ASSERT_EQ(read.events.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(read.events[i].serialize(), read_ok(texts[i]).serialize());
    EXPECT_EQ(attribute_names().get(*attribute_names().find(name)).view(), name);
  }
}

using test_support::TempFile;

struct TakenLines {
  std::vector<size_t> items;
  std::optional<ItemFailure> failure;
};

TakenLines read_lines(platform::LineReader& lines, absl::FunctionRef<void()> on_take = [] {}) {
  TakenLines taken;
  taken.failure = read_events(lines, nullptr, [&](std::span<const size_t> items, std::vector<Event>& events) {
    on_take();
    EXPECT_EQ(items.size(), events.size());
    taken.items.insert(taken.items.end(), items.begin(), items.end());
    return std::optional<ItemFailure>();
  });
  return taken;
}

TEST(EventBatchRead, TheLinesOfAFileAreReadBlockByBlockNamedByTheirLine) {
  const std::vector<std::string> texts = batch_texts(20'000);
  std::string bytes;
  std::vector<size_t> lines_of_texts;
  size_t line = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i % 9 == 4) {
      bytes += i % 2 == 0 ? "\n" : " \t\r\n";  // blank lines
      ++line;
    }
    lines_of_texts.push_back(line++);
    bytes += texts[i] + (i + 1 < texts.size() ? "\n" : "");
  }
  const platform::LineReader::Limits limits{997, 4'000};
  {
    TempFile file(bytes);
    platform::LineReader lines(file.fd(), limits);
    std::vector<Event> events;
    std::vector<size_t> items;
    std::optional<ItemFailure> failure =
        read_events(lines, nullptr, [&](std::span<const size_t> run_items, std::vector<Event>& run) {
          items.insert(items.end(), run_items.begin(), run_items.end());
          std::move(run.begin(), run.end(), std::back_inserter(events));
          return std::optional<ItemFailure>();
        });
    ASSERT_FALSE(failure) << failure->error.to_string();
    EXPECT_EQ(items, lines_of_texts);
    ASSERT_EQ(events.size(), texts.size());
    for (size_t i = 0; i < texts.size(); i += 97) EXPECT_EQ(events[i], read_ok(texts[i])) << i;
  }
  // What ends the reading, after the texts before it, and the first failure
  // in line order wins: a text that does not read, a line too long.
  const std::string too_long(5'000, ' ');
  const std::string failures = "line longer than the longest event text, 4000 bytes";
  const struct {
    size_t bad_text;  // the text replaced by a bad one, or none
    size_t long_line;  // the text replaced by a line too long, or none
    size_t failure_at;
    std::string message;
  } cases[] = {
      {12'000, 15'000, 12'000, Event::deserialize("{").error().to_string()},
      {15'000, 12'000, 12'000, failures},
      {SIZE_MAX, 0, 0, failures},
  };
  for (const auto& c : cases) {
    std::vector<std::string> edited = texts;
    if (c.bad_text != SIZE_MAX) edited[c.bad_text] = "{";
    edited[c.long_line] = too_long;
    std::string lines_bytes;
    for (const std::string& text : edited) lines_bytes += text + "\n";
    TempFile file(lines_bytes);
    platform::LineReader lines(file.fd(), limits);
    const TakenLines taken = read_lines(lines);
    ASSERT_TRUE(taken.failure);
    EXPECT_EQ(taken.failure->item, c.failure_at);
    EXPECT_EQ(taken.failure->error.to_string(), c.message);
    EXPECT_EQ(taken.items.size(), c.failure_at);
  }
}

TEST(EventBatchRead, AFileThatShrinksWhileItIsReadEndsTheReading) {
  // Cut to nothing while the first run is taken: the threads read no more
  // than a few blocks each ahead of it, far less than the file.
  const std::vector<std::string> texts = batch_texts(20'000);
  std::string bytes;
  for (const std::string& text : texts) bytes += text + "\n";
  TempFile file(bytes);
  platform::LineReader lines(file.fd(), {997, 4'000});
  bool cut = false;
  const TakenLines taken = read_lines(lines, [&] {
    if (!std::exchange(cut, true)) {
      ASSERT_EQ(::truncate(file.path().c_str(), 0), 0);
    }
  });
  ASSERT_TRUE(taken.failure);
  EXPECT_EQ(taken.failure->error.to_string(),
            "file shrank while it was read (from " + std::to_string(bytes.size()) + " to 0 bytes)");
  // Every text before the end, taken, in order.
  EXPECT_LT(taken.failure->item, 2'000u);
  ASSERT_EQ(taken.items.size(), taken.failure->item);
  for (size_t i = 0; i < taken.items.size(); ++i) ASSERT_EQ(taken.items[i], i);
}

TEST(EventBatchRead, ATextSpoiledByAFileCutAsItIsReadIsTheCutsFailure) {
  // A read that began before the cut may see the cut page's bytes as
  // zeros: here a text zeroed, then the file cut, both once it is open. The
  // zeroed text, before the cut, fails first; the failure is the cut's.
  const std::vector<std::string> texts = batch_texts(2'000);
  std::string bytes;
  for (const std::string& text : texts) bytes += text + "\n";
  TempFile file(bytes);
  platform::LineReader lines(file.fd(), {997, 4'000});
  const size_t at = bytes.find('\n', bytes.size() / 4) + 1;  // a text's start, past a quarter
  const size_t zeroed_line = size_t(std::count(bytes.begin(), bytes.begin() + ptrdiff_t(at), '\n'));
  const int writer = ::open(file.path().c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::pwrite(writer, std::string(20, '\0').data(), 20, off_t(at + 5)), 20);
  ::close(writer);
  ASSERT_EQ(::truncate(file.path().c_str(), off_t(bytes.size() / 2)), 0);
  const TakenLines taken = read_lines(lines);
  ASSERT_TRUE(taken.failure);
  EXPECT_EQ(taken.failure->item, zeroed_line);
  EXPECT_EQ(taken.failure->error.to_string(), "file shrank while it was read (from " + std::to_string(bytes.size()) +
                                                  " to " + std::to_string(bytes.size() / 2) + " bytes)");
}

TEST(EventBatchRead, ARegularFilesRangesNameTheirTextsByTheirLinesInTheFile) {
  // CRLF ends and blank lines, in ranges shorter than a line, about one
  // line, and of many lines; the texts far into the file are named by their
  // line whichever range and thread read them: in the runs taken, in a
  // refusal of `take` and in a text that does not read.
  std::vector<std::string> texts = batch_texts(800);
  std::vector<size_t> lines_of_texts;
  size_t line = 0;
  auto file_of = [&] {
    std::string bytes;
    lines_of_texts.clear();
    line = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i % 5 == 2) {
        bytes += "\r\n";
        ++line;
      }
      lines_of_texts.push_back(line++);
      bytes += texts[i] + "\r\n";
    }
    return bytes;
  };
  const std::string bytes = file_of();
  const size_t refused = lines_of_texts[700];
  for (size_t range : {7, 150, 4096}) {
    TempFile file(bytes);
    platform::LineReader lines(file.fd(), {range, 4'000});
    const TakenLines taken = read_lines(lines);
    ASSERT_FALSE(taken.failure) << range;
    EXPECT_EQ(taken.items, lines_of_texts) << range;
    platform::LineReader again(file.fd(), {range, 4'000});
    std::optional<ItemFailure> failure =
        read_events(again, nullptr, [&](std::span<const size_t> items, std::vector<Event>&) {
          const auto at = std::find(items.begin(), items.end(), refused);
          return at == items.end() ? std::nullopt : std::optional(ItemFailure{*at, Error("refused")});
        });
    ASSERT_TRUE(failure) << range;
    EXPECT_EQ(failure->item, refused) << range;
    EXPECT_FALSE(again.failure());
  }
  texts[750] = "{";
  const std::string bad = file_of();
  for (size_t range : {7, 150, 4096}) {
    TempFile file(bad);
    platform::LineReader lines(file.fd(), {range, 4'000});
    const TakenLines taken = read_lines(lines);
    ASSERT_TRUE(taken.failure) << range;
    EXPECT_EQ(taken.failure->item, lines_of_texts[750]) << range;
    EXPECT_EQ(taken.failure->error.to_string(), Event::deserialize("{\r").error().to_string());
    EXPECT_EQ(taken.items, std::vector<size_t>(lines_of_texts.begin(), lines_of_texts.begin() + 750)) << range;
  }
}

// ---------------------------------------------------------------------------
// Memory running out: every allocation fails in turn. Nothing may leak (the
// sanitizer builds see leaks; the balance of allocations sees them in every
// build) and nothing of the failed event may reach the next one.

using test_support::fail_each_allocation;
using test_support::FailingAllocations;

// What a read that ran out of memory must not leave behind, in each reader:
// the one-pass reader takes the first text whole; it gives up on the second
// at its list, after filling most of the event, and leaves it to the full
// reader; the third and fourth meet names no table holds yet.
std::vector<std::string> failing_texts(int64_t run) {
  const std::string fresh = "fresh-" + std::to_string(run) + "-" + std::string(24, 'n');
  const std::string ids = R"("event_id":"leaked-id","experiment_id":"leaked-exp")";
  return {
      R"({"event_type":"a","event_time":"2024-01-01","entities":{"shop":"evil"},)" + ids +
          R"(,"attrs":{"big":")" + std::string(1000, 'x') + R"(","n":1,"f":true}})",
      R"({"event_type":"a","event_time":"2024-01-01","entities":{"shop":"evil"},)" + ids +
          R"(,"attrs":{"big":"x","l":[1,2]}})",
      R"({"event_type":")" + fresh + R"(","event_time":"2024-01-01","entities":{")" + fresh + R"(":"evil"},)" +
          ids + R"(,"attrs":{")" + fresh + R"(":1}})",
      R"({"event_type":")" + fresh + R"(x","event_time":"2024-01-01","entities":{")" + fresh + R"(x":"evil"},)" +
          ids + R"(,"attrs":{")" + fresh + R"(x":[1]}})",
  };
}

TEST(EventMemory, ReadThatRunsOutOfMemoryLeavesTheNextEventAsWritten) {
  const Event plain = Event::Builder()
                          .event_type("b")
                          .event_time(*platform::DateTime::from_parts(2024, 1, 2, 0, 0, 0))
                          .entity("user", "u1")
                          .build();
  const Event listed = Event::Builder(plain).attribute("l", Value(Value::Repr(std::vector<float>{1}))).build();
  // The next event, read by the one-pass reader and by the full one.
  const std::pair<std::string, const Event*> nexts[] = {
      {R"({"event_type":"b","event_time":"2024-01-02","entities":{"user":"u1"}})", &plain},
      {R"({"event_type":"b","event_time":"2024-01-02","entities":{"user":"u1"},"attrs":{"l":[1]}})", &listed},
  };
  int64_t run = 0;
  for (size_t which = 0; which < failing_texts(0).size(); ++which) {
    for (const auto& [next_text, next] : nexts) {
      SCOPED_TRACE(testing::Message() << "failing text " << which << " then " << next_text);
      const int64_t failed_runs = fail_each_allocation([&](int64_t k) {
        const std::string text = failing_texts(++run)[which];
        FailingAllocations fail(k);
        bool threw = false;
        try {
          (void)Event::deserialize(text);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        fail.stop_failing();
        // A failed allocation the readers absorbed would hide a fault here:
        // every one must end the read.
        EXPECT_EQ(threw, fail.failed());
        const Result<Event> r = Event::deserialize(next_text);
        EXPECT_TRUE(r) << r.error().to_string();
        if (r) {
          EXPECT_EQ(*r, *next) << debug_string(*r);
          EXPECT_EQ(r->serialize(), next->serialize());
        }
        return fail.failed();
      });
      EXPECT_GE(failed_runs, 1);
    }
  }
}

// A copy, a copy assignment, a build and a builder's use, each with every
// allocation failing in turn: the failed operation leaks nothing and
// changes nothing it was not building. (Heap values of lists, an alias,
// an integer: a map value's own copy is a matter of Value.)
TEST(EventMemory, CopyBuildAndBuilderUseThrowCleanly) {
  const Event original = Event::Builder()
                             .event_type("t")
                             .entity("user", "u1")
                             .event_id("id")
                             .attribute("tags", Value(Value::Repr(std::vector<std::string>{"a", "b"})))
                             .attribute("alias", Value::WithAlias("al", Value::Num(1)))
                             .attribute("n", Value::Int(4))
                             .attribute_num("price", 2.5f)
                             .build();
  const Event before = original;
  const Event other = Event::Builder().event_type("other").attribute_str("s", "v").build();
  auto fill = [](Event::Builder& b, const Event& from) {
    b = Event::Builder(from);
    b.attribute("extra", Value(Value::Repr(std::vector<std::string>{"p", "q"})))
        .entity("user", "u2")
        .entity("zone", "z")
        .remove_attribute("price")
        .attribute_str("price", "now a text");
  };
  Event::Builder warm;
  fill(warm, original);
  const Event expected = warm.build();  // its names interned, its thread caches warm

  int64_t runs = fail_each_allocation([&](int64_t k) {
    FailingAllocations fail(k);
    try {
      const Event copy(original);
      fail.stop_failing();
      EXPECT_EQ(copy, original);
    } catch (const std::bad_alloc&) {
    }
    fail.stop_failing();
    EXPECT_EQ(fail.balance(), 0);
    EXPECT_EQ(original, before);
    return fail.failed();
  });
  EXPECT_GE(runs, 4);  // the block and each heap value

  runs = fail_each_allocation([&](int64_t k) {
    Event target = other;
    FailingAllocations fail(k);
    try {
      target = original;
      fail.stop_failing();
      EXPECT_EQ(target, original);
    } catch (const std::bad_alloc&) {
      fail.stop_failing();
      EXPECT_EQ(fail.balance(), 0);
      EXPECT_EQ(target, other);
    }
    return fail.failed();
  });
  EXPECT_GE(runs, 4);

  // Build holds the strong guarantee: a builder whose build failed builds
  // the same event.
  runs = fail_each_allocation([&](int64_t k) {
    Event::Builder b;
    fill(b, original);
    FailingAllocations fail(k);
    try {
      const Event e = b.build();
      fail.stop_failing();
      EXPECT_EQ(e, expected);
    } catch (const std::bad_alloc&) {
      fail.stop_failing();
      EXPECT_EQ(fail.balance(), 0);
      EXPECT_EQ(b.build(), expected);
    }
    return fail.failed();
  });
  EXPECT_EQ(runs, 1);  // the block alone

  // Use of a builder: whatever it was given before memory ran out, it still
  // builds an event, and once cleared builds the next one as given.
  runs = fail_each_allocation([&](int64_t k) {
    FailingAllocations fail(k);
    {
      Event::Builder b;
      try {
        fill(b, original);
        const Event e = b.build();
        fail.stop_failing();
        EXPECT_EQ(e, expected);
      } catch (const std::bad_alloc&) {
        fail.stop_failing();
        (void)b.build().serialize();
        b.clear();
        fill(b, original);
        EXPECT_EQ(b.build(), expected);
      }
    }
    fail.stop_failing();
    EXPECT_EQ(fail.balance(), 0);
    return fail.failed();
  });
  EXPECT_GE(runs, 10);
}

// A text that does not read interns none of its names, however far its
// reader got; one that reads interns them all.
TEST(EventRead, RefusedTextsInternNoName) {
  const std::string time = R"("event_time":"2024-01-01")";
  struct Row {
    std::string text;
    std::vector<std::string> names;  // event type, entity types, attribute names
  };
  const Row rows[] = {
      // Cut short: in the one-pass reader, then in the full one.
      {R"({"event_type":"rt1",)" + time + R"(,"entities":{"re1":"x"},"attrs":{"ra1":1)", {"rt1", "re1", "ra1"}},
      {R"({"event_type":"rt2",)" + time + R"(,"entities":{"re2":"x"},"attrs":{"ra2":1,"rb2":[1,)",
       {"rt2", "re2", "ra2", "rb2"}},
      {R"({"event_type":"rt3",)" + time + R"(,"entities":{"re3":"x"},"attrs":{"ra3":{"rk3":1})",
       {"rt3", "re3", "ra3", "rk3"}},
      // Whole, but refused: a bad time, a missing field, a wrong kind.
      {R"({"event_type":"rt4","event_time":"nope","entities":{"re4":"x"}})", {"rt4", "re4"}},
      {R"({"event_type":"rt5","entities":{"re5":"x"},"attrs":{"ra5":1}})", {"rt5", "re5", "ra5"}},
      {R"({"event_type":"rt6",)" + time + R"(,"entities":{"re6":"x"},"attrs":{"ra6":1},"event_id":7})",
       {"rt6", "re6", "ra6"}},
  };
  auto interned = [](std::string_view name) {
    return event_types().find(name) || entity_types().find(name) || attribute_names().find(name);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_FALSE(Event::deserialize(row.text));
    EXPECT_FALSE(Event::deserialize_full(row.text));
    for (const std::string& name : row.names) EXPECT_FALSE(interned(name)) << name;
  }
  const Event e = read_ok(R"({"event_type":"rt7",)" + time + R"(,"entities":{"re7":"x"},"attrs":{"ra7":1}})");
  EXPECT_EQ(event_types().find("rt7"), e.event_type_id());
  EXPECT_TRUE(entity_types().find("re7"));
  EXPECT_TRUE(attribute_names().find("ra7"));
}

}  // namespace
}  // namespace veltrane::event
