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

using CheckOutcome = std::expected<std::optional<StagedUpdate>, std::string>;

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

// Build the updater, check, download: the steps whose failures are one
// "update check failed" line. The network work runs on the blocking pool.
asio::awaitable<CheckOutcome> check_and_download(runtime::Runtime& runtime, const UpdateServices& services,
                                                 base::Json settings, std::string version) {
  auto updater = services.updater->updater(settings, version);
  if (!updater) co_return std::unexpected(std::move(updater.error()));
  auto checked = co_await runtime.run_blocking(
      [](updater::Updater job, UpdateServices asked) { return job.check(rollout_point(asked)); }, std::move(*updater),
      services);
  if (!checked) co_return std::unexpected("worker: " + checked.error().description);
  if (!*checked) co_return std::unexpected(std::move(checked->error()));
  if (!**checked) co_return std::optional<StagedUpdate>();
  updater::Update update = std::move(***checked);

  auto downloaded = co_await runtime.run_blocking([](updater::Update job) { return job.download(); }, update);
  if (!downloaded) co_return std::unexpected("worker: " + downloaded.error().description);
  if (!*downloaded) co_return std::unexpected(std::move(downloaded->error()));
  co_return std::optional<StagedUpdate>(StagedUpdate{std::move(update), std::move(**downloaded)});
}

// The task holds the runtime by reference only: it runs on that runtime,
// which destroys it if it is still suspended when the runtime goes, and a
// task owning its runtime could end up destroying it from its own worker.
// The check's outcome in the words of the support report.
std::string outcome_text(const CheckOutcome& outcome) {
  if (!outcome) return "failed: " + outcome.error();
  if (!*outcome) return "no update offered to this install";
  return fmt::format("{} downloaded and verified: installs at exit", (*outcome)->update.info().version);
}

void keep_record(const UpdateServices& services, updater::CheckRecord record) {
  if (services.record_folder.empty()) return;
  if (auto kept = updater::write_check_record(services.record_folder, record); !kept) {
    report_line(services, "update check record not kept: " + kept.error());
  }
}

asio::awaitable<void> update_task(runtime::Runtime& runtime, base::Json settings, std::string version,
                                  UpdateServices services) {
  auto outcome = co_await check_and_download(runtime, services, std::move(settings), std::move(version));
  bool staged = false;
  const bool ended_by_exit = !outcome && services.pending->is_exiting();
  if (!ended_by_exit) {
    updater::CheckRecord record{updater::record_time(std::chrono::system_clock::now()), outcome_text(outcome)};
    (void)co_await runtime.run_blocking(&keep_record, services, std::move(record));
  }
  if (!outcome) {
    // The updater aborts its transfers when the program ends; that is no failure to report.
    if (!ended_by_exit) report_line(services, "update check failed: " + outcome.error());
  } else if (*outcome) {
    staged = services.pending->store(std::move(**outcome));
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

void install_pending(const UpdateServices& services) {
  if (!services.pending) return;
  auto staged = services.pending->take_at_exit();
  if (!staged) return;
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
  if (auto folder = app.cache_dir()) services.record_folder = std::move(*folder);
  start_update_check(context->updater, context->version, std::move(services));
}

void install_pending(const platform::App& app) {
  install_pending(UpdateServices{app.state<runtime::Runtime>(), app.state<updater::UpdateService>(),
                                 app.state<Pending>()});
}

}  // namespace corvane::shell
