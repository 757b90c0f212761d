// The panel origin policy: which panel the window opens, where each
// navigation may go, and whether a page may use the bridge.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/error.h"
#include "base/url.h"

namespace corvane::bridge {

// Production first, then staging. Set at build time.
extern const std::array<std::string_view, 2> PANEL_ORIGINS;
// Pages here may be shown in the window but never use the bridge.
extern const std::string_view AUTH_ORIGIN;

enum class NavigationVerdict { Stay, OpenOutside, Block };

// Where the chosen panel came from: the --panel option, panel.json, or neither.
enum class PanelSource : std::uint8_t { option, panel_json, built_in_default };
std::string_view to_string(PanelSource source);

struct PanelChoice {
  base::Url panel_url;  // a panel origin with path "/"
  std::vector<std::string> warnings;
  PanelSource source = PanelSource::built_in_default;
};

// The ASCII serialisation of the URL's origin, or nothing for an opaque origin.
std::optional<std::string> origin_text(const base::Url& url);

// A choice keyword ("production", "staging") or a URL at a panel origin.
std::expected<base::Url, std::string> resolve_panel(std::string_view candidate);

// The "panel" member of panel.json: absent, a string, or a warning.
std::expected<std::optional<std::string>, std::string> read_panel_json(std::string_view contents);

// The command-line value wins over the file; the production panel is the default.
PanelChoice choose_panel(std::optional<std::string_view> command_line, std::optional<std::string_view> file_contents);

NavigationVerdict navigation_verdict(const base::Url& panel_url, const base::Url& target);

// Succeeds when the page's address is at a panel origin. `page_address` is
// the web view's current address, or the description of why it could not be had.
Result<void> ensure_panel_origin(const std::expected<std::string, std::string>& page_address);

}  // namespace corvane::bridge
