#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/deployment.h"
#include "shell/app.h"
#include "shell/supervisor.h"
#include "system/child_process.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  // Answered before anything starts, without a display: installers run it to
  // see that the program loads on this system.
  if (arguments.size() == 2 && arguments[1] == "--version") {
    constexpr std::string_view version = corvane::deployment::version;
    std::printf("corvane %.*s\n", static_cast<int>(version.size()), version.data());
    return 0;
  }
  if (corvane::shell::is_ui_process(arguments)) {
    corvane::system::become_supervised_child();
    corvane::shell::crash_at_start_for_tests();
    return corvane::shell::run(arguments);
  }
  return corvane::shell::supervise(arguments);
}
