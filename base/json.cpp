#include "base/json.h"

#include <optional>

#include <fmt/format.h>

namespace corvane::base {
namespace {

// The reader would accept nesting until the stack runs out; count it first.
// Returns the offset of the first bracket past the limit, if any.
std::optional<std::size_t> too_deep_at(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_json_depth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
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
  if (const auto offset = too_deep_at(text)) {
    return std::unexpected(fmt::format("nesting deeper than {} levels at byte {}", max_json_depth, *offset + 1));
  }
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
