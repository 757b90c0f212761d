// The WHATWG URL Standard's basic URL parser, host parser and serialisers,
// over UTF-8 bytes. Every character the state machine compares against is
// ASCII, and percent-encoding a code point means encoding each of its UTF-8
// bytes, so working byte by byte gives the same result as working on code
// points once the input is valid UTF-8 (parse() makes sure it is).
#include "base/url.h"

#include "base/idna.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <utility>

namespace corvane::base {
namespace {

// ---------------------------------------------------------------------------
// Character classes and percent-encode sets

constexpr bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The argument is an int so that the -1 used for end of input can be passed straight in. It
// matches none of the ranges, so the callers need no separate end test before classifying.
constexpr bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_hex_digit(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
// Works only for a byte that is_ascii_hex_digit has accepted. There is no error result: any other
// value falls through to the last line and yields a meaningless number. 'f' gives 15 and 'A' gives
// 10.
constexpr int hex_value(int c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// A lookup table with one flag per byte value, so a membership test is a single array read. with()
// and with_range() return changed copies, which lets the sets below be built from one another at
// compile time without altering the set they start from.
class ByteSet {
public:
  constexpr bool contains(unsigned char byte) const { return members_[byte]; }
  constexpr ByteSet with(std::string_view extra) const {
    ByteSet result = *this;
    for (const char c : extra) result.members_[static_cast<unsigned char>(c)] = true;
    return result;
  }
  // Both ends are included. The counter is wider than a byte on purpose: with last at 0xFF an
  // unsigned char would wrap to 0 and the loop would not end.
  constexpr ByteSet with_range(unsigned first, unsigned last) const {
    ByteSet result = *this;
    for (unsigned byte = first; byte <= last; ++byte) result.members_[byte] = true;
    return result;
  }

private:
  std::array<bool, 256> members_{};
};

// Every byte of a non-ASCII code point's UTF-8 form is >= 0x80, so "code points
// above U+007E" becomes "bytes above 0x7E".
constexpr ByteSet kC0ControlSet = ByteSet{}.with_range(0x00, 0x1F).with_range(0x7F, 0xFF);
// None of the percent-encode sets, from this one to the userinfo set, contains '%'. Escapes
// already in the input therefore pass through unchanged: "%41" stays "%41" and does not become
// "%2541".
constexpr ByteSet kFragmentSet = kC0ControlSet.with(" \"<>`");
constexpr ByteSet kQuerySet = kC0ControlSet.with(" \"#<>");
// Special schemes also encode the apostrophe in a query, so the query state has to choose between
// this set and kQuerySet by the URL's kind.
constexpr ByteSet kSpecialQuerySet = kQuerySet.with("'");
constexpr ByteSet kPathSet = kQuerySet.with("?^`{}");
constexpr ByteSet kUserinfoSet = kPathSet.with("/:;=@[\\]^|");
// NUL is added through with_range because a string literal turned into a string_view ends at its
// first NUL. '%' is left out, so an opaque host may keep its escapes; the domain set below adds
// it, since a domain has been percent-decoded by the time it is tested.
constexpr ByteSet kForbiddenHostSet = ByteSet{}.with_range(0x00, 0x00).with("\t\n\r #/:<>?@[\\]^|");
constexpr ByteSet kForbiddenDomainSet = kForbiddenHostSet.with_range(0x00, 0x1F).with("%").with_range(0x7F, 0x7F);

// Writes a byte outside the set as it is and any other as '%' and two uppercase hex digits, high
// nibble first: 0xC3 becomes "%C3".
void append_percent_encoded(std::string& out, unsigned char byte, const ByteSet& set) {
  if (!set.contains(byte)) {
    out.push_back(static_cast<char>(byte));
    return;
  }
  constexpr std::string_view kHex = "0123456789ABCDEF";
  const char encoded[3] = {'%', kHex[byte >> 4], kHex[byte & 0xF]};
  out.append(encoded, 3);
}

// Copies each stretch of plain bytes in one append and hands only the byte that ends it to the
// single-byte overload. With kPathSet, "a b" appends "a", then "%20", then "b", and the loop stops
// because the last stretch reaches the end.
void append_percent_encoded(std::string& out, std::string_view bytes, const ByteSet& set) {
  while (!bytes.empty()) {
    std::size_t plain = 0;
    while (plain < bytes.size() && !set.contains(static_cast<unsigned char>(bytes[plain]))) ++plain;
    out.append(bytes.substr(0, plain));
    if (plain == bytes.size()) break;
    append_percent_encoded(out, static_cast<unsigned char>(bytes[plain]), set);
    bytes.remove_prefix(plain + 1);
  }
}

bool contains_any(std::string_view bytes, const ByteSet& set) {
  return std::ranges::any_of(bytes, [&](char c) { return set.contains(static_cast<unsigned char>(c)); });
}

// Index of the first byte at or after `from` that is in `stops`, or the size.
std::size_t find_first_in(std::string_view bytes, std::size_t from, const ByteSet& stops) {
  while (from < bytes.size() && !stops.contains(static_cast<unsigned char>(bytes[from]))) ++from;
  return from;
}

bool is_ascii(std::string_view bytes) {
  return std::ranges::all_of(bytes, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ---------------------------------------------------------------------------
// UTF-8

// Length of the well-formed UTF-8 sequence at the front of `bytes`, or, when it
// is ill-formed, the negated length of its maximal subpart (at least 1), which
// the WHATWG decoder replaces with one U+FFFD.
std::ptrdiff_t utf8_sequence_length(std::string_view bytes) {
  // Reads the first byte unchecked, so the caller must not pass an empty view. Both callers loop
  // only while bytes remain.
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return 1;
  std::size_t needed = 0;
  // These bounds apply to the second byte alone. Some lead bytes narrow them, and the loop below
  // widens them back to 0x80..0xBF once that byte has passed.
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    // The narrowed bounds reject what a plain continuation-byte test would let through: overlong
    // forms after 0xE0 and 0xF0, UTF-16 surrogates after 0xED, and values above U+10FFFF after
    // 0xF4.
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
  } else {
    return -1;
  }
  std::size_t length = 1;
  for (; length <= needed; ++length) {
    // A sequence cut off by the end of input counts as one error covering the bytes seen so far:
    // E2 82 at the end returns -2, so the pair becomes a single U+FFFD.
    if (length >= bytes.size()) return -static_cast<std::ptrdiff_t>(length);
    const auto next = static_cast<unsigned char>(bytes[length]);
    // The offending byte is not counted, so the caller looks at it again as a possible lead byte.
    // E2 82 41 returns -2 and the 'A' survives.
    if (next < lower || next > upper) return -static_cast<std::ptrdiff_t>(length);
    lower = 0x80;
    upper = 0xBF;
  }
  return static_cast<std::ptrdiff_t>(length);
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto length = utf8_sequence_length(bytes);
    if (length < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(length));
  }
  return true;
}

// Replaces each ill-formed sequence with U+FFFD, as decoding bytes into a
// string of Unicode scalar values does.
std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  // A one-byte error grows to the three bytes of U+FFFD, so the output can be longer than the
  // input. The spare 8 bytes cover four such errors before the string has to grow.
  out.reserve(bytes.size() + 8);
  while (!bytes.empty()) {
    const auto length = utf8_sequence_length(bytes);
    if (length > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(length)));
      bytes.remove_prefix(static_cast<std::size_t>(length));
    } else {
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(static_cast<std::size_t>(-length));
    }
  }
  return out;
}

// Decodes in one pass and does not look at its own output again, so "%2541" gives "%41". A '%'
// without two hex digits after it is kept as it stands. The result can hold any byte values, which
// is why parse_host checks it for valid UTF-8 afterwards.
std::string percent_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '%' && i + 2 < bytes.size() && is_ascii_hex_digit(bytes[i + 1]) &&
        is_ascii_hex_digit(bytes[i + 2])) {
      out.push_back(static_cast<char>(hex_value(bytes[i + 1]) * 16 + hex_value(bytes[i + 2])));
      // Skips the two digits; the loop's own increment steps over the '%'.
      i += 2;
    } else {
      out.push_back(bytes[i]);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Schemes

enum class SchemeKind : std::uint8_t { kOther, kHttp, kHttps, kWs, kWss, kFtp, kFile };

// The comparison is case-sensitive. It relies on the state machine having lowercased the scheme
// before it is looked up or stored in a Url.
SchemeKind scheme_kind(std::string_view scheme) {
  if (scheme == "http") return SchemeKind::kHttp;
  if (scheme == "https") return SchemeKind::kHttps;
  if (scheme == "ws") return SchemeKind::kWs;
  if (scheme == "wss") return SchemeKind::kWss;
  if (scheme == "ftp") return SchemeKind::kFtp;
  if (scheme == "file") return SchemeKind::kFile;
  return SchemeKind::kOther;
}

// Schemes without a default give nullopt. The port state compares this with a port that has a
// value, so for those schemes the test is false and the port is kept.
std::optional<std::uint16_t> default_port(SchemeKind kind) {
  switch (kind) {
    case SchemeKind::kHttp:
    case SchemeKind::kWs:
      return 80;
    case SchemeKind::kHttps:
    case SchemeKind::kWss:
      return 443;
    case SchemeKind::kFtp:
      return 21;
    case SchemeKind::kFile:
    case SchemeKind::kOther:
      break;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Windows drive letters and dot segments

bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

// The path state rewrites "C|" to "C:" when it stores a drive letter, so code that looks at a
// stored path tests for this form, while code that looks at input has to accept both.
bool is_normalized_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(text[0]) && text[1] == ':';
}

// The two characters count only when they make up a whole segment: "C:" and "C|/x" match, while
// "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view text) {
  if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2))) return false;
  if (text.size() == 2) return true;
  const char third = text[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

// Only `text` is folded, so `lower` must already be in lower case or the comparison fails.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::ranges::equal(text, lower, [](char a, char b) { return ascii_lower(a) == b; });
}

