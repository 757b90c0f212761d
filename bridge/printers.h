// The machine's printers: listing with the default marked and each one's
// state, an existence check, and one raw job per call. Backends: printers_cups.cpp (Linux,
// libcups) and printers_win32.cpp (the Windows spooler).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/error.h"
#include "bridge/printer_state.h"

namespace corvane::bridge {

struct PrinterInfo {
  std::string id;
  std::string name;  // always the same text as id
  bool is_default = false;
  PrinterCondition condition;
  friend bool operator==(const PrinterInfo&, const PrinterInfo&) = default;
};

// {"id": ..., "name": ..., "isDefault": ..., "state": ..., "reasons": [...]}
base::Json to_json(const PrinterInfo& printer);

// Every printer the user can print to, in the order the system gives them.
// No printers is an empty list; no default printer is not an error.
Result<std::vector<PrinterInfo>> list_printers();

// Success when a listed printer's id equals `name` exactly; otherwise
// no_device "no printer named `{name}`", or the listing's own error.
Result<void> printer_exists(std::string_view name);
// printer_exists's error: no_device "no printer named `{name}`".
Error no_printer_named(std::string_view name);

// Whether the listed printer `name` takes new jobs: false when CUPS holds its
// queue closed (cupsreject), as the server then refuses every job. The
// Windows spooler keeps a job for any printer it lists, paused or offline, so
// there it is printer_exists's answer. An unknown printer is printer_exists's
// error.
Result<bool> printer_accepts_jobs(std::string_view name);

// The smallest and the largest paper a printer's driver says it takes, in
// millimetres, width across the feed and length along it.
struct PaperRange {
  double min_width_mm = 0;
  double min_length_mm = 0;
  double max_width_mm = 0;
  double max_length_mm = 0;
  friend bool operator==(const PaperRange&, const PaperRange&) = default;
};

// Blocking: asks the driver. The Windows print road needs it, as the web
// view prints a page the printer cannot take on the printer's default paper
// and still reports success; Windows tells it through DeviceCapabilities'
// DC_MINEXTENT and DC_MAXEXTENT. None where nothing tells (a driver that
// answers no range, and CUPS, which prints a page of any size).
std::optional<PaperRange> printer_paper_range(std::string_view name);

// Whether a page `width_mm` across and `length_mm` long is within `range` of
// the printer `name`: failed "the printer `{name}` takes paper from {a} × {b}
// mm to {c} × {d} mm; this page is {w} × {l} mm" when it is not. Pure.
Result<void> page_fits(std::string_view name, const PaperRange& range, double width_mm, double length_mm);

// A job on a printer's queue.
struct PrintJob {
  std::uint32_t id = 0;
  JobCondition condition;
  std::int64_t submitted = 0;  // seconds since 1970
  friend bool operator==(const PrintJob&, const PrintJob&) = default;
};

// {"id": ..., "state": ..., "reasons": [...], "submitted": "2026-12-14T09:30:00Z"}
base::Json to_json(const PrintJob& job);

// The jobs titled "corvane" on the printer named `name` that are not done,
// then the five done most recently, each group newest first. An unknown
// printer is printer_exists's error.
Result<std::vector<PrintJob>> printer_jobs(std::string_view name);

// The spooler's jobs titled "corvane" on the printer `name`, in any order (the
// backend's part of printer_jobs).
Result<std::vector<PrintJob>> spooler_jobs(std::string_view name);

// What printer_jobs keeps of `jobs`, in its order.
std::vector<PrintJob> recent_jobs(std::vector<PrintJob> jobs);

// Sends `data` untouched as one raw job titled "corvane".
Result<void> print_raw_to_printer(std::string_view name, std::span<const std::uint8_t> data);

// "{context}: Windows error {number}"; no_device for 1801 (invalid printer
// name), failed otherwise. Pure, so it is tested on every platform.
Error spooler_error(std::string_view context, std::uint32_t number);

}  // namespace corvane::bridge
