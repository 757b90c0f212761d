// The minisign verifier, on libsodium (Linux) and libgcrypt (Windows, under
// Wine), against signatures the minisign tool made for this run
// (update_peers.sh) and every way of tampering with them.
#include "updater/minisign.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "tests/integration/update_peers.h"

namespace corvane::updater {
namespace {

using test_support::base64;
using test_support::UpdatePeers;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A .minisig file's four lines, to change and put back together.
struct SignatureFile {
  // In order: the untrusted comment, the base64 signature line, the trusted comment and the base64
  // global signature. The tampering cases address them by these indexes, 0 to 3.
  std::vector<std::string> lines;

  explicit SignatureFile(const std::string& text) : lines(test_support::lines_of(text)) {}
  // Ends the last line with a newline too, so dropping an entry from `lines` gives a well-formed
  // text that is one line short.
  std::string text() const {
    std::string joined;
    for (const auto& line : lines) joined += line + "\n";
    return joined;
  }
  // Flips one byte of the binary behind the base64 line `index`.
  void flip(std::size_t index, std::size_t byte) {
    // The view points into lines[index]; that is fine because the decoded bytes are a separate
    // copy by the time the line is replaced. Padding is cut off first, as the decoder takes
    // unpadded text.
    std::string_view line = lines[index];
    while (line.ends_with('=')) line.remove_suffix(1);
    auto decoded = base::decode_base64_unpadded(line);
    // A failed assertion leaves just this function: the test is marked as failed, but its caller
    // carries on with the line unchanged.
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    (*decoded)[byte] ^= 0x01;
    lines[index] = base64({reinterpret_cast<const char*>(decoded->data()), decoded->size()});
  }
};

// Loads the intact package and the public key afresh for each test. Tests that tamper work on
// copies of these members.
class MinisignTest : public testing::Test {
 protected:
  // When an assertion here fails, the test body does not run, so the bodies can rely on a full
  // package and a parsed key.
  void SetUp() override {
    peers_ = UpdatePeers::from_environment();
    ASSERT_FALSE(peers_.dir.empty()) << "CORVANE_TEST_UPDATE_PEERS names no folder (update_peers.sh)";
    package_ = bytes_of(peers_.sample("package.bin"));
    // Pins the sample, so that the first, middle (100000) and last byte changed below are three
    // different places.
    ASSERT_EQ(package_.size(), 200000u);
    auto key = parse_minisign_key(peers_.pubkey());
    ASSERT_TRUE(key.has_value()) << key.error();
    key_ = *key;
  }

