/*
 * Builds an IoError from a Windows error number: the system's message, trimmed and converted to
 * UTF-8, plus the number and its kind.
 */
#include <windows.h>

#include <string>

#include "base/os_error.h"
#include "base/utf16.h"

namespace corvane::base {

IoError os_error(int number) {
  const auto code = static_cast<DWORD>(number);
  wchar_t buffer[512] = {};
  // No insert arguments are passed, so IGNORE_INSERTS leaves placeholders such as %1 as text. On
  // failure the length is 0, which leads to "Unknown error" below.
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                      0, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  std::wstring_view message(buffer, length);
  // System messages end in ".\r\n"; the line break would split a one-line reply.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) message.remove_suffix(1);
  std::string text = message.empty() ? "Unknown error" : utf16_to_utf8(message);
  text.append(" (os error ").append(std::to_string(number)).append(")");
  return IoError{io_kind_from_windows_error(code), std::move(text)};
}

}  // namespace corvane::base
