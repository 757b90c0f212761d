#include "shell/support_report.h"

#include <cstdlib>
#include <fstream>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "bridge/origins.h"
#include "corvane/deployment.h"
#include "platform/engine.h"
#include "platform/paths.h"
#include "shell/config.h"
#include "updater/check_record.h"
#include "updater/rollout.h"
#include "updater/self_update.h"

namespace corvane::shell {
namespace {

using base::Json;

constexpr std::size_t max_file_bytes = 64 * 1024;
constexpr std::size_t shortest_removed_run = 32;

// The first `max_file_bytes` of `path`, or nothing when it cannot be read.
std::optional<std::string> read_prefix(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text(max_file_bytes, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(file.gcount()));
  return text;
}

bool ends_url(char c) {
  return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>';
}

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// A URL's text from its scheme on, without credentials, query or fragment.
std::string redact_url(std::string_view url) {
  const auto authority = url.find("://") + 3;
  std::string kept(url.substr(0, authority));
  std::string_view rest = url.substr(authority);
  const auto path_start = rest.find_first_of("/?#");
  const auto at = rest.substr(0, path_start).rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  const auto cut = rest.find_first_of("?#");
  kept += rest.substr(0, cut);
  if (cut != std::string_view::npos) kept += "[query removed]";
  return kept;
}

std::string remove_long_tokens(std::string_view text) {
  std::string kept;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    while (end < text.size() && is_token_char(text[end])) ++end;
    if (end - i >= shortest_removed_run) {
      kept += "[removed]";
    } else {
      kept += text.substr(i, end - i);
    }
    if (end < text.size()) kept += text[end];
    i = end + 1;
  }
  return kept;
}

std::string self_update_reason(const updater::SelfUpdateFacts& facts) {
  if (!facts.has_update_key) return "off: this package is updated by IT or the package manager";
  if (facts.elevated) return "off: the shell runs raised through UAC, and a per-user installation updates only from the till user's own start";
  if (facts.turned_off_by_policy) return "off: turned off by the DisableSelfUpdate policy";
  return "on: checks once per start, installs at exit";
}

std::string last_check_text(const std::expected<std::filesystem::path, std::string>& cache) {
  if (!cache) return fmt::format("unknown: no cache folder ({})", cache.error());
  const auto record = updater::read_check_record(*cache);
  if (!record) return fmt::format("unknown: {}", record.error());
  if (!*record) return "none recorded yet";
  return fmt::format("{}: {}", (*record)->time, (*record)->outcome);
}

OriginAnswer ask_origin(updater::HttpClient& http, const std::string& origin) {
  const updater::HttpLimits limits{.connect = std::chrono::seconds(5),
                                   .total = std::chrono::seconds(5),
                                   .low_speed_bytes = 1,
                                   .low_speed_time = std::chrono::seconds(5),
                                   .max_body_bytes = 64 * 1024};
  auto answer = http.head(origin + "/", limits);
  if (!answer) return OriginAnswer{origin, std::nullopt, answer.error()};
  return OriginAnswer{origin, answer->status, {}};
}

template <typename T>
Json listing_json(const bridge::Result<std::vector<T>>& listing) {
  if (!listing) return Json{{"error", redact(listing.error().message)}};
  Json entries = Json::array();
  for (const auto& entry : *listing) {
    Json item = to_json(entry);
    for (auto& [key, value] : item.items()) {
      if (value.is_string()) value = redact(value.template get<std::string>());
    }
    entries.push_back(std::move(item));
  }
  return entries;
}


}  // namespace

std::string redact(std::string_view text) {
  std::string without_urls;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto scheme_end = text.find("://", i);
    if (scheme_end == std::string_view::npos) {
      without_urls += text.substr(i);
      break;
    }
    std::size_t start = scheme_end;
    while (start > i && std::isalnum(static_cast<unsigned char>(text[start - 1]))) --start;
    std::size_t end = scheme_end + 3;
    while (end < text.size() && !ends_url(text[end])) ++end;
    without_urls += text.substr(i, start - i);
    without_urls += redact_url(text.substr(start, end - start));
    i = end;
  }
  return remove_long_tokens(without_urls);
}

