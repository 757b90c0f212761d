// Linux: standard error is the journal's or the terminal's already.
#include "system/event_log.h"

#include <cstdio>
#include <string>

namespace corvane::system {

std::expected<void, base::IoError> write_support_line(std::string_view line) {
  const std::string text = std::string(line) + '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  return {};
}

}  // namespace corvane::system
