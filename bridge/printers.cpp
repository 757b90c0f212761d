#include "bridge/printers.h"

#include <algorithm>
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
