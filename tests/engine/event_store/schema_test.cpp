#include "engine/event_store/schema.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace veltrane::event_store {
namespace {

TEST(SchemaStore, JsonIndentedByTwoSpaces) {
  Schema empty;
  EXPECT_EQ(schema_to_json(empty), "{}");

  Schema one;
  one["purchase"].emplace(AttributeName("price"), ValueType::Num);
  one["visit"];
  one["later"].emplace(AttributeName("state"), ValueType::NotCalculatedYet);
  const std::string json = schema_to_json(one);
  // Key order follows the hash maps; check each block and the framing.
  EXPECT_EQ(json.front(), '{');
  EXPECT_EQ(json.substr(json.size() - 2), "\n}");
  EXPECT_NE(json.find("\n  \"purchase\": {\n    \"price\": \"Num\"\n  }"), std::string::npos) << json;
  EXPECT_NE(json.find("\n  \"visit\": {}"), std::string::npos) << json;
  EXPECT_NE(json.find("\"state\": \"NotCalculatedYet\""), std::string::npos) << json;
  EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 8) << json;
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
  EXPECT_TRUE(out == "{\"purchase\": {AttributeName(\"price\"): Num}, \"visit\": {}}" ||
              out == "{\"visit\": {}, \"purchase\": {AttributeName(\"price\"): Num}}")
      << out;
}

}  // namespace
}  // namespace veltrane::event_store
