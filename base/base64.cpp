#include "base/base64.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace corvane::base {
namespace {

constexpr std::uint8_t invalid = 0xFF;
constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(invalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}
constexpr auto decode_table = make_decode_table();

// One table per position in a group of four symbols: the symbol's six bits
// already placed in the group's three bytes, first byte lowest. A character
// outside the alphabet sets bit 24, which no valid group has, so one OR of
// four lookups both decodes and checks a group.
constexpr std::uint32_t bad_group = 1U << 24;
using GroupTables = std::array<std::array<std::uint32_t, 256>, 4>;

constexpr GroupTables make_group_tables() {
  GroupTables tables{};
  for (std::size_t c = 0; c < 256; ++c) {
    for (std::size_t position = 0; position < 4; ++position) {
      if (decode_table[c] == invalid) {
        tables[position][c] = bad_group;
        continue;
      }
      const std::uint32_t bits = std::uint32_t{decode_table[c]} << (18 - 6 * position);
      tables[position][c] = (bits >> 16 & 0xFF) | (bits >> 8 & 0xFF) << 8 | (bits & 0xFF) << 16;
    }
  }
  return tables;
}
constexpr auto group_tables = make_group_tables();

// The decoded bytes are at most three per four characters; the fast loop
// writes four bytes per group, so the buffer has one group's slack.
std::vector<std::uint8_t> output_buffer(std::size_t text_size) { return std::vector<std::uint8_t>(text_size / 4 * 3 + 4); }

struct Position {
  std::size_t in = 0;
  std::size_t out = 0;
};

std::uint32_t decode_group(const unsigned char* in) {
  return group_tables[0][in[0]] | group_tables[1][in[1]] | group_tables[2][in[2]] | group_tables[3][in[3]];
}

// Writes four bytes: the group's three and one that the next group overwrites.
void store_group(std::uint32_t group, std::uint8_t* out) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &group, 4);
  } else {
    out[0] = static_cast<std::uint8_t>(group);
    out[1] = static_cast<std::uint8_t>(group >> 8);
    out[2] = static_cast<std::uint8_t>(group >> 16);
  }
}

// Decodes groups of four alphabet characters from `at` until the text ends or
// a group holds anything else; returns where it stopped.
Position decode_whole_groups(std::string_view text, Position at, std::uint8_t* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // Two groups a turn, one test for both.
  while (at.in + 8 <= text.size()) {
    const std::uint32_t first = decode_group(in + at.in);
    const std::uint32_t second = decode_group(in + at.in + 4);
    if (((first | second) & bad_group) != 0) break;
    store_group(first, out + at.out);
    store_group(second, out + at.out + 3);
    at.in += 8;
    at.out += 6;
  }
  while (at.in + 4 <= text.size()) {
    const std::uint32_t group = decode_group(in + at.in);
    if ((group & bad_group) != 0) break;
    store_group(group, out + at.out);
    at.in += 4;
    at.out += 3;
  }
  return at;
}

// The last, short group: `count` symbols (0 to 3) gathered in `bits`. False
// when the rules refuse it (one symbol, or unused bits set).
bool finish_short_group(std::uint32_t bits, int count, std::uint8_t* out, std::size_t& written) {
  switch (count) {
    case 0:
      return true;
    case 2:  // one byte and four spare bits
      if ((bits & 0x0F) != 0) return false;
      out[written++] = static_cast<std::uint8_t>(bits >> 4);
      return true;
    case 3:  // two bytes and two spare bits
      if ((bits & 0x03) != 0) return false;
      out[written++] = static_cast<std::uint8_t>(bits >> 10);
      out[written++] = static_cast<std::uint8_t>(bits >> 2);
      return true;
    default:
      return false;
  }
}

bool is_ignored_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::optional<std::vector<std::uint8_t>> fast_unpadded(std::string_view text) {
  auto bytes = output_buffer(text.size());
  Position at = decode_whole_groups(text, {}, bytes.data());
  if (text.size() - at.in >= 4) return std::nullopt;
  std::uint32_t bits = 0;
  for (std::size_t i = at.in; i < text.size(); ++i) {
    const std::uint8_t symbol = decode_table[static_cast<unsigned char>(text[i])];
    if (symbol == invalid) return std::nullopt;
    bits = bits << 6 | symbol;
  }
  if (!finish_short_group(bits, static_cast<int>(text.size() - at.in), bytes.data(), at.out)) return std::nullopt;
  bytes.resize(at.out);
  return bytes;
}