bool is_single_dot_segment(std::string_view segment) {
  return segment == "." || equals_ignoring_ascii_case(segment, "%2e");
}

// Path encoding leaves '%' alone, so an escaped dot arrives here as it was typed. Each spelling
// has to count as "..", or "/a/%2e%2e/b" would keep segments that "/a/../b" drops.
bool is_double_dot_segment(std::string_view segment) {
  return segment == ".." || equals_ignoring_ascii_case(segment, ".%2e") ||
         equals_ignoring_ascii_case(segment, "%2e.") || equals_ignoring_ascii_case(segment, "%2e%2e");
}

// ---------------------------------------------------------------------------
// IPv4

// Values past 2^32 are never valid, so parsing saturates just above it
// instead of overflowing on long digit strings.
constexpr std::uint64_t kIpv4Saturation = (std::uint64_t{1} << 32) + 1;

// Reads one part with the prefixes of C: "0x10" is 16, "010" is 8 and "08" fails because 8 is not
// an octal digit. A lone "0" is too short for either prefix and stays decimal, and "0x" with
// nothing after it is 0.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    // Once the limit is reached the value stays there, and limit * 16 + 15 still fits easily in 64
    // bits. The limit lies above what parse_ipv4 accepts for any part, so a saturated number is
    // sure to be rejected.
    value = std::min(value * radix + digit, kIpv4Saturation);
  }
  return value;
}

