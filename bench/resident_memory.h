// The resident memory of a benchmark's process and of the WebKit processes it
// started, as one line. RSS counts the libraries a process shares with others
// in full; PSS counts its share of them.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace corvane::bench {

inline std::string resident_memory() {
  auto kib = [](const std::filesystem::path& file, std::string_view wanted) {
    std::ifstream in(file);
    std::string key;
    long value = 0;
    while (in >> key) {
      if (key == wanted && (in >> value)) return value;
      in.ignore(1 << 12, '\n');
    }
    return 0L;
  };
  const std::filesystem::path self = "/proc/self";
  int children = 0;
  long children_rss = 0;
  long children_pss = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, name, state;
    long parent = 0;
    if (!(stat >> pid >> name >> state >> parent) || parent != getpid()) continue;
    if (name.find("WebKit") == std::string::npos) continue;
    ++children;
    children_rss += kib(entry.path() / "status", "VmRSS:");
    children_pss += kib(entry.path() / "smaps_rollup", "Pss:");
  }
  return fmt::format(
      "UI process {:.0f} MiB RSS ({:.0f} MiB PSS), its {} WebKit processes {:.0f} MiB RSS ({:.0f} MiB PSS)",
      kib(self / "status", "VmRSS:") / 1024.0, kib(self / "smaps_rollup", "Pss:") / 1024.0, children,
      children_rss / 1024.0, children_pss / 1024.0);
}

}  // namespace corvane::bench