  UpdatePeers peers_;
  std::vector<std::uint8_t> package_;
  MinisignKey key_;
};

TEST_F(MinisignTest, AcceptsWhatMinisignSigned) {
  // The verifier takes the whole .minisig text wrapped in base64 once more, not the bare signature
  // line.
  const std::string signature = base64(peers_.sample("package.minisig"));
  const auto with_version = verify_minisign(package_, signature, key_, "0.10.13");
  EXPECT_TRUE(with_version.has_value()) << with_version.error();
  const auto without_version = verify_minisign(package_, signature, key_, std::nullopt);
  EXPECT_TRUE(without_version.has_value()) << without_version.error();
  // The trusted comment carries no version here: fine unless one is required.
  const auto unversioned = verify_minisign(package_, base64(peers_.sample("unversioned.minisig")), key_, std::nullopt);
  EXPECT_TRUE(unversioned.has_value()) << unversioned.error();
}

// Each row spoils one thing and names the error it must cause, so a refusal for some other reason
// fails the test as well.
TEST_F(MinisignTest, RefusesEveryTamperedCase) {
  struct Case {
    std::string name;
    // Receives the row's own copies of the three inputs and changes them in place.
    std::function<void(std::vector<std::uint8_t>& package, SignatureFile& signature, MinisignKey& key)> tamper;
    std::string expected;  // the whole error, or its beginning when it ends in "…"
    // These defaults let a row leave out the sample and the version unless it is about them.
    std::string sample = "package.minisig";
    std::optional<std::string> required_version = "0.10.13";
  };
  constexpr std::string_view package_changed = "signature: the package does not match the signature";
  constexpr std::string_view comment_changed = "signature: the trusted comment does not match the signature";
  // For rows whose sample or required version is itself the reason for refusal, so nothing has to
  // be changed.
  const auto keep = [](auto&...) {};
  const std::vector<Case> cases = {
      {"first byte changed", [](auto& p, auto&, auto&) { p.front() ^= 1; }, std::string(package_changed)},
      {"middle byte changed", [](auto& p, auto&, auto&) { p[p.size() / 2] ^= 0x80; }, std::string(package_changed)},
      {"last byte changed", [](auto& p, auto&, auto&) { p.back() ^= 1; }, std::string(package_changed)},
      {"one byte short", [](auto& p, auto&, auto&) { p.pop_back(); }, std::string(package_changed)},
      {"one byte more", [](auto& p, auto&, auto&) { p.push_back(0); }, std::string(package_changed)},
      {"empty", [](auto& p, auto&, auto&) { p.clear(); }, std::string(package_changed)},
      {"file signature changed", [](auto&, auto& s, auto&) { s.flip(1, 10 + 5); }, std::string(package_changed)},
      {"file signature's last byte changed", [](auto&, auto& s, auto&) { s.flip(1, 10 + 63); },
       std::string(package_changed)},
      {"global signature changed", [](auto&, auto& s, auto&) { s.flip(3, 0); }, std::string(comment_changed)},
      {"trusted comment changed", [](auto&, auto& s, auto&) { s.lines[2] = "trusted comment: version:0.10.14"; },
       std::string(comment_changed), "package.minisig", "0.10.14"},
      {"trusted comment lengthened", [](auto&, auto& s, auto&) { s.lines[2] += " "; }, std::string(comment_changed)},
      {"key id in the signature changed", [](auto&, auto& s, auto&) { s.flip(1, 2); },
       "signature: made with another key (key id …"},
      {"another key's public bytes under this key id",
       [this](auto&, auto&, auto& k) { k.public_key = parse_minisign_key(peers_.pubkey("other.pub"))->public_key; },
       std::string(package_changed)},
      {"signed with another key", keep, "signature: made with another key (key id …", "other-key.minisig"},
      {"legacy signature", keep, "signature: legacy signatures (not prehashed) are refused", "legacy.minisig"},
      {"unknown algorithm", [](auto&, auto& s, auto&) { s.flip(1, 1); }, "signature: unknown signature algorithm"},
      {"version missing", keep, "signature: the trusted comment does not carry `version:0.10.13`",
       "unversioned.minisig"},
      {"version longer", keep, "signature: the trusted comment does not carry `version:0.10.13`",
       "longer-version.minisig"},
      {"version a prefix of the signed one", keep, "signature: the trusted comment does not carry `version:0.10.1`",
       "package.minisig", "0.10.1"},
      {"a line missing", [](auto&, auto& s, auto&) { s.lines.pop_back(); }, "signature: not a minisign signature file"},
      {"no untrusted comment", [](auto&, auto& s, auto&) { s.lines[0] = "comment: x"; },
       "signature: not a minisign signature file"},
      {"signature line short", [](auto&, auto& s, auto&) { s.lines[1] = base64("ED12345678"); },
       "signature: not a minisign signature file"},
  };
  for (const auto& [name, tamper, expected, sample, required_version] : cases) {
    SCOPED_TRACE(name);
    // Fresh copies per row, so that one row's damage cannot be what makes the next one fail.
    auto package = package_;
    SignatureFile signature(peers_.sample(sample));
    auto key = key_;
    tamper(package, signature, key);
    const auto verified = verify_minisign(package, base64(signature.text()), key, required_version);
    // Ends the whole test at the first row that is wrongly accepted, because reading error() from
    // a success would be invalid.
    ASSERT_FALSE(verified.has_value());
    // The mark takes three bytes in UTF-8, so its length is measured rather than taken as one. It
    // stands for the part of the message that depends on the key ids.
    if (expected.ends_with("…")) {
      EXPECT_TRUE(verified.error().starts_with(expected.substr(0, expected.size() - std::string_view("…").size())))
          << verified.error();
    } else {
      EXPECT_EQ(verified.error(), expected);
    }
  }
}

TEST_F(MinisignTest, RefusesWhatIsNotASignatureFile) {
  // The two stages fail differently: text that does not decode reports the decoder's reason, here
  // its length of 11 characters, while text that decodes but lacks the four lines is reported as
  // no signature file.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not base64!", "signature: not base64: Invalid input length: 11"},
      {base64("untrusted comment: x\n"), "signature: not a minisign signature file"},
      {"", "signature: not a minisign signature file"},
  };
  for (const auto& [signature, expected] : cases) {
    const auto verified = verify_minisign(package_, signature, key_, std::nullopt);
    ASSERT_FALSE(verified.has_value()) << signature;
    EXPECT_EQ(verified.error(), expected);
  }
}

}  // namespace
}  // namespace corvane::updater
