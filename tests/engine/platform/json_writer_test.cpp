/*
 * Checks that one sequence of writer calls gives compact and indented JSON that differ only in
 * white space and escape strings the same way, and that take() leaves the writer ready for another
 * value.
 */
#include "engine/platform/json_writer.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::platform::json {
namespace {

TEST(JsonWriter, WritesCompactAndIndentedForms) {
  auto write = [](Writer& w) {
    w.start_object();
    w.key("a");
    w.int64(-1);
    w.key("b");
    w.start_array();
    w.boolean(true);
    w.null();
    w.raw_number("1.5");
    w.end_array();
    w.key("c");
    w.start_object();
    w.end_object();
    w.key("d");
    w.start_array();
    w.end_array();
    w.key("e\"");
    w.string("x\n\x01/\xC3\xA9");
    w.end_object();
  };
  Writer compact;
  write(compact);
  EXPECT_EQ(compact.take(),
            R"({"a":-1,"b":[true,null,1.5],"c":{},"d":[],"e\"":"x\n\u0001/)" "\xC3\xA9" R"("})");
  Writer indented(Writer::Style::Indented);
  write(indented);
  // Empty containers stay {} and [] even when indented, and each nested level adds two spaces.
  EXPECT_EQ(indented.take(),
            "{\n  \"a\": -1,\n  \"b\": [\n    true,\n    null,\n    1.5\n  ],\n  \"c\": {},\n  \"d\": [],\n"
            "  \"e\\\"\": \"x\\n\\u0001/\xC3\xA9\"\n}");
  // The writer is reusable after take().
  compact.uint64(18446744073709551615u);
  EXPECT_EQ(compact.take(), "18446744073709551615");
}

}  // namespace
}  // namespace veltrane::platform::json
