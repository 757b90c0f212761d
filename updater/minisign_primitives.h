// The two primitives a minisign signature check rests on, from the platform's
// crypto library: libsodium on Linux (minisign_sodium.cpp), libgcrypt's DLLs
// on Windows (minisign_gcrypt.cpp). The file formats are read in minisign.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace corvane::updater::minisign_primitives {

inline constexpr std::size_t digest_size = 64;      // BLAKE2b-512
inline constexpr std::size_t signature_size = 64;   // Ed25519
inline constexpr std::size_t public_key_size = 32;  // Ed25519

// Starts the library once (thread-safe); later calls only report how that went.
std::expected<void, std::string> ready();

// Both need ready() first.
std::array<std::uint8_t, digest_size> blake2b_512(std::span<const std::uint8_t> data);
bool ed25519_verify(std::span<const std::uint8_t, signature_size> signature, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, public_key_size> public_key);

}  // namespace corvane::updater::minisign_primitives
