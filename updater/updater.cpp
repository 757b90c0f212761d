#include "updater/updater.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"
#include "updater/rollout.h"

namespace corvane::updater {

namespace detail {
struct UpdaterCore {
  UpdaterSettings settings;
  std::string current_version;
  SemanticVersion current;
  std::shared_ptr<const UpdaterOptions> options;
};
}  // namespace detail

namespace {

using base::Json;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view text) { return std::ranges::all_of(text, is_digit); }

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || !all_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool valid_identifiers(const std::vector<std::string_view>& identifiers, bool numeric_without_leading_zero) {
  return std::ranges::all_of(identifiers, [&](std::string_view identifier) {
    if (identifier.empty() || !std::ranges::all_of(identifier, is_identifier_char)) return false;
    return !numeric_without_leading_zero || !all_digits(identifier) || identifier.size() == 1 || identifier[0] != '0';
  });
}

std::strong_ordering compare_identifier(std::string_view left, std::string_view right) {
  const bool left_numeric = all_digits(left);
  const bool right_numeric = all_digits(right);
  if (left_numeric && right_numeric) {
    // No leading zeros, so the longer number is the larger one (and any size compares).
    if (const auto by_length = left.size() <=> right.size(); by_length != 0) return by_length;
    return left <=> right;
  }
  if (left_numeric != right_numeric) return left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return left <=> right;
}

std::optional<std::string> optional_string(const Json& object, std::string_view name) {
  const auto member = object.find(name);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

bool is_https_address(std::string_view text) {
  const auto url = base::Url::parse(text);
  return url && url->scheme() == "https" && !url->hostname().empty();
}

std::expected<void, std::string> verify(const detail::UpdaterCore& core, const UpdateInfo& info,
                                        std::span<const std::uint8_t> package) {
  std::optional<std::string_view> required_version;
  if (core.settings.require_signed_version) required_version = info.version;
  return verify_minisign(package, info.signature, core.settings.key, required_version);
}

// The offered update, or nothing when it is not newer, not for this
// platform, or not offered to this install's rollout point.
std::expected<std::optional<UpdateInfo>, std::string> read_manifest(std::span<const std::uint8_t> body,
                                                                    const detail::UpdaterCore& core,
                                                                    std::optional<double> rollout_point) {
  const auto manifest = base::parse_json({reinterpret_cast<const char*>(body.data()), body.size()});
  if (!manifest) return std::unexpected(fmt::format("manifest: not JSON: {}", manifest.error()));
  if (!manifest->is_object()) return std::unexpected("manifest: not a JSON object");
  const auto version_text = optional_string(*manifest, "version");
  if (!version_text) return std::unexpected("manifest: `version` is missing or not a string");
  const auto version = parse_semantic_version(*version_text);
  if (!version) return std::unexpected(fmt::format("manifest: `version`: {}", version.error()));
  // Checked before the version is compared: a bad share is the release's
  // fault, and every till should say so, not only those it would update.
  const auto share = read_rollout_share(*manifest);
  if (!share) return std::unexpected(share.error());
  if (compare_precedence(*version, core.current) != std::strong_ordering::greater) return std::nullopt;

  const auto platforms = manifest->find("platforms");
  if (platforms == manifest->end() || !platforms->is_object()) {
    return std::unexpected("manifest: `platforms` is missing or not an object");
  }
  const std::string& target = core.options->target;
  // Looked up through a reference: GCC's optimiser warns about a null object
  // inside a nested iterator comparison here.
  const base::Json& table = *platforms;
  if (!table.contains(target)) return std::nullopt;
  const base::Json& entry = table[target];
  if (!entry.is_object()) return std::unexpected(fmt::format("manifest: `platforms.{}` is not an object", target));
  const auto url = optional_string(entry, "url");
  if (!url || !is_https_address(*url)) {
    return std::unexpected(fmt::format("manifest: `platforms.{}.url` is not an https address", target));
  }
  const auto signature = optional_string(entry, "signature");
  if (!signature || signature->empty()) {
    return std::unexpected(fmt::format("manifest: `platforms.{}.signature` is missing or not a string", target));
  }
  if (!offered_at(rollout_point, *share)) return std::nullopt;
  return UpdateInfo{
      .current_version = core.current_version,
      .version = *version_text,
      .notes = optional_string(*manifest, "notes").value_or(""),
      .pub_date = optional_string(*manifest, "pub_date").value_or(""),
      .target = target,
      .url = *url,
      .signature = *signature,
      .rollout = *share,
  };
}

}  // namespace

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  const auto refuse = [text] { return std::unexpected(fmt::format("`{}` is not a semantic version", text)); };
  std::string_view rest = text;
  SemanticVersion version;
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    const auto build = rest.substr(plus + 1);
    if (!valid_identifiers(split(build, '.'), false)) return refuse();
    version.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    const auto identifiers = split(rest.substr(dash + 1), '.');
    if (!valid_identifiers(identifiers, true)) return refuse();
    for (const auto identifier : identifiers) version.pre_release.emplace_back(identifier);
    rest = rest.substr(0, dash);
  }
  const auto numbers = split(rest, '.');
  if (numbers.size() != 3) return refuse();
  const auto major = parse_number(numbers[0]);
  const auto minor = parse_number(numbers[1]);
  const auto patch = parse_number(numbers[2]);
  if (!major || !minor || !patch) return refuse();
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::strong_ordering compare_precedence(const SemanticVersion& left, const SemanticVersion& right) {
  if (const auto order = left.major <=> right.major; order != 0) return order;
  if (const auto order = left.minor <=> right.minor; order != 0) return order;
  if (const auto order = left.patch <=> right.patch; order != 0) return order;
  if (left.pre_release.empty() || right.pre_release.empty()) {
    // A release is newer than any of its pre-releases.
    return left.pre_release.empty() <=> right.pre_release.empty();
  }
  const auto shared = std::min(left.pre_release.size(), right.pre_release.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (const auto order = compare_identifier(left.pre_release[i], right.pre_release[i]); order != 0) return order;
  }
  return left.pre_release.size() <=> right.pre_release.size();
}

