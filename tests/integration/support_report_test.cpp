// The support report against real peers: the private cupsd's queues (one of
// them paused), a loopback https server standing in for a panel origin, and
// per-user folders holding what a till may hold, hostile files included.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/origins.h"
#include "shell/support_report.h"
#include "tests/integration/update_peers.h"
#include "updater/check_record.h"
#include "updater/rollout.h"

namespace corvane::shell {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

// A loopback port nobody listens on: bound, then let go.
std::string closed_origin() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  (void)::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  (void)::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(probe);
  return fmt::format("https://127.0.0.1:{}", ntohs(address.sin_port));
}

class SupportReport : public testing::Test {
 protected:
  void SetUp() override {
    peers_ = test_support::UpdatePeers::from_environment();
    ASSERT_FALSE(peers_.dir.empty()) << "CORVANE_TEST_UPDATE_PEERS is not set";
    const char* cups = std::getenv("CUPS_SERVER");
    ASSERT_NE(cups, nullptr) << "CUPS_SERVER is not set";
    cups_socket_ = cups;
    home_ = fs::temp_directory_path() / fmt::format("corvane-report-{}", ::getpid());
    fs::remove_all(home_);
    fs::create_directories(home_ / "config");
    fs::create_directories(home_ / "cache");
  }
  void TearDown() override { fs::remove_all(home_); }

  ReportSources sources(std::vector<std::string> origins, bool trust = true) const {
    ReportSources chosen;
    chosen.config_folder = home_ / "config";
    chosen.cache_folder = home_ / "cache";
    chosen.panel_origins = std::move(origins);
    chosen.http = updater::make_http_client(
        {.user_agent = "corvane-test", .ca_file = trust ? peers_.certificate : peers_.other_certificate});
    return chosen;
  }

  int cups(std::string_view command, std::string_view queue) const {
    return std::system(fmt::format("{} -h '{}' {}", command, cups_socket_, queue).c_str());
  }

  test_support::UpdatePeers peers_;
  std::string cups_socket_;
  fs::path home_;
};

TEST_F(SupportReport, PrintersWithTheirStateAndTheDefault) {
  ASSERT_EQ(cups("cupsdisable", "corvane-b"), 0);
  const auto facts = gather_report(sources({}));
  ASSERT_EQ(cups("cupsenable", "corvane-b"), 0);
  const std::string text = report_text(facts);
  EXPECT_THAT(text, HasSubstr("\n  corvane-a (default): idle\n"));
  EXPECT_THAT(text, HasSubstr("\n  corvane-b: stopped (paused)\n"));
  EXPECT_THAT(text, HasSubstr("\n  corvane-café: idle\n"));
  const auto json = report_json(facts);
  bool paused_listed = false;
  for (const auto& printer : json["printers"]) {
    if (printer["id"] == "corvane-b") paused_listed = printer["reasons"] == base::Json::array({"paused"});
  }
  EXPECT_TRUE(paused_listed) << json["printers"].dump();
}

TEST_F(SupportReport, EachPanelOriginAskedOverHttpsWithTheCertificateRules) {
  const std::string closed = closed_origin();
  const auto facts = gather_report(sources({peers_.origin, closed}));
  const std::string text = report_text(facts);
  EXPECT_THAT(text, HasSubstr(fmt::format("\n  {}: answers (HTTP 204)\n", peers_.origin)));
  EXPECT_THAT(text, HasSubstr(fmt::format("\n  {}: no answer: ", closed)));
  EXPECT_THAT(peers_.requests(), testing::Contains("HEAD /"));
  const auto json = report_json(facts);
  EXPECT_EQ(json["panelOrigins"][0], (base::Json{{"origin", peers_.origin}, {"answers", true}, {"status", 204}}));
  EXPECT_EQ(json["panelOrigins"][1]["answers"], false);

  // A server whose certificate the shell does not trust does not answer.
  const auto untrusted = report_text(gather_report(sources({peers_.origin}, false)));
  EXPECT_THAT(untrusted, HasSubstr(fmt::format("\n  {}: no answer: SSL", peers_.origin)));
}

