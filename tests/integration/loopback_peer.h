// Real TCP peers on loopback for the network tests, one file per socket API:
// loopback_peer_posix.cpp and loopback_peer_win32.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/error.h"

namespace corvane::test {

enum class Loopback : std::uint8_t { v4, v6 };

// How an accepted connection behaves: by default it reads everything at once
// and closes at end of stream, like a quiet printer.
struct PeerScript {
  std::vector<std::uint8_t> reply{};           // written as soon as the connection is accepted (a status report)
  std::size_t read_size = 65536;               // bytes asked for per read
  std::chrono::milliseconds read_pause{};      // between reads: a printer busy printing
  std::optional<std::size_t> reset_after{};    // resets the connection once this many bytes arrived
  std::chrono::milliseconds hold_after_end{};  // stays open this long after the end of stream
};

// A device that answers a request: it reads `request_size` bytes, sends each
// piece after its pause, then closes at once or waits for the other side to
// close (never ending its own side first).
struct AnswerPiece {
  std::chrono::milliseconds pause{};
  std::vector<std::uint8_t> bytes{};
};
struct AnswerScript {
  std::size_t request_size = 0;
  std::vector<AnswerPiece> answer{};
  bool close_after_answer = false;
};

// An accepted connection the test drives itself, as a device that speaks
// first: what it sends, reads, and how it ends. Its reads and writes are
// bounded by the peers' wait limit.
class LoopbackConnection {
 public:
  LoopbackConnection(LoopbackConnection&& other) noexcept;
  LoopbackConnection& operator=(LoopbackConnection&&) = delete;
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;
  ~LoopbackConnection();

  // Whether all of `bytes` went out.
  [[nodiscard]] bool send(std::string_view bytes) const;
  // Up to `count` bytes: fewer when the stream ended or the wait ran out.
  [[nodiscard]] std::string receive(std::size_t count) const;
  // Ends the connection at once with a reset rather than an orderly close.
  void reset();
  // Ends it in order (the other side reads its end of stream).
  void close();
  // The system's socket, for what a test asks of it directly.
  [[nodiscard]] std::uintptr_t native() const { return socket_; }

 private:
  friend class LoopbackListener;
  explicit LoopbackConnection(std::uintptr_t socket) : socket_(socket) {}
  std::uintptr_t socket_;
};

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
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> accept_and_read_to_end() const { return accept_and_serve({}); }

  // Accepts one connection and plays `script` on it: what it received before
  // the end of stream, or before the reset it was told to make. Nothing when
  // no connection came or the stream broke.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> accept_and_serve(const PeerScript& script) const;

  // Accepts one connection and plays `script` on it: the request it read.
  // Nothing when no connection came or the request did not arrive whole; a
  // piece the other side no longer takes ends the script quietly.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> accept_and_answer(const AnswerScript& script) const;

  // Accepts one connection for the test to drive; nothing when none came.
  [[nodiscard]] std::optional<LoopbackConnection> accept_connection() const;

 private:
  LoopbackListener(std::uintptr_t socket, std::uint16_t port) : socket_(socket), port_(port) {}
  std::uintptr_t socket_;
  std::uint16_t port_;
};

// A port of 127.0.0.1 nobody listens on (it was free a moment ago).
std::uint16_t unused_port();

// Whether a peer's reset reaches the sender as an error. Wine's Winsock
// reports it as an orderly end of stream; Windows and POSIX systems report it.
bool resets_are_reported();

// This platform's own errors for a refused connection and a time-out.
base::IoError connection_refused_error();
base::IoError timed_out_error();

}  // namespace corvane::test
