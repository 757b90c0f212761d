#include "updater/rollout.h"

#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "system/private_file.h"

namespace corvane::updater {
namespace {

constexpr std::string_view hex_digits = "0123456789abcdef";

std::optional<std::uint8_t> hex_value(char c) {
  const auto at = hex_digits.find(c);
  if (at == std::string_view::npos) return std::nullopt;
  return static_cast<std::uint8_t>(at);
}

InstallIdentifier random_identifier() {
  // The OS's entropy source (getrandom; rand_s on Windows): tills imaged
  // from one disk must still differ, which a clock-seeded engine would not.
  std::random_device source;
  InstallIdentifier identifier;
  for (std::size_t i = 0; i < identifier.bytes.size(); i += 4) {
    const auto word = source();
    for (std::size_t j = 0; j < 4; ++j) identifier.bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  return identifier;
}

std::optional<std::string> read_small_file(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  if (!stream) return std::nullopt;
  std::string text(64, '\0');
  stream.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (stream.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(stream.gcount()));
  return text;
}

}  // namespace

std::optional<InstallIdentifier> parse_install_identifier(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  InstallIdentifier identifier;
  if (text.size() != identifier.bytes.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < identifier.bytes.size(); ++i) {
    const auto high = hex_value(text[2 * i]);
    const auto low = hex_value(text[2 * i + 1]);
    if (!high || !low) return std::nullopt;
    identifier.bytes[i] = static_cast<std::uint8_t>(*high << 4 | *low);
  }
  return identifier;
}

std::string to_text(const InstallIdentifier& identifier) {
  std::string text;
  for (const auto byte : identifier.bytes) {
    text += hex_digits[byte >> 4];
    text += hex_digits[byte & 0xf];
  }
  return text;
}

double rollout_point(const InstallIdentifier& identifier) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = value << 8 | identifier.bytes[i];
  // 53 bits are exact in a double, so the point is below 100 for every identifier.
  constexpr double scale = 100.0 / static_cast<double>(std::uint64_t{1} << 53);
  return static_cast<double>(value >> 11) * scale;
}

bool offered_at(std::optional<double> point, std::uint8_t share) {
  // A halt is how a bad release is stopped: it stops every till.
  if (!point) return share > 0;
  return *point < static_cast<double>(share);
}

std::expected<std::uint8_t, std::string> read_rollout_share(const base::Json& manifest) {
  const auto member = manifest.find("rollout");
  if (member == manifest.end()) return std::uint8_t{100};
  // A float (50.0, 5e1) is refused too: the release script writes integers,
  // and anything else was written by hand and deserves a second look.
  // The parser stores a non-negative integer unsigned; a value built in code may be signed.
  if (member->is_number_unsigned() && member->get<std::uint64_t>() <= 100) {
    return static_cast<std::uint8_t>(member->get<std::uint64_t>());
  }
  if (member->is_number_integer() && !member->is_number_unsigned()) {
    const auto value = member->get<std::int64_t>();
    if (value >= 0 && value <= 100) return static_cast<std::uint8_t>(value);
  }
  return std::unexpected(fmt::format("manifest: `rollout` must be a whole number from 0 to 100, not {}",
                                     base::to_json_text(*member).substr(0, 40)));
}

std::expected<InstallIdentifier, std::string> keep_install_identifier(const std::filesystem::path& folder) {
  const auto file = folder / std::string(install_identifier_file);
  if (const auto text = read_small_file(file)) {
    if (const auto kept = parse_install_identifier(*text)) return *kept;
  }
  const auto refuse = [&](std::string_view why) {
    return std::unexpected(fmt::format("cannot keep the install identifier in `{}`: {}", file.string(), why));
  };
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return refuse(error.message());
  // Written beside, then renamed over: another process reading at the same
  // moment sees the old file or the new one, never half of one. The rename
  // also replaces a file this user may not open (mode 000).
  const auto identifier = random_identifier();
  const auto written = folder / fmt::format("{}.new", install_identifier_file);
  if (auto stored = system::write_private_file(written, to_text(identifier) + "\n"); !stored) {
    return refuse(stored.error().text);
  }
  std::filesystem::rename(written, file, error);
  if (error) {
    const std::string why = error.message();
    std::filesystem::remove(written, error);
    return refuse(why);
  }
  return identifier;
}

}  // namespace corvane::updater
