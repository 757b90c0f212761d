// Staged rollouts: a manifest may offer its version to a share of the
// installs only ("rollout", a whole percentage; absent means 100). Each
// install keeps one random identifier of its own, never sent anywhere, and
// maps it to a fixed point in [0, 100): the version is offered only where
// that point is below the share. Raising the share therefore only adds
// installs, and an install never flips between offered and not.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace corvane::updater {

// 128 random bits; spread, not secret.
struct InstallIdentifier {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const InstallIdentifier&, const InstallIdentifier&) = default;
};

// The identifier's file text: 32 lower-case hexadecimal digits. Anything else
// (one line break after them aside) is nothing.
std::optional<InstallIdentifier> parse_install_identifier(std::string_view text);
std::string to_text(const InstallIdentifier& identifier);

// The identifier's fixed point in [0, 100), from its first 53 bits.
double rollout_point(const InstallIdentifier& identifier);

// A share of 0 halts a release; 100 offers it to every install. An install
// without a point (its identifier could not be kept) takes every release
// offered to any share as if it were offered at 100%; a halt still holds it.
bool offered_at(std::optional<double> point, std::uint8_t share);

// The manifest's "rollout" member: 100 when absent; a JSON integer from 0 to
// 100 otherwise (no fraction, no exponent). Errors begin with "manifest: ".
std::expected<std::uint8_t, std::string> read_rollout_share(const base::Json& manifest);

// The file name of the identifier inside the per-user configuration folder.
inline constexpr std::string_view install_identifier_file = "install-id";

// Reads `folder`/install-id; a file that is missing, unreadable or not an
// identifier is replaced by a new random one (the folder is made when
// missing). Blocking: small file I/O. The error says why none could be kept.
std::expected<InstallIdentifier, std::string> keep_install_identifier(const std::filesystem::path& folder);

}  // namespace corvane::updater
