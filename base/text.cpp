#include "base/text.h"

#include <cstdint>

namespace corvane::base {
namespace {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length in bytes of a white-space character encoded at the front of `text`, or 0.
std::size_t leading_space_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<std::uint8_t>(text[0]);
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  if ((b0 & 0xE0) == 0xC0 && text.size() >= 2) {
    const char32_t c = (char32_t{b0} & 0x1F) << 6 | (static_cast<std::uint8_t>(text[1]) & 0x3F);
    return is_white_space(c) ? 2 : 0;
  }
  if ((b0 & 0xF0) == 0xE0 && text.size() >= 3) {
    const char32_t c = (char32_t{b0} & 0x0F) << 12 | (static_cast<std::uint8_t>(text[1]) & 0x3F) << 6 |
                       (static_cast<std::uint8_t>(text[2]) & 0x3F);
    return is_white_space(c) ? 3 : 0;
  }
  return 0;  // no white space outside the BMP
}

// Length in bytes of a white-space character encoded at the end of `text`, or 0.
std::size_t trailing_space_length(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    const auto tail = text.substr(text.size() - length);
    const auto lead = static_cast<std::uint8_t>(tail[0]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look one further back
    return leading_space_length(tail) == length ? length : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (const auto n = leading_space_length(text)) text.remove_prefix(n);
  while (const auto n = trailing_space_length(text)) text.remove_suffix(n);
  return text;
}

std::string html_escaped(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

}  // namespace corvane::base
