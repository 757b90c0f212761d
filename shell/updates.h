// The update check (once per start, in the background) and the install at exit.
#pragma once

#include <mutex>

#include "platform/app.h"

namespace corvane::shell {

// At most one downloaded update, held until the program exits.
struct Pending {
  std::mutex mutex;
};

// Starts the background check; returns at once.
void start_update_check(const platform::App& app);

// On exit: installs a staged update, if any; otherwise returns.
void install_pending(const platform::App& app);

}  // namespace corvane::shell
