// The per-user folders from the known folders: roaming application data for
// configuration, local application data for caches and the web view's data.
#include "platform/paths.h"

#include <fmt/format.h>
#include <shlobj.h>

#include "platform/webview2/com.h"

namespace corvane::platform {

namespace {

std::expected<std::filesystem::path, std::string> under(const KNOWNFOLDERID& known_folder, std::string_view what,
                                                        std::string_view identifier) {
  if (auto fault = identifier_fault(identifier); !fault.empty()) return std::unexpected(fault);
  webview2::CoTaskString base;
  if (const HRESULT result = SHGetKnownFolderPath(known_folder, KF_FLAG_DEFAULT, nullptr, &base.reset());
      FAILED(result)) {
    return std::unexpected(fmt::format("the user's {} folder is unknown: {}", what, webview2::hresult_text(result)));
  }
  const std::filesystem::path folder(base.get());
  if (!folder.is_absolute()) {
    return std::unexpected(
        fmt::format("the user's {} folder is not absolute (`{}`)", what, webview2::to_utf8(base.get())));
  }
  // From UTF-16: a narrow string would pass through the ANSI code page.
  return folder / webview2::to_utf16(identifier);
}

}  // namespace

std::expected<std::filesystem::path, std::string> config_dir(std::string_view identifier) {
  return under(FOLDERID_RoamingAppData, "roaming application data", identifier);
}

std::expected<std::filesystem::path, std::string> cache_dir(std::string_view identifier) {
  return under(FOLDERID_LocalAppData, "local application data", identifier);
}

std::expected<std::filesystem::path, std::string> data_dir(std::string_view identifier) {
  return under(FOLDERID_LocalAppData, "local application data", identifier);
}

}  // namespace corvane::platform
