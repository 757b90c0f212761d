#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <memory>

#include "base/utf16.h"
#include "tools/bridge_cli.h"

namespace corvane::tools {

// argv holds the arguments in the ANSI code page, which loses most text; the
// wide command line is the original.
std::vector<std::string> utf8_arguments(int, char**) {
  int count = 0;
  const std::unique_ptr<LPWSTR, decltype(&LocalFree)> wide(CommandLineToArgvW(GetCommandLineW(), &count), &LocalFree);
  std::vector<std::string> arguments;
  for (int i = 1; wide && i < count; ++i) {
    arguments.push_back(base::utf16_to_utf8(std::wstring_view(wide.get()[i])));
  }
  return arguments;
}

void prepare_console() {
  SetConsoleOutputCP(CP_UTF8);
  // Text mode would turn CR LF into LF and stop at the first Ctrl-Z.
  _setmode(_fileno(stdin), _O_BINARY);
}

}  // namespace corvane::tools
