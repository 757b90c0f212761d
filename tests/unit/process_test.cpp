// The command line a started Windows program splits back into its arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/process.h"

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>

#include "base/utf16.h"
#endif

namespace corvane::system {
namespace {

struct Case {
  std::vector<std::string> arguments;
  std::string line;  // after the quoted program
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {{"/i", "C:\\Users\\Kasse 1\\AppData\\Local\\io.corvane.desktop\\update-1\\corvane-update.msi", "/passive"},
       R"( /i "C:\Users\Kasse 1\AppData\Local\io.corvane.desktop\update-1\corvane-update.msi" /passive)"},
      {{"/i", "C:\\plain\\file.msi", "/qb"}, R"( /i "C:\plain\file.msi" /qb)"},  // a path is quoted even without spaces
      {{""}, R"( "")"},
      {{"say \"hi\""}, R"( "say \"hi\"")"},
      {{"C:\\folder with space\\"}, R"( "C:\folder with space\\")"},  // the closing quote is not escaped
      {{"a\\\\\"b"}, R"( "a\\\\\"b")"},                               // backslashes before a quote double
      {{"a\\\\b c"}, R"( "a\\b c")"},                                 // elsewhere they stay
      {{"tab\there", "new\nline"}, " \"tab\there\" \"new\nline\""},
      {{"K\xc3\xa4sse \xf0\x9f\x96\xa8"}, " \"K\xc3\xa4sse \xf0\x9f\x96\xa8\""},
      {{"--flag=value", "x.y_z-1:2"}, " --flag=value x.y_z-1:2"},
      {{"/l*v", "/norestart"}, " /l*v /norestart"},
  };
  return table;
}

TEST(WindowsCommandLine, QuotesWhatNeedsIt) {
  for (const auto& [arguments, line] : cases()) {
    EXPECT_EQ(windows_command_line("C:\\Windows\\System32\\msiexec.exe", arguments),
              "\"C:\\Windows\\System32\\msiexec.exe\"" + line);
  }
}

#ifdef _WIN32
// The system's own splitter gives back exactly what went in.
TEST(WindowsCommandLine, SplitsBackIntoTheArguments) {
  const std::string program = "C:\\Program Files\\a\\b.exe";
  for (const auto& [arguments, ignored] : cases()) {
    const std::wstring line = base::utf8_to_utf16<wchar_t>(windows_command_line(program, arguments));
    int count = 0;
    wchar_t** split = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(split, nullptr);
    std::vector<std::string> back;
    for (int i = 0; i < count; ++i) back.push_back(base::utf16_to_utf8(std::wstring_view(split[i])));
    LocalFree(split);
    std::vector<std::string> expected = {program};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(back, expected);
  }
}
#endif

}  // namespace
}  // namespace corvane::system