std::expected<UpdaterSettings, std::string> parse_updater_settings(const Json& settings) {
  if (!settings.is_object()) return std::unexpected("settings: the updater settings are not an object");
  UpdaterSettings parsed;

  const auto endpoints = settings.find("endpoints");
  if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty()) {
    return std::unexpected("settings: `endpoints` must be a list of https addresses");
  }
  for (const auto& endpoint : *endpoints) {
    const std::string text = endpoint.is_string() ? endpoint.get<std::string>() : base::to_json_text(endpoint);
    if (!endpoint.is_string() || !is_https_address(text)) {
      return std::unexpected(fmt::format("settings: endpoint `{}` is not an https address", text));
    }
    parsed.endpoints.push_back(endpoint.get<std::string>());
  }

  const auto pubkey = optional_string(settings, "pubkey");
  if (!pubkey) return std::unexpected("settings: `pubkey` is missing or not a string");
  auto key = parse_minisign_key(base::trim_unicode_whitespace(*pubkey));
  if (!key) return std::unexpected(fmt::format("settings: `pubkey`: {}", key.error()));
  parsed.key = *key;

  if (const auto require = settings.find("requireSignedVersion"); require != settings.end()) {
    if (!require->is_boolean()) return std::unexpected("settings: `requireSignedVersion` must be true or false");
    parsed.require_signed_version = require->get<bool>();
  }

  // The install mode lives in the "windows" block, where deployments set it;
  // every platform's installer takes the same three modes.
  if (const auto windows = settings.find("windows"); windows != settings.end() && windows->is_object()) {
    if (const auto mode = windows->find("installMode"); mode != windows->end()) {
      const std::string text = mode->is_string() ? mode->get<std::string>() : base::to_json_text(*mode);
      if (text == "passive") parsed.install_mode = InstallMode::passive;
      else if (text == "basicUi") parsed.install_mode = InstallMode::basic_ui;
      else if (text == "quiet") parsed.install_mode = InstallMode::quiet;
      else return std::unexpected(fmt::format("settings: unknown installMode `{}`", text));
    }
  }
  return parsed;
}

