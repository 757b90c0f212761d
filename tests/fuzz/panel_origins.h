// Properties of the panel origins shared by the targets that choose a panel.
#pragma once

#include <algorithm>
#include <string_view>

#include "bridge/origins.h"

namespace corvane::fuzz {

inline bool is_panel_origin(std::string_view origin) {
  return std::ranges::find(bridge::PANEL_ORIGINS, origin) != bridge::PANEL_ORIGINS.end();
}

// A panel URL: a panel origin and the path "/", nothing more.
inline bool is_panel_url(std::string_view href) {
  return href.ends_with('/') && is_panel_origin(href.substr(0, href.size() - 1));
}

}  // namespace corvane::fuzz
