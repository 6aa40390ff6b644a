#include "util/json_value.h"

#include <gtest/gtest.h>

namespace tq {
namespace {

// Members come out ordered by the bytes of their keys (upper case before
// lower case, bytes above 0x7F last), whatever order they were set in; a key
// set twice keeps its last value.
TEST(JsonValue, ObjectMembersInByteOrder) {
  JsonValue v = JsonValue::object();
  v.set("b", JsonValue::number_u64(1));
  v.set("\xC3\xA9", JsonValue::null());
  v.set("B", JsonValue::boolean(true));
  v.set("a", JsonValue::array());
  v.set("b", JsonValue::number_f64(0.5));
  v.set("ab", JsonValue::string("x"));
  EXPECT_EQ(json_text(v), "{\n  \"B\": true,\n  \"a\": [],\n  \"ab\": \"x\",\n  \"b\": 0.5,\n  \"\xC3\xA9\": null\n}");
  ASSERT_NE(v.find("ab"), nullptr);
  EXPECT_EQ(v.find("ab")->s, "x");
  EXPECT_EQ(v.find("c"), nullptr);
  EXPECT_EQ(JsonValue::object().find("a"), nullptr);
  EXPECT_EQ(json_text(JsonValue::object()), "{}");
}

}  // namespace
}  // namespace tq
