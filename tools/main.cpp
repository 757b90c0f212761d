#include <cstdio>
#include <iostream>

#include "tools/bridge_cli.h"

int main(int argc, char** argv) {
  corvane::tools::prepare_console();
  const auto arguments = corvane::tools::utf8_arguments(argc, argv);
  if (const auto status = corvane::tools::run_listener(arguments, std::cin, std::cout, std::cerr)) return *status;
  const auto outcome = corvane::tools::run_bridge_cli(arguments, std::cin);
  std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  return outcome.exit_status;
}
