// JSON for the bridge: member order is kept, and unsigned, negative and
// fractional numbers stay apart (validation messages depend on both).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::base {

using Json = nlohmann::ordered_json;

inline constexpr int max_json_depth = 128;

// One JSON value; only JSON white space (space, tab, CR, LF) may follow it,
// and nesting deeper than max_json_depth is refused. An escaped UTF-16
// surrogate without its other half (JSON.stringify writes one for a lone
// surrogate) reads as U+FFFD. The error is the reader's description of the
// fault.
std::expected<Json, std::string> parse_json(std::string_view text);

// Compact JSON text. Never throws: invalid UTF-8 in strings is replaced.
std::string to_json_text(const Json& value);

}  // namespace corvane::base

namespace corvane::base {

// A JSON array of records, each written by its own to_json (found by ADL).
template <typename Range>
Json to_json_array(const Range& items) {
  Json array = Json::array();
  for (const auto& item : items) array.push_back(to_json(item));
  return array;
}

}  // namespace corvane::base
