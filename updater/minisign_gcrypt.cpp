// minisign's primitives from libgcrypt (shipped as libgcrypt-20.dll and
// libgpg-error-0.dll beside the program on Windows).
#include <fmt/format.h>
#include <gcrypt.h>

#include <climits>
#include <optional>

#include "base/handle.h"
#include "updater/minisign_primitives.h"

namespace corvane::updater::minisign_primitives {
namespace {

using Sexp = base::PointerHandle<gcry_sexp, gcry_sexp_release>;

// What went wrong starting the library, or nothing.
std::optional<std::string> start() {
  if (gcry_check_version(GCRYPT_VERSION) == nullptr) {
    return fmt::format("libgcrypt {} or newer is needed, {} is here", GCRYPT_VERSION, gcry_check_version(nullptr));
  }
  // Only public keys pass through here: no secure memory is needed.
  gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  if (gcry_md_test_algo(GCRY_MD_BLAKE2B_512) != 0) return "libgcrypt offers no BLAKE2b-512";
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> ready() {
  static const std::optional<std::string> failure = start();  // thread-safe once
  if (failure) return std::unexpected(*failure);
  return {};
}

std::array<std::uint8_t, digest_size> blake2b_512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, digest_size> digest{};
  gcry_md_hash_buffer(GCRY_MD_BLAKE2B_512, digest.data(), data.data(), data.size());
  return digest;
}

bool ed25519_verify(std::span<const std::uint8_t, signature_size> signature, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, public_key_size> public_key) {
  if (message.size() > INT_MAX) return false;  // what %b can take
  constexpr int half = signature_size / 2;
  Sexp key;
  Sexp signature_value;
  Sexp data;
  // PureEdDSA: the message itself, not a hash of it, as minisign signs.
  if (gcry_sexp_build(&key.reset(), nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(public_key.size()), public_key.data()) != 0 ||
      gcry_sexp_build(&signature_value.reset(), nullptr, "(sig-val (eddsa (r %b) (s %b)))", half, signature.data(),
                      half, signature.data() + half) != 0 ||
      gcry_sexp_build(&data.reset(), nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0) {
    return false;
  }
  return gcry_pk_verify(signature_value.get(), data.get(), key.get()) == 0;
}

}  // namespace corvane::updater::minisign_primitives
