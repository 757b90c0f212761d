/*
 * Sends the decoded bytes to a printer queue, a network host or a serial port, whichever kind the
 * target names; a failing step's error is returned unchanged.
 */
#include "bridge/raw_output.h"

#include "bridge/network.h"
#include "bridge/printers.h"
#include "bridge/serial.h"

namespace corvane::bridge {

Result<void> print_raw(const RawArg& target, const RawArg& data) {
  const auto output = parse_target(target);
  if (!output) return std::unexpected(output.error());
  const auto bytes = decode_data(data);
  if (!bytes) return std::unexpected(bytes.error());
  struct Send {
    // A reference is enough, because the visit ends before `bytes` goes out of scope.
    const std::vector<std::uint8_t>& bytes;
    Result<void> operator()(const PrinterTarget& printer) const { return print_raw_to_printer(printer.id, bytes); }
    Result<void> operator()(const NetworkTarget& network) const {
      return write_network(network.host, network.port, bytes);
    }
    Result<void> operator()(const SerialTarget& serial) const {
      return write_serial(serial.path, serial.baud, bytes, panel_serial_options());
    }
  };
  return std::visit(Send{*bytes}, *output);
}

}  // namespace corvane::bridge
