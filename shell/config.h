// The configuration built into the executable: identity, the capability that
// lets the panel call the bridge, the updater's settings, the icons.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/channel.h"

namespace corvane::shell {

// One command and the two permission identifiers named after it.
struct CommandPermission {
  std::string_view command;
  std::string_view allow;
  std::string_view deny;
};

inline constexpr std::array<CommandPermission, 7> COMMAND_PERMISSIONS = {{
    {"bridge_info", "allow-bridge-info", "deny-bridge-info"},
    {"pos_cancel", "allow-pos-cancel", "deny-pos-cancel"},
    {"pos_pay", "allow-pos-pay", "deny-pos-pay"},
    {"print_html", "allow-print-html", "deny-print-html"},
    {"print_raw", "allow-print-raw", "deny-print-raw"},
    {"printers_list", "allow-printers-list", "deny-printers-list"},
    {"serial_ports", "allow-serial-ports", "deny-serial-ports"},
}};

// A capability as configured: which windows, which remote pages, which permissions.
struct CapabilityConfig {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> remote_origins;
  std::vector<std::string> permissions;
};

struct AppContext {
  std::string identifier;        // "io.corvane.desktop"
  std::string product_name;      // "Corvane"
  std::string executable_name;   // "corvane"
  std::string version;           // semantic-version text
  std::string package_name;
  std::string package_description;
  std::vector<std::string> package_authors;
  std::vector<CapabilityConfig> capabilities;
  base::Json updater;          // the updater's settings block
  std::string placeholder_page;  // the one built-in page, "/index.html"
  std::vector<std::string> bundle_icons;
  std::filesystem::path icon_dir;
};

// Builds the configuration; run once at start-up.
std::expected<AppContext, std::string> build_context();

// The channel's view of one capability: its permissions turned into commands.
platform::Capability to_channel_capability(const CapabilityConfig& capability);

}  // namespace corvane::shell
