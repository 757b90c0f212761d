#include "bridge/args.h"

#include <limits>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/text.h"

namespace corvane::bridge {
namespace {

// The reader holds a non-negative integer literal as unsigned; arguments built
// in code from a signed integer type hold it as signed, so a signed value that
// is not negative is a whole number too.
bool is_whole_number(const base::Json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

}  // namespace

Error argument_error(std::string_view name, std::string_view problem) {
  return Error{fmt::format("argument `{}`: {}", name, problem), ErrorCode::failed};
}

RawArg member(const base::Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return std::nullopt;
  return *found;
}

RawArg member(const RawArg& object, std::string_view name) {
  if (!object) return std::nullopt;
  return member(*object, name);
}

Result<std::string> require_string(std::string_view name, const RawArg& value) {
  if (!value) return std::unexpected(argument_error(name, "is required"));
  if (!value->is_string()) {
    return std::unexpected(argument_error(name, fmt::format("must be a string, got {}", base::to_json_text(*value))));
  }
  const auto& text = value->get_ref<const std::string&>();
  if (base::trim_unicode_whitespace(text).empty()) return std::unexpected(argument_error(name, "is empty"));
  return text;
}

Result<std::uint64_t> require_whole_number(std::string_view name, const RawArg& value, std::uint64_t minimum,
                                           std::uint64_t maximum) {
  if (!value) return std::unexpected(argument_error(name, "is required"));
  if (!is_whole_number(*value)) {
    return std::unexpected(argument_error(name, fmt::format("must be a whole number, got {}", base::to_json_text(*value))));
  }
  const auto number = value->get<std::uint64_t>();
  if (number < minimum || number > maximum) {
    return std::unexpected(argument_error(name, fmt::format("must be between {} and {}, got {}", minimum, maximum, number)));
  }
  return number;
}

Result<OutputTarget> parse_target(const RawArg& value) {
  if (!value) return std::unexpected(argument_error("target", "is required"));
  if (!value->is_object()) return std::unexpected(argument_error("target", "must be an object"));
  auto kind = require_string("target.kind", member(value, "kind"));
  if (!kind) return std::unexpected(std::move(kind.error()));

  if (*kind == "serial") {
    auto path = require_string("target.path", member(value, "path"));
    if (!path) return std::unexpected(std::move(path.error()));
    const auto baud = require_whole_number("target.baud", member(value, "baud"), 50, 4'000'000);
    if (!baud) return std::unexpected(baud.error());
    return SerialTarget{std::move(*path), static_cast<std::uint32_t>(*baud)};
  }
  if (*kind == "printer") {
    auto id = require_string("target.id", member(value, "id"));
    if (!id) return std::unexpected(std::move(id.error()));
    return PrinterTarget{std::move(*id)};
  }
  if (*kind == "network") {
    std::uint16_t port = 9100;
    if (const auto raw_port = member(value, "port")) {
      const auto checked = require_whole_number("target.port", raw_port, 1, 65535);
      if (!checked) return std::unexpected(checked.error());
      port = static_cast<std::uint16_t>(*checked);
    }
    const auto host = require_string("target.host", member(value, "host"));
    if (!host) return std::unexpected(host.error());
    return NetworkTarget{std::string(base::trim_unicode_whitespace(*host)), port};
  }
  return std::unexpected(argument_error("target.kind", fmt::format("unknown kind `{}`", *kind)));
}

Result<Paper> parse_paper(const RawArg& value) {
  const auto text = require_string("paper", value);
  if (!text) return std::unexpected(text.error());
  for (const auto& size : PAPERS) {
    if (*text == size.name) return size.paper;
  }
  return std::unexpected(argument_error("paper", fmt::format("unknown paper `{}`", *text)));
}

Result<std::vector<std::uint8_t>> decode_base64_argument(std::string_view name, const RawArg& value) {
  if (!value) return std::unexpected(argument_error(name, "is required"));
  if (!value->is_string()) {
    return std::unexpected(argument_error(name, fmt::format("must be a base64 string, got {}", base::to_json_text(*value))));
  }
  auto bytes = base::decode_base64_text(value->get_ref<const std::string&>());
  if (!bytes) return std::unexpected(argument_error(name, fmt::format("is not base64: {}", bytes.error())));
  return std::move(*bytes);
}

Result<std::vector<std::uint8_t>> decode_data(const RawArg& value) {
  auto bytes = decode_base64_argument("data", value);
  if (bytes && bytes->empty()) return std::unexpected(argument_error("data", "is empty"));
  return bytes;
}

Result<HtmlPrintRequest> parse_html_print_request(const RawArg& printer, const RawArg& html, const RawArg& paper,
                                                  const RawArg& copies) {
  auto printer_name = require_string("printer", printer);
  if (!printer_name) return std::unexpected(std::move(printer_name.error()));
  auto document = require_string("html", html);
  if (!document) return std::unexpected(std::move(document.error()));
  const auto paper_choice = parse_paper(paper);
  if (!paper_choice) return std::unexpected(paper_choice.error());
  const auto copy_count = require_whole_number("copies", copies, 1, 99);
  if (!copy_count) return std::unexpected(copy_count.error());
  return HtmlPrintRequest{std::move(*printer_name), std::move(*document), *paper_choice,
                          static_cast<std::uint8_t>(*copy_count)};
}

Result<PaymentRequest> parse_payment_request(const RawArg& adapter, const RawArg& amount_rial,
                                             const RawArg& reference) {
  auto adapter_name = require_string("adapter", adapter);
  if (!adapter_name) return std::unexpected(std::move(adapter_name.error()));
  const auto amount =
      require_whole_number("amountRial", amount_rial, 1, std::numeric_limits<std::uint64_t>::max());
  if (!amount) return std::unexpected(amount.error());
  auto reference_text = require_string("reference", reference);
  if (!reference_text) return std::unexpected(std::move(reference_text.error()));
  return PaymentRequest{std::move(*adapter_name), *amount, std::move(*reference_text)};
}

}  // namespace corvane::bridge
