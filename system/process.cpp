#include "system/process.h"

#include <algorithm>

namespace corvane::system {
namespace {

// msiexec reads its own switches ("/l*v") before the usual splitting, so a
// switch stays unquoted; none of these characters means anything to the split.
bool plain_word(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_./:=*").find(c) != std::string_view::npos;
  });
}

// In quotes, backslashes are literal unless they precede a quote: those
// before a quote (or before the closing quote) are doubled, and the quote is
// escaped with one more.
void append_quoted(std::string& line, std::string_view text) {
  line += '"';
  std::size_t backslashes = 0;
  for (const char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

}  // namespace

std::string windows_command_line(std::string_view program, std::span<const std::string> arguments) {
  std::string line;
  // The program name ends at the next quote whatever precedes it, so it has
  // no escapes; a quote inside a file name is impossible on Windows anyway.
  line += '"';
  line += program;
  line += '"';
  for (const auto& argument : arguments) {
    line += ' ';
    if (plain_word(argument)) {
      line += argument;
    } else {
      append_quoted(line, argument);
    }
  }
  return line;
}

}  // namespace corvane::system
