#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "base/base64.h"

namespace corvane::base {
namespace {

// The decoder sees an exact-size buffer, so a sanitizer catches any overread.
template <typename Decoder>
auto decode_exact(std::string_view text, Decoder decoder) {
  auto buffer = std::make_unique<char[]>(text.size());
  std::copy(text.begin(), text.end(), buffer.get());
  return decoder(std::string_view(buffer.get(), text.size()));
}
auto decode_exact(std::string_view text) { return decode_exact(text, decode_base64_unpadded); }
auto decode_text_exact(std::string_view text) { return decode_exact(text, decode_base64_text); }

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The rules one bit at a time, as plainly as they read: the first character
// outside the alphabet, then a lone last symbol, then spare bits in the last one.
std::expected<std::vector<std::uint8_t>, std::string> reference_unpadded(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (alphabet.find(text[i]) == std::string_view::npos)
      return std::unexpected("Invalid symbol " + std::to_string(static_cast<unsigned char>(text[i])) + ", offset " +
                             std::to_string(i) + ".");
  }
  if (text.size() % 4 == 1) return std::unexpected("Invalid input length: " + std::to_string(text.size()));
  std::vector<std::uint8_t> bytes;
  std::uint32_t bits = 0;
  int pending = 0;
  for (const char c : text) {
    bits = (bits << 6 | static_cast<std::uint32_t>(alphabet.find(c))) & 0xFFF;
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      bytes.push_back(static_cast<std::uint8_t>(bits >> pending));
    }
  }
  if ((bits & ((1U << pending) - 1)) != 0) {
    const std::size_t last = text.size() - 1;
    return std::unexpected("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[last])) +
                           ", offset " + std::to_string(last) + ".");
  }
  return bytes;
}

// What decode_base64_text is defined as: white space out, the final "=" run
// out, then the unpadded rules.
std::expected<std::vector<std::uint8_t>, std::string> reference_text(std::string_view text) {
  std::string symbols;
  for (const char c : text) {
    if (std::string_view(" \t\n\f\r").find(c) == std::string_view::npos) symbols.push_back(c);
  }
  while (!symbols.empty() && symbols.back() == '=') symbols.pop_back();
  return reference_unpadded(symbols);
}

std::string encode(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (n > 1) group |= std::uint32_t{bytes[i + 1]} << 8;
    if (n > 2) group |= bytes[i + 2];
    for (std::size_t k = 0; k <= n; ++k) text.push_back(alphabet[(group >> (18 - 6 * k)) & 0x3F]);
  }
  return text;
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

TEST(Base64Text, WhiteSpaceAndFinalEqualsRun) {
  const std::pair<const char*, const char*> decoded[] = {
      {"TWFu", "Man"},       {"TW Fu", "Man"},   {"\tT\rW\fF\nu ", "Man"}, {"TWE=", "Ma"},
      {"TWE = =\n", "Ma"},  {"TQ==", "M"},      {"TQ", "M"},              {"TWFuTWFu\r\nTQ", "ManManM"},
      {"=\n=", ""},         {"", ""},           {"  \n", ""},
  };
  for (const auto& [text, bytes] : decoded) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decode_text_exact(text), std::vector<std::uint8_t>(bytes, bytes + std::strlen(bytes)));
  }
  // Offsets count the text without its white space and final "=" run, also
  // when the fault comes after groups decoded at full speed.
  const std::pair<const char*, const char*> refused[] = {
      {"TWFu TWFu\nTW=u", "Invalid symbol 61, offset 10."},
      {"TWFuTWFuTWFuT\vWFu", "Invalid symbol 11, offset 13."},
      {"TWFu TW-u", "Invalid symbol 45, offset 6."},
      {"TWFu\nT==", "Invalid input length: 5"},
      {"TWFu\nTR==\n", "Invalid last symbol 82, offset 5."},
      {"TWFuTWF=\n", "Invalid last symbol 70, offset 6."},
  };
  for (const auto& [text, message] : refused) {
    SCOPED_TRACE(text);
    const auto result = decode_text_exact(text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), message);
  }
}

// Line-wrapped output of common encoders (76 columns, LF or CRLF) decodes as
// the same text on one line.
TEST(Base64Text, WrappedLinesDecodeAsOneLine) {
  std::vector<std::uint8_t> bytes(1000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::string line = encode(bytes);
  for (const char* end : {"\n", "\r\n"}) {
    std::string wrapped;
    for (std::size_t i = 0; i < line.size(); i += 76) wrapped += line.substr(i, 76) + end;
    EXPECT_EQ(decode_text_exact(wrapped), bytes);
  }
}

// The one-pass decoders against the rules written plainly, on encodings of
// random bytes with white space, "=", foreign bytes and cuts thrown in: the
// same bytes or the same message, every time.
TEST(Base64Text, AgreesWithTheRulesOnMangledInput) {
  std::mt19937 random(20240611);
  const std::string inserts = " \t\n\f\r\v=-_.\x80\xFF\x00A";
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::uint8_t> bytes(pick(40));
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    std::string text = encode(bytes);
    if (pick(2) == 0) text.append(pick(4), '=');
    const std::size_t changes = pick(4);
    for (std::size_t k = 0; k < changes; ++k) {
      const std::size_t at = pick(text.size() + 1);
      switch (pick(4)) {
        case 0:
          text.insert(at, 1, inserts[pick(inserts.size())]);
          break;
        case 1:
          if (at < text.size()) text[at] = static_cast<char>(random());
          break;
        case 2:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          text.insert(at, std::string(pick(3) + 1, " \n="[pick(3)]));
          break;
      }
    }
    SCOPED_TRACE(testing::PrintToString(text));
    ASSERT_EQ(decode_text_exact(text), reference_text(text));
    ASSERT_EQ(decode_exact(text), reference_unpadded(text));
  }
}

// What a device answers goes back to the page padded; both decoders read it
// back, whatever the bytes and however many are left for the last group.
TEST(Base64, EncodesWhatTheDecodersReadBack) {
  EXPECT_EQ(encode_base64(std::vector<std::uint8_t>{}), "");
  EXPECT_EQ(encode_base64(std::vector<std::uint8_t>{'M'}), "TQ==");
  EXPECT_EQ(encode_base64(std::vector<std::uint8_t>{'M', 'a'}), "TWE=");
  EXPECT_EQ(encode_base64(std::vector<std::uint8_t>{0xFB, 0xFF, 0xBF}), "+/+/");
  std::mt19937 random(20261214);
  for (std::size_t size = 0; size < 200; ++size) {
    std::vector<std::uint8_t> bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    const std::string text = encode_base64(bytes);
    SCOPED_TRACE(text);
    EXPECT_EQ(text.size() % 4, 0U);
    std::string unpadded = text;
    while (unpadded.ends_with('=')) unpadded.pop_back();
    EXPECT_EQ(unpadded, encode(bytes));
    EXPECT_EQ(decode_text_exact(text), bytes);
  }
}

}  // namespace
}  // namespace corvane::base
