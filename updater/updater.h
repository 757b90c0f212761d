// The updater: asks an update server whether a newer version is offered,
// downloads its package, checks the package's minisign signature against the
// configured key, and starts it as the platform's installer.
//
//   auto updater = app.state<UpdateService>()->updater(settings, "0.10.12");
//   auto update = updater->check();             // blocking: run it on the pool
//   auto package = (*update)->download();        // blocking; verified
//   (*update)->install(*package);                // verifies again; ends the process
//
// The manifest at each endpoint is JSON:
//   {"version": "0.10.13", "notes": "...", "pub_date": "2026-12-01T10:00:00Z",
//    "rollout": 25,
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 .minisig>"}}}
// "rollout" (optional, default 100) offers the version to that share of the
// installs only (updater/rollout.h).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "updater/http_client.h"
#include "updater/minisign.h"

namespace corvane::updater {

// A semantic version (semver.org 2.0.0). Build metadata is kept but plays no
// part in precedence.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::string build;
};

// Strict: no "v" prefix, no leading zeros in numbers, no empty identifiers.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);
// Precedence: numbers compared numerically; a pre-release is older than its
// release; pre-release identifiers compared one by one (numeric ones as
// numbers and below alphanumeric ones); build metadata ignored.
std::strong_ordering compare_precedence(const SemanticVersion& left, const SemanticVersion& right);

// How the installer is started: the installer's own switch for running
// with a progress display only (passive), its basic interface, or none.
enum class InstallMode : std::uint8_t { passive, basic_ui, quiet };

// The updater settings block: "endpoints" (https addresses), "pubkey" (the
// base64 of a minisign public key file), "requireSignedVersion" (default
// true) and "windows": {"installMode": "passive" | "basicUi" | "quiet"}.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  MinisignKey key;
  bool require_signed_version = true;
  InstallMode install_mode = InstallMode::passive;
};

// Errors begin with "settings: ".
std::expected<UpdaterSettings, std::string> parse_updater_settings(const base::Json& settings);

// This build's key in a manifest's "platforms": "linux-x86_64", "windows-x86_64".
std::string_view update_target();

// The platform's part of an installation: writes `package` to a private
// folder of its own inside `staging_root` (made when missing) and starts it,
// detached, as the installer in `mode`. An empty `staging_root` installs
// nothing. Errors begin with "installer: ".
std::expected<void, std::string> start_installer(std::span<const std::uint8_t> package, InstallMode mode,
                                                 const std::filesystem::path& staging_root);

// Seams; the defaults are production's.
struct UpdaterOptions {
  std::shared_ptr<HttpClient> http;  // default: make_http_client with `user_agent` and `ca_file`
  std::string user_agent = "corvane";
  HttpLimits manifest_limits{};
  HttpLimits package_limits{.connect = std::chrono::seconds(15),
                            .total = std::chrono::minutes(30),
                            .low_speed_bytes = 1024,
                            .low_speed_time = std::chrono::seconds(60),
                            .max_body_bytes = std::size_t{512} * 1024 * 1024};
  std::string target{update_target()};
  // Where the installer's private folder is made: the app's cache folder,
  // never the temporary folder (tills often mount /tmp noexec). Empty: on
  // Windows %LOCALAPPDATA%\io.corvane.desktop; elsewhere none is known, and
  // installing fails.
  std::filesystem::path staging_root{};
  // Runs once the installer has started. The default ends the process at
  // once with status 0 (no destructors: other threads may still be busy).
  std::function<void()> installer_started{};
  // Test builds only: certificates the default client trusts instead of the system's.
  std::optional<std::filesystem::path> ca_file{};
};

namespace detail {
struct UpdaterCore;
}

// What the manifest says about the offered update.
struct UpdateInfo {
  std::string current_version;
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string target;
  std::string url;
  std::string signature;  // base64 of the .minisig file
  std::uint8_t rollout = 100;  // the share of installs it is offered to
};

// An update a check found. Cheap to copy; callable from any thread.
class Update {
 public:
  const UpdateInfo& info() const { return info_; }

  // Blocking. The package, whole, once its signature verifies. Errors begin
  // with "download: " or "signature: ".
  std::expected<std::vector<std::uint8_t>, std::string> download() const;

  // Blocking. Verifies `package` again, starts the installer, then runs the
  // updater's `installer_started` (by default the process ends there with
  // status 0). Errors begin with "signature: " or "installer: ".
  std::expected<void, std::string> install(std::span<const std::uint8_t> package) const;

 private:
  friend class Updater;
  Update(std::shared_ptr<const detail::UpdaterCore> core, UpdateInfo info)
      : core_(std::move(core)), info_(std::move(info)) {}

  std::shared_ptr<const detail::UpdaterCore> core_;
  UpdateInfo info_;
};

class Updater {
 public:
  // Blocking. Nothing when no newer version is offered for this platform,
  // or to this install: a version is offered where `rollout_point` (the
  // install's, updater/rollout.h) is below the manifest's share; without a
  // point, at any share. Each endpoint is tried in turn; the last one's
  // error is returned when none answers with a manifest. Errors begin with
  // "manifest: ".
  std::expected<std::optional<Update>, std::string> check(std::optional<double> rollout_point = std::nullopt) const;

  // No I/O. An update an earlier run found and kept, with its package: the
  // same update again once the package verifies for it; nothing when it is
  // for another platform or not newer than the running version (installed
  // since, or older). Errors begin with "signature: ".
  std::expected<std::optional<Update>, std::string> kept(UpdateInfo info, std::span<const std::uint8_t> package) const;

 private:
  friend class UpdateService;
  explicit Updater(std::shared_ptr<const detail::UpdaterCore> core) : core_(std::move(core)) {}

  std::shared_ptr<const detail::UpdaterCore> core_;
};

// Makes updaters that share one HTTPS client; an app keeps one
// (`app.state<UpdateService>()`) and shuts it down when its run ends.
class UpdateService {
 public:
  explicit UpdateService(UpdaterOptions options = {});

  // An updater for the settings block and the running version (no I/O).
  std::expected<Updater, std::string> updater(const base::Json& settings, std::string_view current_version) const;

  // Aborts transfers still in flight, waiting `shut_down_limit` at most, so
  // none outlives the program. Later checks and downloads fail at once.
  void shut_down() const;
  static constexpr std::chrono::seconds shut_down_limit{5};

 private:
  std::shared_ptr<const UpdaterOptions> options_;
};

}  // namespace corvane::updater