// One pass: whole groups at full speed; a group with white space, the final
// "=" run or the short last group is taken one character at a time, and the
// fast loop resumes after it. Anything the rules refuse gives nullopt.
std::optional<std::vector<std::uint8_t>> fast_text(std::string_view text) {
  auto bytes = output_buffer(text.size());
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  Position at;
  for (;;) {
    at = decode_whole_groups(text, at, bytes.data());
    std::uint32_t bits = 0;
    int count = 0;
    while (count < 4 && at.in < text.size()) {
      const unsigned char c = in[at.in++];
      if (const std::uint8_t symbol = decode_table[c]; symbol != invalid) {
        bits = bits << 6 | symbol;
        ++count;
      } else if (c == '=') {
        // Only more "=" and white space may follow: the run at the end.
        for (; at.in < text.size(); ++at.in) {
          if (in[at.in] != '=' && !is_ignored_space(in[at.in])) return std::nullopt;
        }
      } else if (!is_ignored_space(c)) {
        return std::nullopt;
      }
    }
    if (count == 4) {
      bytes[at.out++] = static_cast<std::uint8_t>(bits >> 16);
      bytes[at.out++] = static_cast<std::uint8_t>(bits >> 8);
      bytes[at.out++] = static_cast<std::uint8_t>(bits);
      continue;
    }
    if (!finish_short_group(bits, count, bytes.data(), at.out)) return std::nullopt;
    bytes.resize(at.out);
    return bytes;
  }
}

std::string invalid_symbol(std::string_view kind, std::uint8_t byte, std::size_t offset) {
  return fmt::format("Invalid {}symbol {}, offset {}.", kind, byte, offset);
}

// The rules written out plainly, check by check: the error path, so the
// message names the first fault exactly as described in the header.
std::expected<std::vector<std::uint8_t>, std::string> exact_unpadded(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    if (decode_table[byte] == invalid) return std::unexpected(invalid_symbol("", byte, i));
  }
  const std::size_t remainder = text.size() % 4;
  if (remainder == 1) return std::unexpected(fmt::format("Invalid input length: {}", text.size()));

  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  const auto symbol = [&](std::size_t i) -> std::uint32_t { return decode_table[static_cast<std::uint8_t>(text[i])]; };
  const std::size_t whole = text.size() - remainder;
  for (std::size_t i = 0; i < whole; i += 4) {
    const std::uint32_t group = symbol(i) << 18 | symbol(i + 1) << 12 | symbol(i + 2) << 6 | symbol(i + 3);
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    bytes.push_back(static_cast<std::uint8_t>(group >> 8));
    bytes.push_back(static_cast<std::uint8_t>(group));
  }
  if (remainder != 0) {
    // Two symbols carry one byte and four spare bits; three carry two bytes and two spare bits.
    const std::size_t last = text.size() - 1;
    const std::uint32_t spare_mask = remainder == 2 ? 0x0F : 0x03;
    if ((symbol(last) & spare_mask) != 0) {
      return std::unexpected(invalid_symbol("last ", static_cast<std::uint8_t>(text[last]), last));
    }
    std::uint32_t group = symbol(whole) << 18 | symbol(whole + 1) << 12;
    if (remainder == 3) group |= symbol(whole + 2) << 6;
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    if (remainder == 3) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
  }
  return bytes;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode_base64_unpadded(std::string_view text) {
  if (auto bytes = fast_unpadded(text)) return std::move(*bytes);
  return exact_unpadded(text);
}

std::expected<std::vector<std::uint8_t>, std::string> decode_base64_text(std::string_view text) {
  if (auto bytes = fast_text(text)) return std::move(*bytes);
  std::string symbols;
  symbols.reserve(text.size());
  for (const char c : text) {
    if (!is_ignored_space(static_cast<unsigned char>(c))) symbols.push_back(c);
  }
  while (!symbols.empty() && symbols.back() == '=') symbols.pop_back();
  return exact_unpadded(symbols);
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t count = std::min<std::size_t>(bytes.size() - i, 3);
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (count > 1) group |= std::uint32_t{bytes[i + 1]} << 8;
    if (count > 2) group |= bytes[i + 2];
    text += alphabet[group >> 18 & 63];
    text += alphabet[group >> 12 & 63];
    text += count > 1 ? alphabet[group >> 6 & 63] : '=';
    text += count > 2 ? alphabet[group & 63] : '=';
  }
  return text;
}

}  // namespace corvane::base
