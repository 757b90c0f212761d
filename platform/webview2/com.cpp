#include "platform/webview2/com.h"

#include <fmt/format.h>

#include "base/utf16.h"

namespace corvane::platform::webview2 {

std::string hresult_text(HRESULT result) {
  wchar_t buffer[512] = {};
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(result), 0,
                     buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  std::wstring_view message(buffer, length);
  // System messages end in ".\r\n"; the line break would split a one-line message.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.remove_suffix(1);
  }
  const auto code = static_cast<std::uint32_t>(result);
  if (message.empty()) return fmt::format("error 0x{:08X}", code);
  return fmt::format("{} (0x{:08X})", base::utf16_to_utf8(message), code);
}

std::string to_utf8(const wchar_t* text) {
  return text != nullptr ? base::utf16_to_utf8(std::wstring_view(text)) : std::string();
}

std::wstring to_utf16(std::string_view text) { return base::utf8_to_utf16<wchar_t>(text); }

}  // namespace corvane::platform::webview2
