// UTS #46 ToASCII through Windows' IdnToAscii (normaliz).
//
// Windows applies its own IDNA rules, which follow UTS #46 closely but also
// enforce DNS lengths (overlong labels and empty labels fail here, unlike on
// Linux). Hosts that long do not occur in the panel's traffic.
#include "base/idna.h"

#include <windows.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::base {
namespace {

// Strict UTF-8 to UTF-16; nothing for ill-formed input, which the URL parser
// never passes (it replaces ill-formed sequences with U+FFFD first).
std::optional<std::wstring> utf8_to_utf16(std::string_view utf8) {
  std::wstring wide;
  wide.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    std::size_t continuation_count = 0;
    char32_t code_point = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      code_point = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      continuation_count = 1;
      code_point = lead & 0x1F;
      minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuation_count = 2;
      code_point = lead & 0x0F;
      minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuation_count = 3;
      code_point = lead & 0x07;
      minimum = 0x10000;
    } else {
      return std::nullopt;
    }
    if (continuation_count >= utf8.size() - i) return std::nullopt;  // truncated
    for (std::size_t k = 1; k <= continuation_count; ++k) {
      const auto next = static_cast<unsigned char>(utf8[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      code_point = (code_point << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are ill-formed.
    if (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
      return std::nullopt;
    }
    if (code_point >= 0x10000) {
      const char32_t offset = code_point - 0x10000;
      wide.push_back(static_cast<wchar_t>(0xD800 + (offset >> 10)));
      wide.push_back(static_cast<wchar_t>(0xDC00 + (offset & 0x3FF)));
    } else {
      wide.push_back(static_cast<wchar_t>(code_point));
    }
    i += continuation_count + 1;
  }
  return wide;
}

}  // namespace

std::expected<std::string, std::string> uts46_to_ascii(std::string_view utf8_domain) {
  const auto wide = utf8_to_utf16(utf8_domain);
  if (!wide) return std::unexpected(std::string("invalid international domain name"));
  if (wide->empty()) return std::string();
  if (wide->size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(std::string("domain name too long"));
  const int wide_length = static_cast<int>(wide->size());

  // Flags 0: unassigned code points are errors and STD3 rules are off.
  const int needed = IdnToAscii(0, wide->data(), wide_length, nullptr, 0);
  if (needed <= 0) return std::unexpected(std::string("invalid international domain name"));
  std::wstring ascii_wide(static_cast<std::size_t>(needed), L'\0');
  const int written = IdnToAscii(0, wide->data(), wide_length, ascii_wide.data(), needed);
  if (written <= 0) return std::unexpected(std::string("invalid international domain name"));
  ascii_wide.resize(static_cast<std::size_t>(written));

  // The result is ASCII by contract, so narrowing is a copy; anything else is refused.
  std::string ascii;
  ascii.reserve(ascii_wide.size());
  for (const wchar_t unit : ascii_wide) {
    if (unit > 0x7F) return std::unexpected(std::string("invalid international domain name"));
    ascii.push_back(static_cast<char>(unit));
  }
  return ascii;
}

}  // namespace corvane::base
