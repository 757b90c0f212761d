#include <cstdio>
#include <iostream>

#include "tools/bridge_cli.h"

int main(int argc, char** argv) {
  corvane::tools::prepare_console();
  const auto outcome = corvane::tools::run_bridge_cli(corvane::tools::utf8_arguments(argc, argv), std::cin);
  std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  return outcome.exit_status;
}
