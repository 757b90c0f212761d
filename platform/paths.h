// Per-user folders of the app, named after its reverse-DNS identifier.
// Computed only: nothing is created here.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::platform {

// $XDG_CONFIG_HOME/<identifier>/ (default ~/.config/<identifier>/).
std::expected<std::filesystem::path, std::string> config_dir(std::string_view identifier);
// $XDG_CACHE_HOME/<identifier>/ (default ~/.cache/<identifier>/).
std::expected<std::filesystem::path, std::string> cache_dir(std::string_view identifier);
// $XDG_DATA_HOME/<identifier>/ (default ~/.local/share/<identifier>/): the
// web view's cookies and storage.
std::expected<std::filesystem::path, std::string> data_dir(std::string_view identifier);

// Why `identifier` cannot name a folder (empty, a path separator, "." or
// ".."); empty when it can.
std::string identifier_fault(std::string_view identifier);

}  // namespace corvane::platform
