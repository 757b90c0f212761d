// The shell's update road on Windows, without its window: check the manifest,
// download and verify the package, keep it until exit, then hand it to the
// real msiexec in passive mode and end with status 0, the way the shell does.
// Failures are the shell's lines: "update check failed: ..." or
// "update install failed: ..." (exit status 1).
//
//   update_road ENDPOINT PUBKEY CA-FILE
//
// The package is staged under %LOCALAPPDATA%\io.corvane.desktop, the default.
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "corvane/deployment.h"
#include "updater/updater.h"

namespace {

using corvane::base::Json;
using corvane::updater::Update;
using corvane::updater::UpdaterOptions;
using corvane::updater::UpdateService;

int report(const std::string& line) {
  const std::string text = line + '\n';
  std::fputs(text.c_str(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: update_road ENDPOINT PUBKEY CA-FILE\n", stderr);
    return 2;
  }
  UpdaterOptions options;
  options.ca_file = std::filesystem::path(argv[3]);
  const UpdateService plugin(std::move(options));
  const Json settings = {{"endpoints", Json::array({argv[1]})},
                         {"pubkey", argv[2]},
                         {"requireSignedVersion", true},
                         {"windows", {{"installMode", "passive"}}}};

  // The check and download, as the shell's update task runs them.
  const auto updater = plugin.updater(settings, corvane::deployment::version);
  if (!updater) return report("update check failed: " + updater.error());
  const auto checked = updater->check();
  if (!checked) return report("update check failed: " + checked.error());
  if (!*checked) return 0;
  const Update& update = **checked;
  const auto package = update.download();
  if (!package) return report("update check failed: " + package.error());

  // At exit: on success the process ends inside install() with status 0.
  const auto installed = update.install(*package);
  return report("update install failed: " + installed.error());
}
