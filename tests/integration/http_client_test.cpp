// The updater's HTTPS client, libcurl on Linux and WinHTTP on Windows (under
// Wine), against the https update server on loopback (update_peers.sh). The
// transport's own error texts differ; what the updater relies on does not.
#include "updater/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>

#include "tests/integration/update_peers.h"

namespace corvane::updater {
namespace {

using namespace std::chrono_literals;
using test_support::UpdatePeers;

constexpr auto WAIT = 60s;  // a bound on every wait

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Writes the served files anew before each test and keeps their contents, so that a body can be
// compared byte for byte. The package is also served as shut-down.bin, a name that only the
// shut-down test asks for, so its entry in the request log cannot be mistaken for the time-limit
// test's.
class HttpClientTest : public testing::Test {
 protected:
  void SetUp() override {
    peers_ = UpdatePeers::from_environment();
    // A fatal failure in SetUp makes gtest skip the test body, and it returns before anything is
    // written below an empty path.
    ASSERT_FALSE(peers_.dir.empty()) << "CORVANE_TEST_UPDATE_PEERS names no folder (update_peers.sh)";
    manifest_ = R"({"version":"0.10.13"})";
    package_ = peers_.sample("package.bin");
    test_support::write_file(peers_.served / "http" / "latest.json", manifest_);
    test_support::write_file(peers_.served / "http" / "package.bin", package_);
    test_support::write_file(peers_.served / "http" / "shut-down.bin", package_);
  }

  std::shared_ptr<HttpClient> client(std::optional<std::filesystem::path> certificate) const {
    return make_http_client({.user_agent = "corvane-test", .ca_file = std::move(certificate)});
  }
  std::shared_ptr<HttpClient> client() const { return client(peers_.certificate); }

  std::string at(std::string_view path) const { return peers_.origin + std::string(path); }

  // Compares whole log lines, and asks for the log again on each call, so a loop can poll it.
  bool requested(std::string_view path) const {
    return std::ranges::any_of(peers_.requests(), [&](const std::string& line) { return line == path; });
  }

  static std::string text(const HttpResponse& response) { return {response.body.begin(), response.body.end()}; }

  UpdatePeers peers_;
  std::string manifest_;
  std::string package_;
};

TEST_F(HttpClientTest, FetchesTheManifestAndThePackageWhole) {
  const auto http = client();
  const auto manifest = http->get(at("/http/latest.json"), {});
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->status, 200);
  EXPECT_EQ(text(*manifest), manifest_);

