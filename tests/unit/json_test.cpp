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

// JSON.stringify writes a lone UTF-16 surrogate as its escape; it reads as
// U+FFFD, the way text from Windows does, and proper pairs stay one character.
TEST(Json, LoneSurrogateEscapesReadAsReplacementCharacter) {
  const std::string replacement = "\xEF\xBF\xBD";
  const std::string grinning = "\xF0\x9F\x98\x80";  // U+1F600
  const std::pair<std::string, std::string> cases[] = {
      {R"("\ud800")", replacement},
      {R"("\uDBFF")", replacement},
      {R"("\udc00")", replacement},
      {R"("a\ud800b")", "a" + replacement + "b"},
      {R"("\ud83d\ude00")", grinning},
      {R"("\uD83D\uDE00")", grinning},
      {R"("\ud800\ud83d\ude00")", replacement + grinning},
      {R"("\ud83d\ude00\ude00")", grinning + replacement},
      {R"("\ude00\ud83d")", replacement + replacement},
      {R"("\ud83d\n\ude00")", replacement + "\n" + replacement},
      {R"("\ud83d \ude00")", replacement + " " + replacement},
      {R"("\ud83d\u0041")", replacement + "A"},
      // An escaped backslash: what follows is text, not an escape.
      {R"("\\ud800")", R"(\ud800)"},
      {R"("\\\ud800")", "\\" + replacement},
  };
  for (const auto& [input, text] : cases) {
    SCOPED_TRACE(input);
    const auto value = parse_json(input);
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_EQ(value->get<std::string>(), text);
  }

  // Names too, and deep inside the value.
  const auto object = parse_json(R"({"\udfff": [{"x": "\ud800"}], "ok": "\u00e9"})");
  ASSERT_TRUE(object.has_value()) << object.error();
  EXPECT_EQ(to_json_text(*object), "{\"" + replacement + "\":[{\"x\":\"" + replacement + "\"}],\"ok\":\"\xC3\xA9\"}");

  // Text that is not JSON stays refused, at the same place.
  const auto broken = parse_json(R"(["\ud800", x])");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("parse error at line 1, column 12:")) << broken.error();
  for (const char* unfinished : {R"("\ud800)", R"("\ud8)", R"("\ud800\u)"}) {
    SCOPED_TRACE(unfinished);
    EXPECT_FALSE(parse_json(unfinished).has_value());
  }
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
