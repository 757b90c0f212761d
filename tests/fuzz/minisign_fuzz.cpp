// The minisign key and signature readers on any text: a key as the settings
// carry it, a signature as a manifest carries it.
#include <vector>

#include "fuzz_key.h"
#include "fuzz_support.h"
#include "updater/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const std::string_view input = fuzz::as_text(data, size);

  if (const auto key = updater::parse_minisign_key(input)) {
    fuzz::expect(updater::key_id_text(key->key_id).size() == 16, "a key id is 16 hexadecimal digits");
  } else {
    fuzz::expect(!key.error().empty(), "a refused key says why");
  }

  static const auto key = *updater::parse_minisign_key(fuzz::fuzz_public_key);
  const std::vector<std::uint8_t> package(fuzz::fuzz_package.begin(), fuzz::fuzz_package.end());
  const auto with_version = updater::verify_minisign(package, input, key, fuzz::fuzz_signed_version);
  const auto without_version = updater::verify_minisign(package, input, key, std::nullopt);
  if (with_version) fuzz::expect(without_version.has_value(), "the version check only narrows");
  for (const auto* result : {&with_version, &without_version}) {
    if (!*result) fuzz::expect(result->error().starts_with("signature: "), "a refused signature says so");
  }
  return 0;
}
