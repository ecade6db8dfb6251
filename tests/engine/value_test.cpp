/*
 * Tests value::Value and ValueType across every kind: type names and their order, the two number
 * readings, the text and debug forms, equality, hashing, partial and total order, date parsing,
 * deep copies and moved-from values. Most tests are tables of cases run under SCOPED_TRACE with
 * the value's debug form, so a failure names its row. The JSON tests cover writing, reading by
 * trying variants one after another, refusing numbers beyond float range, syntax errors, the cost
 * of deep nesting and round trips. They also cover the read-back form, which must return every
 * value unchanged, aliases included.
 */
#include "engine/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <compare>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "absl/strings/string_view.h"
#include "engine/platform/debug.h"
#include "engine/value_json.h"

namespace veltrane::value {
namespace {

using platform::Date;
using platform::DateTime;

// NaN and infinity are fed to every form below, because each form treats them apart from finite
// floats.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ymd and dt unwrap with value(), so every date and time used in the tables must be a valid one.
Date ymd(int32_t y, uint32_t m, uint32_t d) { return Date::from_ymd(y, m, d).value(); }
DateTime dt(int32_t y, uint32_t m, uint32_t d, uint32_t h, uint32_t mi, uint32_t s, uint32_t ns = 0) {
  return DateTime::from_parts(y, m, d, h, mi, s, ns).value();
}
// AttributeName is built from bare text, the same text that lookups by bare name use further down.
AttributeName name(const char* s) { return AttributeName(s); }

// These build the list and typed-map kinds straight from their representation: a vector of strings
// becomes VecCat, a vector of floats VecNum, of int32 VecInt, of bool VecBool, and MapNum and
// MapStr become their own kinds.
Value vec_num(std::vector<float> xs) { return Value(Value::Repr(std::move(xs))); }
Value vec_str(std::vector<std::string> xs) { return Value(Value::Repr(std::move(xs))); }
Value vec_int(std::vector<int32_t> xs) { return Value(Value::Repr(std::move(xs))); }
Value vec_bool(std::vector<bool> xs) { return Value(Value::Repr(std::move(xs))); }
Value map_num(MapNum m) { return Value(Value::Repr(std::move(m))); }
Value map_str(MapStr m) { return Value(Value::Repr(std::move(m))); }

// One entry each, so that the forms do not depend on iteration order.
const Value kOneEntryMap = Value::Map({{name("a"), Value::Num(1.0f)}});

// An empty list or map still has its typed kind: vec_str({}) is VecCat and map_num({}) is MapNum.
// to_string and debug_name differ only for NotCalculatedYet, which prints as ?.
TEST(ValueType, NamesAndKinds) {
  EXPECT_EQ(to_string(ValueType::VecCat), "VecCat");
  EXPECT_EQ(to_string(ValueType::NotCalculatedYet), "?");
  EXPECT_EQ(debug_name(ValueType::NotCalculatedYet), "NotCalculatedYet");
  EXPECT_EQ(platform::debug_string(ValueType::Bool), "Bool");

  struct Case {
    Value v;
    ValueType want;
  };
  const Case cases[] = {
      {Value::None(), ValueType::None},
      {Value::Wildcard(), ValueType::Wildcard},
      {Value::NotCalculatedYet(), ValueType::NotCalculatedYet},
      {Value::Int(1), ValueType::Int},
      {vec_str({}), ValueType::VecCat},
      {map_num({}), ValueType::MapNum},
      {Value::Map({}), ValueType::Map},
      // An alias is looked through, however deep.
      {Value::WithAlias("x", Value::WithAlias(std::nullopt, vec_str({"a"}))), ValueType::VecCat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::debug_string(c.v));
    EXPECT_EQ(c.v.type(), c.want);
  }
}

// ValueType has an order of its own, unlike Value's; its text form differs
// from its name for NotCalculatedYet alone.
TEST(ValueType, OrderAndNames) {
  struct Case {
    ValueType type;
    const char* text;
  };
  const Case cases[] = {
      {ValueType::Bool, "Bool"},         {ValueType::Num, "Num"},
      {ValueType::Int, "Int"},           {ValueType::MapNum, "MapNum"},
      {ValueType::MapStr, "MapStr"},     {ValueType::Str, "Str"},
      {ValueType::Date, "Date"},         {ValueType::DateTime, "DateTime"},
      {ValueType::VecCat, "VecCat"},     {ValueType::VecNum, "VecNum"},
      {ValueType::VecInt, "VecInt"},     {ValueType::VecBool, "VecBool"},
      {ValueType::Map, "Map"},           {ValueType::None, "None"},
      {ValueType::Wildcard, "Wildcard"}, {ValueType::NotCalculatedYet, "?"},
  };
  // The table lists the types in enum order. Checking its length against kValueTypeCount, and each
  // index against the enum's integer, pins both the full set of types and their order.
  ASSERT_EQ(std::size(cases), size_t(kValueTypeCount));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(size_t(cases[i].type), i);
    EXPECT_EQ(to_string(cases[i].type), cases[i].text);
    // Only the last entry, NotCalculatedYet, has a debug name that differs from its text.
    EXPECT_EQ(debug_name(cases[i].type), i + 1 == std::size(cases) ? "NotCalculatedYet" : cases[i].text);
  }
}

// The two readings of a value as a number, over every kind: the whole-list
// functions read a row without a number as 0 and a wildcard as NaN; the
// running states refuse what is not a number and read a wildcard as 1.
TEST(Value, NumberReadings) {
  // An empty optional marks a refusal; check then compares the error message instead of a number.
  const std::optional<float> refused;
  struct Case {
    Value v;
    std::optional<float> whole_list;
    std::optional<float> running_state;
  };
  // 16777217 is 2^24 + 1, which no float holds, so both readings round it to 2^24 = 16777216.
  // None, Str, Date, DateTime and Map read as 0 in the whole-list reading but are refused by the
  // running states.
  const Case cases[] = {
      {Value::None(), 0.0f, refused},
      {Value::Wildcard(), kNaN, 1.0f},
      {Value::Bool(true), 1.0f, 1.0f},
      {Value::Bool(false), 0.0f, 0.0f},
      {Value::Num(2.5f), 2.5f, 2.5f},
      {Value::Int(16777217), 16777216.0f, 16777216.0f},  // to the nearest float
      {Value::Str("3"), 0.0f, refused},
      {map_num({{name("a"), 1.0f}}), refused, refused},
      {map_str({{name("a"), "x"}}), refused, refused},
      {vec_bool({true}), refused, refused},
      {vec_num({1.0f}), refused, refused},
      {vec_int({1}), refused, refused},
      {vec_str({"1"}), refused, refused},
      {Value::Date(ymd(2023, 1, 5)), 0.0f, refused},
      {Value::DateTime(dt(2023, 1, 5, 10, 0, 0)), 0.0f, refused},
      {kOneEntryMap, 0.0f, refused},
      {Value::WithAlias("x", Value::WithAlias(std::nullopt, Value::Int(7))), 7.0f, refused},
      {Value::WithAlias("x", vec_num({1.0f})), refused, refused},
      {Value::NotCalculatedYet(), refused, refused},
  };
  // The refusal names the value refused: the whole-list reading looks
  // through aliases, the running states do not.
  auto check = [](const Result<float>& got, std::optional<float> want, const Value& refused_value) {
    if (!want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "Cannot convert " + platform::debug_string(refused_value) + " to FLOAT TYPE");
    } else if (std::isnan(*want)) {
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(std::isnan(*got));
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *want);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::debug_string(c.v));
    // Peels every alias layer. For WithAlias("x", vec_num) the whole-list refusal names
    // VecNum([1.0]), while the running-state refusal names the whole aliased value.
    const Value* inner = &c.v;
    while (const auto* a = inner->get_if<Box<ValueWithAlias>>()) inner = &(*a)->value;
    check(read_number<NumberReading::WholeList>(c.v), c.whole_list, *inner);
    check(read_number<NumberReading::RunningState>(c.v), c.running_state, c.v);
  }
}

