// The program as the user starts it: a small supervisor that runs the UI
// process, a second process of this program, and starts it again when it
// crashes. WebKit ends its whole UI process when a web process dies at a bad
// moment, and a crash in anything loaded into that process (a print module,
// a driver's library) does the same; the cashier must not be left without a
// window. The supervisor opens no window, holds no lock and touches no
// toolkit; it passes the session's end on and ends with the UI process.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"
#include "bridge/origins.h"

namespace corvane::shell {

// The private first argument that marks a UI process its supervisor started.
inline constexpr std::string_view ui_process_flag = "--ui-process";

// Whether `arguments` (the program first) are a UI process's.
bool is_ui_process(std::span<const std::string> arguments);

// The UI process's arguments: the program, the flag, the panel the
// supervisor chose ("--panel=" and its address) and where the choice came
// from ("--panel-source=", for the support report), then the user's arguments
// but their own "--panel" (which the choice has read already).
std::vector<std::string> ui_process_arguments(std::span<const std::string> arguments,
                                              const bridge::PanelChoice& choice);

// The choice a UI process was given: its supervisor's panel, and where that
// came from (an unknown or missing source reads as the option).
bridge::PanelChoice given_panel_choice(std::span<const std::string> arguments);

// Chooses the panel once, then runs UI processes on it until one ends
// other than by a crash, the session ends, or they crash too often; returns
// the exit status (the UI process's own, when it ended of itself).
int supervise(std::span<const std::string> arguments);

// Test builds: with CORVANE_TEST_UI_CRASH set to "abort" or "trap", a UI
// process ends itself that way as it starts (a UI process that always crashes).
void crash_at_start_for_tests();

}  // namespace corvane::shell
