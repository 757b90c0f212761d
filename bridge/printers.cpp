#include "bridge/printers.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace corvane::bridge {

base::Json to_json(const PrinterInfo& printer) {
  base::Json object = base::Json::object();
  object["id"] = printer.id;
  object["name"] = printer.name;
  object["isDefault"] = printer.is_default;
  object["state"] = std::string(to_string(printer.condition.state));
  object["reasons"] = printer.condition.reasons;
  return object;
}

base::Json to_json(const PrintJob& job) {
  base::Json object = base::Json::object();
  object["id"] = job.id;
  object["state"] = job.condition.state;
  object["reasons"] = job.condition.reasons;
  object["submitted"] = rfc3339_utc(job.submitted);
  return object;
}

namespace {

// A length as a person reads it: to a tenth of a millimetre, no trailing zeros.
std::string millimetres(double mm) { return fmt::format("{:g}", std::round(mm * 10) / 10); }

}  // namespace

Result<void> page_fits(std::string_view name, const PaperRange& range, double width_mm, double length_mm) {
  // A tenth of a millimetre either way: the driver's own unit, and the page's
  // size in inches and back is no more exact than that.
  constexpr double slack_mm = 0.1;
  const bool fits = width_mm >= range.min_width_mm - slack_mm && width_mm <= range.max_width_mm + slack_mm &&
                    length_mm >= range.min_length_mm - slack_mm && length_mm <= range.max_length_mm + slack_mm;
  if (fits) return {};
  return failed(fmt::format("the printer `{}` takes paper from {} × {} mm to {} × {} mm; this page is {} × {} mm", name,
                            millimetres(range.min_width_mm), millimetres(range.min_length_mm),
                            millimetres(range.max_width_mm), millimetres(range.max_length_mm), millimetres(width_mm),
                            millimetres(length_mm)));
}

std::vector<PrintJob> recent_jobs(std::vector<PrintJob> jobs) {
  constexpr std::size_t done_kept = 5;
  std::ranges::sort(jobs, std::greater{}, &PrintJob::id);
  std::vector<PrintJob> kept;
  std::vector<PrintJob> done;
  for (auto& job : jobs) (job_done(job.condition.state) ? done : kept).push_back(std::move(job));
  if (done.size() > done_kept) done.resize(done_kept);
  kept.insert(kept.end(), std::make_move_iterator(done.begin()), std::make_move_iterator(done.end()));
  return kept;
}

Result<std::vector<PrintJob>> printer_jobs(std::string_view name) {
  if (auto exists = printer_exists(name); !exists) return std::unexpected(std::move(exists.error()));
  auto jobs = spooler_jobs(name);
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  return recent_jobs(std::move(*jobs));
}

Result<void> printer_exists(std::string_view name) {
  const auto printers = list_printers();
  if (!printers) return std::unexpected(printers.error());
  if (std::ranges::any_of(*printers, [&](const PrinterInfo& printer) { return printer.id == name; })) return {};
  return std::unexpected(no_printer_named(name));
}

Error no_printer_named(std::string_view name) {
  return Error{fmt::format("no printer named `{}`", name), ErrorCode::no_device};
}

Error spooler_error(std::string_view context, std::uint32_t number) {
  constexpr std::uint32_t invalid_printer_name = 1801;
  return Error{fmt::format("{}: Windows error {}", context, number),
               number == invalid_printer_name ? ErrorCode::no_device : ErrorCode::failed};
}

}  // namespace corvane::bridge
