// The URL opener on Windows: ShellExecuteEx with the "open" verb finds the
// handler registered for the scheme. Only web, mail and telephone addresses
// are handed over; a file or custom-scheme address could start a program.
#include "platform/opener.h"

// shellapi.h needs windows.h's types first.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/os_error.h"
#include "base/url.h"
#include "platform/webview2/com.h"

namespace corvane::platform {

namespace {

constexpr std::array<std::string_view, 4> openable_schemes{"http", "https", "mailto", "tel"};

// Shell handlers may be COM objects; the calling thread may have no COM yet.
class ComForThisCall {
 public:
  ComForThisCall() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComForThisCall() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ComForThisCall(const ComForThisCall&) = delete;
  ComForThisCall& operator=(const ComForThisCall&) = delete;

 private:
  HRESULT result_;  // RPC_E_CHANGED_MODE: the thread has COM already, of another kind
};

}  // namespace

std::expected<void, std::string> open_url(std::string_view url) {
  auto address = base::Url::parse(url);
  if (!address) return std::unexpected(fmt::format("cannot open `{}`: {}", url, address.error()));
  if (std::find(openable_schemes.begin(), openable_schemes.end(), address->scheme()) == openable_schemes.end()) {
    return std::unexpected(
        fmt::format("cannot open {}: {}: addresses are not handed to the system", address->href(), address->scheme()));
  }
  const std::wstring href = webview2::to_utf16(address->href());
  const ComForThisCall com;
  SHELLEXECUTEINFOW execute{};
  execute.cbSize = sizeof(execute);
  execute.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  execute.lpVerb = L"open";
  execute.lpFile = href.c_str();
  execute.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&execute)) {
    return std::unexpected(
        fmt::format("cannot open {}: {}", address->href(), base::os_error(static_cast<int>(GetLastError())).text));
  }
  return {};
}

}  // namespace corvane::platform
