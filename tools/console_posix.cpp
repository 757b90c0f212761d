#include "tools/bridge_cli.h"

namespace corvane::tools {

std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv + 1, argv + argc}; }

void prepare_console() {}

}  // namespace corvane::tools
