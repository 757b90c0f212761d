// receipt_printer_status: what an ESC/POS receipt printer says of itself,
// its answers to the four real-time status requests DLE EOT n. The decoding
// is pure code, no device, so it is tested (and fuzzed) on every platform.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/json.h"
#include "bridge/args.h"
#include "bridge/error.h"

namespace corvane::bridge {

// DLE EOT n, in the order their answers are decoded: n = 1 printer status,
// 2 offline cause, 3 error cause, 4 roll paper sensor status. Each is
// answered with exactly one byte.
inline constexpr std::array<std::array<std::uint8_t, 3>, 4> receipt_status_requests = {{
    {0x10, 0x04, 1},
    {0x10, 0x04, 2},
    {0x10, 0x04, 3},
    {0x10, 0x04, 4},
}};

// Why the printer stopped, as its error cause status reports it.
enum class ReceiptPrinterError : std::uint8_t { mechanical, autocutter, unrecoverable, auto_recoverable };

std::string_view to_string(ReceiptPrinterError error);

struct ReceiptPrinterStatus {
  bool online = true;
  bool cover_open = false;
  bool paper_near_end = false;
  bool paper_end = false;
  bool drawer_open = false;
  std::optional<ReceiptPrinterError> error;

  friend bool operator==(const ReceiptPrinterStatus&, const ReceiptPrinterStatus&) = default;
};

// The four answers, in the order of receipt_status_requests. An answer whose
// fixed bits are wrong is no status byte (a printer in another command
// language, or bytes of something else): `failed`, naming the request and
// the byte in hex.
Result<ReceiptPrinterStatus> decode_receipt_status(std::span<const std::uint8_t, 4> answers);

// {"online", "coverOpen", "paperNearEnd", "paperEnd", "drawerOpen", "error"}
// in this order; "error" is null or "mechanical", "autocutter",
// "unrecoverable", "auto-recoverable".
base::Json to_json(const ReceiptPrinterStatus& status);

// How long a printer has to answer, from the requests' sending. Real-time
// requests are answered as they arrive, even in the middle of a job.
inline constexpr std::chrono::milliseconds RECEIPT_STATUS_WAIT{2000};

// Sends the four requests to a network or serial printer and decodes the
// answers. A printer queue is `unsupported` (the spooler carries no answers);
// a printer that does not answer all four within `wait` is `offline`, "no
// status from the printer"; an answer that is no status byte is `failed`.
Result<ReceiptPrinterStatus> read_receipt_printer_status(const OutputTarget& target,
                                                         std::chrono::milliseconds wait = RECEIPT_STATUS_WAIT);

// The command: checks "target" (as print_raw does), then asks the printer.
Result<base::Json> receipt_printer_status(const RawArg& target);

}  // namespace corvane::bridge
