#include "base/json.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace corvane::base {
namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The UTF-16 code unit of the escape `\uXXXX` that starts at `at`, if it is one.
std::optional<char16_t> escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  char16_t unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    if (!is_hex_digit(c)) return std::nullopt;
    const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    unit = static_cast<char16_t>(unit * 16 + digit);
  }
  return unit;
}

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// What the reader needs to know before it starts: it would accept nesting
// until the stack runs out, and it refuses an escaped surrogate without its
// other half, which JSON.stringify writes for a lone surrogate in a string.
struct Prescan {
  std::optional<std::size_t> too_deep_at;  // offset of the first bracket past the limit
  // The text with each lone surrogate's escape turned into `\ufffd` (the same
  // length, so the reader's error offsets stay true); nothing when none.
  std::optional<std::string> repaired;
};

Prescan prescan(std::string_view text) {
  Prescan found;
  int depth = 0;
  bool in_string = false;
  const auto replace_lone = [&](std::size_t escape) {
    if (!found.repaired) found.repaired.emplace(text);
    found.repaired->replace(escape, 6, "\\ufffd");
  };
  constexpr auto none = std::string_view::npos;
  std::size_t high_escape = none;  // a high surrogate's escape, waiting for the low half right after it
  const auto high_is_lone = [&] {
    if (high_escape != none) replace_lone(std::exchange(high_escape, none));
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        if (++depth > max_json_depth) {
          found.too_deep_at = i;
          return found;
        }
      } else if (c == ']' || c == '}') {
        --depth;
      }
      continue;
    }
    if (const auto unit = escaped_unit(text, i)) {
      if (is_high_surrogate(*unit)) {
        high_is_lone();
        high_escape = i;
      } else if (is_low_surrogate(*unit)) {
        if (high_escape != none) high_escape = none;  // a proper pair
        else replace_lone(i);
      } else {
        high_is_lone();
      }
      i += 5;
      continue;
    }
    high_is_lone();
    if (c == '\\') ++i;
    else if (c == '"') in_string = false;
  }
  high_is_lone();
  return found;
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string reader_description(std::string_view what) {
  if (const auto end = what.find("] "); what.starts_with("[json.exception.") && end != std::string_view::npos)
    what.remove_prefix(end + 2);
  return std::string(what);
}

}  // namespace

std::expected<Json, std::string> parse_json(std::string_view text) {
  // The reader skips a UTF-8 byte-order mark, but it is not JSON white space.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected("parse error at line 1, column 1: unexpected byte-order mark");
  }
  const auto found = prescan(text);
  if (found.too_deep_at) {
    return std::unexpected(
        fmt::format("nesting deeper than {} levels at byte {}", max_json_depth, *found.too_deep_at + 1));
  }
  // A lone surrogate reads as U+FFFD, as text from Windows does.
  if (found.repaired) text = *found.repaired;
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& error) {
    return std::unexpected(reader_description(error.what()));
  }
}

std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace corvane::base
