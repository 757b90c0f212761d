#include "bridge/printers.h"

#include <algorithm>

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

Result<void> printer_exists(std::string_view name) {
  const auto printers = list_printers();
  if (!printers) return std::unexpected(printers.error());
  if (std::ranges::any_of(*printers, [&](const PrinterInfo& printer) { return printer.id == name; })) return {};
  return std::unexpected(Error{fmt::format("no printer named `{}`", name), ErrorCode::no_device});
}

Error spooler_error(std::string_view context, std::uint32_t number) {
  constexpr std::uint32_t invalid_printer_name = 1801;
  return Error{fmt::format("{}: Windows error {}", context, number),
               number == invalid_printer_name ? ErrorCode::no_device : ErrorCode::failed};
}

}  // namespace corvane::bridge