// Whether the host parser must treat a domain as an IPv4 address.
bool ends_in_a_number(std::string_view domain) {
  if (domain.ends_with('.')) domain.remove_suffix(1);
  const auto last_dot = domain.rfind('.');
  const std::string_view last = last_dot == std::string_view::npos ? domain : domain.substr(last_dot + 1);
  // All-digit labels count even when they are not valid numbers. "a.09" thus goes on to parse_ipv4
  // and fails there, where the number test alone would let it pass as an ordinary domain.
  if (!last.empty() && std::ranges::all_of(last, [](char c) { return is_ascii_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  // A single trailing dot is allowed, in step with ends_in_a_number. The size test keeps "." from
  // shrinking to nothing first; it fails either way because its part is empty.
  if (text.ends_with('.') && text.size() > 1) text.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  while (true) {
    // Checked before storing, so a fifth part is refused rather than written past the array. Empty
    // parts, as in "1..2", fail in parse_ipv4_number.
    if (count == numbers.size()) return std::nullopt;
    const auto dot = text.find('.');
    const auto number = parse_ipv4_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t last = numbers[count - 1];
  // The last part fills all the bytes the earlier parts leave over. With two parts it may take 24
  // bits, so "1.256" is (1 << 24) + 256, or 1.0.1.0. With four parts the limit is 256, and with
  // one it is 2^32.
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// Digits come out lowest first, so they are gathered in a buffer and written backwards. Ten places
// hold the largest 32-bit value, and the do-while loop makes 0 print as "0".
void append_decimal(std::string& out, std::uint32_t value) {
  char digits[10];
  std::size_t length = 0;
  do {
    digits[length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (length > 0) out.push_back(digits[--length]);
}

void serialize_ipv4(std::string& out, std::uint32_t address) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    append_decimal(out, (address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
}

// ---------------------------------------------------------------------------
// IPv6

using Ipv6Address = std::array<std::uint16_t, 8>;

// Fills the eight 16-bit pieces from left to right and remembers where "::" stood. Once the input
// is used up, the pieces read after "::" are moved to the right end. The caller strips the
// brackets first.
std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  const auto at = [&](std::size_t index) -> int {
    return index < input.size() ? static_cast<unsigned char>(input[index]) : -1;
  };

  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    // The "::" takes up one slot itself, which stays zero, and `compress` is the index just after
    // it. This is why "::" stands for at least one zero piece and why eight written pieces plus a
    // "::" are refused.
    compress = ++piece_index;
  }
  while (at(pointer) != -1) {
    if (piece_index == 8) return std::nullopt;
    if (at(pointer) == ':') {
      // A second "::" would leave it unclear how many zero pieces each of them stands for.
      if (compress) return std::nullopt;
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Reads no more than four digits. A fifth is then neither ':', '.' nor the end of input, so
    // the checks below refuse it.
    while (length < 4 && is_ascii_hex_digit(at(pointer))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      // An IPv4 address in the last 32 bits.
      if (length == 0) return std::nullopt;
      // The digits just read as hex belong to a decimal number, so go back and read them again.
      pointer -= length;
      // The IPv4 part fills two pieces, so it can start at index 6 at the latest.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(pointer) != -1) {
        if (numbers_seen > 0) {
          if (at(pointer) != '.' || numbers_seen >= 4) return std::nullopt;
          ++pointer;
        }
        if (!is_ascii_digit(at(pointer))) return std::nullopt;
        std::optional<unsigned> ipv4_piece;
        while (is_ascii_digit(at(pointer))) {
          const auto digit = static_cast<unsigned>(at(pointer) - '0');
          if (!ipv4_piece) {
            ipv4_piece = digit;
          } else if (*ipv4_piece == 0) {
            // A value of 0 followed by another digit means a leading zero: "01" fails here, while
            // "0" alone passes.
            return std::nullopt;  // no leading zeros
          } else {
            ipv4_piece = *ipv4_piece * 10 + digit;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        // Two decimal numbers share one piece: 192 and then 168 give 192 * 256 + 168, or 0xC0A8.
        // The index moves on only after the second and the fourth number.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // A single colon at the end, as in "1:", has no piece after it. In "1::" the next byte is
      // another colon, so this passes and the top of the loop handles the "::".
      if (at(pointer) == -1) return std::nullopt;
    } else if (at(pointer) != -1) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // Moves the pieces after "::" to the end, last one first, swapping zeros into their old
    // places. For "1::2" the 2 sits at index 2 with `compress` at 2 and piece_index at 3, so one
    // swap puts it at index 7.
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

void serialize_ipv6(std::string& out, const Ipv6Address& address) {
  // The first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> compress;
  // Starting at 1 means that a single zero piece is not compressed. The strict comparison below
  // keeps the first of several runs of equal length.
  std::size_t longest = 1;
  for (std::size_t start = 0; start < 8;) {
    std::size_t end = start;
    while (end < 8 && address[end] == 0) ++end;
    if (end - start > longest) {
      longest = end - start;
      compress = start;
    }
    start = end == start ? start + 1 : end;
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  out.push_back('[');
  for (std::size_t index = 0; index < 8; ++index) {
    if (compress && index == *compress) {
      // After an earlier piece one colon has already been written, so one more completes the "::".
      // At index 0 nothing comes before it and both are needed.
      out.append(index == 0 ? "::" : ":");
      // Goes to the last piece of the run; the loop's increment then steps past it.
      index += longest - 1;
      continue;
    }
    const unsigned piece = address[index];
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (piece >> shift) & 0xF;
      // Skips leading zeros but always writes the last digit, so a zero piece that is not
      // compressed prints as "0".
      if (leading && nibble == 0 && shift != 0) continue;
      leading = false;
      out.push_back(kHex[nibble]);
    }
    if (index != 7) out.push_back(':');
  }
  out.push_back(']');
}

// ---------------------------------------------------------------------------
// Host parser

using Failure = std::unexpected<std::string_view>;
using Outcome = std::expected<void, std::string_view>;

// Parses `input` into its serialised host form in `out`.
Outcome parse_host(std::string_view input, bool is_opaque, std::string& out) {
  // `out` is cleared before `input` is read, so the two must not share storage. The state machine
  // passes its buffer as input and url.host as output.
  out.clear();
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return Failure("invalid IPv6 address");
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return Failure("invalid IPv6 address");
    serialize_ipv6(out, *address);
    return {};
  }
  if (is_opaque) {
    if (contains_any(input, kForbiddenHostSet)) return Failure("invalid host character");
    // An opaque host is not lowercased, percent-decoded or checked for an IPv4 form. Only control
    // and non-ASCII bytes are changed.
    append_percent_encoded(out, input, kC0ControlSet);
    return {};
  }

  // Most hosts are plain ASCII without escapes: lowercase them in place
  // instead of going through percent-decoding and domain_to_ascii.
  if (input.find('%') == std::string_view::npos && is_ascii(input)) {
    out.resize(input.size());
    std::ranges::transform(input, out.begin(), ascii_lower);
  } else {
    // Decoding has to come before the domain conversion, because the escapes may spell out UTF-8
    // characters that the conversion must see.
    std::string domain = percent_decode(input);
    if (!is_valid_utf8(domain)) domain = replace_invalid_utf8(domain);
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return Failure("invalid international domain name");
    out = std::move(*ascii);
  }
  // Tests the converted host and not the raw input, since decoding can bring out new delimiters:
  // "a%2Fb" turns into "a/b" and is refused here.
  if (contains_any(out, kForbiddenDomainSet)) return Failure("invalid domain character");
  if (ends_in_a_number(out)) {
    const auto address = parse_ipv4(out);
    if (!address) return Failure("invalid IPv4 address");
    out.clear();
    serialize_ipv4(out, *address);
  }
  return {};
}

// ---------------------------------------------------------------------------
// URL records

// A URL record while parsing. The path is kept serialised: each segment is
// preceded by '/', so the empty list is "" and the list of one empty segment
// is "/". Segments never contain '/', which makes "remove the last segment"
// a cut at the last '/'.
struct UrlRecord {
  std::string scheme;
  SchemeKind kind = SchemeKind::kOther;
  std::string username;
  std::string password;
  bool has_host = false;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
  bool opaque_path = false;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;

  bool special() const { return kind != SchemeKind::kOther; }

  // Clears the strings one by one so that they can keep their storage for the next parse. The
  // record is reused on each thread, so a field added above must be reset here too, or its value
  // carries over into the next URL.
  void reset() {
    scheme.clear();
    kind = SchemeKind::kOther;
    username.clear();
    password.clear();
    has_host = false;
    host.clear();
    port.reset();
    path.clear();
    opaque_path = false;
    has_query = false;
    query.clear();
    has_fragment = false;
    fragment.clear();
  }
};

// A parsed base URL's components, viewed in place.
struct BaseComponents {
  // The views point into the base Url's serialisation, so that Url must stay alive and unchanged
  // while this is in use.
  std::string_view scheme;
  SchemeKind kind = SchemeKind::kOther;
  std::string_view username;
  std::string_view password;
  bool has_host = false;
  std::string_view host;
  std::optional<std::uint16_t> port;
  std::string_view path;
  bool opaque_path = false;
  std::optional<std::string_view> query;

  std::string_view first_path_segment() const {
    if (path.empty()) return {};
    // For "/C:/x" the next slash is at 3, which gives length 2 and "C:". With no further slash,
    // npos - 1 is still large enough for substr to take everything that is left.
    return path.substr(1, path.find('/', 1) - 1);
  }
};

// Leaves out the scheme, which the relative state has set already, and the path, which its callers
// treat differently.
void copy_authority(const BaseComponents& base, UrlRecord& url) {
  url.username.assign(base.username);
  url.password.assign(base.password);
  url.has_host = base.has_host;
  url.host.assign(base.host);
  url.port = base.port;
}

void copy_query(const BaseComponents& base, UrlRecord& url) {
  url.has_query = base.query.has_value();
  url.query.assign(base.query.value_or(std::string_view{}));
}

void shorten_path(UrlRecord& url) {
  // "/a/b" becomes "/a" and "/a" becomes the empty path, to which the path state then adds the
  // next segment with its own '/'.
  const auto last_slash = url.path.rfind('/');
  if (last_slash == std::string::npos) return;
  // A file URL keeps its drive letter: "file:///C:/.." stays at "C:".
  if (url.kind == SchemeKind::kFile && last_slash == 0 &&
      is_normalized_windows_drive_letter(std::string_view(url.path).substr(1))) {
    return;
  }
  url.path.resize(last_slash);
}

enum class State : std::uint8_t {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// at() turns bytes into values from 0 to 255, so -1 cannot be mistaken for one of them.
constexpr int kEof = -1;

// Where a run of bytes that a state treats alike ends. States consume such a
// run in one step; the byte at the returned index goes through the state
// machine on its own.
constexpr ByteSet kAuthorityStops = ByteSet{}.with("@/?#");
constexpr ByteSet kSpecialAuthorityStops = kAuthorityStops.with("\\");
constexpr ByteSet kHostStops = ByteSet{}.with(":[]/?#");
constexpr ByteSet kSpecialHostStops = kHostStops.with("\\");
constexpr ByteSet kPathStops = ByteSet{}.with("/?#");
constexpr ByteSet kSpecialPathStops = kPathStops.with("\\");
constexpr ByteSet kOpaquePathStops = ByteSet{}.with("?# ");
constexpr ByteSet kQueryStops = ByteSet{}.with("#");
// With no stop bytes, the fragment state takes all of the remaining input as one run.
constexpr ByteSet kFragmentStops{};

// The basic URL parser's state machine (without state override), following
// the WHATWG URL Standard state by state. `input` is already trimmed, free of
// tabs and newlines, and valid UTF-8.
Outcome run_state_machine(std::string_view input, const BaseComponents* base, UrlRecord& url, std::string& buffer) {
  State state = State::kSchemeStart;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  const auto size = static_cast<std::ptrdiff_t>(input.size());
  const auto at = [&](std::ptrdiff_t index) -> int {
    return index < size ? static_cast<unsigned char>(input[static_cast<std::size_t>(index)]) : kEof;
  };
  const auto from = [&](std::ptrdiff_t index) { return input.substr(static_cast<std::size_t>(index)); };
  // The byte at `pointer` and those after it up to the next byte in `stops`;
  // leaves pointer on the last of them.
  const auto take_run = [&](std::ptrdiff_t& pointer, const ByteSet& stops) {
    // The first byte is taken without looking at `stops`, so a run always moves forward. The host
    // state depends on this: inside brackets a ':' is a stop byte and yet starts the next run.
    const auto start = static_cast<std::size_t>(pointer);
    const std::size_t end = find_first_in(input, start + 1, stops);
    pointer = static_cast<std::ptrdiff_t>(end) - 1;
    return input.substr(start, end - start);
  };

  // Each pass handles one byte, or the end of input. A state that steps the pointer back makes the
  // loop show the same byte to the next state, which is why the index is signed and can be -1
  // between passes.
  for (std::ptrdiff_t pointer = 0;; ++pointer) {
    const int c = at(pointer);
    const bool special_slash = url.special() && c == '\\';
    const bool ends_component = c == kEof || c == '/' || c == '?' || c == '#' || special_slash;

    switch (state) {
      case State::kSchemeStart:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --pointer;
        }
        break;

      case State::kScheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
          // Swapping hands the collected text over without copying it and leaves the other
          // string's storage in the buffer; clear() then empties it for the next state.
          url.scheme.swap(buffer);
          buffer.clear();
          url.kind = scheme_kind(url.scheme);
          if (url.kind == SchemeKind::kFile) {
            state = State::kFile;
          } else if (url.special() && base != nullptr && base->scheme == url.scheme) {
            // With the base's own special scheme, "https:x" is a relative reference. With a
            // different special scheme the same form is read as a host, slashes or not.
            state = State::kSpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::kSpecialAuthoritySlashes;
          } else if (at(pointer + 1) == '/') {
            state = State::kPathOrAuthority;
            ++pointer;
          } else {
            // With no slash after the colon, as in "mailto:x", the rest is one opaque string that
            // is not split into segments.
            url.opaque_path = true;
            state = State::kOpaquePath;
          }
        } else {
          // Not a scheme after all: start over as a relative reference.
          buffer.clear();
          state = State::kNoScheme;
          // The loop's increment brings this to 0, so the whole input is read again. "a/b" gets
          // here at the '/', and a plain "abc" at the end of input.
          pointer = -1;
        }
        break;

      case State::kNoScheme:
        if (base == nullptr) return Failure("relative URL without a base");
        // An opaque path has no segments to resolve against, so with such a base only a fragment
        // can be replaced.
        if (base->opaque_path && c != '#') return Failure("relative URL with a cannot-be-a-base base");
        if (base->opaque_path) {
          url.scheme.assign(base->scheme);
          url.kind = base->kind;
          url.path.assign(base->path);
          url.opaque_path = true;
          copy_query(*base, url);
          url.has_fragment = true;
          state = State::kFragment;
        } else {
          state = base->kind == SchemeKind::kFile ? State::kFile : State::kRelative;
          --pointer;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && at(pointer + 1) == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = State::kRelative;
          --pointer;
        }
        break;

      case State::kPathOrAuthority:
        // The slash consumed on the way to the path state is not lost, because that state writes a
        // '/' before each segment: "foo:/a" gets the path "/a".
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kRelative:
        url.scheme.assign(base->scheme);
        url.kind = base->kind;
        // special_slash was worked out before this state set the kind, when the URL did not yet
        // count as special, so the backslash has to be tested again here.
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          // Start from the base and then replace only what the reference gives. An empty reference
          // keeps path and query but not the fragment, which is not copied.
          copy_authority(*base, url);
          url.path.assign(base->path);
          copy_query(*base, url);
          if (c == '?') {
            url.has_query = true;
            url.query.clear();
            state = State::kQuery;
          } else if (c == '#') {
            url.has_fragment = true;
            state = State::kFragment;
          } else if (c != kEof) {
            url.has_query = false;
            url.query.clear();
            // Drops the base's last segment so that the new one takes its place: "c" against
            // "/a/b" first leaves "/a" and then gives "/a/c".
            shorten_path(url);
            state = State::kPath;
            --pointer;
          }
        }
        break;

      case State::kRelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          // A single slash keeps the base's host but not its path. The path is still empty here,
          // so the new one starts at the root.
          copy_authority(*base, url);
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(pointer + 1) == '/') {
          ++pointer;
        } else {
          --pointer;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --pointer;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          // An earlier '@' turned out to be part of the credentials, so it is put back in escaped
          // form. In "a@b@h" the first '@' stores "a", and the second adds "%40b" to make "a%40b".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (const char byte : buffer) {
            // Only the first colon separates the name from the password. Later ones are encoded
            // into the password: "u:p:q@h" gives "p%3Aq".
            if (byte == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_percent_encoded(password_token_seen ? url.password : url.username,
                                   static_cast<unsigned char>(byte), kUserinfoSet);
          }
          buffer.clear();
        } else if (ends_component) {
          if (at_sign_seen && buffer.empty()) return Failure("credentials without a host");
          // Go back and read the same text again as host and port.
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          // The bytes are kept unencoded because the step back above counts them: the buffer's
          // size must equal the number of input bytes read since the last '@'.
          buffer.append(take_run(pointer, url.special() ? kSpecialAuthorityStops : kAuthorityStops));
        }
        break;

      case State::kHost:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return Failure("empty host");
          // The result goes straight into url.host. Schemes that are not special get an opaque
          // host, without domain or IPv4 processing.
          if (auto host = parse_host(buffer, !url.special(), url.host); !host) return host;
          url.has_host = true;
          buffer.clear();
          state = State::kPort;
        } else if (ends_component) {
          --pointer;
          if (url.special() && buffer.empty()) return Failure("empty host");
          if (auto host = parse_host(buffer, !url.special(), url.host); !host) return host;
          url.has_host = true;
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') {
            // Colons inside an IPv6 literal belong to the address. Without this flag the first one
            // would be taken for the start of a port.
            inside_brackets = true;
            buffer.push_back('[');
          } else if (c == ']') {
            inside_brackets = false;
            buffer.push_back(']');
          } else {
            buffer.append(take_run(pointer, url.special() ? kSpecialHostStops : kHostStops));
          }
        }
        break;

      case State::kPort:
        if (is_ascii_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (ends_component) {
          // A colon with no digits after it is accepted and leaves the port unset.
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (const char digit : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(digit - '0');
              // Testing after each digit also keeps a long digit string from overflowing the
              // 32-bit value.
              if (port > std::numeric_limits<std::uint16_t>::max()) return Failure("invalid port number");
            }
            url.port = static_cast<std::uint16_t>(port);
            if (url.port == default_port(url.kind)) url.port.reset();
            buffer.clear();
          }
          state = State::kPathStart;
          --pointer;
        } else {
          return Failure("invalid port number");
        }
        break;

      case State::kFile:
        url.scheme.assign("file");
        url.kind = SchemeKind::kFile;
        url.has_host = true;
        url.host.clear();
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base != nullptr && base->kind == SchemeKind::kFile) {
          url.has_host = base->has_host;
          url.host.assign(base->host);
          url.path.assign(base->path);
          copy_query(*base, url);
          if (c == '?') {
            url.has_query = true;
            url.query.clear();
            state = State::kQuery;
          } else if (c == '#') {
            url.has_fragment = true;
            state = State::kFragment;
          } else if (c != kEof) {
            url.has_query = false;
            url.query.clear();
            // A reference that begins with a drive letter replaces the base's whole path instead
            // of being joined to its folder.
            if (starts_with_windows_drive_letter(from(pointer))) {
              url.path.clear();
            } else {
              shorten_path(url);
            }
            state = State::kPath;
            --pointer;
          }
        } else {
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base != nullptr && base->kind == SchemeKind::kFile) {
            url.has_host = base->has_host;
            url.host.assign(base->host);
            const auto base_drive = base->first_path_segment();
            if (!starts_with_windows_drive_letter(from(pointer)) && is_normalized_windows_drive_letter(base_drive)) {
              url.path.push_back('/');
              url.path.append(base_drive);
            }
          }
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_windows_drive_letter(buffer)) {
            // "file://C|/x": the drive letter is the first path segment, not a
            // host; the buffer carries over into the path state.
            state = State::kPath;
          } else if (buffer.empty()) {
            url.has_host = true;
            url.host.clear();
            state = State::kPathStart;
          } else {
            if (auto host = parse_host(buffer, false, url.host); !host) return host;
            if (url.host == "localhost") url.host.clear();
            url.has_host = true;
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kPathStart:
        if (url.special()) {
          state = State::kPath;
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          url.has_query = true;
          state = State::kQuery;
        } else if (c == '#') {
          url.has_fragment = true;
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --pointer;
        }
        break;

      case State::kPath:
        if (ends_component) {
          const bool at_slash = c == '/' || special_slash;
          if (is_double_dot_segment(buffer)) {
            shorten_path(url);
            // A dot segment at the end leaves an empty last segment, so "/a/b/.." becomes "/a/"
            // and not "/a". When a slash follows, the next segment brings its own '/'.
            if (!at_slash) url.path.push_back('/');
          } else if (is_single_dot_segment(buffer)) {
            if (!at_slash) url.path.push_back('/');
          } else {
            // Only the first segment of a file URL can be a drive letter. It is stored with ':' so
            // that shorten_path and the file states recognise it later.
            if (url.kind == SchemeKind::kFile && url.path.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url.path.push_back('/');
            url.path.append(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.has_query = true;
            state = State::kQuery;
          } else if (c == '#') {
            url.has_fragment = true;
            state = State::kFragment;
          }
        } else {
          // Encodes while collecting, so the buffer holds the segment in its final form. Dots and
          // '%' are left alone by kPathSet, and the dot-segment tests can still match.
          append_percent_encoded(buffer, take_run(pointer, url.special() ? kSpecialPathStops : kPathStops), kPathSet);
        }
        break;

      case State::kOpaquePath:
        if (c == '?') {
          url.has_query = true;
          state = State::kQuery;
        } else if (c == '#') {
          url.has_fragment = true;
          state = State::kFragment;
        } else if (c == ' ') {
          // A space just before the query or fragment is encoded so that the
          // serialised URL keeps it when re-parsed.
          const int next = at(pointer + 1);
          if (next == '?' || next == '#') {
            url.path.append("%20");
          } else {
            url.path.push_back(' ');
          }
        } else if (c != kEof) {
          // Only control and non-ASCII bytes are encoded. Spaces end the run because their
          // treatment depends on the byte that follows.
          append_percent_encoded(url.path, take_run(pointer, kOpaquePathStops), kC0ControlSet);
        }
        break;

      case State::kQuery:
        // Always UTF-8, so bytes can be encoded as they arrive.
        if (c == '#') {
          url.has_fragment = true;
          state = State::kFragment;
        } else if (c != kEof) {
          append_percent_encoded(url.query, take_run(pointer, kQueryStops),
                                 url.special() ? kSpecialQuerySet : kQuerySet);
        }
        break;

      case State::kFragment:
        if (c != kEof) append_percent_encoded(url.fragment, take_run(pointer, kFragmentStops), kFragmentSet);
        break;
    }

    // Tested after the state has run, so the end of input gets a pass of its own. A state that
    // stepped back there leaves the pointer below `size`, and the next state sees the end as well.
    if (pointer >= size) break;
  }
  return {};
}

bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

struct InputTraits {
  bool has_tab_or_newline = false;
  bool has_non_ascii = false;
};

constexpr std::uint8_t kTabOrNewlineFlag = 1;
constexpr std::uint8_t kNonAsciiFlag = 2;
constexpr std::array<std::uint8_t, 256> kInputFlags = [] {
  std::array<std::uint8_t, 256> flags{};
  // Each trait has its own bit, so the flags of all bytes can be combined with OR and taken apart
  // once at the end.
  flags['\t'] = flags['\n'] = flags['\r'] = kTabOrNewlineFlag;
  for (std::size_t byte = 0x80; byte < 0x100; ++byte) flags[byte] = kNonAsciiFlag;
  return flags;
}();

// One branch-free pass: every navigation goes through here.
InputTraits input_traits(std::string_view input) {
  std::uint8_t seen = 0;
  for (const char c : input) seen |= kInputFlags[static_cast<unsigned char>(c)];
  return {(seen & kTabOrNewlineFlag) != 0, (seen & kNonAsciiFlag) != 0};
}

// Buffers reused by every parse on a thread, so that a parse allocates little
// beyond the finished URL.
struct ParserScratch {
  UrlRecord record;
  std::string buffer;
  std::string cleaned_input;

  // A huge data: URL should not pin its memory for the thread's lifetime.
  void release_if_large() {
    constexpr std::size_t kKeep = 64 * 1024;
    // Lists each string of the record and both buffers; one added to either struct has to be added
    // here as well.
    for (std::string* text : {&record.path, &record.query, &record.fragment, &record.username, &record.password,
                              &record.host, &record.scheme, &buffer, &cleaned_input}) {
      // clear() would keep the capacity. Swapping with a temporary string hands the storage over
      // to be freed at once.
      if (text->capacity() > kKeep) std::string().swap(*text);
    }
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// domain to ASCII

std::expected<std::string, std::string> domain_to_ascii(std::string_view utf8_domain) {
  // ASCII input is only lowercased, so it does not go through uts46_to_ascii, and an empty ASCII
  // name is returned as a success.
  if (is_ascii(utf8_domain)) {
    std::string lowered(utf8_domain);
    std::ranges::transform(lowered, lowered.begin(), ascii_lower);
    return lowered;
  }
  auto ascii = uts46_to_ascii(utf8_domain);
  // The host states test for emptiness before the conversion, so a name that the conversion
  // reduces to nothing has to be refused here.
  if (ascii && ascii->empty()) return std::unexpected(std::string("empty host"));
  return ascii;
}

// ---------------------------------------------------------------------------
// Url

class UrlParser {
public:
  // Cuts a parsed URL back into parts without copying, using the offsets that assemble() recorded.
  // The views end with `url`.
  static BaseComponents components_of(const Url& url) {
    const std::string_view text = url.serialization_;
    BaseComponents base;
    base.scheme = text.substr(0, url.scheme_end_);
    base.kind = scheme_kind(base.scheme);
    base.username = url.username();
    base.password = url.password();
    base.has_host = url.has_host_;
    base.host = url.hostname();
    base.port = url.port_;
    base.path = url.pathname();
    base.opaque_path = url.opaque_path_;
    if (url.query_start_) {
      // The query runs to the fragment if there is one and otherwise to the end of the text. The
      // +1 and -1 below leave out the '?'.
      const std::uint32_t query_end = url.fragment_start_.value_or(static_cast<std::uint32_t>(text.size()));
      base.query = text.substr(*url.query_start_ + 1, query_end - *url.query_start_ - 1);
    }
    return base;
  }

  static std::expected<Url, std::string> assemble(const UrlRecord& record) {
    // The extra 16 covers the separators: ':', "//", the ':' and '@' of the credentials, a port of
    // up to six characters, '?' and '#' come to 13.
    const std::size_t length = record.scheme.size() + record.username.size() + record.password.size() +
                               record.host.size() + record.path.size() + record.query.size() +
                               record.fragment.size() + 16;
    // Offsets are stored in 32 bits, so a longer text could not be addressed. The sum is checked
    // before anything is written.
    if (length > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(std::string("URL too long"));

    Url url;
    std::string& out = url.serialization_;
    out.reserve(length);
    const auto offset = [&out] { return static_cast<std::uint32_t>(out.size()); };

    out.append(record.scheme);
    url.scheme_end_ = offset();
    out.push_back(':');
    if (record.has_host) {
      out.append("//");
      out.append(record.username);
      // Recorded before the credentials' separators. With no credentials it equals host_start_,
      // and password() relies on that to tell that there are none.
      url.username_end_ = offset();
      // A password can come without a user name; the result is then "//:p@h".
      if (!record.username.empty() || !record.password.empty()) {
        if (!record.password.empty()) {
          out.push_back(':');
          out.append(record.password);
        }
        out.push_back('@');
      }
      url.host_start_ = offset();
      out.append(record.host);
      url.host_end_ = offset();
      if (record.port) {
        out.push_back(':');
        append_decimal(out, *record.port);
      }
    } else {
      // Equal offsets make hostname() return an empty view without a test of its own.
      url.username_end_ = url.host_start_ = url.host_end_ = offset();
      // Without this "/." a path starting with an empty segment ("//x")
      // would read back as an authority.
      if (!record.opaque_path && record.path.starts_with("//")) out.append("/.");
    }
    // Taken after any "/." written above, so pathname() returns the real path without that prefix.
    url.path_start_ = offset();
    out.append(record.path);
    if (record.has_query) {
      url.query_start_ = offset();
      out.push_back('?');
      out.append(record.query);
    }
    if (record.has_fragment) {
      url.fragment_start_ = offset();
      out.push_back('#');
      out.append(record.fragment);
    }
    url.port_ = record.port;
    url.has_host_ = record.has_host;
    url.opaque_path_ = record.opaque_path;
    url.special_ = record.special();
    return url;
  }
};

std::expected<Url, std::string> Url::parse(std::string_view input, const Url* base) {
  while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
  // Percent-encoding turns one byte into three, so the input is held to a quarter of the 32-bit
  // range. assemble() still checks the final length, to which a base URL can add.
  if (input.size() > std::numeric_limits<std::uint32_t>::max() / 4) {
    return std::unexpected(std::string("URL too long"));
  }

  // Only one parse at a time may use this on a thread. assemble() copies the parts into the new
  // Url, so the result holds nothing that a later parse would overwrite.
  thread_local ParserScratch scratch;
  const InputTraits traits = input_traits(input);
  if (traits.has_tab_or_newline) {
    scratch.cleaned_input.clear();
    // Tabs and newlines are removed anywhere in the input, even inside the scheme or host, before
    // the state machine sees it.
    std::ranges::copy_if(input, std::back_inserter(scratch.cleaned_input), [](char c) { return !is_tab_or_newline(c); });
    input = scratch.cleaned_input;
  }
  // Declared outside the branch because `input` may be a view of it until the parse is finished.
  std::string scalar_values;
  if (traits.has_non_ascii && !is_valid_utf8(input)) {
    scalar_values = replace_invalid_utf8(input);
    input = scalar_values;
  }

  std::optional<BaseComponents> base_components;
  if (base != nullptr) base_components = UrlParser::components_of(*base);

  scratch.record.reset();
  scratch.buffer.clear();
  const auto outcome =
      run_state_machine(input, base_components ? &*base_components : nullptr, scratch.record, scratch.buffer);
  std::expected<Url, std::string> result = std::unexpected(std::string());
  if (outcome) {
    result = UrlParser::assemble(scratch.record);
  } else {
    result = std::unexpected(std::string(outcome.error()));
  }
  // Has to wait until the result is built, since `input` and the record use these buffers up to
  // that point.
  scratch.release_if_large();
  return result;
}

std::expected<Url, std::string> Url::from_file_path(std::string_view absolute_path) {
  // Left in, a NUL would be encoded as "%00" and become part of the URL's path.
  if (absolute_path.find('\0') != std::string_view::npos) return std::unexpected(std::string("invalid file path"));
  // The slash after the colon is required, so a drive-relative path such as "C:x" is not taken for
  // an absolute one.
  const auto starts_with_drive = [](std::string_view path) {
    return path.size() >= 3 && is_ascii_alpha(path[0]) && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  };

  // POSIX "/x", or Windows "C:\x", "\\server\share\x", "\\?\C:\x", "\\?\UNC\server\share\x".
  enum class Form { kPosix, kDrive, kUnc } form = Form::kPosix;
  std::string_view rest = absolute_path;
  // The longer prefixes must be tested first. The plain "\\" test further down would match them
  // too and take "?" for the server name.
  if (rest.starts_with("\\\\?\\UNC\\")) {
    rest.remove_prefix(8);
    form = Form::kUnc;
  } else if (rest.starts_with("\\\\?\\")) {
    rest.remove_prefix(4);
    if (!starts_with_drive(rest)) return std::unexpected(std::string("unsupported file path"));
    form = Form::kDrive;
  } else if (rest.starts_with("\\\\")) {
    rest.remove_prefix(2);
    form = Form::kUnc;
  } else if (starts_with_drive(rest)) {
    form = Form::kDrive;
  } else if (!rest.starts_with('/')) {
    return std::unexpected(std::string("not an absolute file path"));
  }

  std::string text = "file://";
  if (form == Form::kUnc) {
    // The server becomes the URL's host; the host parser validates it.
    const auto separator = rest.find_first_of("\\/");
    const std::string_view server = rest.substr(0, separator);
    if (server.empty()) return std::unexpected(std::string("not an absolute file path"));
    text.append(server);
    rest = separator == std::string_view::npos ? std::string_view{} : rest.substr(separator);
  } else if (form == Form::kDrive) {
    text.push_back('/');
    text.append(rest.substr(0, 2));
    rest.remove_prefix(2);
  }

  // Encode what the parser would drop or read as syntax ('%', '?', '#', tabs
  // and newlines, '\' in POSIX names, '|' that could pass for a drive letter)
  // along with what it would encode anyway, so every byte of the name survives.
  static constexpr ByteSet kFileNameSet = kPathSet.with("%|\\");
  const bool backslash_separates = form != Form::kPosix;
  for (const char c : rest) {
    if (c == '/' || (backslash_separates && c == '\\')) {
      text.push_back('/');
    } else {
      append_percent_encoded(text, static_cast<unsigned char>(c), kFileNameSet);
    }
  }
  // Going through the parser builds the offsets and checks the host. It also resolves dot
  // segments, so "/a/../b" gives the path "/b".
  return parse(text);
}

std::string_view Url::scheme() const { return std::string_view(serialization_).substr(0, scheme_end_); }

std::string Url::protocol() const { return serialization_.substr(0, scheme_end_ + 1); }

std::string_view Url::username() const {
  if (!has_host_) return {};
  // The 3 skips "://", which follows the scheme whenever there is a host.
  const std::uint32_t start = scheme_end_ + 3;
  return std::string_view(serialization_).substr(start, username_end_ - start);
}

std::string_view Url::password() const {
  // The character after the user name tells the cases apart: ':' starts a password, while '@'
  // means there is only a name. The offset comparison comes first and rules out a URL without
  // credentials, where that position already belongs to the host or what follows it.
  if (!has_host_ || username_end_ >= host_start_ || serialization_[username_end_] != ':') return {};
  return std::string_view(serialization_).substr(username_end_ + 1, host_start_ - username_end_ - 2);
}

std::string Url::host() const {
  if (!has_host_) return {};
  // Runs up to the path, so it includes ":port" when there is one; hostname() stops before it.
  return serialization_.substr(host_start_, path_start_ - host_start_);
}

std::string_view Url::hostname() const {
  return std::string_view(serialization_).substr(host_start_, host_end_ - host_start_);
}

std::string Url::port() const {
  std::string text;
  if (port_) append_decimal(text, *port_);
  return text;
}

std::string_view Url::pathname() const {
  const std::uint32_t end = query_start_.value_or(fragment_start_.value_or(static_cast<std::uint32_t>(serialization_.size())));
  return std::string_view(serialization_).substr(path_start_, end - path_start_);
}

std::string Url::search() const {
  if (!query_start_) return {};
  const std::uint32_t end = fragment_start_.value_or(static_cast<std::uint32_t>(serialization_.size()));
  // A bare "?" gives an empty string, the same as no query, although the '?' itself stays in the
  // serialisation.
  if (end - *query_start_ <= 1) return {};
  return serialization_.substr(*query_start_, end - *query_start_);
}

std::string Url::hash() const {
  if (!fragment_start_ || serialization_.size() - *fragment_start_ <= 1) return {};
  return serialization_.substr(*fragment_start_);
}

bool Url::is_special() const { return special_; }

bool Url::has_opaque_path() const { return opaque_path_; }

std::optional<std::string> Url::tuple_origin() const {
  const std::string_view scheme_name = scheme();
  switch (scheme_kind(scheme_name)) {
    case SchemeKind::kHttp:
    case SchemeKind::kHttps:
    case SchemeKind::kWs:
    case SchemeKind::kWss:
    case SchemeKind::kFtp: {
      // Host and port sit side by side in the serialisation.
      const std::string_view host_and_port = std::string_view(serialization_).substr(host_start_, path_start_ - host_start_);
      std::string origin;
      origin.reserve(scheme_name.size() + 3 + host_and_port.size());
      // host_start_ lies after any credentials, so they do not get into the origin.
      origin.append(scheme_name).append("://").append(host_and_port);
      return origin;
    }
    case SchemeKind::kFile:
      return std::nullopt;
    case SchemeKind::kOther:
      break;
  }
  if (scheme_name == "blob") {
    // A blob: URL made by a page carries that page's origin in its path.
    const auto inner = parse(pathname());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->tuple_origin();
  }
  return std::nullopt;
}

// URLs without a tuple origin all read "null" here, so two equal strings do not prove the same
// origin. tuple_origin() keeps the difference.
std::string Url::origin() const { return tuple_origin().value_or("null"); }

}  // namespace corvane::base
