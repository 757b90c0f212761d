// Small text helpers shared by validation and the panel policy.
#pragma once

#include <string>
#include <string_view>

namespace corvane::base {

// Removes Unicode White_Space characters (UTF-8 encoded) from both ends.
std::string_view trim_unicode_whitespace(std::string_view text);

// `text` as HTML text or a quoted attribute's value: & < > " ' escaped.
std::string html_escaped(std::string_view text);

}  // namespace corvane::base
