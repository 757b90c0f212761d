// Staged rollouts: the share a manifest names, the install's fixed point and
// the identifier behind it, kept in a folder that may be missing, hold
// garbage, be unreadable or refuse writes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "updater/rollout.h"
#include "updater/updater.h"
#include "tests/support/base64_encode.h"

namespace corvane::updater {
namespace {

namespace fs = std::filesystem;
using base::Json;

// An identifier whose first eight bytes are `high` (big-endian), the rest a
// pattern that plays no part in the point.
InstallIdentifier identifier_with(std::uint64_t high) {
  InstallIdentifier identifier;
  for (std::size_t i = 0; i < 8; ++i) identifier.bytes[i] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
  for (std::size_t i = 8; i < 16; ++i) identifier.bytes[i] = static_cast<std::uint8_t>(0xc3 ^ i);
  return identifier;
}

constexpr std::uint64_t quarter = std::uint64_t{1} << 62;  // the point 25

TEST(Rollout, IdentifierAndShareDecideTheOffer) {
  struct Case {
    std::uint64_t high;
    std::uint8_t share;
    bool offered;
  };
  const std::vector<Case> cases = {
      // The lowest point: offered at any share but a halt.
      {0, 0, false},
      {0, 1, true},
      {0, 100, true},
      // The point 25 exactly: below a share of 26, not of 25.
      {quarter, 25, false},
      {quarter, 26, true},
      {quarter - 1, 25, true},
      {quarter - 1, 24, false},
      // The highest point is below 100, never at it.
      {~std::uint64_t{0}, 99, false},
      {~std::uint64_t{0}, 100, true},
      {~std::uint64_t{0}, 0, false},
  };
  for (const auto& c : cases) {
    const double point = rollout_point(identifier_with(c.high));
    EXPECT_GE(point, 0.0);
    EXPECT_LT(point, 100.0);
    EXPECT_EQ(offered_at(point, c.share), c.offered) << std::hex << c.high << std::dec << " at " << int(c.share);
  }
  // An install without a point takes every release offered to any share, but
  // not a halted one.
  EXPECT_FALSE(offered_at(std::nullopt, 0));
  EXPECT_TRUE(offered_at(std::nullopt, 1));
  EXPECT_TRUE(offered_at(std::nullopt, 100));
}

TEST(Rollout, RaisingTheShareOnlyAddsInstalls) {
  std::mt19937_64 numbers(20270101);  // fixed: the same installs each run
  for (int install = 0; install < 2000; ++install) {
    const double point = rollout_point(identifier_with(numbers()));
    bool was_offered = false;
    for (int share = 0; share <= 100; ++share) {
      const bool offered = offered_at(point, static_cast<std::uint8_t>(share));
      ASSERT_TRUE(offered || !was_offered) << "install " << install << " dropped out at " << share;
      was_offered = offered;
    }
    ASSERT_TRUE(was_offered);
  }
}

TEST(Rollout, IdentifierText) {
  const auto identifier = identifier_with(0x0123456789abcdefULL);
  const std::string text = to_text(identifier);
  EXPECT_EQ(text, "0123456789abcdefcbcac9c8cfcecdcc");
  EXPECT_EQ(parse_install_identifier(text), identifier);
  EXPECT_EQ(parse_install_identifier(text + "\n"), identifier);
  for (const std::string& garbage : std::vector<std::string>{std::string(), text.substr(1), text + "0", text + "\n\n", text + "\r\n",
                                    "0123456789ABCDEFCBCAC9C8CFCECDCC", "0123456789abcdefcbcac9c8cfcecdcg",
                                    std::string(32, '\0')}) {
    EXPECT_FALSE(parse_install_identifier(garbage).has_value()) << garbage;
  }
}

TEST(Rollout, TheManifestsShare) {
  const auto share = [](std::string_view manifest) { return read_rollout_share(*base::parse_json(manifest)); };
  EXPECT_EQ(share(R"({"version":"1.0.0"})"), 100);
  EXPECT_EQ(share(R"({"rollout":0})"), 0);
  EXPECT_EQ(share(R"({"rollout":25})"), 25);
  EXPECT_EQ(share(R"({"rollout":100})"), 100);
  EXPECT_EQ(read_rollout_share(Json{{"rollout", 40}}), 40);  // a signed integer built in code
  const std::string refused = "manifest: `rollout` must be a whole number from 0 to 100, not ";
  for (const std::string_view value : {"101", "-1", "25.5", "25.0", "2.5e1", "\"25\"", "true", "null", "[25]",
                                       "18446744073709551616", "-9223372036854775809"}) {
    const auto read = share(fmt::format(R"({{"rollout":{}}})", value));
    ASSERT_FALSE(read.has_value()) << value;
    EXPECT_TRUE(read.error().starts_with(refused)) << read.error();
  }
}

// Answers every request with one manifest.
class OneManifest final : public HttpClient {
 public:
  explicit OneManifest(std::string manifest) : manifest_(std::move(manifest)) {}
  std::expected<HttpResponse, std::string> get(const std::string&, const HttpLimits&) override {
    return HttpResponse{200, {manifest_.begin(), manifest_.end()}};
  }
  void shut_down(std::chrono::milliseconds) override {}

