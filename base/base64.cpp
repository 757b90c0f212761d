#include "base/base64.h"

#include <array>

#include <fmt/format.h>

namespace corvane::base {
namespace {

constexpr std::uint8_t invalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(invalid);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}
constexpr auto decode_table = make_decode_table();

std::string invalid_symbol(std::string_view kind, std::uint8_t byte, std::size_t offset) {
  return fmt::format("Invalid {}symbol {}, offset {}.", kind, byte, offset);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode_base64_unpadded(std::string_view text) {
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

}  // namespace corvane::base
