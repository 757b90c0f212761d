// The update check and install against real peers: an https update server
// on loopback (update_server.py) and packages signed by the minisign tool
// with a key pair made for this run.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "runtime/runtime.h"
#include "updater/rollout.h"
#include "updater/updater.h"
#include "shell/updates.h"
#include "tests/support/base64_encode.h"

namespace corvane::shell {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

constexpr auto WAIT = 60s;  // a bound on every wait
constexpr std::string_view RUNNING_VERSION = "0.10.12";

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream contents;
  contents << file.rdbuf();
  return std::move(contents).str();
}

void write_file(const fs::path& path, std::string_view contents) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

using corvane::test_support::base64;

// A child process with its standard output on a pipe; ended and reaped by its owner.
class Child {
 public:
  explicit Child(const std::vector<std::string>& command) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return;
    output_ = pipe_ends[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    std::vector<std::string> words = command;
    std::vector<char*> arguments;
    for (auto& word : words) arguments.push_back(word.data());
    arguments.push_back(nullptr);
    if (posix_spawnp(&pid_, arguments[0], &actions, nullptr, arguments.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  // One line of the child's output, waiting at most WAIT for it.
  std::string read_line() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd wait_for{output_, POLLIN, 0};
      if (::poll(&wait_for, 1, 100) <= 0) continue;
      char c = 0;
      if (::read(output_, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
    return line;
  }

  // The exit status; -1 when it did not end normally.
  int wait() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
};

int run_command(const std::vector<std::string>& command) { return Child(command).wait(); }

// What the whole suite shares: the certificate, the key pairs, the server.
struct Peers {
  fs::path dir;
  fs::path root;  // what the server serves
  fs::path certificate;
  fs::path secret_key;
  fs::path other_secret_key;
  std::string pubkey;  // base64 of the public key file, as the settings carry it
  std::unique_ptr<Child> server;
  std::string origin;
};

Peers* peers = nullptr;

// One published release: a package, its signature and a manifest naming them.
struct Release {
  std::string version = "0.10.13";
  std::string comment = "version:0.10.13";  // the trusted comment
  std::string package = "#!/bin/sh\nexit 0\n";
  bool other_key = false;
  bool legacy = false;
  std::string route{};  // before the package path: "truncated/", "redirect/", "redirect-http/"
  std::function<void(std::string&)> edit_signature{};  // the .minisig text after signing
  std::function<void(std::string&)> edit_served{};     // the served package after signing
  std::function<void(Json&)> edit_manifest{};
};

// Publishes `release` under /NAME/ and returns the manifest's address.
std::string publish(const std::string& name, const Release& release) {
  const fs::path folder = peers->root / name;
  fs::create_directories(folder);
  write_file(folder / "signed.pkg", release.package);
  std::vector<std::string> sign = {CORVANE_MINISIGN, "-S", "-s",
                                   (release.other_key ? peers->other_secret_key : peers->secret_key).string(),
                                   "-m", (folder / "signed.pkg").string(), "-x", (folder / "signed.minisig").string(),
                                   "-t", release.comment};
  if (release.legacy) sign.push_back("-l");
  EXPECT_EQ(run_command(sign), 0) << "minisign -S";
  std::string signature = read_file(folder / "signed.minisig");
  if (release.edit_signature) release.edit_signature(signature);
  std::string served = release.package;
  if (release.edit_served) release.edit_served(served);
  write_file(folder / "corvane.pkg", served);

  Json entry = {{"url", peers->origin + "/" + release.route + name + "/corvane.pkg"}, {"signature", base64(signature)}};
  Json manifest = {{"version", release.version},
                   {"notes", "fixes"},
                   {"pub_date", "2026-12-01T10:00:00Z"},
                   {"platforms", {{"windows-x86_64", entry}, {std::string(updater::update_target()), entry}}}};
  if (release.edit_manifest) release.edit_manifest(manifest);
  write_file(folder / "latest.json", manifest.dump());
  return peers->origin + "/" + name + "/latest.json";
}

Json settings_for(const std::string& endpoint, Json pubkey = Json()) {
  return Json{{"endpoints", Json::array({endpoint})},
              {"pubkey", pubkey.is_null() ? Json(peers->pubkey) : pubkey},
              {"requireSignedVersion", true},
              {"windows", {{"installMode", "passive"}}}};
}

std::vector<std::string> requests() { return lines_of(read_file(peers->root / "requests.log")); }

bool requested(std::string_view fragment) {
  return std::ranges::any_of(requests(), [&](const std::string& path) { return path.find(fragment) != std::string::npos; });
}

class Lines {
 public:
  void add(const std::string& line) {
    const std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> get() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct Installer {
  std::atomic<int> started = 0;
  fs::path staging;
};

std::shared_ptr<updater::UpdateService> make_plugin(Installer* installer = nullptr, bool trust_test_certificate = true) {
  updater::UpdaterOptions options;
  if (trust_test_certificate) options.ca_file = peers->certificate;
  if (installer != nullptr) {
    options.staging_root = installer->staging;
    options.installer_started = [installer] { ++installer->started; };
  } else {
    options.installer_started = [] { ADD_FAILURE() << "an installer started"; };
  }
  return std::make_shared<updater::UpdateService>(std::move(options));
}

// One program run's update machinery: the runtime, Pending, and the lines it printed.
struct UpdateRun {
  Lines lines;  // first: it outlives the runtime's threads
  std::shared_ptr<runtime::Runtime> runtime = std::make_shared<runtime::Runtime>();
  std::shared_ptr<Pending> pending = std::make_shared<Pending>();
  std::shared_ptr<updater::UpdateService> plugin;
  fs::path kept_folder{};  // none unless a test names one
  std::string version{RUNNING_VERSION};

  runtime::OneShotReceiver<bool> finished;
  fs::path identity_folder{};  // where the rollout identifier is kept; none when empty

  explicit UpdateRun(std::shared_ptr<updater::UpdateService> updater = make_plugin()) : plugin(std::move(updater)) {}

  UpdateServices services(std::function<void(bool)> on_finished = {}) {
    return {.runtime = runtime,
            .updater = plugin,
            .pending = pending,
            .report = [this](const std::string& line) { lines.add(line); },
            .finished = std::move(on_finished),
            .identity_folder = identity_folder,
            .kept_folder = kept_folder};
  }

  // Starts the check; returns whether a task started.
  bool start(const Json& settings) {
    auto [sender, receiver] = runtime::make_one_shot<bool>();
    auto done = std::make_shared<runtime::OneShotSender<bool>>(std::move(sender));
    finished = std::move(receiver);
    return start_update_check(settings, version, services([done](bool staged) { done->send(staged); }));
  }

  // Waits for the task to end; false when it did not.
  bool wait() { return finished.wait_for(WAIT).has_value(); }

  // Starts the check and, when a task started, waits for it to end. Returns whether one started.
  bool check(const Json& settings) {
    const bool started = start(settings);
    if (started) {
      EXPECT_TRUE(wait()) << "the update task did not end";
    }
    return started;
  }

  bool staged() {
    const std::lock_guard lock(pending->mutex);
    return pending->staged.has_value();
  }
};

class UpdaterTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers = new Peers;
    char pattern[] = "/tmp/corvane-updater-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    peers->dir = pattern;
    peers->root = peers->dir / "served";
    fs::create_directories(peers->root);
    peers->certificate = peers->dir / "cert.pem";
    const fs::path tls_key = peers->dir / "key.pem";
    ASSERT_EQ(run_command({CORVANE_OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-days", "2", "-subj", "/CN=corvane-updater-test", "-addext", "subjectAltName=IP:127.0.0.1",
                   "-keyout", tls_key.string(), "-out", peers->certificate.string()}),
              0);
    peers->secret_key = peers->dir / "release.key";
    peers->other_secret_key = peers->dir / "other.key";
    const fs::path public_key = peers->dir / "release.pub";
    ASSERT_EQ(run_command({CORVANE_MINISIGN, "-G", "-W", "-p", public_key.string(), "-s", peers->secret_key.string()}), 0);
    ASSERT_EQ(run_command({CORVANE_MINISIGN, "-G", "-W", "-p", (peers->dir / "other.pub").string(), "-s",
                   peers->other_secret_key.string()}),
              0);
    peers->pubkey = base64(read_file(public_key));

    peers->server = std::make_unique<Child>(std::vector<std::string>{
        CORVANE_PYTHON3, CORVANE_UPDATE_SERVER, peers->root.string(), peers->certificate.string(), tls_key.string()});
    ASSERT_TRUE(peers->server->started());
    const std::string port = peers->server->read_line();
    ASSERT_FALSE(port.empty()) << "the update server did not start";
    peers->origin = "https://127.0.0.1:" + port;
  }

  static void TearDownTestSuite() {
    if (peers == nullptr) return;
    peers->server.reset();
    std::error_code ignored;
    fs::remove_all(peers->dir, ignored);
    delete peers;
    peers = nullptr;
  }
};

TEST_F(UpdaterTest, NewerSignedPackageIsStagedQuietly) {
  Release release;
  release.package = "#!/bin/sh\necho newer\n";
  UpdateRun run;
  ASSERT_TRUE(run.check(settings_for(publish("newer", release))));
  EXPECT_THAT(run.lines.get(), testing::IsEmpty());
  auto staged = run.pending->take_at_exit();
  ASSERT_TRUE(staged.has_value());
  EXPECT_EQ(staged->update.info().version, "0.10.13");
  EXPECT_EQ(staged->update.info().current_version, RUNNING_VERSION);
  EXPECT_EQ(staged->update.info().target, updater::update_target());
  EXPECT_EQ(std::string(staged->package.begin(), staged->package.end()), release.package);
}

TEST_F(UpdaterTest, PackageBehindAnHttpsRedirectIsStaged) {
  UpdateRun run;
  ASSERT_TRUE(run.check(settings_for(publish("redirected", Release{.route = "redirect/"}))));
  EXPECT_THAT(run.lines.get(), testing::IsEmpty());
  EXPECT_TRUE(run.staged());
  EXPECT_TRUE(requested("/redirect/redirected/corvane.pkg"));
}

TEST_F(UpdaterTest, NoNewerVersionStagesAndPrintsNothing) {
  const std::vector<std::pair<std::string, std::function<void(Json&)>>> cases = {
      {"same", [](Json& m) { m["version"] = "0.10.12"; }},
      {"older", [](Json& m) { m["version"] = "0.9.99"; }},
      {"pre-release", [](Json& m) { m["version"] = "0.10.12-rc.1"; }},
      {"build-metadata", [](Json& m) { m["version"] = "0.10.12+build.7"; }},
      {"other-platform-only", [](Json& m) { m["platforms"].erase(std::string(updater::update_target())); }},
  };
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    UpdateRun run;
    ASSERT_TRUE(run.check(settings_for(publish("none-" + name, Release{.edit_manifest = edit}))));
    EXPECT_THAT(run.lines.get(), testing::IsEmpty());
    EXPECT_FALSE(run.staged());
    EXPECT_FALSE(requested("/none-" + name + "/corvane.pkg"));
  }
}

// The share a release names, against the identifier the till keeps: its
// point here is 25 exactly, inside a share of 26 and outside one of 25.
TEST_F(UpdaterTest, RolloutOffersTheUpdateOnlyBelowTheShare) {
  const fs::path config = peers->dir / "rollout-config";
  const std::string identifier = "40000000000000000000000000000000\n";
  write_file(config / "install-id", identifier);
  const std::vector<std::pair<int, bool>> cases = {{25, false}, {26, true}, {0, false}, {100, true}};
  for (const auto& [share, offered] : cases) {
    const std::string name = "rollout-" + std::to_string(share);
    SCOPED_TRACE(name);
    UpdateRun run;
    run.identity_folder = config;
    ASSERT_TRUE(run.check(settings_for(publish(name, Release{.edit_manifest = [share](Json& m) { m["rollout"] = share; }}))));
    EXPECT_THAT(run.lines.get(), testing::IsEmpty());
    EXPECT_EQ(run.staged(), offered);
    EXPECT_EQ(requested("/" + name + "/corvane.pkg"), offered);
    EXPECT_EQ(read_file(config / "install-id"), identifier);
  }
}

TEST_F(UpdaterTest, TheFirstCheckMakesTheIdentifierAndLaterChecksKeepIt) {
  const fs::path config = peers->dir / "first-check-config";
  const std::string endpoint = publish("first-check", Release{.edit_manifest = [](Json& m) { m["rollout"] = 50; }});
  std::string made;
  for (int run_number = 0; run_number < 2; ++run_number) {
    UpdateRun run;
    run.identity_folder = config;
    ASSERT_TRUE(run.check(settings_for(endpoint)));
    EXPECT_THAT(run.lines.get(), testing::IsEmpty());
    const std::string kept = read_file(config / "install-id");
    ASSERT_TRUE(updater::parse_install_identifier(kept).has_value()) << kept;
    if (run_number == 0) made = kept;
    EXPECT_EQ(kept, made);
    EXPECT_EQ(run.staged(), updater::rollout_point(*updater::parse_install_identifier(kept)) < 50);
  }
}

// A till that cannot keep an identifier takes a release offered to 1% as if
// it were offered to all, and says why once.
TEST_F(UpdaterTest, AnIdentifierThatCannotBeKeptTakesTheReleaseAndSaysSoOnce) {
  const fs::path config = peers->dir / "not-a-folder";
  write_file(config, "a file where the configuration folder would be");
  UpdateRun run;
  run.identity_folder = config;
  ASSERT_TRUE(run.check(settings_for(publish("narrow", Release{.edit_manifest = [](Json& m) { m["rollout"] = 1; }}))));
  EXPECT_TRUE(run.staged());
  EXPECT_THAT(run.lines.get(),
              testing::ElementsAre(testing::AllOf(
                  testing::StartsWith("update rollout: cannot keep the install identifier in `" +
                                      (config / "install-id").string() + "`: "),
                  testing::EndsWith("; this till takes each release as if offered to every till"))));
}

TEST_F(UpdaterTest, BlankOrMissingKeyMakesNoRequestAndPrintsNothing) {
  const std::string endpoint = publish("blank-key", Release{});
  auto with_key = [&](Json key) {
    Json settings = settings_for(endpoint);
    settings["pubkey"] = std::move(key);
    return settings;
  };
  Json missing = settings_for(endpoint);
  missing.erase("pubkey");
  const std::vector<std::pair<std::string, Json>> cases = {
      {"empty", with_key("")},
      {"spaces", with_key("   ")},
      {"line breaks", with_key("\n\r\n\t ")},
      {"no-break space", with_key("\u00a0\u2003")},
      {"missing", missing},
      {"number", with_key(5)},
      {"null", with_key(nullptr)},
      {"settings not an object", Json(nullptr)},
  };
  for (const auto& [name, settings] : cases) {
    SCOPED_TRACE(name);
    UpdateRun run;
    EXPECT_FALSE(run.check(settings));
    EXPECT_THAT(run.lines.get(), testing::IsEmpty());
    EXPECT_FALSE(run.staged());
  }
  EXPECT_FALSE(requested("/blank-key/"));
}

TEST_F(UpdaterTest, ChecksAtMostOncePerRun) {
  const std::string endpoint = publish("once", Release{});
  UpdateRun run;
  ASSERT_TRUE(run.check(settings_for(endpoint)));
  EXPECT_FALSE(run.check(settings_for(endpoint)));
  EXPECT_EQ(std::ranges::count(requests(), "/once/latest.json"), 1);
}

// Every way a check can fail: one "update check failed: ..." line and nothing staged.
TEST_F(UpdaterTest, EachFailureIsOneLineAndNothingIsStaged) {
  // A port nobody listens on: bound, then let go.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ::close(probe);
  const std::string closed_port = std::to_string(ntohs(address.sin_port));
  const std::string target(updater::update_target());

  write_file(peers->root / "not-json" / "latest.json", "<html>update server</html>");

  const auto replace = [](std::string from, std::string to) {
    return [from = std::move(from), to = std::move(to)](std::string& text) {
      const auto at = text.find(from);
      ASSERT_NE(at, std::string::npos);
      text.replace(at, from.size(), to);
    };
  };

  struct Case {
    std::string name;
    std::string endpoint;
    std::string expected;  // the whole line, or its beginning when it ends in "…"
  };
  const std::vector<Case> cases = {
      {"server down", "https://127.0.0.1:" + closed_port + "/latest.json",
       "update check failed: manifest: Failed to connect to 127.0.0.1 port " + closed_port + "…"},
      {"manifest 404", peers->origin + "/nowhere/latest.json", "update check failed: manifest: HTTP 404"},
      {"not JSON", peers->origin + "/not-json/latest.json", "update check failed: manifest: not JSON: …"},
      {"rollout not whole", publish("bad-rollout", Release{.edit_manifest = [](Json& m) { m["rollout"] = 12.5; }}),
       "update check failed: manifest: `rollout` must be a whole number from 0 to 100, not 12.5"},
      {"rollout above 100", publish("big-rollout", Release{.edit_manifest = [](Json& m) { m["rollout"] = 101; }}),
       "update check failed: manifest: `rollout` must be a whole number from 0 to 100, not 101"},
      {"version not semantic", publish("bad-version", Release{.edit_manifest = [](Json& m) { m["version"] = "v0.10.13"; }}),
       "update check failed: manifest: `version`: `v0.10.13` is not a semantic version"},
      {"plain http package address",
       publish("http-url", Release{.edit_manifest =
                                       [target](Json& m) {
                                         m["platforms"][target]["url"] = "http://127.0.0.1/http-url/corvane.pkg";
                                       }}),
       "update check failed: manifest: `platforms." + target + ".url` is not an https address"},
      {"package 404", publish("package-404", Release{.route = "missing/"}), "update check failed: download: HTTP 404"},
      {"redirect to http", publish("downgrade", Release{.route = "redirect-http/"}),
       "update check failed: download: Protocol \"http\" …"},
      {"bad signature", publish("bad-signature", Release{.edit_served = [](std::string& p) { p += "# extra\n"; }}),
       "update check failed: signature: the package does not match the signature"},
      {"truncated package", publish("short-package", Release{.edit_served = [](std::string& p) { p.resize(p.size() / 2); }}),
       "update check failed: signature: the package does not match the signature"},
      {"truncated transfer", publish("cut-off", Release{.route = "truncated/"}),
       "update check failed: download: transfer closed with …"},
      {"wrong key id", publish("other-key", Release{.other_key = true}),
       "update check failed: signature: made with another key (key id …"},
      {"legacy signature", publish("legacy", Release{.legacy = true}),
       "update check failed: signature: legacy signatures (not prehashed) are refused"},
      {"altered trusted comment",
       publish("replayed", Release{.version = "0.10.14",
                                   .edit_signature = replace("trusted comment: version:0.10.13",
                                                             "trusted comment: version:0.10.14")}),
       "update check failed: signature: the trusted comment does not match the signature"},
      {"version field missing", publish("unversioned", Release{.comment = "timestamp:1765000000\tfile:corvane.pkg"}),
       "update check failed: signature: the trusted comment does not carry `version:0.10.13`"},
      {"version field different", publish("old-version", Release{.version = "0.10.13", .comment = "version:0.10.11"}),
       "update check failed: signature: the trusted comment does not carry `version:0.10.13`"},
      {"version field longer", publish("longer-version", Release{.comment = "version:0.10.130"}),
       "update check failed: signature: the trusted comment does not carry `version:0.10.13`"},
  };
  for (const auto& [name, endpoint, expected] : cases) {
    SCOPED_TRACE(name);
    UpdateRun run;
    ASSERT_TRUE(run.check(settings_for(endpoint)));
    const auto lines = run.lines.get();
    ASSERT_EQ(lines.size(), 1u);
    if (expected.ends_with("…")) {
      const auto prefix = expected.substr(0, expected.size() - std::string_view("…").size());
      EXPECT_TRUE(lines[0].starts_with(prefix) && lines[0].size() > prefix.size()) << lines[0];
    } else {
      EXPECT_EQ(lines[0], expected);
    }
    EXPECT_FALSE(run.staged());
  }
}

// The exit comes while the package is still downloading: the exit finds
// nothing to install, the updater aborts the transfer, and nothing is printed.
TEST_F(UpdaterTest, ExitDuringTheDownloadInstallsAndPrintsNothing) {
  updater::UpdaterOptions options;
  options.http = updater::make_http_client({.user_agent = "corvane-test", .ca_file = peers->certificate});
  options.installer_started = [] { ADD_FAILURE() << "an installer started"; };
  const auto http = options.http;
  UpdateRun run(std::make_shared<updater::UpdateService>(std::move(options)));
  ASSERT_TRUE(run.start(settings_for(publish("exit-while-downloading", Release{.route = "slow/"}))));
  const auto deadline = std::chrono::steady_clock::now() + WAIT;
  while (!requested("/slow/exit-while-downloading/") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(requested("/slow/exit-while-downloading/"));
  install_pending(run.services());
  http->shut_down(5s);  // as the updater plugin does when the run ends
  ASSERT_TRUE(run.wait());
  EXPECT_THAT(run.lines.get(), testing::IsEmpty());
  EXPECT_FALSE(run.staged());
}

TEST_F(UpdaterTest, UntrustedCertificateIsRefused) {
  UpdateRun run(make_plugin(nullptr, false));
  ASSERT_TRUE(run.check(settings_for(publish("untrusted", Release{}))));
  EXPECT_THAT(run.lines.get(), testing::ElementsAre(testing::StartsWith("update check failed: manifest: SSL certificate problem")));
  EXPECT_FALSE(run.staged());
}

TEST_F(UpdaterTest, BadSettingsAreOneLine) {
  const std::string endpoint = publish("settings", Release{});
  const std::vector<std::pair<std::function<void(Json&)>, std::string>> cases = {
      {[](Json& s) { s["pubkey"] = "not a key"; }, "update check failed: settings: `pubkey`: not base64: …"},
      {[](Json& s) { s["endpoints"] = Json::array({"http://127.0.0.1/latest.json"}); },
       "update check failed: settings: endpoint `http://127.0.0.1/latest.json` is not an https address"},
      {[](Json& s) { s["windows"]["installMode"] = "loud"; }, "update check failed: settings: unknown installMode `loud`"},
  };
  for (const auto& [edit, expected] : cases) {
    SCOPED_TRACE(expected);
    Json settings = settings_for(endpoint);
    edit(settings);
    UpdateRun run;
    ASSERT_TRUE(run.check(settings));
    const auto lines = run.lines.get();
    ASSERT_EQ(lines.size(), 1u);
    if (expected.ends_with("…")) {
      EXPECT_THAT(lines[0], testing::StartsWith(expected.substr(0, expected.size() - std::string_view("…").size())));
    } else {
      EXPECT_EQ(lines[0], expected);
    }
  }
  EXPECT_FALSE(requested("/settings/"));
}

class InstallTest : public UpdaterTest {
 protected:
  void SetUp() override {
    installer.staging = peers->dir / ("staging-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(installer.staging);
    record = installer.staging.parent_path() / (installer.staging.filename().string() + ".record");
  }

  // A run with `package` staged.
  std::unique_ptr<UpdateRun> staged_run(const std::string& name, const std::string& package) {
    auto run = std::make_unique<UpdateRun>(make_plugin(&installer));
    Release release;
    release.package = package;
    EXPECT_TRUE(run->check(settings_for(publish(name, release))));
    EXPECT_TRUE(run->staged());
    return run;
  }

  std::string recording_installer() const {
    return "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + record.string() + "'\n";
  }

  // The installer's recorded arguments, once it has written them (WAIT at most).
  std::vector<std::string> recorded() const {
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (read_file(record).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return lines_of(read_file(record));
  }

  // A run that stages the update published under `name`, keeping it in
  // `kept`, and ends with the session.
  void stage_and_end_with_the_session(const std::string& name, const fs::path& kept, const Release& release) {
    UpdateRun ending(make_plugin(&installer));
    ending.kept_folder = kept;
    ASSERT_TRUE(ending.check(settings_for(publish(name, release))));
    ASSERT_TRUE(ending.staged());
    install_pending(ending.services(), true);
    EXPECT_THAT(ending.lines.get(), testing::IsEmpty());
    EXPECT_FALSE(ending.staged());
  }

  std::vector<fs::path> staging_folders() const {
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(installer.staging)) folders.push_back(entry.path());
    return folders;
  }

  Installer installer;
  fs::path record;
};

TEST_F(InstallTest, StagedPackageStartsOnceWithPassiveSwitch) {
  auto run = staged_run("install", recording_installer());
  install_pending(run->services());
  EXPECT_THAT(run->lines.get(), testing::IsEmpty());
  EXPECT_EQ(installer.started.load(), 1);
  EXPECT_FALSE(run->staged());

  const auto deadline = std::chrono::steady_clock::now() + WAIT;
  while (read_file(record).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_THAT(lines_of(read_file(record)), testing::ElementsAre("--passive"));

  // The installer ran from a private folder of its own.
  const auto folders = staging_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_THAT(folders[0].filename().string(), testing::StartsWith("corvane-update-"));
  EXPECT_EQ(fs::status(folders[0]).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(folders[0] / "corvane-installer").permissions(), fs::perms::owner_all);

  // Exit comes once: a second call finds nothing.
  install_pending(run->services());
  EXPECT_EQ(installer.started.load(), 1);
}

TEST_F(InstallTest, InstallerThatCannotStartIsOneLine) {
  auto run = staged_run("cannot-start", "this is not a program\n");
  install_pending(run->services());
  const auto lines = run->lines.get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::MatchesRegex("update install failed: installer: cannot start .*/corvane-update-.*/"
                                              "corvane-installer: Exec format error"));
  EXPECT_EQ(installer.started.load(), 0);
  EXPECT_THAT(staging_folders(), testing::IsEmpty());  // cleaned up
  EXPECT_FALSE(run->staged());
}

TEST_F(InstallTest, PackageIsVerifiedAgainBeforeInstalling) {
  auto run = staged_run("altered-in-memory", recording_installer());
  {
    const std::lock_guard lock(run->pending->mutex);
    run->pending->staged->package.back() ^= 1;
  }
  install_pending(run->services());
  EXPECT_THAT(run->lines.get(),
              testing::ElementsAre("update install failed: signature: the package does not match the signature"));
  EXPECT_EQ(installer.started.load(), 0);
  EXPECT_THAT(staging_folders(), testing::IsEmpty());
}

// Folders earlier installations left go with the next one, unless a process
// still uses them (the shell of an installer at work reads its script), and
// nothing else in the folder is touched.
TEST_F(InstallTest, EarlierStagingFoldersGoOnceUnused) {
  const fs::path finished = installer.staging / "corvane-update-finished";
  const fs::path at_work = installer.staging / "corvane-update-at-work";
  const fs::path unrelated = installer.staging / "webkit";
  for (const auto& folder : {finished, at_work, unrelated}) {
    fs::create_directories(folder);
    std::ofstream(folder / "corvane-installer") << "#!/bin/sh\n";
  }
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const std::string held = (at_work / "corvane-installer").string();
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Only async-signal-safe calls between fork and _exit.
    if (open(held.c_str(), O_RDONLY) < 0) _exit(1);
    if (write(ready[1], "r", 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char signal_byte = 0;
  const bool holding = read(ready[0], &signal_byte, 1) == 1;
  close(ready[0]);

  auto run = staged_run("earlier-folders", recording_installer());
  install_pending(run->services());
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  ASSERT_TRUE(holding);
  EXPECT_EQ(installer.started.load(), 1);
  EXPECT_FALSE(fs::exists(finished));
  EXPECT_TRUE(fs::exists(at_work / "corvane-installer"));
  EXPECT_TRUE(fs::exists(unrelated / "corvane-installer"));
  int staged = 0;
  for (const auto& folder : staging_folders()) {
    if (folder.filename().string().starts_with("corvane-update-") && folder != at_work) ++staged;
  }
  EXPECT_EQ(staged, 1);  // the new installation's own
}

// The staging folder is the app's cache folder, which need not exist yet.
TEST_F(InstallTest, TheStagingFolderIsMadeWhenMissing) {
  fs::remove_all(installer.staging);
  installer.staging /= "cache/io.corvane.desktop";
  auto run = staged_run("missing-staging-folder", recording_installer());
  install_pending(run->services());
  EXPECT_THAT(run->lines.get(), testing::IsEmpty());
  EXPECT_EQ(installer.started.load(), 1);
  const auto folders = staging_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_THAT(folders[0].filename().string(), testing::StartsWith("corvane-update-"));
}

// Tills often mount the temporary folder noexec: without a staging folder
// nothing is installed, and nothing lands in $TMPDIR.
TEST_F(InstallTest, NeverStagesInTheTemporaryFolder) {
  const fs::path temporary = installer.staging / "tmp";
  fs::create_directories(temporary);
  const char* previous = std::getenv("TMPDIR");
  const std::string previous_value = previous != nullptr ? previous : "";
  ::setenv("TMPDIR", temporary.c_str(), 1);
  installer.staging.clear();
  auto run = staged_run("no-staging-folder", recording_installer());
  install_pending(run->services());
  if (previous != nullptr) {
    ::setenv("TMPDIR", previous_value.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_THAT(run->lines.get(), testing::ElementsAre("update install failed: installer: no folder to stage it in"));
  EXPECT_EQ(installer.started.load(), 0);
  EXPECT_TRUE(fs::is_empty(temporary));
}

// The session's end may end the process, and an installer it started, at any
// moment: it installs nothing, and the update it had staged stays kept for
// the next run, which stages it again without downloading it and installs it
// at its own exit.
TEST_F(InstallTest, TheSessionsEndKeepsTheUpdateForTheNextRunsExit) {
  const fs::path kept = installer.staging / std::string(kept_folder_name);
  stage_and_end_with_the_session("session-end", kept, Release{.package = recording_installer()});
  EXPECT_EQ(installer.started.load(), 0);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(fs::status(kept).permissions(), fs::perms::owner_all);
  EXPECT_EQ(staging_folders(), std::vector<fs::path>{kept});  // no installer was staged either

  UpdateRun next(make_plugin(&installer));
  next.kept_folder = kept;
  ASSERT_TRUE(next.check(settings_for(peers->origin + "/session-end/latest.json")));
  EXPECT_THAT(next.lines.get(), testing::IsEmpty());
  EXPECT_TRUE(next.staged());
  EXPECT_EQ(std::ranges::count(requests(), "/session-end/corvane.pkg"), 1);  // downloaded once, by the first run
  install_pending(next.services());
  EXPECT_THAT(next.lines.get(), testing::IsEmpty());
  EXPECT_EQ(installer.started.load(), 1);
  EXPECT_THAT(recorded(), testing::ElementsAre("--passive"));
}

// What a run finds kept at its start is staged again only when it is whole,
// still verifies, is for this platform, is newer than the running version
// and is still the release on offer; anything else is removed. (The update
// server offers the kept release or nothing newer here, so a staged update
// can only be the kept one.)
TEST_F(InstallTest, AKeptUpdateIsStagedAgainOnlyWhileItHolds) {
  const fs::path kept_once = installer.staging / "kept-once";
  stage_and_end_with_the_session("kept-table", kept_once, Release{});
  const std::string still_offered = publish("kept-table-still-offered", Release{});
  const std::string nothing_newer =
      publish("kept-table-offers-nothing", Release{.version = "0.10.0", .comment = "version:0.10.0"});
  const auto edit_description = [](std::string from, std::string to) {
    return [from = std::move(from), to = std::move(to)](const fs::path& folder) {
      std::string text = read_file(folder / "update.json");
      const auto at = text.find(from);
      ASSERT_NE(at, std::string::npos) << text;
      text.replace(at, from.size(), to);
      write_file(folder / "update.json", text);
    };
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> edit;
    std::string running;
    bool staged;
    std::vector<std::string> lines;
    const std::string* offer = nullptr;  // the manifest; none: nothing newer
  };
  const std::vector<Case> cases = {
      {"whole and still offered", [](const fs::path&) {}, "0.10.12", true, {}, &still_offered},
      // A release halted or withdrawn since it was kept is not installed.
      {"whole but no longer offered", [](const fs::path&) {}, "0.10.12", false, {}},
      {"installed since", [](const fs::path&) {}, "0.10.13", false, {}},
      {"older than the running version", [](const fs::path&) {}, "0.11.0", false, {}},
      {"package altered", [](const fs::path& folder) { write_file(folder / "package", read_file(folder / "package") + "#"); },
       "0.10.12", false, {"update check failed: the kept update: signature: the package does not match the signature"}},
      {"version altered", edit_description("\"0.10.13\"", "\"0.10.14\""), "0.10.12", false,
       {"update check failed: the kept update: signature: the trusted comment does not carry `version:0.10.14`"}},
      {"other platform", edit_description(std::string(updater::update_target()), "windows-arm64"), "0.10.12", false, {}},
      {"no description", [](const fs::path& folder) { fs::remove(folder / "update.json"); }, "0.10.12", false, {}},
      {"description not JSON", [](const fs::path& folder) { write_file(folder / "update.json", "{"); }, "0.10.12", false, {}},
      {"no package", [](const fs::path& folder) { fs::remove(folder / "package"); }, "0.10.12", false, {}},
  };
  for (const auto& [name, edit, running, staged, lines, offer] : cases) {
    SCOPED_TRACE(name);
    const fs::path kept = installer.staging / "kept";
    fs::remove_all(kept);
    fs::copy(kept_once, kept);
    edit(kept);
    UpdateRun run(make_plugin(&installer));
    run.kept_folder = kept;
    run.version = running;
    ASSERT_TRUE(run.check(settings_for(offer != nullptr ? *offer : nothing_newer)));
    EXPECT_EQ(run.lines.get(), lines);
    EXPECT_EQ(run.staged(), staged);
    EXPECT_EQ(fs::exists(kept), staged);
  }
  EXPECT_EQ(installer.started.load(), 0);
  // The kept package was never downloaded again.
  EXPECT_EQ(std::ranges::count(requests(), "/kept-table-still-offered/corvane.pkg"), 0);
}

// A newer version offered than the one kept is downloaded, staged and kept in its place.
TEST_F(InstallTest, ANewerOfferReplacesTheKeptUpdate) {
  const fs::path kept = installer.staging / std::string(kept_folder_name);
  stage_and_end_with_the_session("kept-older", kept, Release{});
  UpdateRun next(make_plugin(&installer));
  next.kept_folder = kept;
  const Release newer{.version = "0.10.14", .comment = "version:0.10.14", .package = recording_installer()};
  ASSERT_TRUE(next.check(settings_for(publish("kept-newer", newer))));
  EXPECT_THAT(next.lines.get(), testing::IsEmpty());
  {
    const std::lock_guard lock(next.pending->mutex);
    ASSERT_TRUE(next.pending->staged.has_value());
    EXPECT_EQ(next.pending->staged->update.info().version, "0.10.14");
  }
  EXPECT_EQ(read_file(kept / "package"), newer.package);
  EXPECT_THAT(read_file(kept / "update.json"), testing::HasSubstr("\"0.10.14\""));
}

TEST_F(InstallTest, NothingStagedInstallsNothing) {
  UpdateRun run(make_plugin(&installer));
  install_pending(run.services());
  EXPECT_THAT(run.lines.get(), testing::IsEmpty());
  EXPECT_EQ(installer.started.load(), 0);
  EXPECT_THAT(staging_folders(), testing::IsEmpty());
}

}  // namespace
}  // namespace corvane::shell
