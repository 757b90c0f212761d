// The configuration built into the executable: identity, the capability that
// lets the panel call the bridge, the updater's settings, the icons.
// (What only packages need, such as their authors and bundle icons, belongs
// with the packages.)
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/channel.h"

namespace corvane::shell {

// The permission that grants `command`: "allow-" and the name with its
// underscores turned into hyphens ("allow-print-raw").
std::string allow_permission(std::string_view command);

// A capability as configured: which windows, which remote pages, which permissions.
struct CapabilityConfig {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> remote_origins;
  std::vector<std::string> permissions;
};

// The app's reverse-DNS identifier: its per-user folders' name.
inline constexpr std::string_view app_identifier = "io.corvane.desktop";

struct AppContext {
  std::string identifier;        // "io.corvane.desktop"
  std::string product_name;      // "Corvane", the main window's title
  std::string version;           // semantic-version text
  std::vector<CapabilityConfig> capabilities;
  base::Json updater;            // the updater's settings block
  std::filesystem::path icon_dir;
};

// Builds the configuration; run once at start-up.
std::expected<AppContext, std::string> build_context();

// The channel's view of one capability: its permissions turned into commands.
platform::Capability to_channel_capability(const CapabilityConfig& capability);

}  // namespace corvane::shell
