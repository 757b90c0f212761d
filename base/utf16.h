// UTF-16 <-> UTF-8 for text crossing the Windows API. Header-only templates so
// the same code serves wchar_t on Windows and char16_t in the Linux tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::base {

namespace utf16_detail {
// Does not check c: a surrogate would come out as three bytes that are not valid UTF-8, so
// utf16_to_utf8 swaps unpaired ones for the replacement first.
inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}
inline constexpr char32_t replacement = 0xFFFD;
}  // namespace utf16_detail

// Unpaired surrogates become U+FFFD; everything else converts exactly.
template <typename Unit>
std::string utf16_to_utf8(std::basic_string_view<Unit> text) {
  static_assert(sizeof(Unit) == 2);
  std::string out;
  // Only a lower bound, since one unit can need three bytes; the string grows past it when it
  // must.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = static_cast<std::uint16_t>(text[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size()) {
      const char32_t next = static_cast<std::uint16_t>(text[i + 1]);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        utf16_detail::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    // A high surrogate without its low half consumes one unit only, so the unit after it is still
    // converted on its own.
    const bool surrogate = unit >= 0xD800 && unit <= 0xDFFF;
    utf16_detail::append_utf8(out, surrogate ? utf16_detail::replacement : unit);
  }
  return out;
}

// Invalid UTF-8 sequences become U+FFFD. The result's c_str() is the
// NUL-terminated text the Windows API takes.
template <typename Unit>
std::basic_string<Unit> utf8_to_utf16(std::string_view text) {
  static_assert(sizeof(Unit) == 2);
  std::basic_string<Unit> out;
  // Enough for any input, as no sequence yields more units than it has bytes.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<std::uint8_t>(text[i]);
    std::size_t length = 0;
    char32_t c = 0;
    // Smallest value that needs this length; it rejects overlong forms such as C0 80, which
    // decodes to 0.
    char32_t minimum = 0;
    if (b0 < 0x80) {
      length = 1, c = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      length = 2, c = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      length = 3, c = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      length = 4, c = b0 & 0x07, minimum = 0x10000;
    }
    // Length stays 0 for a stray continuation byte or a lead of F8 and above. The bounds test must
    // precede the loop, which reads up to length - 1 bytes ahead.
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto b = static_cast<std::uint8_t>(text[i + k]);
      valid = (b & 0xC0) == 0x80;
      c = (c << 6) | (b & 0x3F);
    }
    valid = valid && c >= minimum && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
    if (!valid) {
      out.push_back(static_cast<Unit>(utf16_detail::replacement));
      // Advancing a single byte keeps valid text after a broken lead: E2 41 gives U+FFFD, then
      // "A". A truncated E2 82 gives two U+FFFD.
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<Unit>(0xD800 + (c >> 10)));
      out.push_back(static_cast<Unit>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<Unit>(c));
    }
    i += length;
  }
  return out;
}

}  // namespace corvane::base
