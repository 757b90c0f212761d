#include "shell/supervisor.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "corvane/deployment.h"
#include "platform/failure_notice.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/restart_policy.h"
#include "system/child_process.h"

namespace corvane::shell {
namespace {

void print_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

std::string window_text(std::chrono::steady_clock::duration window) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(window).count();
  if (minutes > 0 && window == std::chrono::minutes(minutes)) {
    return fmt::format("{} minute{}", minutes, minutes == 1 ? "" : "s");
  }
  return fmt::format("{} seconds", std::chrono::duration_cast<std::chrono::seconds>(window).count());
}

constexpr std::string_view panel_source_prefix = "--panel-source=";

constexpr std::string_view source_token(bridge::PanelSource source) {
  switch (source) {
    case bridge::PanelSource::option: return "option";
    case bridge::PanelSource::panel_json: return "panel.json";
    case bridge::PanelSource::built_in_default: return "default";
  }
  return "option";
}

}  // namespace

bridge::PanelChoice given_panel_choice(std::span<const std::string> arguments) {
  auto choice = bridge::choose_panel(panel_argument(arguments), std::nullopt);
  for (const std::string_view argument : arguments) {
    if (!argument.starts_with(panel_source_prefix)) continue;
    const auto token = argument.substr(panel_source_prefix.size());
    for (const auto source :
         {bridge::PanelSource::option, bridge::PanelSource::panel_json, bridge::PanelSource::built_in_default}) {
      if (token == source_token(source)) choice.source = source;
    }
  }
  return choice;
}

bool is_ui_process(std::span<const std::string> arguments) {
  return arguments.size() >= 2 && arguments[1] == ui_process_flag;
}

std::vector<std::string> ui_process_arguments(std::span<const std::string> arguments,
                                              const bridge::PanelChoice& choice) {
  std::vector<std::string> child;
  child.push_back(arguments.empty() ? std::string("corvane") : arguments.front());
  child.emplace_back(ui_process_flag);
  child.push_back("--panel=" + choice.panel_url.href());
  child.push_back(fmt::format("{}{}", panel_source_prefix, source_token(choice.source)));
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const auto& argument = arguments[i];
    if (argument.starts_with("--panel=") || argument.starts_with(panel_source_prefix)) continue;
    if (argument == "--panel") {
      ++i;  // and its value
      continue;
    }
    child.push_back(argument);
  }
  return child;
}

int supervise(std::span<const std::string> arguments) {
  // Chosen once: a panel.json changed while the shell runs must not move a
  // restarted window to another panel.
  const auto choice = panel_choice(arguments, app_identifier);
  print_panel_warnings(choice);
  const auto child_arguments = ui_process_arguments(arguments, choice);

  auto watch = system::SessionEndWatch::start();
  if (!watch) {
    print_line(fmt::format("the session's end cannot be watched: {}", watch.error().text));
    return 1;
  }
  RestartPolicy policy;
  for (;;) {
    auto child = system::ChildProcess::start_self(child_arguments);
    if (!child) {
      print_line(fmt::format("the shell's window process could not start: {}", child.error().text));
      return 1;
    }
    const auto end = child->wait();
    if (!end) {
      print_line(fmt::format("the shell's window process could not be watched: {}", end.error().text));
      return 1;
    }
    const bool crashed = system::ended_by_crash(*end);
    switch (policy.after_end(crashed, watch->session_end_signal() != 0, std::chrono::steady_clock::now())) {
      case RestartPolicy::Verdict::End:
        return system::end_as(*end);
      case RestartPolicy::Verdict::GiveUp: {
        const std::string line =
            fmt::format("the shell ended {} {} times within {}; not starting it again", system::describe(*end),
                        policy.recent_crashes(), window_text(policy.limits().window));
        print_line(line);
        platform::show_failure_notice(app_identifier, line);
        return system::exit_status_like(*end);
      }
      case RestartPolicy::Verdict::Restart:
        print_line(fmt::format("the shell ended {}; starting it again", system::describe(*end)));
        if (!watch->wait_unless_ending(policy.limits().backoff)) return system::exit_status_like(*end);
        break;
    }
  }
}

void crash_at_start_for_tests() {
  if constexpr (deployment::trust_test_certificate) {
    if (const char* how = std::getenv("CORVANE_TEST_UI_CRASH"); how != nullptr) system::crash_for_tests(how);
  }
}

}  // namespace corvane::shell
