// WebKitGTK's version as the loaded library reports it; the OS from
// os-release(5) and uname(2).
#include "platform/engine.h"

#include <sys/utsname.h>

#include <fstream>
#include <string_view>

#include <fmt/format.h>
#include <webkit2/webkit2.h>

namespace corvane::platform {
namespace {

// PRETTY_NAME's value, its quotes taken off; empty when the file lacks it.
std::string pretty_name(const char* file) {
  std::ifstream release(file);
  constexpr std::string_view key = "PRETTY_NAME=";
  for (std::string line; std::getline(release, line);) {
    if (!line.starts_with(key)) continue;
    std::string value = line.substr(key.size(), 200);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return {};
}

}  // namespace

WebEngine web_engine() {
  // The running library's numbers, not the headers' it was built against.
  return WebEngine{"WebKitGTK",
                   fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                               webkit_get_micro_version()),
                   {}};
}

std::string os_description() {
  std::string name = pretty_name("/etc/os-release");
  if (name.empty()) name = pretty_name("/usr/lib/os-release");
  if (name.empty()) name = "Linux";
  utsname system{};
  if (::uname(&system) != 0) return name;
  return fmt::format("{} (kernel {} {}, {})", name, system.sysname, system.release, system.machine);
}

}  // namespace corvane::platform
