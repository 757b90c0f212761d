#include "shell/updates.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "corvane/deployment.h"
#include "shell/config.h"
#include "system/event_log.h"
#include "system/private_file.h"
#include "updater/check_record.h"
#include "updater/rollout.h"
#include "updater/self_update.h"

namespace corvane::shell {
namespace {

void report_line(const UpdateServices& services, const std::string& line) {
  if (services.report) {
    services.report(line);
    return;
  }
  (void)system::write_support_line(line);  // on Windows also the event log
}

bool has_usable_key(const base::Json& settings) {
  if (!settings.is_object()) return false;
  const auto pubkey = settings.find("pubkey");
  return pubkey != settings.end() && pubkey->is_string() &&
         !base::trim_unicode_whitespace(pubkey->get_ref<const std::string&>()).empty();
}

namespace fs = std::filesystem;

// The kept update's two files: the package, then what the check said of it,
// written last, so that a folder with both holds a whole pair (the package's
// signature is checked again all the same when it is read back).
constexpr std::string_view kept_package_name = "package";
constexpr std::string_view kept_info_name = "update.json";
// As much as the updater downloads at most.
const std::uintmax_t max_kept_package_bytes = updater::UpdaterOptions{}.package_limits.max_body_bytes;
constexpr std::uintmax_t max_kept_info_bytes = 64 * 1024;

std::expected<void, std::string> keep(const fs::path& folder, const StagedUpdate& staged) {
  std::error_code ignored;
  fs::remove(folder / kept_info_name, ignored);
  if (auto made = system::create_private_folder(folder); !made) {
    return std::unexpected(fmt::format("cannot make the folder {}: {}", folder.string(), made.error().text));
  }
  const auto& info = staged.update.info();
  const base::Json described = {{"version", info.version}, {"notes", info.notes},   {"pub_date", info.pub_date},
                                {"target", info.target},   {"url", info.url},       {"signature", info.signature}};
  const std::string_view package(reinterpret_cast<const char*>(staged.package.data()), staged.package.size());
  const std::string description = described.dump();
  for (const auto& [name, bytes] : {std::pair{kept_package_name, package},
                                    std::pair{kept_info_name, std::string_view(description)}}) {
    if (auto written = system::write_private_file(folder / name, bytes); !written) {
      return std::unexpected(fmt::format("cannot write {}: {}", (folder / name).string(), written.error().text));
    }
  }
  return {};
}

// Blocking: keeps `staged` and hands it back, with whether it was kept. (It
// travels with the job: a job the runtime gave up on holds no reference
// into a task that is gone.)
std::pair<StagedUpdate, std::expected<void, std::string>> keep_job(fs::path folder, StagedUpdate staged) {
  auto kept = keep(folder, staged);
  return {std::move(staged), std::move(kept)};
}

void forget_kept(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// A file of the kept folder, whole, when it is there and no larger than `limit`.
std::optional<std::vector<std::uint8_t>> read_kept_file(const fs::path& file, std::uintmax_t limit) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  if (error || size > limit) return std::nullopt;
  std::ifstream stream(file, std::ios::binary);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (!stream.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
    return std::nullopt;
  }
  return bytes;
}

std::optional<updater::UpdateInfo> kept_info(const std::vector<std::uint8_t>& bytes) {
  const auto parsed = base::parse_json({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  updater::UpdateInfo info;
  for (auto [name, field] : {std::pair{"version", &info.version}, std::pair{"notes", &info.notes},
                             std::pair{"pub_date", &info.pub_date}, std::pair{"target", &info.target},
                             std::pair{"url", &info.url}, std::pair{"signature", &info.signature}}) {
    const auto member = parsed->find(name);
    if (member == parsed->end() || !member->is_string()) return std::nullopt;
    *field = member->get<std::string>();
  }
  return info;
}

using KeptOutcome = std::expected<std::optional<StagedUpdate>, std::string>;

// Blocking. The update an earlier run kept, staged again when it is still
// newer than this version and its package verifies; the folder goes when
// what it holds is of no use (installed since, incomplete, altered).
KeptOutcome restore_kept(const updater::Updater& updater, const fs::path& folder) {
  std::error_code error;
  if (folder.empty() || !fs::exists(folder, error)) return std::optional<StagedUpdate>();
  auto info_bytes = read_kept_file(folder / kept_info_name, max_kept_info_bytes);
  auto package = read_kept_file(folder / kept_package_name, max_kept_package_bytes);
  auto info = info_bytes ? kept_info(*info_bytes) : std::nullopt;
  if (!info || !package) {
    forget_kept(folder);
    return std::optional<StagedUpdate>();
  }
  auto update = updater.kept(std::move(*info), *package);
  if (!update || !*update) forget_kept(folder);
  if (!update) return std::unexpected("the kept update: " + update.error());
  if (!*update) return std::optional<StagedUpdate>();
  return std::optional<StagedUpdate>(StagedUpdate{std::move(**update), std::move(*package)});
}

// What a check that did not fail found: a newer update than the kept one,
// downloaded and verified; or that the release on offer is the kept one;
// or neither (no release, or none for this install).
struct CheckFinding {
  std::optional<StagedUpdate> downloaded;
  bool offers_kept = false;
};
using CheckOutcome = std::expected<CheckFinding, std::string>;

// This install's rollout point, its identifier made at the first check. A
// till whose identifier cannot be kept takes each release as if offered to
// all, and says so (once: one check per run).
std::optional<double> rollout_point(const UpdateServices& services) {
  if (services.identity_folder.empty()) return std::nullopt;
  auto identifier = updater::keep_install_identifier(services.identity_folder);
  if (!identifier) {
    report_line(services, fmt::format("update rollout: {}; this till takes each release as if offered to every till",
                                      identifier.error()));
    return std::nullopt;
  }
  return updater::rollout_point(*identifier);
}

// Check and download (on the blocking pool, as the network work is): the
// steps whose failures are one "update check failed" line. The release on
// offer is downloaded unless it is `kept_version`, kept already.
asio::awaitable<CheckOutcome> check_and_download(runtime::Runtime& runtime, const UpdateServices& services,
                                                 updater::Updater updater, std::string kept_version) {
  auto checked = co_await runtime.run_blocking(
      [](updater::Updater job, UpdateServices asked) { return job.check(rollout_point(asked)); }, std::move(updater),
      services);
  if (!checked) co_return std::unexpected("worker: " + checked.error().description);
  if (!*checked) co_return std::unexpected(std::move(checked->error()));
  if (!**checked) co_return CheckFinding{};
  if ((***checked).info().version == kept_version) co_return CheckFinding{.downloaded = std::nullopt, .offers_kept = true};
  updater::Update update = std::move(***checked);

  auto downloaded = co_await runtime.run_blocking([](updater::Update job) { return job.download(); }, update);
  if (!downloaded) co_return std::unexpected("worker: " + downloaded.error().description);
  if (!*downloaded) co_return std::unexpected(std::move(downloaded->error()));
  co_return CheckFinding{.downloaded = StagedUpdate{std::move(update), std::move(**downloaded)}, .offers_kept = false};
}

// The check's outcome in the words of the support report.
std::string outcome_text(const CheckOutcome& outcome, const std::string& kept_version) {
  if (!outcome) return "failed: " + outcome.error();
  if (outcome->downloaded) {
    return fmt::format("{} downloaded and verified: installs at exit", outcome->downloaded->update.info().version);
  }
  if (outcome->offers_kept) {
    return fmt::format("{} kept from an earlier run and verified again: installs at exit", kept_version);
  }
  if (!kept_version.empty()) {
    return fmt::format("no update offered to this install: {} kept from an earlier run is withdrawn", kept_version);
  }
  return "no update offered to this install";
}

void keep_record(const UpdateServices& services, updater::CheckRecord record) {
  if (services.record_folder.empty()) return;
  if (auto kept = updater::write_check_record(services.record_folder, record); !kept) {
    report_line(services, "update check record not kept: " + kept.error());
  }
}

// The task holds the runtime by reference only: it runs on that runtime,
// which destroys it if it is still suspended when the runtime goes, and a
// task owning its runtime could end up destroying it from its own worker.
asio::awaitable<void> update_task(runtime::Runtime& runtime, base::Json settings, std::string version,
                                  UpdateServices services) {
  bool staged = false;
  std::string kept_version;
  // An update an earlier run kept: staged once the check still offers it, or
  // cannot say (offline); a release no longer offered (halted, withdrawn) is
  // not installed, and its package goes.
  std::optional<StagedUpdate> kept_update;
  CheckOutcome outcome = CheckFinding{};
  auto updater = services.updater->updater(settings, version);
  if (!updater) {
    outcome = std::unexpected(std::move(updater.error()));
  } else {
    // A kept update that cannot be read back is reported, and the check goes on.
    auto kept = co_await runtime.run_blocking(&restore_kept, *updater, services.kept_folder);
    std::optional<std::string> kept_failure;
    if (!kept) kept_failure = "worker: " + kept.error().description;
    else if (!*kept) kept_failure = std::move(kept->error());
    else if (**kept) {
      kept_version = (**kept)->update.info().version;
      kept_update = std::move(***kept);
    }
    if (kept_failure && !services.pending->is_exiting()) {
      report_line(services, "update check failed: " + *kept_failure);
    }
    outcome = co_await check_and_download(runtime, services, std::move(*updater), kept_version);
  }
  // The updater aborts its transfers when the program ends; that is no failure to report.
  const bool ended_by_exit = !outcome && services.pending->is_exiting();
  if (!ended_by_exit) {
    updater::CheckRecord record{updater::record_time(std::chrono::system_clock::now()),
                                outcome_text(outcome, kept_version)};
    (void)co_await runtime.run_blocking(&keep_record, services, std::move(record));
  }
  if (!outcome) {
    if (!ended_by_exit) report_line(services, "update check failed: " + outcome.error());
    if (kept_update) staged = services.pending->store(std::move(*kept_update));
  } else if (outcome->downloaded) {
    StagedUpdate downloaded = std::move(*outcome->downloaded);
    if (!services.kept_folder.empty()) {
      auto kept_now = co_await runtime.run_blocking(&keep_job, services.kept_folder, std::move(downloaded));
      if (!kept_now) co_return;  // the pool is gone, and the update with it: the run is ending
      if (!kept_now->second) report_line(services, "update keep failed: " + kept_now->second.error());
      downloaded = std::move(kept_now->first);
    }
    staged = services.pending->store(std::move(downloaded));
  } else if (outcome->offers_kept) {
    if (kept_update) staged = services.pending->store(std::move(*kept_update));
  } else if (kept_update) {
    (void)co_await runtime.run_blocking(&forget_kept, services.kept_folder);
  }
  if (services.finished) {
    auto notify = [finished = services.finished, staged] { finished(staged); };
    (void)co_await runtime.run_blocking(std::move(notify));
  }
}

std::expected<void, std::string> install(runtime::Runtime& runtime, StagedUpdate staged) {
  using Installed = std::expected<void, std::string>;
  auto [sender, receiver] = runtime::make_one_shot<Installed>();
  auto job = [staged = std::move(staged)] { return staged.update.install(staged.package); };
  runtime.submit(std::move(job), [sender = std::move(sender)](runtime::JobOutcome<decltype(job)> outcome) mutable {
    if (!outcome) sender.send(std::unexpected("worker: " + outcome.error().description));
    else sender.send(std::move(*outcome));
  });
  // This runs on the UI thread, whose event loop has already ended: nothing
  // waits on it, and the installation itself stays on the blocking pool.
  auto received = receiver.wait_for(install_limit);
  if (received) return std::move(*received);
  if (received.error() == runtime::ReceiveError::timed_out) {
    return std::unexpected(fmt::format("the installer did not start within {} seconds", install_limit.count()));
  }
  return std::unexpected("worker: the job ended without a result");
}

// Test builds: when CORVANE_TEST_UPDATE_STAGED names a file, it is written
// once an update is staged, so an end-to-end test knows that closing the
// window now installs it.
std::function<void(bool)> staged_marker_for_tests() {
  const char* path = std::getenv("CORVANE_TEST_UPDATE_STAGED");
  if (path == nullptr || *path == '\0') return {};
  return [file = std::string(path)](bool staged) {
    if (staged) std::ofstream(file) << "staged\n";
  };
}

}  // namespace

bool Pending::store(StagedUpdate update) {
  std::optional<StagedUpdate> replaced(std::move(update));
  const std::lock_guard lock(mutex);
  if (exiting) return false;
  staged.swap(replaced);
  return true;
}

std::optional<StagedUpdate> Pending::take_at_exit() {
  const std::lock_guard lock(mutex);
  exiting = true;
  return std::exchange(staged, std::nullopt);
}

bool Pending::is_exiting() {
  const std::lock_guard lock(mutex);
  return exiting;
}

bool start_update_check(const base::Json& settings, std::string_view version, UpdateServices services) {
  // Off (no key in this build, an elevated process, IT's policy): nothing to say.
  const auto facts = updater::probe_self_update_facts(has_usable_key(settings));
  if (updater::decide_self_update(facts) == updater::SelfUpdate::off) return false;
  return start_update_task(settings, version, std::move(services));
}

bool start_update_task(const base::Json& settings, std::string_view version, UpdateServices services) {
  if (!services.runtime || !services.updater || !services.pending) {
    report_line(services, "update check failed: the updater is not set up in this program");
    return false;
  }
  {
    const std::lock_guard lock(services.pending->mutex);
    if (std::exchange(services.pending->check_started, true)) return false;
  }
  runtime::Runtime& runtime = *services.runtime;
  services.runtime.reset();
  runtime.spawn(update_task(runtime, settings, std::string(version), std::move(services)));
  return true;
}

void install_pending(const UpdateServices& services, bool session_ending) {
  if (!services.pending) return;
  auto staged = services.pending->take_at_exit();
  // Kept on disk as it was staged: the next run installs it.
  if (!staged || session_ending) return;
  if (!services.runtime) {
    report_line(services, "update install failed: the async runtime is not running");
    return;
  }
  if (auto installed = install(*services.runtime, std::move(*staged)); !installed) {
    report_line(services, "update install failed: " + installed.error());
  }
}

void start_update_check(const platform::App& app) {
  const auto context = app.state<AppContext>();
  if (!context) return;
  UpdateServices services{app.state<runtime::Runtime>(), app.state<updater::UpdateService>(), app.state<Pending>()};
  if constexpr (deployment::trust_test_certificate) services.finished = staged_marker_for_tests();
  if (auto folder = app.config_dir()) services.identity_folder = std::move(*folder);
  if (auto folder = app.cache_dir()) {
    services.record_folder = *folder;
    services.kept_folder = *folder / kept_folder_name;
  }
  start_update_check(context->updater, context->version, std::move(services));
}

void install_pending(const platform::App& app) {
  install_pending(UpdateServices{app.state<runtime::Runtime>(), app.state<updater::UpdateService>(),
                                 app.state<Pending>()},
                  app.session_ending());
}

}  // namespace corvane::shell
