// The command-line companion's logic, apart from the process so it can be tested.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string_view>
#include <string>
#include <vector>

namespace corvane::tools {

struct CliOutcome {
  int exit_status = 0;   // 0 success, 1 the command answered with an error, 2 usage error
  std::string out;       // for standard output
  std::string err;       // for standard error
};

// The one command that answers as it goes rather than once: the companion's
// own, not a row of the table.
inline constexpr std::string_view listen_command = "device_listen";

// `device_listen {...}`: prints each frame of the stream to `out` as it
// arrives, until the device goes away; its exit status (as
// run_bridge_cli's). Nothing for any other command.
std::optional<int> run_listener(const std::vector<std::string>& arguments, std::istream& standard_input,
                                std::ostream& out, std::ostream& err);

// `arguments` excludes the program name; "-" as the argument object reads it
// from `standard_input`.
CliOutcome run_bridge_cli(const std::vector<std::string>& arguments, std::istream& standard_input);

// The process's arguments as UTF-8, whatever the platform's native form.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Makes the console show UTF-8 output as text, and standard input give its
// bytes unchanged.
void prepare_console();

}  // namespace corvane::tools