 private:
  std::string manifest_;
};

std::string key_file() {
  std::string key = "Ed";
  for (std::uint8_t i = 0; i < 8; ++i) key += static_cast<char>(0xA0 + i);
  key += std::string(32, '\x5a');
  return "untrusted comment: minisign public key A7A6A5A4A3A2A1A0\n" + test_support::base64(key) + "\n";
}

// The check of a manifest offering 0.10.13 to `rollout` (a member's JSON text, or none).
std::expected<std::optional<Update>, std::string> check_manifest(std::optional<std::string_view> rollout,
                                                                 std::optional<double> point) {
  Json manifest = {{"version", "0.10.13"},
                   {"platforms", {{std::string(update_target()), {{"url", "https://updates.example/p"},
                                                                  {"signature", "c2ln"}}}}}};
  std::string text = manifest.dump();
  if (rollout) text = fmt::format(R"({{"rollout":{},{})", *rollout, text.substr(1));
  const UpdateService service(UpdaterOptions{.http = std::make_shared<OneManifest>(text)});
  const Json settings = {{"endpoints", Json::array({"https://updates.example/latest.json"})},
                         {"pubkey", test_support::base64(key_file())}};
  return service.updater(settings, "0.10.12")->check(point);
}

TEST(Rollout, TheCheckOffersOnlyBelowTheShare) {
  const double at_quarter = rollout_point(identifier_with(quarter));
  const double below_quarter = rollout_point(identifier_with(quarter - 1));
  struct Case {
    std::optional<std::string_view> rollout;
    std::optional<double> point;
    bool offered;
  };
  const std::vector<Case> cases = {
      {std::nullopt, at_quarter, true}, {"100", at_quarter, true},      {"25", at_quarter, false},
      {"25", below_quarter, true},      {"0", 0.0, false},              {"0", std::nullopt, false},
      {"25", std::nullopt, true},
  };
  for (const auto& c : cases) {
    const auto checked = check_manifest(c.rollout, c.point);
    ASSERT_TRUE(checked.has_value()) << checked.error();
    EXPECT_EQ(checked->has_value(), c.offered) << c.rollout.value_or("absent") << " at " << c.point.value_or(-1);
    if (*checked) {
      EXPECT_EQ((*checked)->info().rollout, c.rollout ? std::stoi(std::string(*c.rollout)) : 100);
    }
  }
  // Refused like any other bad manifest, by every install.
  for (const auto point : {std::optional<double>(0.0), std::optional<double>(99.0), std::optional<double>()}) {
    const auto checked = check_manifest("101", point);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), "manifest: `rollout` must be a whole number from 0 to 100, not 101");
  }
}

