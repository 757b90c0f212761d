// Real TCP peers on loopback for the network tests, one file per socket API:
// loopback_peer_posix.cpp and loopback_peer_win32.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "bridge/error.h"

namespace corvane::test {

enum class Loopback : std::uint8_t { v4, v6 };

class LoopbackListener {
 public:
  // Listens at a free port of 127.0.0.1 or ::1; nothing when the machine has
  // no such loopback address. Connections beyond `backlog` unaccepted ones
  // are left waiting by the system.
  static std::optional<LoopbackListener> open(Loopback family, int backlog = 8);

  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&&) = delete;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Accepts one connection and reads until its end of stream. Nothing when no
  // connection came or the stream broke (waits are bounded, so a failing
  // sender cannot hang the test).
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> accept_and_read_to_end() const;

 private:
  LoopbackListener(std::uintptr_t socket, std::uint16_t port) : socket_(socket), port_(port) {}
  std::uintptr_t socket_;
  std::uint16_t port_;
};

// A port of 127.0.0.1 nobody listens on (it was free a moment ago).
std::uint16_t unused_port();

// This platform's own errors for a refused connection and a time-out.
base::IoError connection_refused_error();
base::IoError timed_out_error();

}  // namespace corvane::test
