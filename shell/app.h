// Start-up: the application's assembly, the set-up step and the main window.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/url.h"
#include "bridge/origins.h"
#include "platform/app.h"
#include "platform/window.h"

namespace corvane::shell {

// Assembles the application and runs it; returns the exit status.
int run(std::span<const std::string> arguments);

// The value of the first "--panel=VALUE" or "--panel VALUE" argument (the
// first argument, the program, is skipped). Nothing when there is none, or
// when a lone trailing "--panel" has no value.
std::optional<std::string> panel_argument(std::span<const std::string> arguments);

// The panel this run shows: the command line's, else panel.json's (in the
// folders of `identifier`), else the production panel; a UI process started
// by the supervisor reads only its command line, where the supervisor put
// the choice it made.
bridge::PanelChoice panel_choice(std::span<const std::string> arguments, std::string_view identifier);

// "panel choice ignored: ..." on standard error, one line a warning.
void print_panel_warnings(const bridge::PanelChoice& choice);

// Chooses the panel and builds the main window on it; then starts the update check.
std::expected<void, std::string> setup(platform::App& app, std::span<const std::string> arguments);

// `choice` is the panel choice the run made at its start, for the support report.
std::expected<platform::Window, std::string> build_main_window(const platform::App& app,
                                                              const bridge::PanelChoice& choice);

// Hands `url` to the desktop's default handler; a failure is one line on stderr.
void open_outside(const platform::App& app, const base::Url& url);

}  // namespace corvane::shell
