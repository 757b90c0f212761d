#include <string>
#include <vector>

#include "shell/app.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  return corvane::shell::run(arguments);
}