// Floats print in positional notation without an exponent: 1e20 as 21 digits, 1e-7 as 0.0000001.
// List items are joined by bare commas without quoting, so vec_str({"a,b","c"}) prints as a,b,c.
// Years outside 0 to 9999 carry a sign and at least four digits. A half second prints as .500, and
// a whole second prints no fraction.
TEST(Value, TextForms) {
  struct Case {
    Value v;
    const char* want;
  };
  const Case cases[] = {
      {Value::None(), ""},
      {Value::Wildcard(), "*"},
      {Value::NotCalculatedYet(), "?"},
      {Value::Bool(false), "false"},
      {Value::Num(1.0f), "1"},
      {Value::Num(0.1f), "0.1"},
      {Value::Num(1e20f), "100000000000000000000"},
      {Value::Num(1e-7f), "0.0000001"},
      {Value::Num(-0.0f), "-0"},
      {Value::Num(kNaN), "NaN"},
      {Value::Num(-kInf), "-inf"},
      {Value::Int(-5), "-5"},
      {Value::Int(std::numeric_limits<int32_t>::min()), "-2147483648"},
      {Value::Str("a b"), "a b"},
      {vec_num({}), ""},
      {vec_num({1.0f, 2.5f, -0.0f}), "1,2.5,-0"},
      {vec_str({"a,b", "c"}), "a,b,c"},
      {vec_int({1, -2}), "1,-2"},
      {vec_bool({true, false}), "true,false"},
      {map_num({}), "{}"},
      {map_num({{name("a"), 1.5f}}), "{a: 1.5}"},
      {map_str({{name("a"), "x y"}}), "{a: x y}"},
      {Value::Map({{name("m"), kOneEntryMap}}), "{m: {a: 1}}"},
      {Value::Date(ymd(2023, 1, 5)), "2023-01-05"},
      {Value::Date(ymd(10000, 1, 1)), "+10000-01-01"},
      {Value::Date(ymd(-1, 12, 31)), "-0001-12-31"},
      {Value::DateTime(dt(2023, 1, 5, 10, 0, 0)), "2023-01-05 10:00:00"},
      {Value::DateTime(dt(2023, 1, 5, 10, 0, 0, 500'000'000)), "2023-01-05 10:00:00.500"},
      {Value::WithAlias("x", Value::Int(3)), "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::debug_string(c.v));
    EXPECT_EQ(c.v.to_string(), c.want);
  }
}

// In these cases Num's debug form keeps a decimal point or an exponent: 1.0 and 0.0001 stay
// positional, while 1e16 and 1e-5 switch to exponent form. Strings are quoted with escapes. An
// alias prints as a struct whose alias is Some("...") or None.
TEST(Value, DebugForms) {
  struct Case {
    Value v;
    const char* want;
  };
  const Case cases[] = {
      {Value::None(), "None"},
      {Value::Wildcard(), "Wildcard"},
      {Value::NotCalculatedYet(), "NotCalculatedYet"},
      {Value::Bool(true), "Bool(true)"},
      {Value::Num(1.0f), "Num(1.0)"},
      {Value::Num(1e16f), "Num(1e16)"},
      {Value::Num(0.00001f), "Num(1e-5)"},
      {Value::Num(0.0001f), "Num(0.0001)"},
      {Value::Num(-0.0f), "Num(-0.0)"},
      {Value::Num(kNaN), "Num(NaN)"},
      {Value::Int(-7), "Int(-7)"},
      {Value::Str("a\"\n"), R"(Str("a\"\n"))"},
      {map_num({{name("a"), 1.0f}}), R"(MapNum({AttributeName("a"): 1.0}))"},
      {map_str({{name("a"), "x"}}), R"(MapStr({AttributeName("a"): "x"}))"},
      {kOneEntryMap, R"(Map({AttributeName("a"): Num(1.0)}))"},
      {Value::Map({}), "Map({})"},
      {vec_bool({true, false}), "VecBool([true, false])"},
      {vec_num({1.0f, 2.5f}), "VecNum([1.0, 2.5])"},
      {vec_int({1, 2}), "VecInt([1, 2])"},
      {vec_str({"a", "b"}), R"(VecStr(["a", "b"]))"},
      {Value::Date(ymd(2023, 1, 5)), "Date(2023-01-05)"},
      {Value::DateTime(dt(2023, 1, 5, 10, 0, 0, 500'000'000)), "DateTime(2023-01-05T10:00:00.500)"},
      {Value::DateTime(dt(2023, 1, 5, 10, 0, 0)), "DateTime(2023-01-05T10:00:00)"},
      {Value::WithAlias("x", Value::Num(1.0f)),
       R"(ValueWithAlias(ValueWithAlias { alias: Some("x"), value: Num(1.0) }))"},
      {Value::WithAlias(std::nullopt, Value::None()),
       "ValueWithAlias(ValueWithAlias { alias: None, value: None })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(platform::debug_string(c.v), c.want);
  }
}

// Maps with several entries: every form walks the same iteration order, and
// the entries are all there whatever that order is.
TEST(Value, MapFormsShareOneIterationOrder) {
  MapNum m;
  for (int i = 0; i < 20; ++i) m[name(std::to_string(i).c_str())] = float(i);
  const Value v = map_num(m);
  // The expected forms are built by walking the same map that is printed, so the test holds
  // whatever order the hash map gives. Whole floats print as 1 in text but 1.0 in the debug form,
  // hence the appended .0.
  std::string text_want = "{";
  std::string debug_want = "MapNum({";
  for (const auto& [k, x] : std::get<MapNum>(v.repr())) {
    // The text holds only "{" until the first entry is added, so a size above 1 means a separator
    // is needed.
    if (text_want.size() > 1) {
      text_want += ", ";
      debug_want += ", ";
    }
    text_want += k.str() + ": " + std::to_string(int(x));
    debug_want += "AttributeName(\"" + k.str() + "\"): " + std::to_string(int(x)) + ".0";
  }
  EXPECT_EQ(v.to_string(), text_want + "}");
  EXPECT_EQ(platform::debug_string(v), debug_want + "})");
}

// Equality is strict on kind and follows IEEE for floats: Int(1) differs from Num(1.0), 0 equals
// -0, and NaN is unequal to itself, also inside lists and maps. Maps compare as sets of entries,
// whatever the insertion order. An alias, or the lack of one, is part of the value.
TEST(Value, Equality) {
  struct Case {
    Value a;
    Value b;
    bool equal;
  };
  const Case cases[] = {
      {Value::Int(1), Value::Num(1.0f), false},
      {Value::Num(0.0f), Value::Num(-0.0f), true},
      {Value::Num(kNaN), Value::Num(kNaN), false},
      {vec_num({kNaN}), vec_num({kNaN}), false},
      {vec_num({0.0f}), vec_num({-0.0f}), true},
      {vec_num({1.0f}), vec_num({1.0f, 2.0f}), false},
      {Value::None(), Value::None(), true},
      {Value::None(), Value::Wildcard(), false},
      {Value::NotCalculatedYet(), Value::NotCalculatedYet(), true},
      {Value::Str("a"), Value::Str("a"), true},
      {Value::Str("a"), vec_str({"a"}), false},
      {map_num({{name("a"), 1.0f}, {name("b"), 2.0f}}), map_num({{name("b"), 2.0f}, {name("a"), 1.0f}}), true},
      {map_num({{name("a"), 1.0f}}), map_num({{name("a"), 1.0f}, {name("b"), 2.0f}}), false},
      {map_num({{name("a"), 1.0f}}), map_num({{name("b"), 1.0f}}), false},
      {map_num({{name("a"), 1.0f}}), Value::Map({{name("a"), Value::Num(1.0f)}}), false},
      {Value::Map({{name("a"), Value::Num(kNaN)}}), Value::Map({{name("a"), Value::Num(kNaN)}}), false},
      {Value::Map({{name("a"), Value::Num(-0.0f)}}), Value::Map({{name("a"), Value::Num(0.0f)}}), true},
      {Value::WithAlias("x", Value::Int(1)), Value::WithAlias("x", Value::Int(1)), true},
      {Value::WithAlias("x", Value::Int(1)), Value::WithAlias("y", Value::Int(1)), false},
      {Value::WithAlias("x", Value::Int(1)), Value::WithAlias(std::nullopt, Value::Int(1)), false},
      {Value::WithAlias(std::nullopt, Value::Int(1)), Value::WithAlias(std::nullopt, Value::Int(1)), true},
      {Value::WithAlias("x", Value::Int(1)), Value::Int(1), false},
      {Value::Date(ymd(2023, 1, 5)), Value::DateTime(dt(2023, 1, 5, 0, 0, 0)), false},
      {Value::DateTime(dt(2023, 1, 5, 0, 0, 0, 1)), Value::DateTime(dt(2023, 1, 5, 0, 0, 0)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::debug_string(c.a) + " vs " + platform::debug_string(c.b));
    // Both directions are checked, so each case also tests that equality is symmetric.
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

// Equal values must hash alike, including the two cases where their text
// forms differ: the zeros, and maps iterated in another order.
TEST(Value, EqualValuesHashAlike) {
  EXPECT_EQ(Value::Num(0.0f).hash(), Value::Num(-0.0f).hash());
  EXPECT_EQ(vec_num({-0.0f, 1.0f}).hash(), vec_num({0.0f, 1.0f}).hash());
  // An aliased value hashes like its bare inner value even though the two are unequal; unequal
  // values may share a hash, so only equal ones are constrained.
  EXPECT_EQ(Value::WithAlias("x", Value::Num(-0.0f)).hash(), Value::Num(0.0f).hash());

  // Two maps with the same entries inserted in opposite orders; growing the
  // second one by rehashing makes an iteration-order difference likely.
  MapNum forward, backward;
  ValueMap nested_forward, nested_backward;
  for (int i = 0; i < 64; ++i) {
    forward[name(std::to_string(i).c_str())] = float(i);
    // Only the entry under key 0 differs between the nested maps, by the sign of its zero, so the
    // maps are equal while their printed forms differ.
    nested_forward[name(std::to_string(i).c_str())] = Value::Num(i == 0 ? 0.0f : float(i));
  }
  for (int i = 63; i >= 0; --i) {
    backward[name(std::to_string(i).c_str())] = float(i);
    nested_backward[name(std::to_string(i).c_str())] = Value::Num(i == 0 ? -0.0f : float(i));
  }
  backward.reserve(1024);
  nested_backward.reserve(1024);
  // The maps are built only after both reserves, so each value is made from a map that has already
  // been grown.
  const Value a = map_num(forward), b = map_num(backward);
  ASSERT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  const Value na = Value::Map(nested_forward), nb = Value::Map(nested_backward);
  ASSERT_EQ(na, nb);
  EXPECT_EQ(na.hash(), nb.hash());
  // The hash must also ignore iteration order when the map sits inside another map.
  EXPECT_EQ(Value::Map({{name("m"), na}}).hash(), Value::Map({{name("m"), nb}}).hash());

  // Equal text forms hash alike across variants; equality still tells them apart.
  EXPECT_EQ(Value::Int(1).hash(), Value::Num(1.0f).hash());
  EXPECT_EQ(Value::Int(1).hash(), Value::Str("1").hash());
  EXPECT_NE(Value::Int(1).hash(), Value::Int(2).hash());
  EXPECT_NE(map_num({{name("a"), 1.0f}}).hash(), map_num({{name("a"), 2.0f}}).hash());
  EXPECT_NE(map_num({{name("a"), 1.0f}}).hash(), map_num({{name("b"), 1.0f}}).hash());

  // As keys of a hash set.
  absl::flat_hash_set<Value> set = {Value::Int(1), Value::Num(1.0f), Value::Str("1"), Value::Num(0.0f)};
  // Int(1), Num(1.0) and Str("1") share a hash but remain three separate keys, because equality
  // tells them apart. Num(-0.0) finds the stored Num(0.0).
  EXPECT_EQ(set.size(), 4u);
  EXPECT_TRUE(set.contains(Value::Num(-0.0f)));
  EXPECT_FALSE(set.contains(Value::Num(2.0f)));
}

// Lookups by the bare name find the entries stored under AttributeName.
TEST(Value, MapsAreLookedUpByBareName) {
  // find and contains take std::string_view, std::string and const char* keys as well as
  // AttributeName, and they reach the same entry.
  ValueMap m = {{name("price"), Value::Num(2.0f)}};
  const std::string key = "price";
  ASSERT_NE(m.find(std::string_view(key)), m.end());
  EXPECT_EQ(m.find(key)->second, Value::Num(2.0f));
  EXPECT_TRUE(m.contains("price"));
  EXPECT_FALSE(m.contains("pric"));
  MapNum n = {{name("a"), 1.0f}};
  EXPECT_EQ(n.at(std::string_view("a")), 1.0f);
  // Names hash as absl's own string hash (not its slow std::hash fallback
  // for std::string_view), alike by name and by bare text.
  const platform::TypedTextHash hash;
  // A name and its bare text must hash alike, or a lookup by text would search the wrong bucket.
  EXPECT_EQ(hash(name("price")), hash(std::string_view("price")));
  EXPECT_EQ(absl::HashOf(name("price")), absl::HashOf(absl::string_view("price")));
}

// Int and Num compare as floats, so 16777217 ties with 16777216.0f. Strings compare byte by byte
// as unsigned, so a string whose first byte is 0xC3 ranks above z (0x7A). A NaN, two differing
// kinds, None with None, lists and aliases all give unordered.
TEST(Value, PartialOrder) {
  using PO = std::partial_ordering;
  struct Case {
    Value a;
    Value b;
    PO want;
  };
  const Case cases[] = {
      {Value::Int(2), Value::Num(2.0f), PO::equivalent},
      {Value::Num(2.5f), Value::Int(2), PO::greater},
      {Value::Int(1), Value::Int(2), PO::less},
      {Value::Num(1.0f), Value::Num(kNaN), PO::unordered},
      {Value::Int(1), Value::Num(kNaN), PO::unordered},
      {Value::Num(-0.0f), Value::Num(0.0f), PO::equivalent},
      // 16777217 has no float of its own: it becomes 16777216.
      {Value::Int(16777217), Value::Num(16777216.0f), PO::equivalent},
      {Value::Bool(false), Value::Bool(true), PO::less},
      {Value::Str("a"), Value::Str("ab"), PO::less},
      {Value::Str("b"), Value::Str("ab"), PO::greater},
      {Value::Str("\xc3\xa9"), Value::Str("z"), PO::greater},  // bytes, unsigned
      {Value::Date(ymd(2023, 1, 5)), Value::Date(ymd(2022, 12, 31)), PO::greater},
      {Value::DateTime(dt(2023, 1, 5, 0, 0, 0, 1)), Value::DateTime(dt(2023, 1, 5, 0, 0, 0)), PO::greater},
      {Value::DateTime(dt(1969, 12, 31, 23, 59, 59)), Value::DateTime(dt(1970, 1, 1, 0, 0, 0)), PO::less},
      {Value::None(), Value::None(), PO::unordered},
      {Value::Str("a"), Value::Int(1), PO::unordered},
      {Value::Date(ymd(2023, 1, 5)), Value::DateTime(dt(2023, 1, 5, 0, 0, 0)), PO::unordered},
      {vec_int({1}), vec_int({2}), PO::unordered},
      {Value::WithAlias("x", Value::Int(1)), Value::Int(2), PO::unordered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::debug_string(c.a) + " vs " + platform::debug_string(c.b));
    EXPECT_EQ(c.a.partial_cmp(c.b), c.want);
  }
}

TEST(Value, TotalOrder) {
  using SO = std::strong_ordering;
  struct Case {
    Value a;
    Value b;
    std::optional<SO> want;  // none: the comparison fails
  };
  const Case cases[] = {
      {Value::Num(1.0f), Value::Num(1.0000005f), SO::equal},
      {Value::Num(1.0f), Value::Num(1.01f), SO::less},
      {Value::Num(1.01f), Value::Int(1), SO::greater},
      {Value::Int(1), Value::Num(1.0000005f), SO::equal},
      {Value::Num(kNaN), Value::Num(1.0f), SO::less},
      {Value::Num(1.0f), Value::Num(kNaN), SO::less},
      {Value::Int(1), Value::Num(kNaN), SO::less},
      {Value::Num(kInf), Value::Num(1.0f), SO::greater},
      // The tolerance applies only when a float is involved.
      {Value::Int(1), Value::Int(2), SO::less},
      {Value::Int(2), Value::Int(2), SO::equal},
      {Value::None(), Value::None(), SO::equal},
      {Value::Bool(true), Value::Bool(false), SO::greater},
      {Value::Str("a"), Value::Str("b"), SO::less},
      {Value::Date(ymd(2023, 1, 5)), Value::Date(ymd(2023, 1, 5)), SO::equal},
      {Value::DateTime(dt(2023, 1, 5, 0, 0, 1)), Value::DateTime(dt(2023, 1, 5, 0, 0, 0)), SO::greater},
      {Value::Str("a"), Value::Int(1), std::nullopt},
      {Value::None(), Value::Int(1), std::nullopt},
      {Value::Wildcard(), Value::Wildcard(), std::nullopt},
      {vec_num({1.0f}), vec_num({1.0f}), std::nullopt},
      {kOneEntryMap, kOneEntryMap, std::nullopt},
      {Value::WithAlias("x", Value::Int(1)), Value::Int(1), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::debug_string(c.a) + " vs " + platform::debug_string(c.b));
    // For the failing rows the result must hold the unreachable-code error, word for word.
    const Result<SO> got = c.a.cmp(c.b);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), "internal error: entered unreachable code");
    }
  }
}

// to_date reads text in ISO year-month-day order, in day-month-year order with slashes or dashes,
// or as a day followed by a short or long month name. 04/13/2023 falls back to month first because
// 13 is not a month. Year-first text with slashes, an impossible day, text with a time part, an
// alias, None and Int give no date. A DateTime keeps only its day, also before 1970.
TEST(Value, ToDate) {
  struct Case {
    Value v;
    std::optional<Date> want;
  };
  const Case cases[] = {
      {Value::Str("2023-01-05"), ymd(2023, 1, 5)},
      {Value::Str("05/04/2023"), ymd(2023, 4, 5)},   // day first
      {Value::Str("04/13/2023"), ymd(2023, 4, 13)},  // month first only when day first fails
      {Value::Str("05-04-2023"), ymd(2023, 4, 5)},
      {Value::Str("5 Jan 2023"), ymd(2023, 1, 5)},
      {Value::Str("5 January 2023"), ymd(2023, 1, 5)},
      {Value::Str("2023/01/05"), std::nullopt},
      {Value::Str("2023-02-30"), std::nullopt},
      {Value::Str("2023-01-05 10:00:00"), std::nullopt},
      {Value::Str(""), std::nullopt},
      {Value::Date(ymd(2023, 1, 5)), ymd(2023, 1, 5)},
      {Value::DateTime(dt(2023, 1, 5, 23, 59, 59, 999)), ymd(2023, 1, 5)},
      {Value::DateTime(dt(1969, 12, 31, 23, 0, 0)), ymd(1969, 12, 31)},
      {Value::WithAlias("d", Value::Date(ymd(2023, 1, 5))), std::nullopt},
      {Value::None(), std::nullopt},
      {Value::Int(20230105), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::debug_string(c.v));
    EXPECT_EQ(c.v.to_date(), c.want);
  }
}

// A copy owns everything: changing the copy, however deep, leaves the
// original alone.
TEST(Value, CopyIsDeep) {
  const Value original = Value::Map(
      {{name("m"), Value::Map({{name("x"), Value::WithAlias("a", vec_num({1.0f}))}})}});
  // The path below reaches through two maps and an alias into a float vector. original's printed
  // form stays unchanged only if each Box was copied rather than shared.
  Value copy = original;
  ASSERT_EQ(copy, original);
  auto& outer = *std::get<Box<ValueMap>>(copy.repr());
  auto& inner = *std::get<Box<ValueMap>>(outer[name("m")].repr());
  auto& alias = *std::get<Box<ValueWithAlias>>(inner[name("x")].repr());
  alias.alias = "b";
  std::get<std::vector<float>>(alias.value.repr()).push_back(2.0f);
  EXPECT_NE(copy, original);
  EXPECT_EQ(platform::debug_string(original),
            R"(Map({AttributeName("m"): Map({AttributeName("x"): ValueWithAlias(ValueWithAlias { alias: Some("a"), value: VecNum([1.0]) })})}))");

  // Assigning over a value of a different kind, and then move-constructing, both end equal to the
  // original.
  Value assigned = Value::Int(0);
  assigned = original;
  EXPECT_EQ(assigned, original);
  Value moved = std::move(assigned);
  EXPECT_EQ(moved, original);
}

// A moved-from value of a boxed kind (Map, ValueWithAlias) holds no box:
// it still copies, compares, hashes, prints and takes a new value.
TEST(Value, MovedFromBoxedValuesStayValid) {
  ValueMap m;
  m.insert_or_assign(AttributeName("a"), Value::Int(1));
  // One boxed kind of each sort is tried: a Map, and an alias holding a long string.
  const Value originals[] = {Value::Map(m), Value::WithAlias("x", Value::Str("long enough to allocate"))};
  for (const Value& original : originals) {
    SCOPED_TRACE(platform::debug_string(original));
    Value source = original;
    Value taken = std::move(source);
    EXPECT_EQ(taken, original);
    const Value copy = source;  // NOLINT(bugprone-use-after-move): the point of the test
    EXPECT_EQ(copy, source);
    EXPECT_EQ(absl::HashOf(copy), absl::HashOf(source));
    EXPECT_EQ(copy.kind(), original.kind());
    EXPECT_FALSE(platform::debug_string(source).empty());
    // The moved-from value equals its own copy but not the original, so it is a valid empty state
    // of the same kind rather than the old data.
    EXPECT_NE(source, original);
    Value assigned;
    assigned = source;
    EXPECT_EQ(assigned, copy);
    source = original;
    EXPECT_EQ(source, original);
  }
}

// Floats are written with a decimal point or an exponent, so they read back as floats: 1e12 is
// written in full but 1e13 takes an exponent, and 1e-6 is positional but 1.5e-7 is not. NaN and
// infinities become null, also inside lists and maps, as do Wildcard and NotCalculatedYet. An
// alias becomes an object with alias and value fields, and dates become quoted text with T between
// the date and the time.
TEST(Value, JsonWriting) {
  struct Case {
    Value v;
    const char* want;
  };
  const Case cases[] = {
      {Value::None(), "null"},
      {Value::Wildcard(), "null"},
      {Value::NotCalculatedYet(), "null"},
      {Value::Bool(true), "true"},
      {Value::Num(1.0f), "1.0"},
      {Value::Num(1e13f), "1e13"},
      {Value::Num(1e12f), "1000000000000.0"},
      {Value::Num(1e-6f), "0.000001"},
      {Value::Num(1.5e-7f), "1.5e-7"},
      {Value::Num(-0.0f), "-0.0"},
      {Value::Num(kNaN), "null"},
      {Value::Num(-kInf), "null"},
      {Value::Int(3), "3"},
      {Value::Int(-2147483647 - 1), "-2147483648"},
      {Value::Str("a\"b\n"), R"("a\"b\n")"},
      {map_num({{name("a"), 2.5f}}), R"({"a":2.5})"},
      {map_num({{name("a"), kInf}}), R"({"a":null})"},
      {map_str({{name("a"), "x"}}), R"({"a":"x"})"},
      {kOneEntryMap, R"({"a":1.0})"},
      {Value::Map({}), "{}"},
      {vec_bool({true, false}), "[true,false]"},
      {vec_num({1.0f, kNaN, 1e20f}), "[1.0,null,1e20]"},
      {vec_int({1, -2}), "[1,-2]"},
      {vec_str({"a", "b"}), R"(["a","b"])"},
      {vec_str({}), "[]"},
      {Value::Date(ymd(2023, 1, 5)), R"("2023-01-05")"},
      {Value::Date(ymd(10000, 1, 1)), R"("+10000-01-01")"},
      {Value::DateTime(dt(2023, 1, 5, 10, 0, 0)), R"("2023-01-05T10:00:00")"},
      {Value::DateTime(dt(2023, 1, 5, 10, 0, 0, 500'000'000)), R"("2023-01-05T10:00:00.500")"},
      {Value::WithAlias("x", Value::Num(2.0f)), R"({"alias":"x","value":2.0})"},
      {Value::WithAlias(std::nullopt, vec_int({1})), R"({"alias":null,"value":[1]})"},
      {Value::Map({{name("m"), Value::WithAlias("x", kOneEntryMap)}}),
       R"({"m":{"alias":"x","value":{"a":1.0}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::debug_string(c.v));
    EXPECT_EQ(c.v.to_json(), c.want);
  }
}

TEST(ValueType, JsonWriting) {
  // A ValueType is written as its debug name, so NotCalculatedYet is written in full rather than
  // as ?.
  platform::json::Writer w;
  w.start_array();
  write_json(w, ValueType::VecCat);
  write_json(w, ValueType::NotCalculatedYet);
  w.end_array();
  EXPECT_EQ(w.take(), R"(["VecCat","NotCalculatedYet"])");
}

// The reader tries the variants in declaration order; the first that takes
// the whole JSON value wins.
TEST(Value, JsonReading) {
  struct Case {
    const char* json;
    std::optional<Value> want;  // none: "data did not match any variant ..."
  };
  // Every JSON number reads as Num, never as Int, rounded to the nearest float: 2147483648 and
  // 16777217 lose their exact value, and -3.4028235677e38 rounds to the lowest float instead of
  // being refused. An empty array reads as VecBool. A repeated key keeps its last value.
  const Value num1 = Value::Num(1.0f);
  // A two-item array whose first item is a string or null reads as an alias pair. An object that
  // is a valid map stays a map even with alias and value keys. An object whose extra entry fits no
  // map, such as [null] or [1, "a"], reads as an alias through its value key.
  const Case cases[] = {
      {"null", Value::None()},
      {"true", Value::Bool(true)},
      {"1", num1},
      {"2147483648", Value::Num(2147483648.0f)},
      {"16777217", Value::Num(16777216.0f)},
      {"-5", Value::Num(-5.0f)},
      {"0.1", Value::Num(0.1f)},
      {"18446744073709551615", Value::Num(18446744073709551615.0f)},
      {"3.4028235e38", Value::Num(std::numeric_limits<float>::max())},
      {"-3.4028235677e38", Value::Num(-std::numeric_limits<float>::max())},
      {R"("2023-01-05")", Value::Str("2023-01-05")},
      {R"("a\u00e9")", Value::Str("a\xc3\xa9")},
      {"{}", map_num({})},
      {R"({"a": 1, "b": 2.5})", map_num({{name("a"), 1.0f}, {name("b"), 2.5f}})},
      {R"({"a": 1, "a": 2})", map_num({{name("a"), 2.0f}})},
      {R"({"a": "x"})", map_str({{name("a"), "x"}})},
      {"[]", vec_bool({})},
      {"[true, false]", vec_bool({true, false})},
      {"[1, 2.5]", vec_num({1.0f, 2.5f})},
      {R"(["a", "b"])", vec_str({"a", "b"})},
      {R"({"a": 1, "b": "x"})", Value::Map({{name("a"), num1}, {name("b"), Value::Str("x")}})},
      {R"({"a": null})", Value::Map({{name("a"), Value::None()}})},
      // Only the value a repeated name keeps decides the map's kind.
      {R"({"a": 1, "a": "x"})", map_str({{name("a"), "x"}})},
      {R"({"a": "x", "a": 1})", map_num({{name("a"), 1.0f}})},
      {R"({"a": [1, "x"], "a": 1, "b": 2})", map_num({{name("a"), 1.0f}, {name("b"), 2.0f}})},
      {R"({"a": 1, "b": null, "a": "x"})", Value::Map({{name("a"), Value::Str("x")}, {name("b"), Value::None()}})},
      {R"({"m": {"a": "x", "a": 1}, "v": true})",
       Value::Map({{name("m"), map_num({{name("a"), 1.0f}})}, {name("v"), Value::Bool(true)}})},
      {R"({"m": {"a": 1}, "v": [true]})",
       Value::Map({{name("m"), map_num({{name("a"), 1.0f}})}, {name("v"), vec_bool({true})}})},
      {R"({"alias": "x", "value": 1})", Value::Map({{name("alias"), Value::Str("x")}, {name("value"), num1}})},
      {R"({"value": 1, "value": true})", Value::Map({{name("value"), Value::Bool(true)}})},
      {R"(["a", 1])", Value::WithAlias("a", num1)},
      {"[null, true]", Value::WithAlias(std::nullopt, Value::Bool(true))},
      {"[null, null]", Value::WithAlias(std::nullopt, Value::None())},
      {R"(["a", ["b", 1]])", Value::WithAlias("a", Value::WithAlias("b", num1))},
      {R"(["a", {"b": 1}])", Value::WithAlias("a", map_num({{name("b"), 1.0f}}))},
      {R"({"value": 1, "other": [1, "a"]})", Value::WithAlias(std::nullopt, num1)},
      {R"({"other": [null], "alias": "x", "value": [1, 2]})", Value::WithAlias("x", vec_num({1.0f, 2.0f}))},
      {R"({"alias": null, "value": 1, "x": [null]})", Value::WithAlias(std::nullopt, num1)},
      {R"({"value": {"value": 1, "x": [null]}, "x": [null]})",
       Value::WithAlias(std::nullopt, Value::WithAlias(std::nullopt, num1))},
      {R"([1, "a"])", std::nullopt},
      {"[null]", std::nullopt},
      {"[[1], [2]]", std::nullopt},
      {R"([true, 1])", std::nullopt},
      {R"(["a", 1, 2])", std::nullopt},
      {R"(["a", [1, "a"]])", std::nullopt},
      {R"({"x": [null]})", std::nullopt},
      {R"({"a": {"b": [1, "x"]}})", std::nullopt},
      {R"({"value": [1, "a"], "x": 1})", std::nullopt},
      {R"({"alias": 1, "value": 1, "x": [null]})", std::nullopt},
      {R"({"alias": "x", "x": [null]})", std::nullopt},
      {R"({"value": 1, "value": 2, "x": [null]})", std::nullopt},
      {R"({"a": 1, "a": [1, "x"]})", std::nullopt},
      {R"({"alias": "x", "alias": "y", "value": 1, "x": [null]})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const Result<Value> got = Value::from_json_text(c.json);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, *c.want) << platform::debug_string(*got);
    } else {
      ASSERT_FALSE(got.has_value()) << platform::debug_string(*got);
      // The mismatch error points at the input's length as its column, since the whole value was
      // read before every variant failed.
      EXPECT_EQ(got.error().to_string(),
                "data did not match any variant of untagged enum Value at line 1 column " +
                    std::to_string(std::string_view(c.json).size()));
    }
  }
}

// A number no float holds would read as an infinity, which the writer writes
// as null: refused where it stands, as numbers beyond a double are, wherever
// it is nested and before any variant is tried.
TEST(Value, JsonReadingRefusesNumbersBeyondFloat) {
  struct Case {
    const char* json;
    int column;
  };
  // Each column is the 1-based position of the refused number's first character. In [1, 3.5e38]
  // that is 5, after the bracket, the 1, the comma and the space.
  const Case cases[] = {
      {"3.4028236e38", 1},
      {"-1e39", 1},
      {"1e308", 1},
      {"[1, 3.5e38]", 5},
      {R"({"a": {"b": [0, -1e39]}})", 17},
      {R"(["x", 1e39])", 7},
      {R"([1e39, "a"])", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const Result<Value> got = Value::from_json_text(c.json);
    ASSERT_FALSE(got.has_value()) << platform::debug_string(*got);
    EXPECT_EQ(got.error().to_string(), "number out of range at line 1 column " + std::to_string(c.column));
  }
}

TEST(Value, JsonReadingKeepsNegativeZero) {
  // -0 has no fraction, yet it reads as a float with its sign bit kept, not as an integer zero.
  const Result<Value> v = Value::from_json_text("-0");
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(v->is<float>());
  EXPECT_TRUE(std::signbit(*v->get_if<float>()));
}

// A syntax error inside the value is reported as such, not as a mismatch.
TEST(Value, JsonReadingReportsSyntaxErrors) {
  // The inputs break JSON grammar with a trailing comma, an unclosed array, trailing text and a
  // leading zero. Each error carries a position but must not be the untagged-variant mismatch.
  for (const char* json : {R"({"a": [1, })", "[1, 2", "{\"a\": 1} x", "01"}) {
    SCOPED_TRACE(json);
    const Result<Value> got = Value::from_json_text(json);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string().find("untagged"), std::string::npos) << got.error().to_string();
    EXPECT_NE(got.error().to_string().find(" at line 1 column "), std::string::npos);
  }
}

// Nesting where both the map and the aliased form must look at "value" at
// every level: reading it once per level keeps this linear, where reading it
// again for the second attempt would take 2^depth steps.
TEST(Value, JsonReadingIsLinearInNesting) {
  const int depth = 120;
  std::string json;
  // Each level holds an x entry of [null], which fits no map, so every level must also be read as
  // an alias through its value key. With 120 levels, reading the inner value again for each
  // attempt would never finish.
  for (int i = 0; i < depth; ++i) json += R"({"x": [null], "value": )";
  json += "1";
  for (int i = 0; i < depth; ++i) json += "}";
  const Result<Value> got = Value::from_json_text(json);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  // The result must be exactly 120 nested aliases, each with no name, around Num(1).
  const Value* v = &*got;
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(v->kind(), Value::Kind::ValueWithAlias);
    v = &(*v->get_if<Box<ValueWithAlias>>())->value;
  }
  EXPECT_EQ(*v, Value::Num(1.0f));
}

// What the writer writes does not always read back as itself.
TEST(Value, JsonRoundTrip) {
  // The losses come from the writer's forms: Int and VecInt become floats, a Date becomes a
  // string, and Wildcard and NaN become null. The alias object reads back as a plain map, because
  // a valid map wins over the alias reading; an alias of a string becomes MapStr.
  struct Case {
    Value written;
    Value read;
  };
  // The largest finite float and 1e-45, which rounds to the smallest subnormal, come back exactly,
  // so the writer prints enough digits for both.
  const Case cases[] = {
      {Value::Int(3), Value::Num(3.0f)},
      {Value::Num(0.1f), Value::Num(0.1f)},
      {Value::Num(3.4028235e38f), Value::Num(3.4028235e38f)},
      {Value::Num(1e-45f), Value::Num(1e-45f)},
      {Value::Date(ymd(2023, 1, 5)), Value::Str("2023-01-05")},
      {Value::Wildcard(), Value::None()},
      {Value::Num(kNaN), Value::None()},
      {vec_int({1, 2}), vec_num({1.0f, 2.0f})},
      {vec_str({"a", "b"}), vec_str({"a", "b"})},
      {Value::WithAlias("x", Value::Num(2.0f)), Value::Map({{name("alias"), Value::Str("x")}, {name("value"), Value::Num(2.0f)}})},
      {Value::WithAlias("x", Value::Str("y")), map_str({{name("alias"), "x"}, {name("value"), "y"}})},
      {Value::Map({{name("a"), Value::Num(1.0f)}, {name("b"), Value::Str("x")}}),
       Value::Map({{name("a"), Value::Num(1.0f)}, {name("b"), Value::Str("x")}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::debug_string(c.written));
    const Result<Value> got = Value::from_json_text(c.written.to_json());
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, c.read) << platform::debug_string(*got);
  }
}

// The events dump's form: every value an event can hold reads back as itself,
// aliased values (in every nesting) included.
TEST(Value, JsonReadBackFormReadsBackAsItself) {
  // write_json_read_back writes an alias as the pair [alias, value] except when the value is a
  // string. For a string it writes the object form with an extra not_a_map entry of [null], which
  // no map accepts, so the reader must take the alias reading. A map with a key named alias stays
  // a pair-wrapped map and reads back as itself.
  struct Case {
    Value value;
    const char* json;  // "" where map order would make the text vary
  };
  const Case cases[] = {
      {Value::WithAlias("al", Value::Num(3.0f)), R"(["al",3.0])"},
      {Value::WithAlias(std::nullopt, Value::Num(3.0f)), "[null,3.0]"},
      {Value::WithAlias(std::nullopt, Value::Str("x")), R"([null,"x"])"},
      {Value::WithAlias("al", Value::None()), R"(["al",null])"},
      {Value::WithAlias("al", vec_str({"a", "b"})), R"(["al",["a","b"]])"},
      {Value::WithAlias("al", Value::WithAlias("b", Value::Bool(true))), R"(["al",["b",true]])"},
      // The pair of two texts would be a list of texts.
      {Value::WithAlias("al", Value::Str("x")), R"({"alias":"al","value":"x","not_a_map":[null]})"},
      {Value::WithAlias("al", Value::WithAlias("b", Value::Str("x"))),
       R"(["al",{"alias":"b","value":"x","not_a_map":[null]}])"},
      {Value::WithAlias("al", map_num({{name("alias"), 1.0f}})), R"(["al",{"alias":1.0}])"},
      {Value::Map({{name("m"), Value::WithAlias("al", Value::Num(1.0f))}}), R"({"m":["al",1.0]})"},
      {Value::Map({{name("a"), Value::WithAlias("al", Value::Str("x"))}, {name("b"), Value::Num(1.0f)}}), ""},
      {Value::Num(-0.0f), "-0.0"},
      {Value::Num(3.4028235e38f), "3.4028235e38"},
      {map_str({{name("alias"), "x"}, {name("value"), "y"}}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::debug_string(c.value));
    platform::json::Writer w;
    c.value.write_json_read_back(w);
    const std::string written = w.take();
    // Only the first character is tested, so an empty want skips the textual check while the
    // read-back check below still runs.
    if (*c.json != '\0') {
      EXPECT_EQ(written, c.json);
    }
    const Result<Value> got = Value::from_json_text(written);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, c.value) << platform::debug_string(*got);
  }
}

}  // namespace
}  // namespace veltrane::value
