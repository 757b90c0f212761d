// The WebView2 runtime's version from its registry record, where its
// installer writes it; the OS from RtlGetVersion (GetVersionEx reports the
// version the manifest names, not the running one).
#include "platform/engine.h"

#include <windows.h>

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "platform/webview2/com.h"

namespace corvane::platform {
namespace {

// "Detect if a WebView2 Runtime is already installed" (Microsoft Learn,
// "Distribute your app and the WebView2 Runtime"): the Evergreen runtime's
// client key {F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}, its version in the
// value "pv"; per machine under WOW6432Node on 64-bit Windows, per user
// under HKEY_CURRENT_USER. A "pv" that is empty or "0.0.0.0" means the
// runtime was removed.
constexpr std::wstring_view client_key = L"Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

std::wstring read_pv(HKEY root, const std::wstring& key) {
  std::array<wchar_t, 64> value{};
  DWORD size = sizeof(value) - sizeof(wchar_t);
  if (RegGetValueW(root, key.c_str(), L"pv", RRF_RT_REG_SZ, nullptr, value.data(), &size) != ERROR_SUCCESS) {
    return {};
  }
  std::wstring text(value.data());
  if (text == L"0.0.0.0") return {};
  return text;
}

}  // namespace

WebEngine web_engine() {
  const std::wstring tail(client_key);
  struct Place {
    HKEY root;
    std::wstring key;
    std::string_view name;
  };
  const std::array<Place, 3> places = {
      Place{HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\" + tail, "per machine"},
      Place{HKEY_LOCAL_MACHINE, L"SOFTWARE\\" + tail, "per machine"},
      Place{HKEY_CURRENT_USER, L"Software\\" + tail, "per user"},
  };
  for (const auto& place : places) {
    if (const auto version = read_pv(place.root, place.key); !version.empty()) {
      return WebEngine{"WebView2 runtime", webview2::to_utf8(version.c_str()),
                       fmt::format("from its registry record, installed {}", place.name)};
    }
  }
  return WebEngine{"WebView2 runtime", {}, "no registry record: the runtime is not installed"};
}

std::string os_description() {
  using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto get_version =
      ntdll != nullptr ? reinterpret_cast<RtlGetVersionFunction>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                       : nullptr;
  if (get_version == nullptr || get_version(&info) != 0) return "Windows";
  return fmt::format("Windows {}.{} (build {})", info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber);
}

}  // namespace corvane::platform
