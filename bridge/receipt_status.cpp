// The bits follow Epson's ESC/POS Command Reference, "DLE EOT: Transmit
// real-time status":
//   https://download4.epson.biz/sec_pubs/pos/reference_en/escpos/dle_eot.html
// Every answer has four fixed bits: bit 0 off, bit 1 on, bit 4 on, bit 7 off
// (0x12 under the mask 0x93); the other makers' ESC/POS manuals (Citizen,
// Bixolon, HPRT) keep them too.
#include "bridge/receipt_status.h"

#include <algorithm>

#include <fmt/format.h>

#include "bridge/device_exchange.h"

namespace corvane::bridge {
namespace {

constexpr std::uint8_t fixed_mask = 0x93;
constexpr std::uint8_t fixed_bits = 0x12;

constexpr bool on(std::uint8_t answer, std::uint8_t bits) { return (answer & bits) != 0; }

// n = 1, printer status.
constexpr std::uint8_t printer_offline = 0x08;  // bit 3
// Bit 2 is the level of the drawer kick-out connector's pin 3, the drawer's
// open/close switch; which level means "open" depends on the drawer. Epson's
// own SDK takes LOW as open unless told otherwise (ePOS SDK, drawerOpenLevel,
// default DRAWER_OPEN_LEVEL_LOW:
// https://download4.epson.biz/sec_pubs/pos/reference_en/epos_js/ref_epos_sdk_js_en_printerobject_draweropenlevelproperty.html),
// and so does this: bit 2 off (LOW) is an open drawer. Citizen's manuals say
// the input reads HIGH with nothing connected: no drawer shows as closed.
constexpr std::uint8_t drawer_pin3_high = 0x04;  // bit 2

// n = 2, offline cause.
constexpr std::uint8_t cover_opened = 0x04;  // bit 2

// n = 3, error cause.
constexpr std::uint8_t mechanical_error = 0x04;        // bit 2
constexpr std::uint8_t autocutter_error = 0x08;        // bit 3
constexpr std::uint8_t unrecoverable_error = 0x20;     // bit 5
constexpr std::uint8_t auto_recoverable_error = 0x40;  // bit 6

// n = 4, roll paper sensors. Epson sets both bits of a pair together; some
// printers have two near-end sensors, one per bit, so either one counts. Of
// the paper-end pair only bit 5 is read: other makers' kiosk printers put
// their presenter sensor on bit 6.
constexpr std::uint8_t paper_near_end = 0x0C;  // bits 2 and 3
constexpr std::uint8_t paper_end = 0x20;       // bit 5

// The worst one when the printer reports several: an unrecoverable error
// needs service, a mechanical or autocutter error needs someone at the
// printer, an automatically recoverable one (the head too hot) passes.
std::optional<ReceiptPrinterError> error_from(std::uint8_t cause) {
  if (on(cause, unrecoverable_error)) return ReceiptPrinterError::unrecoverable;
  if (on(cause, mechanical_error)) return ReceiptPrinterError::mechanical;
  if (on(cause, autocutter_error)) return ReceiptPrinterError::autocutter;
  if (on(cause, auto_recoverable_error)) return ReceiptPrinterError::auto_recoverable;
  return std::nullopt;
}

// How messages name the request whose answer is `index` (0 to 3).
std::string_view request_name(std::size_t index) {
  constexpr std::array<std::string_view, 4> names = {
      "DLE EOT 1 (printer status)",
      "DLE EOT 2 (offline cause)",
      "DLE EOT 3 (error cause)",
      "DLE EOT 4 (roll paper sensor status)",
  };
  return index < names.size() ? names[index] : "DLE EOT";
}

// The first answer, in the requests' order, that is no status byte.
std::optional<Error> first_wrong_answer(std::span<const std::uint8_t> answers) {
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if ((answers[i] & fixed_mask) != fixed_bits) {
      return Error{fmt::format("the answer to {} is not a status byte: 0x{:02X}", request_name(i),
                               answers[i]),
                   ErrorCode::failed};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view to_string(ReceiptPrinterError error) {
  switch (error) {
    case ReceiptPrinterError::mechanical: return "mechanical";
    case ReceiptPrinterError::autocutter: return "autocutter";
    case ReceiptPrinterError::unrecoverable: return "unrecoverable";
    case ReceiptPrinterError::auto_recoverable: return "auto-recoverable";
  }
  return "unrecoverable";
}

Result<ReceiptPrinterStatus> decode_receipt_status(std::span<const std::uint8_t, 4> answers) {
  if (auto wrong = first_wrong_answer(answers)) return std::unexpected(std::move(*wrong));
  const auto [printer, offline_cause, error_cause, paper] = std::array{answers[0], answers[1], answers[2], answers[3]};
  return ReceiptPrinterStatus{
      .online = !on(printer, printer_offline),
      .cover_open = on(offline_cause, cover_opened),
      .paper_near_end = on(paper, paper_near_end),
      .paper_end = on(paper, paper_end),
      .drawer_open = !on(printer, drawer_pin3_high),
      .error = error_from(error_cause),
  };
}

base::Json to_json(const ReceiptPrinterStatus& status) {
  base::Json object = base::Json::object();
  object["online"] = status.online;
  object["coverOpen"] = status.cover_open;
  object["paperNearEnd"] = status.paper_near_end;
  object["paperEnd"] = status.paper_end;
  object["drawerOpen"] = status.drawer_open;
  object["error"] = status.error ? base::Json(to_string(*status.error)) : base::Json(nullptr);
  return object;
}

Result<ReceiptPrinterStatus> read_receipt_printer_status(const OutputTarget& target, std::chrono::milliseconds wait) {
  if (const auto* printer = std::get_if<PrinterTarget>(&target)) {
    return std::unexpected(Error{fmt::format("printer `{}`: a printer queue carries no status answers; ask the "
                                             "printer as a network or serial target",
                                             printer->id),
                                 ErrorCode::unsupported});
  }
  // All four requests in one write and their four answers in one read, on
  // one connection. The makers' manuals allow several real-time requests at
  // once (Epson's up to eight, others up to four) when nothing else follows
  // until every answer is in, and the answers come in the requests' order.
  // Four exchanges would open the port four times: a network interface that
  // serves one connection at a time can still be closing the last one when
  // the next arrives, and opening a serial port may toggle its control lines.
  std::array<std::uint8_t, receipt_status_requests.size() * 3> requests{};
  for (std::size_t i = 0; i < receipt_status_requests.size(); ++i) {
    std::ranges::copy(receipt_status_requests[i], requests.begin() + static_cast<std::ptrdiff_t>(i * 3));
  }
  const ReadLimit limit{.max = receipt_status_requests.size(), .until = {}, .timeout = wait};
  const auto answer = exchange_with_device(target, requests, limit);
  if (!answer) return std::unexpected(answer.error());
  // A wrong byte says more than a missing one: this is no ESC/POS printer.
  if (auto wrong = first_wrong_answer(answer->data)) return std::unexpected(std::move(*wrong));
  if (answer->data.size() < receipt_status_requests.size()) {
    return std::unexpected(Error{"no status from the printer", ErrorCode::offline});
  }
  return decode_receipt_status(std::span<const std::uint8_t, 4>(answer->data.data(), 4));
}

Result<base::Json> receipt_printer_status(const RawArg& target) {
  const auto output = parse_target(target);
  if (!output) return std::unexpected(output.error());
  const auto status = read_receipt_printer_status(*output);
  if (!status) return std::unexpected(status.error());
  return to_json(*status);
}

}  // namespace corvane::bridge
