// The XDG base folders, as GLib reads them ($XDG_CONFIG_HOME and so on,
// falling back to the home folder's defaults).
#include "platform/paths.h"

#include <glib.h>

#include <fmt/format.h>

namespace corvane::platform {

namespace {

std::expected<std::filesystem::path, std::string> under(const char* base, std::string_view what,
                                                        std::string_view identifier) {
  if (auto fault = identifier_fault(identifier); !fault.empty()) return std::unexpected(fault);
  const std::filesystem::path folder(base != nullptr ? base : "");
  // A relative base would move with the working directory.
  if (!folder.is_absolute()) {
    return std::unexpected(
        fmt::format("the user's {} folder is unknown or not absolute (`{}`)", what, folder.string()));
  }
  return folder / std::string(identifier);
}

}  // namespace

std::expected<std::filesystem::path, std::string> config_dir(std::string_view identifier) {
  return under(g_get_user_config_dir(), "configuration", identifier);
}

std::expected<std::filesystem::path, std::string> cache_dir(std::string_view identifier) {
  return under(g_get_user_cache_dir(), "cache", identifier);
}

std::expected<std::filesystem::path, std::string> data_dir(std::string_view identifier) {
  return under(g_get_user_data_dir(), "data", identifier);
}

}  // namespace corvane::platform
