#include <gtest/gtest.h>

#include "base/json.h"

namespace corvane::base {
namespace {

TEST(Json, CompactTextKeepsNumberKindsAndOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"3.0", "3.0"},
      {"2.5", "2.5"},
      {"-3", "-3"},
      {"1e3", "1000.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"\"a\\\"b\\n\\u0001\"", "\"a\\\"b\\n\\u0001\""},
      {"{ \"z\" : 1 , \"a\" : [ true , null ] }", "{\"z\":1,\"a\":[true,null]}"},
  };
  for (const auto& [input, text] : cases) {
    SCOPED_TRACE(input);
    const auto value = parse_json(input);
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_EQ(to_json_text(*value), text);
  }
}

TEST(Json, WritingOddTextNeverThrows) {
  EXPECT_EQ(to_json_text(Json(std::string("a\xFF" "b"))), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(Json, RefusesWhatIsNotOneJsonValue) {
  for (const char* input : {"", "{} x", "{}\v", "\xEF\xBB\xBF{}", "{\"a\":1,}", "[1] [2]", "// c\n{}", "'a'"}) {
    SCOPED_TRACE(input);
    const auto value = parse_json(input);
    ASSERT_FALSE(value.has_value());
    EXPECT_FALSE(value.error().empty());
    EXPECT_FALSE(value.error().starts_with("[json.exception")) << value.error();
  }
  EXPECT_TRUE(parse_json(" \t\r\n{}\n ").has_value());
}

TEST(Json, NestingLimit) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(nested(max_json_depth)).has_value());
  EXPECT_FALSE(parse_json(nested(max_json_depth + 1)).has_value());
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(parse_json("[\"" + std::string(500, '[') + "\"]").has_value());
  // Far past the limit fails as a value, not by exhausting the stack.
  EXPECT_FALSE(parse_json(std::string(100000, '[')).has_value());
}

}  // namespace
}  // namespace corvane::base