ReportSources default_report_sources() {
  ReportSources sources;
  const auto context = build_context();
  const std::string identifier = context ? context->identifier : "io.corvane.desktop";
  sources.config_folder = platform::config_dir(identifier);
  sources.cache_folder = platform::cache_dir(identifier);
  for (const auto origin : bridge::PANEL_ORIGINS) sources.panel_origins.emplace_back(origin);
  updater::HttpClientOptions options{.user_agent = fmt::format("corvane/{}", deployment::version), .ca_file = {}};
  if constexpr (deployment::trust_test_certificate) {
    if (const char* certificate = std::getenv("CORVANE_TEST_CERTIFICATE"); certificate && *certificate) {
      options.ca_file = certificate;
    }
  }
  sources.http = updater::make_http_client(std::move(options));
  if (context) {
    const auto pubkey = context->updater.find("pubkey");
    sources.has_update_key = pubkey != context->updater.end() && pubkey->is_string() &&
                             !base::trim_unicode_whitespace(pubkey->get_ref<const std::string&>()).empty();
  }
  return sources;
}

ReportFacts gather_report(const ReportSources& sources) {
  ReportFacts facts;
  facts.version = std::string(deployment::version);
  facts.build = fmt::format("{} build{}", CORVANE_BUILD_TYPE,
                            deployment::trust_test_certificate ? ", a test build (trusts a test certificate)" : "");
  facts.os = redact(platform::os_description());
  const auto engine = platform::web_engine();
  facts.engine_name = engine.name;
  facts.engine_version = engine.version;
  facts.engine_note = engine.note;

  const auto self_update = updater::probe_self_update_facts(sources.has_update_key);
  facts.install_kind = sources.has_update_key ? "per-user (.run or per-user MSI), built with the update key"
                                              : "per-machine MSI or .deb, built without an update key";
  facts.self_updates = updater::decide_self_update(self_update) == updater::SelfUpdate::check_and_install;
  facts.self_update_why = self_update_reason(self_update);

  std::optional<std::string> panel_file;
  if (sources.config_folder) {
    const auto identifier_text = read_prefix(*sources.config_folder / std::string(updater::install_identifier_file));
    const auto identifier = identifier_text ? updater::parse_install_identifier(*identifier_text) : std::nullopt;
    if (identifier) {
      facts.rollout_point = updater::rollout_point(*identifier);
      facts.rollout_note = "offered a release whose share is above this point";
    } else {
      facts.rollout_note = "no identifier yet: one is made at the next update check";
    }
    panel_file = read_prefix(*sources.config_folder / "panel.json");
  } else {
    facts.rollout_note = fmt::format("unknown: no configuration folder ({})", sources.config_folder.error());
  }
  const auto choice = sources.chosen_panel ? *sources.chosen_panel : bridge::choose_panel(sources.panel_option, panel_file);
  facts.panel = bridge::origin_text(choice.panel_url).value_or(choice.panel_url.href());
  facts.panel_source = std::string(bridge::to_string(choice.source));
  for (const auto& warning : choice.warnings) facts.panel_warnings.push_back(redact(warning));

  facts.last_check = redact(last_check_text(sources.cache_folder));
  facts.printers = bridge::list_printers();
  facts.serial_ports = bridge::list_serial_ports();
  for (const auto& origin : sources.panel_origins) {
    OriginAnswer answer = sources.http ? ask_origin(*sources.http, origin)
                                       : OriginAnswer{origin, std::nullopt, "no https client"};
    answer.origin = redact(answer.origin);
    answer.error = redact(answer.error);
    facts.origins.push_back(std::move(answer));
  }
  return facts;
}

