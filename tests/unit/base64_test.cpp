#include <gtest/gtest.h>

#include <memory>

#include "base/base64.h"

namespace corvane::base {
namespace {

// The decoder sees an exact-size buffer, so a sanitizer catches any overread.
auto decode_exact(std::string_view text) {
  auto buffer = std::make_unique<char[]>(text.size());
  std::copy(text.begin(), text.end(), buffer.get());
  return decode_base64_unpadded(std::string_view(buffer.get(), text.size()));
}

TEST(Base64, DecodesEveryGroupLength) {
  EXPECT_EQ(decode_exact(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(decode_exact("TQ"), (std::vector<std::uint8_t>{'M'}));
  EXPECT_EQ(decode_exact("TWE"), (std::vector<std::uint8_t>{'M', 'a'}));
  EXPECT_EQ(decode_exact("TWFu"), (std::vector<std::uint8_t>{'M', 'a', 'n'}));
  EXPECT_EQ(decode_exact("+/+/"), (std::vector<std::uint8_t>{0xFB, 0xFF, 0xBF}));
}

TEST(Base64, Refusals) {
  const std::pair<const char*, const char*> cases[] = {
      {"T", "Invalid input length: 1"},
      {"TWFuT", "Invalid input length: 5"},
      {"TW=u", "Invalid symbol 61, offset 2."},
      {"TWFu\x80", "Invalid symbol 128, offset 4."},
      {"TR", "Invalid last symbol 82, offset 1."},
      {"TWF", "Invalid last symbol 70, offset 2."},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    const auto result = decode_exact(text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), message);
  }
}

}  // namespace
}  // namespace corvane::base
