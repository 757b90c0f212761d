#include "bridge/origins.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "corvane/deployment.h"

namespace corvane::bridge {

const std::array<std::string_view, 2> PANEL_ORIGINS = {deployment::production_origin, deployment::staging_origin};
const std::string_view AUTH_ORIGIN = deployment::auth_origin;

namespace {

bool is_panel_origin(std::string_view origin) {
  return std::ranges::find(PANEL_ORIGINS, origin) != PANEL_ORIGINS.end();
}

// The deployment constants are checked by the tests to parse; a build whose
// origin does not parse must fail loudly rather than open nothing.
base::Url parse_origin(std::string_view origin) {
  auto url = base::Url::parse(origin);
  if (!url) std::abort();
  return std::move(*url);
}

}  // namespace

std::optional<std::string> origin_text(const base::Url& url) { return url.tuple_origin(); }

std::expected<base::Url, std::string> resolve_panel(std::string_view candidate) {
  const std::string_view choice = base::trim_unicode_whitespace(candidate);
  std::string_view selected;
  if (choice == "production") {
    selected = PANEL_ORIGINS[0];
  } else if (choice == "staging") {
    selected = PANEL_ORIGINS[1];
  } else {
    const auto url = base::Url::parse(choice);
    if (!url) return std::unexpected(fmt::format("`{}` is not a URL: {}", choice, url.error()));
    const auto origin = origin_text(*url);
    if (!origin) return std::unexpected(fmt::format("`{}` has no origin", choice));
    const auto entry = std::ranges::find(PANEL_ORIGINS, *origin);
    if (entry == PANEL_ORIGINS.end()) return std::unexpected(fmt::format("`{}` is not an allowed panel origin", choice));
    selected = *entry;
  }
  return parse_origin(selected);
}

std::expected<std::optional<std::string>, std::string> read_panel_json(std::string_view contents) {
  const auto document = base::parse_json(contents);
  if (!document) return std::unexpected(fmt::format("panel.json is not JSON: {}", document.error()));
  if (!document->is_object()) return std::nullopt;
  const auto panel = document->find("panel");
  if (panel == document->end() || panel->is_null()) return std::nullopt;
  if (!panel->is_string()) return std::unexpected(std::string("panel.json: `panel` must be a string"));
  return panel->get<std::string>();
}

PanelChoice choose_panel(std::optional<std::string_view> command_line, std::optional<std::string_view> file_contents) {
  std::vector<std::string> warnings;
  std::optional<std::string> file_candidate;
  if (file_contents) {
    auto read = read_panel_json(*file_contents);
    if (read) file_candidate = std::move(*read);
    else warnings.push_back(std::move(read.error()));
  }
  std::array<std::pair<std::optional<std::string_view>, PanelSource>, 2> candidates = {
      std::pair{command_line, PanelSource::option}, std::pair{std::optional<std::string_view>(), PanelSource::panel_json}};
  if (file_candidate) candidates[1].first = *file_candidate;
  for (const auto& [candidate, source] : candidates) {
    if (!candidate) continue;
    auto resolved = resolve_panel(*candidate);
    if (resolved) return PanelChoice{std::move(*resolved), std::move(warnings), source};
    warnings.push_back(std::move(resolved.error()));
  }
  return PanelChoice{parse_origin(PANEL_ORIGINS[0]), std::move(warnings), PanelSource::built_in_default};
}

std::string_view to_string(PanelSource source) {
  switch (source) {
    case PanelSource::option: return "the --panel option";
    case PanelSource::panel_json: return "panel.json";
    case PanelSource::built_in_default: return "the default";
  }
  return "unknown";
}

NavigationVerdict navigation_verdict(const base::Url& panel_url, const base::Url& target) {
  const auto scheme = target.scheme();
  if (scheme == "about") return NavigationVerdict::Stay;
  if (const auto origin = origin_text(target)) {
    if (origin == origin_text(panel_url) || *origin == AUTH_ORIGIN) return NavigationVerdict::Stay;
  }
  if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel") {
    return NavigationVerdict::OpenOutside;
  }
  return NavigationVerdict::Block;
}

Result<void> ensure_panel_origin(const std::expected<std::string, std::string>& page_address) {
  if (!page_address) return failed(fmt::format("page address: {}", page_address.error()));
  const auto url = base::Url::parse(*page_address);
  if (!url) return failed(fmt::format("page address: {}", url.error()));
  const auto origin = origin_text(*url);
  if (origin && is_panel_origin(*origin)) return {};
  const std::string_view shown = origin ? std::string_view(*origin) : url->scheme();
  return std::unexpected(Error{fmt::format("the bridge does not answer {}", shown), ErrorCode::refused});
}

}  // namespace corvane::bridge