std::string report_text(const ReportFacts& facts) {
  std::string text = "Corvane support report\n\n";
  const auto line = [&text](std::string_view label, std::string_view value) {
    text += fmt::format("{:<19} {}\n", fmt::format("{}:", label), value);
  };
  line("shell", fmt::format("corvane {} ({})", facts.version, facts.build));
  line("os", facts.os);
  line("web engine", fmt::format("{} {}{}", facts.engine_name, facts.engine_version.empty() ? "(version unknown)" : facts.engine_version,
                                 facts.engine_note.empty() ? "" : fmt::format(" ({})", facts.engine_note)));
  line("install", facts.install_kind);
  line("self-update", facts.self_update_why);
  line("rollout point", facts.rollout_point ? fmt::format("{:.2f} ({})", *facts.rollout_point, facts.rollout_note)
                                            : facts.rollout_note);
  line("panel", fmt::format("{} (from {})", facts.panel, facts.panel_source));
  for (const auto& warning : facts.panel_warnings) line("  ignored", warning);
  line("last update check", facts.last_check);
  text += "printers:\n";
  if (!facts.printers) {
    text += fmt::format("  cannot list them: {}\n", redact(facts.printers.error().message));
  } else if (facts.printers->empty()) {
    text += "  none\n";
  } else {
    for (const auto& printer : *facts.printers) {
      const auto& reasons = printer.condition.reasons;
      text += fmt::format("  {}{}: {}{}\n", redact(printer.name), printer.is_default ? " (default)" : "",
                          bridge::to_string(printer.condition.state),
                          reasons.empty() ? "" : fmt::format(" ({})", redact(fmt::format("{}", fmt::join(reasons, ", ")))));
    }
  }
  text += "serial ports:\n";
  if (!facts.serial_ports) {
    text += fmt::format("  cannot list them: {}\n", redact(facts.serial_ports.error().message));
  } else if (facts.serial_ports->empty()) {
    text += "  none\n";
  } else {
    for (const auto& port : *facts.serial_ports) text += fmt::format("  {} ({})\n", redact(port.path), redact(port.name));
  }
  text += "panel origins over https:\n";
  for (const auto& origin : facts.origins) {
    if (origin.status) text += fmt::format("  {}: answers (HTTP {})\n", origin.origin, *origin.status);
    else text += fmt::format("  {}: no answer: {}\n", origin.origin, origin.error);
  }
  return text;
}

Json report_json(const ReportFacts& facts) {
  Json origins = Json::array();
  for (const auto& origin : facts.origins) {
    Json entry = {{"origin", origin.origin}, {"answers", origin.status.has_value()}};
    if (origin.status) entry["status"] = *origin.status;
    else entry["error"] = origin.error;
    origins.push_back(std::move(entry));
  }
  return Json{
      {"shell", {{"version", facts.version}, {"build", facts.build}}},
      {"os", facts.os},
      {"webEngine", {{"name", facts.engine_name}, {"version", facts.engine_version}, {"note", facts.engine_note}}},
      {"install", {{"kind", facts.install_kind}, {"selfUpdates", facts.self_updates}, {"why", facts.self_update_why}}},
      {"rollout", {{"point", facts.rollout_point ? Json(*facts.rollout_point) : Json()}, {"note", facts.rollout_note}}},
      {"panel", {{"origin", facts.panel}, {"from", facts.panel_source}, {"ignored", facts.panel_warnings}}},
      {"lastUpdateCheck", facts.last_check},
      {"printers", listing_json(facts.printers)},
      {"serialPorts", listing_json(facts.serial_ports)},
      {"panelOrigins", std::move(origins)},
  };
}

std::string report_page_html(const ReportFacts& facts, std::string_view back_to) {
  const std::string back = back_to.empty() ? std::string()
                                           : fmt::format(R"( <a id="back" href="{}">Back to the panel</a>)",
                                                         base::html_escaped(back_to));
  return fmt::format(R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Corvane support report</title>
<style>body{{font:15px system-ui,sans-serif;margin:24px}}pre{{background:#f4f4f4;padding:12px;white-space:pre-wrap}}
#copy{{position:fixed;top:0;left:0;width:160px;height:56px;font-size:18px}}body{{padding-top:48px}}</style></head>
<body><h1>Support report</h1>
<p>Read this to the support desk, or copy it and send it.</p>
<p><button id="copy" type="button" autofocus>Copy</button>{} <span id="copied" role="status"></span></p>
<pre id="report">{}</pre>
<script>
document.getElementById("copy").addEventListener("click", () => {{
  const range = document.createRange();
  range.selectNodeContents(document.getElementById("report"));
  const selection = window.getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
  const copied = document.execCommand("copy");
  document.getElementById("copied").textContent = copied ? "Copied." : "Select the text and copy it.";
}});
</script></body></html>
)",
                     back, base::html_escaped(report_text(facts)));
}

}  // namespace corvane::shell
