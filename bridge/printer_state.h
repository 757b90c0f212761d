// What a printer's state tells the panel: whether it is idle, printing or
// stopped, and why, in short stable names. Pure functions of what CUPS and
// the Windows spooler report, so both are tested on every platform.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::bridge {

enum class PrinterState : std::uint8_t { idle, printing, stopped };

std::string_view to_string(PrinterState state);

struct PrinterCondition {
  PrinterState state = PrinterState::idle;
  // Each at most once, in this order: "offline", "paused", "media-empty",
  // "media-low", "media-jam", "door-open", "toner-low", "other". Empty when
  // all is well.
  std::vector<std::string> reasons;
  friend bool operator==(const PrinterCondition&, const PrinterCondition&) = default;
};

// IPP's printer-state (3 idle, 4 processing, 5 stopped) and the keywords of
// printer-state-reasons. A keyword no name stands for is "other", unless it
// only reports (its "-report" suffix: nothing is wrong); an unknown state is
// "stopped" with "other".
PrinterCondition condition_from_ipp(int printer_state, std::span<const std::string_view> reasons);

// The Status bits and Attributes of the spooler's PRINTER_INFO_2.
PrinterCondition condition_from_spooler(std::uint32_t status, std::uint32_t attributes);

// A print job as the panel sees it: "pending", "held", "printing",
// "stopped" (waiting on its printer), "cancelled", "aborted" or "completed",
// with the spooler's own short reasons.
struct JobCondition {
  std::string state;
  std::vector<std::string> reasons;
  friend bool operator==(const JobCondition&, const JobCondition&) = default;
};

bool job_done(std::string_view state);

// IPP's job-state (3 pending to 9 completed) and the job-state-reasons
// keywords: at most eight, each at most 63 characters of a-z, 0-9 and "-";
// any other is passed over, and so is "none". An unknown state is "stopped".
JobCondition job_from_ipp(int job_state, std::span<const std::string_view> reasons);

// JOB_INFO_1's Status bits (JOB_STATUS_*); the reasons are the printer
// reasons' names ("offline", "media-empty", "other").
JobCondition job_from_spooler(std::uint32_t status);

// Seconds since 1970 as RFC 3339 in UTC: "2026-12-14T09:30:00Z".
std::string rfc3339_utc(std::int64_t seconds);

}  // namespace corvane::bridge
