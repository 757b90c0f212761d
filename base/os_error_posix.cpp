#include <cstring>
#include <string>

#include "base/os_error.h"

namespace corvane::base {

IoError os_error(int number) {
  char buffer[256] = {};
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* message = strerror_r(number, buffer, sizeof buffer);
  std::string text = message;
  text.append(" (os error ").append(std::to_string(number)).append(")");
  return IoError{io_kind_from_errno(number), std::move(text)};
}

}  // namespace corvane::base
