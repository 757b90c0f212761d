// The update manifest as the update server sends it, through the updater's
// check and, when it offers an update, the download's signature check.
#include <cstdlib>
#include <memory>

#include "base/url.h"
#include "fuzz_key.h"
#include "fuzz_support.h"
#include "updater/rollout.h"
#include "updater/updater.h"

namespace corvane::fuzz {
namespace {

constexpr std::string_view running_version = "0.10.12";

// Answers the manifest request with the input and the download with the
// package the seed signatures sign.
class ServedBytes final : public updater::HttpClient {
 public:
  std::vector<std::uint8_t> manifest;

  std::expected<updater::HttpResponse, std::string> get(const std::string& url, const updater::HttpLimits&) override {
    if (url == endpoint) return updater::HttpResponse{200, manifest};
    return updater::HttpResponse{200, {fuzz_package.begin(), fuzz_package.end()}};
  }
  void shut_down(std::chrono::milliseconds) override {}

  static constexpr std::string_view endpoint = "https://updates.example/latest.json";
};

struct Fixture {
  std::shared_ptr<ServedBytes> http = std::make_shared<ServedBytes>();
  updater::UpdateService plugin{updater::UpdaterOptions{
      .http = http,
      .target = "linux-x86_64",
      .installer_started = [] { std::abort(); },  // nothing here installs
  }};
  updater::Updater updater = *plugin.updater(
      base::Json{{"endpoints", base::Json::array({std::string(ServedBytes::endpoint)})},
                 {"pubkey", std::string(fuzz_public_key)}}, running_version);
};

}  // namespace
}  // namespace corvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  static fuzz::Fixture fixture;
  fixture.http->manifest.assign(data, data + size);

  // An install's rollout point that varies with the input, so shares on
  // both sides of it are reached.
  const double point = static_cast<double>(size % 1000) / 10.0;
  const auto offered = fixture.updater.check(point);
  if (!offered) {
    fuzz::expect(offered.error().starts_with("manifest: "), "a manifest error says so");
    return 0;
  }
  if (!*offered) return 0;
  const auto& info = (*offered)->info();
  const auto version = updater::parse_semantic_version(info.version);
  fuzz::expect(version.has_value(), "an offered version is a semantic version");
  fuzz::expect(updater::compare_precedence(*version, *updater::parse_semantic_version(fuzz::running_version)) ==
                   std::strong_ordering::greater,
               "an offered version is newer than the running one");
  const auto url = base::Url::parse(info.url);
  fuzz::expect(url && url->scheme() == "https", "a package address is https");
  fuzz::expect(!info.signature.empty() && info.target == "linux-x86_64", "an offer carries a signature");
  fuzz::expect(info.rollout <= 100 && point < info.rollout, "an offer's share takes this install in");

  const auto package = (*offered)->download();
  if (package) {
    fuzz::expect(info.version == fuzz::fuzz_signed_version, "only the signed version verifies");
  } else {
    fuzz::expect(package.error().starts_with("signature: "), "a refused package says why");
  }
  return 0;
}
