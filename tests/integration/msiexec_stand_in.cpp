// Stands in for msiexec.exe in the updater's tests: appends the command line
// it was started with, as Windows handed it over, to the file named by
// CORVANE_TEST_INSTALLER_RECORD, one line per start.
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/utf16.h"

int main() {
  const wchar_t* record = _wgetenv(L"CORVANE_TEST_INSTALLER_RECORD");
  if (record == nullptr) return 2;
  std::ofstream(std::filesystem::path(record), std::ios::binary | std::ios::app)
      << corvane::base::utf16_to_utf8(std::wstring_view(GetCommandLineW())) << '\n';
  return 0;
}
