#include "shell/config.h"

#include <algorithm>
#include <cstdlib>

#include "bridge/command_table.h"
#include "bridge/origins.h"
#include "corvane/deployment.h"

namespace corvane::shell {
namespace {

// Where the icons are: installed beside the executable, else in the source tree
// of a development build.
std::filesystem::path find_icon_dir() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    auto installed = executable.parent_path().parent_path() / "share" / "corvane" / "icons";
    if (std::filesystem::exists(installed / "128x128.png", error)) return installed;
  }
  return CORVANE_SOURCE_ICON_DIR;
}

// The update signing key. Test builds take it from CORVANE_TEST_UPDATE_PUBKEY
// when that is set, so an end-to-end test can sign with a key pair it made a
// moment ago; other builds never look at the environment for it.
std::string update_pubkey() {
  if constexpr (deployment::trust_test_certificate) {
    if (const char* key = std::getenv("CORVANE_TEST_UPDATE_PUBKEY"); key != nullptr && *key != '\0') return key;
  }
  return std::string(deployment::update_pubkey);
}

}  // namespace

std::expected<AppContext, std::string> build_context() {
  AppContext context;
  context.identifier = std::string(app_identifier);
  context.product_name = "Corvane";
  context.version = std::string(deployment::version);

  CapabilityConfig bridge_capability{"bridge", {"main"}, {}, {}};
  for (const auto origin : bridge::PANEL_ORIGINS) bridge_capability.remote_origins.emplace_back(origin);
  for (const auto& command : bridge::commands()) {
    bridge_capability.permissions.push_back(allow_permission(command.name));
  }
  context.capabilities.push_back(std::move(bridge_capability));

  context.updater = base::Json::object();
  context.updater["endpoints"] = base::Json::array({std::string(deployment::update_endpoint)});
  context.updater["pubkey"] = update_pubkey();
  context.updater["requireSignedVersion"] = true;
  context.updater["windows"] = base::Json{{"installMode", "passive"}};

  context.icon_dir = find_icon_dir();
  return context;
}

std::string allow_permission(std::string_view command) {
  std::string permission = "allow-" + std::string(command);
  std::ranges::replace(permission, '_', '-');
  return permission;
}

platform::Capability to_channel_capability(const CapabilityConfig& capability) {
  platform::Capability channel;
  for (const auto& command : bridge::commands()) {
    if (std::ranges::find(capability.permissions, allow_permission(command.name)) != capability.permissions.end()) {
      channel.commands.emplace_back(command.name);
    }
  }
  channel.window_label = capability.windows.empty() ? std::string() : capability.windows.front();
  channel.origins = capability.remote_origins;
  return channel;
}

}  // namespace corvane::shell
