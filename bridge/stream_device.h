// What a device stream holds open, and the platform's wait for it to speak:
// the bridge's inside, for device_stream.cpp. Serial ports come from the
// serial backend (serial_posix.cpp, serial_win32.cpp), connections from
// network.cpp over the socket primitives, the wait from
// device_stream_posix.cpp or device_stream_win32.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bridge/error.h"
#include "bridge/network.h"
#include "bridge/serial.h"

namespace corvane::bridge {

class StreamDevice {
 public:
  virtual ~StreamDevice() = default;
  // What the platform's wait watches: a POSIX descriptor, or on Windows a
  // manual-reset event that stays set while the device has something to say.
  [[nodiscard]] virtual std::intptr_t waitable() const = 0;
  // Reads what has arrived without waiting: the count (0 when nothing has),
  // or the error that ends the stream (the device went away, the peer
  // closed or reset the connection).
  virtual Result<std::size_t> read_now(std::span<std::uint8_t> buffer) = 0;
  // Writes all of `bytes` within the device's time limits (print_raw's).
  // Safe beside a read_now on another thread.
  virtual Result<void> write(std::span<const std::uint8_t> bytes) = 0;
};

// The port held exclusively, as write_serial holds it, what it had received
// before dropped.
Result<std::unique_ptr<StreamDevice>> open_serial_stream(std::string_view path, std::uint32_t baud,
                                                         const SerialOptions& options);
// A connection of its own, connected as write_network connects.
Result<std::unique_ptr<StreamDevice>> open_network_stream(std::string_view host, std::uint16_t port,
                                                          const NetworkOptions& options = {});

// The same text for every path that names one serial port (on POSIX the
// device's number when the path names a character device; the path itself
// otherwise), so a port is known to be held whatever path names it.
std::string serial_port_key(std::string_view path);

// Waits for devices to speak. One per registry, used by its reactor thread;
// `wake` may be called from any thread.
class ReadinessWait {
 public:
  virtual ~ReadinessWait() = default;
  // `unsupported` where this platform's road is not built yet.
  static Result<std::unique_ptr<ReadinessWait>> create();
  // Ends the wait under way, or the next one, at once.
  virtual void wake() = 0;
  // Blocks until one of `devices` may be read (its entry in `readable` set
  // true; a device that hung up or failed counts as readable: its read
  // says why), until woken, or until `limit` has passed (none: no limit).
  virtual void wait(std::span<StreamDevice* const> devices, std::span<bool> readable,
                    std::optional<std::chrono::milliseconds> limit) = 0;
};

}  // namespace corvane::bridge
