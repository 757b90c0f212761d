// Turns the panel's raw JSON arguments into typed requests, or into the
// exact argument error the panel is shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/error.h"
#include "bridge/paper.h"
#include "base/json.h"

namespace corvane::bridge {

// A missing member and a JSON null are the same: absent.
using RawArg = std::optional<base::Json>;

struct PrinterTarget {
  std::string id;
  friend bool operator==(const PrinterTarget&, const PrinterTarget&) = default;
};
struct NetworkTarget {
  std::string host;  // trimmed
  std::uint16_t port = 9100;
  friend bool operator==(const NetworkTarget&, const NetworkTarget&) = default;
};
struct SerialTarget {
  std::string path;  // as given
  std::uint32_t baud = 0;
  friend bool operator==(const SerialTarget&, const SerialTarget&) = default;
};
using OutputTarget = std::variant<PrinterTarget, NetworkTarget, SerialTarget>;

struct HtmlPrintRequest {
  std::string printer;
  std::string html;
  Paper paper = Paper::a4;
  std::uint8_t copies = 1;
  friend bool operator==(const HtmlPrintRequest&, const HtmlPrintRequest&) = default;
};

struct PaymentRequest {
  std::string adapter;
  std::uint64_t amount_rial = 0;
  std::string reference;
  friend bool operator==(const PaymentRequest&, const PaymentRequest&) = default;
};

// "argument `{name}`: {problem}" with the code `failed`: every argument
// reader words its refusals this way.
Error argument_error(std::string_view name, std::string_view problem);

// The member `name` of a JSON object as an argument: absent when missing or
// null, or when `object` is no object.
RawArg member(const base::Json& object, std::string_view name);
RawArg member(const RawArg& object, std::string_view name);

Result<std::string> require_string(std::string_view name, const RawArg& value);
Result<std::uint64_t> require_whole_number(std::string_view name, const RawArg& value, std::uint64_t minimum,
                                           std::uint64_t maximum);
Result<OutputTarget> parse_target(const RawArg& value);
Result<Paper> parse_paper(const RawArg& value);
// A base64 string (as decode_base64_text reads it) under the argument's
// name; it may decode to nothing.
Result<std::vector<std::uint8_t>> decode_base64_argument(std::string_view name, const RawArg& value);
// print_raw's "data": base64 of at least one byte.
Result<std::vector<std::uint8_t>> decode_data(const RawArg& value);
Result<HtmlPrintRequest> parse_html_print_request(const RawArg& printer, const RawArg& html, const RawArg& paper,
                                                  const RawArg& copies);
Result<PaymentRequest> parse_payment_request(const RawArg& adapter, const RawArg& amount_rial,
                                             const RawArg& reference);

}  // namespace corvane::bridge
