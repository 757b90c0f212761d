// The one fact the updater keeps between runs: when the last update check
// ran and how it ended, for the support report. A small JSON file in the
// app's cache folder; losing it loses nothing but that answer.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::updater {

inline constexpr std::string_view check_record_file = "last-update-check.json";

struct CheckRecord {
  std::string time;     // UTC, "2027-01-01T17:05:43Z"
  std::string outcome;  // "no update offered", "0.10.13 downloaded: installs at exit", "failed: ..."
  friend bool operator==(const CheckRecord&, const CheckRecord&) = default;
};

// `when` as the record writes it.
std::string record_time(std::chrono::system_clock::time_point when);

// Blocking. Replaces `folder`/last-update-check.json (the folder is made when missing).
std::expected<void, std::string> write_check_record(const std::filesystem::path& folder, const CheckRecord& record);

// Blocking. Nothing when no check was recorded; an error when the file is
// there but unreadable or not a record. Each text is cut at 500 bytes.
std::expected<std::optional<CheckRecord>, std::string> read_check_record(const std::filesystem::path& folder);

}  // namespace corvane::updater