TEST_F(SupportReport, ThePanelAndWhereItsChoiceCameFrom) {
  const std::string production(bridge::PANEL_ORIGINS[0]);
  const std::string staging(bridge::PANEL_ORIGINS[1]);
  struct Case {
    std::optional<std::string> option;
    std::optional<std::string> panel_json;
    std::string line;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, fmt::format("panel:              {} (from the default)\n", production)},
      {std::nullopt, R"({"panel":"staging"})", fmt::format("panel:              {} (from panel.json)\n", staging)},
      {"production", R"({"panel":"staging"})",
       fmt::format("panel:              {} (from the --panel option)\n", production)},
  };
  for (const auto& c : cases) {
    fs::remove(home_ / "config" / "panel.json");
    if (c.panel_json) test_support::write_file(home_ / "config" / "panel.json", *c.panel_json);
    auto chosen = sources({});
    chosen.panel_option = c.option;
    EXPECT_THAT(report_text(gather_report(chosen)), HasSubstr(c.line));
  }
}

TEST_F(SupportReport, TheRolloutPointAndTheLastCheck) {
  auto text = report_text(gather_report(sources({})));
  EXPECT_THAT(text, HasSubstr("rollout point:      no identifier yet: one is made at the next update check\n"));
  EXPECT_THAT(text, HasSubstr("last update check:  none recorded yet\n"));
  EXPECT_FALSE(fs::exists(home_ / "config" / "install-id")) << "the report made an identifier";

  test_support::write_file(home_ / "config" / "install-id", "40000000000000000000000000000000\n");
  ASSERT_TRUE(updater::write_check_record(home_ / "cache", {"2027-01-01T17:05:43Z", "no update offered to this install"}));
  text = report_text(gather_report(sources({})));
  EXPECT_THAT(text, HasSubstr("rollout point:      25.00 (offered a release whose share is above this point)\n"));
  EXPECT_THAT(text, HasSubstr("last update check:  2027-01-01T17:05:43Z: no update offered to this install\n"));
}

// What a till's files and an update server may put in front of the report
// (a panel.json with an address carrying credentials and a key, a check
// that failed on a manifest naming a tokened address) never reaches it.
TEST_F(SupportReport, NothingSecretGetsIn) {
  const std::string key = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
  test_support::write_file(home_ / "config" / "panel.json",
                           fmt::format(R"({{"panel":"https://till:hunter2@panel.evil.test/login?key=SECRET-Q1#SECRET-F1",)"
                                       R"("apiKey":"{}"}})",
                                       key));
  ASSERT_TRUE(updater::write_check_record(
      home_ / "cache",
      {"2027-01-01T17:05:43Z",
       fmt::format("failed: manifest: `version`: `https://updates.evil.test/p?token=SECRET-Q2 {}` is not a semantic version",
                   key)}));
  const auto facts = gather_report(sources({peers_.origin + "/?session=SECRET-Q3"}));
  for (const std::string& shown : {report_text(facts), report_json(facts).dump(), report_page_html(facts)}) {
    EXPECT_THAT(shown, Not(HasSubstr("SECRET")));
    EXPECT_THAT(shown, Not(HasSubstr("hunter2")));
    EXPECT_THAT(shown, Not(HasSubstr(key.substr(0, 20))));
    EXPECT_THAT(shown, HasSubstr("panel.evil.test/login[query removed]"));  // still says what was wrong
    EXPECT_THAT(shown, HasSubstr("updates.evil.test/p[query removed]"));
  }
}

TEST(Redact, TakesOutCredentialsQueriesAndLongTokens) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text stays", "plain text stays"},
      {"`https://a.test/x?y=1` is not", "`https://a.test/x[query removed]` is not"},
      {"https://u:p@a.test:8443/x#f", "https://a.test:8443/x[query removed]"},
      {"at https://a.test/ and http://b.test/?q", "at https://a.test/ and http://b.test/[query removed]"},
      {"key " + std::string(32, 'A') + " end", "key [removed] end"},
      {"short " + std::string(31, 'A'), "short " + std::string(31, 'A')},
      {"corvane-receipt-printer-at-the-front-counter", "corvane-receipt-printer-at-the-front-counter"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(redact(text), expected) << text;
}

}  // namespace
}  // namespace corvane::shell