std::expected<std::vector<std::uint8_t>, std::string> Update::download() const {
  auto response = core_->options->http->get(info_.url, core_->options->package_limits);
  if (!response) return std::unexpected(fmt::format("download: {}", response.error()));
  if (response->status != 200) return std::unexpected(fmt::format("download: HTTP {}", response->status));
  if (auto verified = verify(*core_, info_, response->body); !verified) return std::unexpected(verified.error());
  return std::move(response->body);
}

std::expected<void, std::string> Update::install(std::span<const std::uint8_t> package) const {
  // Checked again: the bytes waited in memory since the download.
  if (auto verified = verify(*core_, info_, package); !verified) return std::unexpected(verified.error());
  const auto& options = *core_->options;
  if (auto started = start_installer(package, core_->settings.install_mode, options.staging_root); !started) {
    return std::unexpected(started.error());
  }
  options.installer_started();
  return {};
}

std::expected<std::optional<Update>, std::string> Updater::check(std::optional<double> rollout_point) const {
  std::string last_error = "manifest: no endpoint";
  for (const auto& endpoint : core_->settings.endpoints) {
    auto response = core_->options->http->get(endpoint, core_->options->manifest_limits);
    if (!response) {
      last_error = fmt::format("manifest: {}", response.error());
      continue;
    }
    if (response->status != 200) {
      last_error = fmt::format("manifest: HTTP {}", response->status);
      continue;
    }
    auto offered = read_manifest(response->body, *core_, rollout_point);
    if (!offered) {
      last_error = std::move(offered.error());
      continue;
    }
    if (!*offered) return std::nullopt;
    return Update(core_, std::move(**offered));
  }
  return std::unexpected(std::move(last_error));
}

std::expected<std::optional<Update>, std::string> Updater::kept(UpdateInfo info,
                                                                std::span<const std::uint8_t> package) const {
  if (info.target != core_->options->target) return std::nullopt;
  const auto version = parse_semantic_version(info.version);
  if (!version || compare_precedence(*version, core_->current) != std::strong_ordering::greater) return std::nullopt;
  // The key is this build's: a package kept by an earlier version is trusted
  // only as far as this one trusts it.
  if (auto verified = verify(*core_, info, package); !verified) return std::unexpected(verified.error());
  info.current_version = core_->current_version;
  return Update(core_, std::move(info));
}

UpdateService::UpdateService(UpdaterOptions options) {
  if (!options.http) options.http = make_http_client({.user_agent = options.user_agent, .ca_file = options.ca_file});
  if (!options.installer_started) {
    options.installer_started = [] {
      std::fflush(nullptr);
      std::_Exit(0);
    };
  }
  options_ = std::make_shared<const UpdaterOptions>(std::move(options));
}

void UpdateService::shut_down() const {
  // A download still running would otherwise race the process's own exit.
  options_->http->shut_down(shut_down_limit);
}

std::expected<Updater, std::string> UpdateService::updater(const Json& settings,
                                                           std::string_view current_version) const {
  auto parsed = parse_updater_settings(settings);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto current = parse_semantic_version(current_version);
  if (!current) return std::unexpected(fmt::format("settings: the running version: {}", current.error()));
  return Updater(std::make_shared<const detail::UpdaterCore>(detail::UpdaterCore{
      std::move(*parsed), std::string(current_version), std::move(*current), options_}));
}

}  // namespace corvane::updater