  // Paired with the test that allows one byte less, this pins the limit as inclusive.
  HttpLimits limits;
  limits.max_body_bytes = package_.size();  // exactly at the limit
  const auto package = http->get(at("/http/package.bin"), limits);
  ASSERT_TRUE(package.has_value()) << package.error();
  EXPECT_EQ(package->status, 200);
  EXPECT_EQ(text(*package), package_);
}

TEST_F(HttpClientTest, AnyStatusIsAnAnswer) {
  // An HTTP error status comes back as a value; the error side is left for transfers that gave no
  // usable answer.
  const auto missing = client()->get(at("/http/nowhere.json"), {});
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_EQ(missing->status, 404);
}

TEST_F(HttpClientTest, FollowsRedirectsThatStayOnHttps) {
  const auto redirected = client()->get(at("/redirect/http/latest.json"), {});
  ASSERT_TRUE(redirected.has_value()) << redirected.error();
  EXPECT_EQ(redirected->status, 200);
  EXPECT_EQ(text(*redirected), manifest_);
  EXPECT_TRUE(requested("/redirect/http/latest.json"));
  EXPECT_TRUE(requested("/http/latest.json"));
}

TEST_F(HttpClientTest, RefusesPlainHttp) {
  const auto http = client();
  const auto downgraded = http->get(at("/redirect-http/http/package.bin"), {});
  ASSERT_FALSE(downgraded.has_value()) << "fetched after a redirect to http";
  // Without this check, a client that never reached the server would pass as one that refused the
  // redirect.
  EXPECT_TRUE(requested("/redirect-http/http/package.bin"));
  const auto plain = http->get("http" + peers_.origin.substr(5) + "/http/latest.json", {});
  EXPECT_FALSE(plain.has_value()) << "fetched an http address";
}

TEST_F(HttpClientTest, RefusesAnswersLargerThanTheLimit) {
  HttpLimits limits;
  limits.max_body_bytes = package_.size() - 1;
  const auto answer = client()->get(at("/http/package.bin"), limits);
  ASSERT_FALSE(answer.has_value());
  // The text is compared exactly, which ties this test to a sample of 200000 bytes: one less is
  // 199999.
  EXPECT_EQ(answer.error(), "the answer is larger than 199999 bytes");
}

TEST_F(HttpClientTest, RefusesAnAnswerCutShort) {
  const auto answer = client()->get(at("/truncated/http/package.bin"), {});
  // The streamed operands are evaluated only when the check fails, so the body is read only if
  // there is one.
  EXPECT_FALSE(answer.has_value()) << "took " << answer->body.size() << " bytes of " << package_.size();
}

TEST_F(HttpClientTest, RefusesServersItDoesNotTrust) {
  const auto system_only = client(std::nullopt)->get(at("/http/latest.json"), {});
  EXPECT_FALSE(system_only.has_value()) << "trusted a self-made certificate without being told";
  // The same names under another key: not the certificate the build trusts.
  const auto other = client(peers_.other_certificate)->get(at("/http/latest.json"), {});
  EXPECT_FALSE(other.has_value()) << "trusted a server that showed another certificate";
}

TEST_F(HttpClientTest, ServerDownIsAnError) {
  const auto host_end = peers_.origin.rfind(':');
  const auto answer = client()->get(peers_.origin.substr(0, host_end) + ":1/latest.json", {});
  EXPECT_FALSE(answer.has_value());
}

TEST_F(HttpClientTest, KeepsTheTimeLimits) {
  // The server sends half the package, then stalls for a minute.
  HttpLimits total;
  // The limit of 1.5 seconds ends well before the server's stall does, so the transfer cannot
  // finish first.
  total.total = 1500ms;
  const auto late = client()->get(at("/slow/http/package.bin"), total);
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(lower(late.error()).find("timed out"), std::string::npos) << late.error();

  // A fresh set of limits, so the 1.5 second total above cannot end this transfer too. The whole
  // sample is smaller than the 1048576 bytes set here.
  HttpLimits low_speed;
  low_speed.low_speed_bytes = 1024 * 1024;
  low_speed.low_speed_time = 1s;
  const auto slow = client()->get(at("/slow/http/package.bin"), low_speed);
  ASSERT_FALSE(slow.has_value());
  EXPECT_NE(lower(slow.error()).find("too slow"), std::string::npos) << slow.error();
}

TEST_F(HttpClientTest, ShutDownAbortsTransfersAndRefusesNewOnes) {
  const auto http = client();
  // The outer optional stays empty until the thread has stored a result; the inner expected tells
  // success from failure. This thread reads it only after the join, so it needs no lock.
  std::optional<std::expected<HttpResponse, std::string>> outcome;
  std::thread transfer([&] { outcome = http->get(at("/slow/http/shut-down.bin"), {}); });
  const auto deadline = std::chrono::steady_clock::now() + WAIT;
  // The shut-down has to meet a transfer under way, so wait until the server has logged the
  // request.
  while (!requested("/slow/http/shut-down.bin") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // Not an ASSERT: that would return with the thread still joinable, and its destructor would end
  // the whole test program.
  EXPECT_TRUE(requested("/slow/http/shut-down.bin"));
  http->shut_down(5s);
  transfer.join();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error(), "cancelled: the program is ending");

  // An address that the same kind of client fetches in the first test, so the refusal comes from
  // the shut-down.
  const auto after = http->get(at("/http/latest.json"), {});
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), "cancelled: the program is ending");
}

}  // namespace
}  // namespace corvane::updater
