// The command-line companion's logic, apart from the process so it can be tested.
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace corvane::tools {

struct CliOutcome {
  int exit_status = 0;   // 0 success, 1 the command answered with an error, 2 usage error
  std::string out;       // for standard output
  std::string err;       // for standard error
};

// `arguments` excludes the program name; "-" as the argument object reads it
// from `standard_input`.
CliOutcome run_bridge_cli(const std::vector<std::string>& arguments, std::istream& standard_input);

// The process's arguments as UTF-8, whatever the platform's native form.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Makes the console show UTF-8 output as text, and standard input give its
// bytes unchanged.
void prepare_console();

}  // namespace corvane::tools