// A scratch folder, removed with what it holds (permissions put back first).
class IdentifierFolder : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              fmt::format("corvane-rollout-{}-{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                          std::random_device()());
    fs::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(folder_, ignored)) {
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(folder_, ignored);
  }
  fs::path file() const { return folder_ / "till" / "install-id"; }
  std::string read(const fs::path& path) const {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return std::move(text).str();
  }
  void write(std::string_view text) const {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }

  fs::path folder_;
};

TEST_F(IdentifierFolder, MadeOnceThenKept) {
  const auto made = keep_install_identifier(file().parent_path());
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(read(file()), to_text(*made) + "\n");
  EXPECT_EQ(keep_install_identifier(file().parent_path()), made);
  EXPECT_FALSE(fs::exists(file().string() + ".new"));
#ifndef _WIN32
  struct stat status {};
  ASSERT_EQ(::stat(file().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
#endif
}

TEST_F(IdentifierFolder, GarbageIsReplaced) {
  for (const std::string& garbage :
       std::vector<std::string>{"", "not an identifier", std::string(5000, 'a'), "0123456789abcdef"}) {
    write(garbage);
    const auto made = keep_install_identifier(file().parent_path());
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(read(file()), to_text(*made) + "\n") << garbage.substr(0, 20);
  }
}

TEST_F(IdentifierFolder, TwoInstallsDiffer) {
  const auto first = keep_install_identifier(folder_ / "one");
  const auto second = keep_install_identifier(folder_ / "two");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
}

TEST_F(IdentifierFolder, AFolderThatCannotBeMadeIsAnError) {
  fs::create_directories(folder_);
  std::ofstream(folder_ / "till") << "a file where the folder would be";
  const auto kept = keep_install_identifier(file().parent_path());
  ASSERT_FALSE(kept.has_value());
  EXPECT_TRUE(kept.error().starts_with("cannot keep the install identifier in `" + file().string() + "`: "))
      << kept.error();
}

#ifndef _WIN32
// Runs `check` in a child process as an ordinary user (nobody) when this one
// is root, who reads and writes whatever the modes say; returns whether it held.
bool holds_as_a_normal_user(const fs::path& owned, const std::function<bool()>& check) {
  if (::geteuid() != 0) return check();
  constexpr uid_t nobody = 65534;
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(owned, ignored)) {
    (void)::lchown(entry.path().c_str(), nobody, nobody);
  }
  (void)::chown(owned.c_str(), nobody, nobody);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(3);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(IdentifierFolder, AnUnreadableFileIsReplaced) {
  write("0123456789abcdefcbc8c9cecfcccdc2\n");
  ASSERT_EQ(::chmod(file().c_str(), 0), 0);
  EXPECT_TRUE(holds_as_a_normal_user(folder_, [&] {
    const auto made = keep_install_identifier(file().parent_path());
    return made && read(file()) == to_text(*made) + "\n" && to_text(*made) != "0123456789abcdefcbc8c9cecfcccdc2";
  }));
}

TEST_F(IdentifierFolder, AFolderThatRefusesWritesIsAnError) {
  // Missing, and garbage: either way a new identifier would have to be written.
  for (const bool garbage : {false, true}) {
    fs::create_directories(file().parent_path());
    if (garbage) write("garbage");
    ASSERT_EQ(::chmod(file().parent_path().c_str(), 0555), 0);
    EXPECT_TRUE(holds_as_a_normal_user(folder_, [&] {
      const auto kept = keep_install_identifier(file().parent_path());
      return !kept && kept.error().find("Permission denied") != std::string::npos &&
             !fs::exists(file().string() + ".new");
    })) << "garbage: " << garbage;
    ASSERT_EQ(::chmod(file().parent_path().c_str(), 0755), 0);
    fs::remove(file());
  }
}
#endif

}  // namespace
}  // namespace corvane::updater
