// Semantic versions, as a manifest offers them: parsing is strict and
// precedence is a total order.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fuzz_support.h"
#include "updater/updater.h"

namespace corvane::fuzz {
namespace {

using updater::SemanticVersion;

std::string written(const SemanticVersion& version) {
  std::string text = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
  if (!version.pre_release.empty()) text += fmt::format("-{}", fmt::join(version.pre_release, "."));
  if (!version.build.empty()) text += "+" + version.build;
  return text;
}

std::strong_ordering reversed(std::strong_ordering order) { return 0 <=> order; }

}  // namespace
}  // namespace corvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  // Up to three versions, one per line.
  std::vector<updater::SemanticVersion> versions;
  std::string_view rest = fuzz::as_text(data, size);
  for (int i = 0; i < 3; ++i) {
    const auto parts = fuzz::split_once(rest, '\n');
    const std::string_view text = parts ? parts->first : rest;
    if (const auto version = updater::parse_semantic_version(text)) {
      // The parser is strict, so it reads only the version's own writing.
      fuzz::expect(fuzz::written(*version) == text, "a version is written as it was read");
      versions.push_back(*version);
    }
    if (!parts) break;
    rest = parts->rest;
  }

  for (const auto& a : versions) {
    fuzz::expect(updater::compare_precedence(a, a) == std::strong_ordering::equal, "a version equals itself");
    for (const auto& b : versions) {
      const auto order = updater::compare_precedence(a, b);
      fuzz::expect(updater::compare_precedence(b, a) == fuzz::reversed(order), "precedence is antisymmetric");
      for (const auto& c : versions) {
        if (order <= 0 && updater::compare_precedence(b, c) <= 0) {
          fuzz::expect(updater::compare_precedence(a, c) <= 0, "precedence is transitive");
        }
      }
    }
  }
  return 0;
}
