// The support report: what the support desk asks a till on the phone, as
// text (`corvane-bridge report`), JSON (`--json`) and a page of the window's
// own (Ctrl+Shift+F12). Nothing secret goes in: no key, no cookie, no query
// string; text from outside (files, servers, devices) passes `redact` first.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "bridge/origins.h"
#include "bridge/printers.h"
#include "bridge/serial.h"
#include "updater/http_client.h"

namespace corvane::shell {

// Where the facts come from; `default_report_sources` gives production's.
struct ReportSources {
  std::expected<std::filesystem::path, std::string> config_folder = std::unexpected(std::string("unknown"));
  std::expected<std::filesystem::path, std::string> cache_folder = std::unexpected(std::string("unknown"));
  std::optional<std::string> panel_option;  // the --panel value, for a choice made here
  // The running shell's own choice, made at its start: reported as it is,
  // whatever panel.json says by now.
  std::optional<bridge::PanelChoice> chosen_panel;
  std::vector<std::string> panel_origins;   // asked over https, in this order
  std::shared_ptr<updater::HttpClient> http;
  bool has_update_key = false;
};

// This build's: the app's per-user folders, its panel origins, an https
// client with the shell's certificate rules, its update key.
ReportSources default_report_sources();

struct OriginAnswer {
  std::string origin;
  std::optional<long> status;  // the HTTP status when it answered over verified https
  std::string error;           // why not
};

struct ReportFacts {
  std::string version;
  std::string build;
  std::string os;
  std::string engine_name;
  std::string engine_version;
  std::string engine_note;
  std::string install_kind;
  bool self_updates = false;
  std::string self_update_why;
  std::optional<double> rollout_point;
  std::string rollout_note;
  std::string panel;
  std::string panel_source;
  std::vector<std::string> panel_warnings;
  std::string last_check;  // "<time>: <outcome>", or why there is none
  bridge::Result<std::vector<bridge::PrinterInfo>> printers = std::vector<bridge::PrinterInfo>();
  bridge::Result<std::vector<bridge::SerialPortEntry>> serial_ports = std::vector<bridge::SerialPortEntry>();
  std::vector<OriginAnswer> origins;
};

// Blocking: reads files, asks the spooler and udev, and each origin (5 s at most each).
ReportFacts gather_report(const ReportSources& sources);

std::string report_text(const ReportFacts& facts);
base::Json report_json(const ReportFacts& facts);
// A page of its own: the text, a "Copy" button and, when `back_to` is
// given, a link back to that address (the panel).
std::string report_page_html(const ReportFacts& facts, std::string_view back_to = {});

// `text` with any URL's user name, password, query and fragment taken out,
// and any run of 32 or more base64 or hex characters (a key, a token, a
// signature) replaced by "[removed]".
std::string redact(std::string_view text);

}  // namespace corvane::shell
