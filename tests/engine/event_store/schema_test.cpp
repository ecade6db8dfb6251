/*
 * Tests how a Schema, which maps event types to attribute names and their ValueTypes, is written
 * by schema_to_json as indented JSON and by debug_append as a one-line debug form, and checks that
 * both keep insertion order.
 */
#include "engine/event_store/schema.h"

#include <string>

#include <gtest/gtest.h>

namespace veltrane::event_store {
namespace {

TEST(SchemaStore, JsonIndentedByTwoSpaces) {
  Schema empty;
  EXPECT_EQ(schema_to_json(empty), "{}");

  Schema one;
  one["purchase"].emplace(AttributeName("price"), ValueType::Num);
  // Indexing alone adds the type with no attributes, which is written as {}.
  one["visit"];
  one["later"].emplace(AttributeName("state"), ValueType::NotCalculatedYet);
  one["purchase"].emplace(AttributeName("amount"), ValueType::Int);
  // Keys in first-seen order at both levels, the same in every run.
  EXPECT_EQ(schema_to_json(one),
            "{\n"
            "  \"purchase\": {\n"
            "    \"price\": \"Num\",\n"
            "    \"amount\": \"Int\"\n"
            "  },\n"
            "  \"visit\": {},\n"
            "  \"later\": {\n"
            "    \"state\": \"NotCalculatedYet\"\n"
            "  }\n"
            "}");
  // Enough types and names that a hash order would show: still first-seen.
  Schema many;
  std::string want = "{";
  for (int i = 0; i < 40; ++i) {
    // Since 17 and 40 share no factor, each i gives a distinct type: i=1 gives t17 and i=2 gives
    // t34. All 40 types are added out of numeric order.
    const std::string type = "t" + std::to_string((i * 17) % 40);
    many[type].emplace(AttributeName("z" + std::to_string(i)), ValueType::Bool);
    // "a" goes in after "z", so a sorted order would put it first.
    many[type].emplace(AttributeName("a" + std::to_string(i)), ValueType::Str);
    want += std::string(i ? ", " : "") + "\"" + type + "\": {AttributeName(\"z" + std::to_string(i) +
            "\"): Bool, AttributeName(\"a" + std::to_string(i) + "\"): Str}";
  }
  std::string out;
  debug_append(out, many);
  EXPECT_EQ(out, want + "}");
}

TEST(SchemaStore, DebugForm) {
  Schema schema;
  std::string out;
  debug_append(out, schema);
  EXPECT_EQ(out, "{}");
  schema["purchase"].emplace(AttributeName("price"), ValueType::Num);
  schema["visit"];
  out.clear();
  debug_append(out, schema);
  EXPECT_EQ(out, "{\"purchase\": {AttributeName(\"price\"): Num}, \"visit\": {}}");
}

}  // namespace
}  // namespace veltrane::event_store
