// The update check (once per start, in the background) and the install at exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/app.h"
#include "runtime/runtime.h"
#include "updater/updater.h"

namespace corvane::shell {

// An update the check found, with its package as downloaded and verified.
struct StagedUpdate {
  updater::Update update;
  std::vector<std::uint8_t> package;
};

// At most one downloaded update, held until the program exits.
struct Pending {
  std::mutex mutex;
  std::optional<StagedUpdate> staged;  // guarded by mutex
  bool check_started = false;          // guarded by mutex: one check per run
  bool exiting = false;                // guarded by mutex: the exit took what there was

  // Replaces what is held (the old pair is freed after the lock is let go).
  // False, storing nothing, once the exit has begun.
  bool store(StagedUpdate update);
  // At exit: takes the pair out, leaving nothing.
  std::optional<StagedUpdate> take_at_exit();
  bool is_exiting();
};

// Starts the background check; returns at once. Silent when the updater
// settings have no usable "pubkey" or self-update is off (updater/self_update.h).
void start_update_check(const platform::App& app);

// On exit: installs a staged update, if any (the process then ends with
// status 0 once the installer has started); otherwise returns. When the
// session is ending (App::session_ending) it installs nothing: the system
// may end the process, and an installer it started, at any moment, and an
// installation cut off half way can leave a till without the program. The
// update stays kept on disk, and the next run stages it again at its start
// and installs it at its own exit.
void install_pending(const platform::App& app);

// The kept update's folder, in the app's cache folder.
inline constexpr std::string_view kept_folder_name = "kept-update";

// Writing and starting the installer takes well under this; the bound only
// keeps a stuck disk from holding the exit for long.
inline constexpr std::chrono::seconds install_limit{20};

// What the two above take from the app; tests pass their own.
struct UpdateServices {
  std::shared_ptr<runtime::Runtime> runtime;
  std::shared_ptr<updater::UpdateService> updater;
  std::shared_ptr<Pending> pending;
  // Takes each failure line, without its line break. Empty: standard error.
  std::function<void(const std::string&)> report{};
  // Runs on the blocking pool when the update task ends, told whether it
  // staged an update.
  std::function<void(bool staged)> finished{};
  // The per-user configuration folder, where the install keeps its rollout
  // identifier (updater/rollout.h). Empty: none is kept, and every release
  // is taken as if offered to all.
  std::filesystem::path identity_folder{};
  // The app's cache folder, where each check's time and outcome are kept
  // for the support report (updater/check_record.h). Empty: not kept.
  std::filesystem::path record_folder{};
  // Where a staged update is kept, its package and what the check said of
  // it, for a run that ends with the session: written as it is staged, so
  // the session's end itself writes nothing. Empty: kept nowhere.
  std::filesystem::path kept_folder{};
};

// The check for the updater settings block and the running version. False
// when no task was started: no usable key, a check already started this
// run, or a missing service (reported).
bool start_update_check(const base::Json& settings, std::string_view version, UpdateServices services);
// The same once self-update is known to be on (for tests where this
// process's facts would turn it off: Wine runs it elevated).
bool start_update_task(const base::Json& settings, std::string_view version, UpdateServices services);
// `session_ending`: take the staged update out and install nothing (see above).
void install_pending(const UpdateServices& services, bool session_ending = false);

}  // namespace corvane::shell
