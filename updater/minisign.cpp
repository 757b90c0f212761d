// The minisign file formats; the two primitives come from the platform's
// crypto library (minisign_primitives.h).
#include "updater/minisign.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "updater/minisign_primitives.h"

namespace corvane::updater {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";
using minisign_primitives::signature_size;

// Minisign files are padded standard base64; the bridge's strict decoder
// takes the unpadded form, so the padding is checked and stripped here.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64_padded(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("Invalid input length: {}", text.size()));
  for (int pad = 0; pad < 2 && !text.empty() && text.back() == '='; ++pad) text.remove_suffix(1);
  return base::decode_base64_unpadded(text);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The trusted comment's fields are separated by white space ("timestamp:1 file:x"),
// so a field is matched whole: "version:1.2.3" never matches "version:1.2.30".
bool has_field(std::string_view comment, std::string_view field) {
  while (!comment.empty()) {
    const auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) return false;
    comment.remove_prefix(start);
    const auto end = comment.find_first_of(" \t");
    if (comment.substr(0, end) == field) return true;
    if (end == std::string_view::npos) return false;
    comment.remove_prefix(end);
  }
  return false;
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  // Stored little-endian; minisign prints it as one 64-bit number.
  std::string text;
  for (auto byte = key_id.rbegin(); byte != key_id.rend(); ++byte) text += fmt::format("{:02X}", *byte);
  return text;
}

std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text) {
  const auto file = decode_base64_padded(text);
  if (!file) return std::unexpected(fmt::format("not base64: {}", file.error()));
  std::vector<std::string_view> lines;
  for (const auto line : split_lines(as_text(*file))) {
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.empty() || lines.size() > 2 || (lines.size() == 2 && !lines[0].starts_with(untrusted_prefix))) {
    return std::unexpected("not a minisign public key file");
  }
  const auto key = decode_base64_padded(lines.back());
  if (!key) return std::unexpected(fmt::format("the key line is not base64: {}", key.error()));
  MinisignKey parsed;
  if (key->size() != 2 + parsed.key_id.size() + parsed.public_key.size() || (*key)[0] != 'E' || (*key)[1] != 'd') {
    return std::unexpected("not an Ed25519 minisign key");
  }
  std::copy_n(key->begin() + 2, parsed.key_id.size(), parsed.key_id.begin());
  std::copy_n(key->begin() + 2 + static_cast<std::ptrdiff_t>(parsed.key_id.size()), parsed.public_key.size(),
              parsed.public_key.begin());
  return parsed;
}

std::expected<void, std::string> verify_minisign(std::span<const std::uint8_t> data, std::string_view signature,
                                                 const MinisignKey& key,
                                                 std::optional<std::string_view> required_version) {
  if (auto ready = minisign_primitives::ready(); !ready) {
    return std::unexpected(fmt::format("signature: {}", ready.error()));
  }
  const auto file = decode_base64_padded(signature);
  if (!file) return std::unexpected(fmt::format("signature: not base64: {}", file.error()));
  auto lines = split_lines(as_text(*file));
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix)) {
    return std::unexpected("signature: not a minisign signature file");
  }
  const auto signature_line = decode_base64_padded(lines[1]);
  const auto global_signature = decode_base64_padded(lines[3]);
  if (!signature_line || signature_line->size() != 2 + key.key_id.size() + signature_size || !global_signature ||
      global_signature->size() != signature_size) {
    return std::unexpected("signature: not a minisign signature file");
  }
  const std::string_view algorithm = as_text(*signature_line).substr(0, 2);
  if (algorithm == "Ed") return std::unexpected("signature: legacy signatures (not prehashed) are refused");
  if (algorithm != "ED") return std::unexpected("signature: unknown signature algorithm");
  const auto key_id_begin = signature_line->begin() + 2;
  if (!std::equal(key.key_id.begin(), key.key_id.end(), key_id_begin)) {
    std::array<std::uint8_t, 8> other{};
    std::copy_n(key_id_begin, other.size(), other.begin());
    return std::unexpected(fmt::format("signature: made with another key (key id {}, expected {})",
                                       key_id_text(other), key_id_text(key.key_id)));
  }
  const std::span<const std::uint8_t, signature_size> file_signature(signature_line->data() + 2 + key.key_id.size(),
                                                                     signature_size);

  if (!minisign_primitives::ed25519_verify(file_signature, minisign_primitives::blake2b_512(data), key.public_key)) {
    return std::unexpected("signature: the package does not match the signature");
  }

  // The global signature covers the file signature and the trusted comment,
  // so neither can be swapped without the secret key.
  const std::string_view comment = lines[2].substr(trusted_prefix.size());
  std::vector<std::uint8_t> signed_comment(file_signature.begin(), file_signature.end());
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (!minisign_primitives::ed25519_verify(std::span<const std::uint8_t, signature_size>(*global_signature),
                                           signed_comment, key.public_key)) {
    return std::unexpected("signature: the trusted comment does not match the signature");
  }
  if (required_version) {
    const auto field = fmt::format("version:{}", *required_version);
    if (!has_field(comment, field)) {
      return std::unexpected(fmt::format("signature: the trusted comment does not carry `{}`", field));
    }
  }
  return {};
}

}  // namespace corvane::updater
