// Verification of minisign signatures (Ed25519 over a BLAKE2b-512 digest of
// the file), the same on every platform. Keys and signatures come as the base64 of their
// whole minisign files, the form release tooling publishes them in.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::updater {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// `text` is the base64 of a minisign public key file: an optional
// "untrusted comment:" line, then the key line. Errors say what is wrong.
std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text);

// The key id as minisign prints it ("2D5EED086D096416").
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Checks `signature` (the base64 of a .minisig file) for `data`: the key id,
// the prehashed signature of the data, the signature over signature and
// trusted comment, and, when `required_version` is given, that the trusted
// comment carries the field "version:{required_version}". Legacy signatures
// (not prehashed) are refused. Errors begin with "signature: ".
std::expected<void, std::string> verify_minisign(std::span<const std::uint8_t> data, std::string_view signature,
                                                 const MinisignKey& key,
                                                 std::optional<std::string_view> required_version);

}  // namespace corvane::updater
