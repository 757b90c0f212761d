// Serial ports: listing, and one exclusive write (or write and read) per
// call at 8N1 with no flow control and DTR/RTS off. Backends: serial_posix.cpp (termios, udev)
// and serial_win32.cpp (the comm functions, SetupAPI).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/device_exchange.h"
#include "bridge/error.h"

namespace corvane::bridge {

struct SerialPortEntry {
  std::string path;  // what a serial target's "path" takes
  std::string name;  // a label for people
  friend bool operator==(const SerialPortEntry&, const SerialPortEntry&) = default;
};

// {"path": ..., "name": ...}
base::Json to_json(const SerialPortEntry& port);

enum class SerialErrorKind : std::uint8_t { no_device, invalid_input, unknown, io };

struct SerialError {
  SerialErrorKind kind = SerialErrorKind::unknown;
  base::IoKind io_kind = base::IoKind::other;  // meaningful when kind is io
  std::string description;
};

// "{label}: {description}" with the code the kind calls for.
Error error_from_serial(std::string_view label, const SerialError& error);

struct SerialOptions {
  std::chrono::milliseconds write_timeout{15000};  // for each single write
  // Tests and demo builds: pseudo-terminals stand in for ports. Every other
  // device must be one the port listing shows.
  bool accept_pseudo_terminals = false;
};

// The options the panel's commands use: pseudo-terminals only in the builds
// that let them stand in for ports.
SerialOptions panel_serial_options();

Result<void> write_serial(std::string_view path, std::uint32_t baud, std::span<const std::uint8_t> data,
                          const SerialOptions& options = {});

// Opens the port as write_serial does and drops what it received before,
// writes `data`, then reads the answer as `limit` says and closes.
Result<Exchanged> exchange_serial(std::string_view path, std::uint32_t baud, std::span<const std::uint8_t> data,
                                  const ReadLimit& limit, const SerialOptions& options = {});

Result<std::vector<SerialPortEntry>> list_serial_ports();

}  // namespace corvane::bridge
