// minisign's primitives from libsodium.
#include <sodium.h>

#include "updater/minisign_primitives.h"

namespace corvane::updater::minisign_primitives {

static_assert(digest_size == crypto_generichash_BYTES_MAX);
static_assert(signature_size == crypto_sign_BYTES);
static_assert(public_key_size == crypto_sign_PUBLICKEYBYTES);

std::expected<void, std::string> ready() {
  static const bool started = sodium_init() >= 0;  // thread-safe once; later calls are no-ops
  if (!started) return std::unexpected("libsodium cannot start");
  return {};
}

std::array<std::uint8_t, digest_size> blake2b_512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, digest_size> digest{};
  crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
  return digest;
}

bool ed25519_verify(std::span<const std::uint8_t, signature_size> signature, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, public_key_size> public_key) {
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

}  // namespace corvane::updater::minisign_primitives
