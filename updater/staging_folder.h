// The installer's private folder, made by each platform's updater. Removed
// with what it holds unless kept for an installer that started from it.
#pragma once

#include <filesystem>
#include <system_error>
#include <utility>

namespace corvane::updater {

class StagingFolder {
 public:
  explicit StagingFolder(std::filesystem::path path) : path_(std::move(path)) {}
  ~StagingFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The installer outlives this process and may still read its own file.
  void keep() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

}  // namespace corvane::updater
