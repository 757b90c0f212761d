// The socket primitives write_network is built from, one file per platform:
// network_posix.cpp (BSD sockets) and network_win32.cpp (Winsock).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "bridge/error.h"
#include "base/handle.h"
#include "bridge/network.h"

namespace corvane::bridge::socket_io {

// Wide enough for a Windows SOCKET and a POSIX descriptor; all ones is the
// invalid value of both (INVALID_SOCKET, and -1 converted).
using NativeSocket = std::uintptr_t;

struct SocketTraits {
  using type = NativeSocket;
  static type invalid() noexcept { return std::numeric_limits<NativeSocket>::max(); }
  static void release(type socket) noexcept;  // close / closesocket
};
using Socket = base::Handle<SocketTraits>;

template <typename T>
using IoResult = std::expected<T, base::IoError>;

// Numeric IPv4 or IPv6 text (no brackets), which needs no resolver.
bool is_ip_literal(std::string_view host);

// getaddrinfo for a stream socket; its addresses in its order as numeric text.
IoResult<std::vector<ResolvedAddress>> resolve_with_system(std::string_view host, std::uint16_t port);

// A connected stream socket, or the error of this attempt (a time-out reads
// as the system's "timed out" error).
IoResult<Socket> connect_with_timeout(const ResolvedAddress& address, std::uint16_t port,
                                      std::chrono::milliseconds timeout);

IoResult<void> set_send_timeout(const Socket& socket, std::chrono::milliseconds timeout);

// One send call (retried when a signal interrupts it): the number of bytes taken.
IoResult<std::size_t> send_some(const Socket& socket, std::span<const std::uint8_t> bytes);

// Tells the peer no more bytes follow; a failure changes nothing for the caller.
void shutdown_sending(const Socket& socket);

// Waits up to `timeout` for the peer to send, then reads into `buffer`: the
// number of bytes read (0 at the peer's end of stream), or nothing when the
// time ran out first.
IoResult<std::optional<std::size_t>> receive_some(const Socket& socket, std::span<std::uint8_t> buffer,
                                                  std::chrono::milliseconds timeout);

// A connected socket held open for a device stream, watched as the stream
// reactor waits: on POSIX it polls the socket itself; on Windows it waits on
// an event WSAEventSelect sets when bytes or the peer's close arrive (which
// makes the socket non-blocking: send_some then waits for room itself,
// within the send time-out).
struct WatchEventTraits {
  using type = std::intptr_t;
  static type invalid() noexcept { return 0; }
  static void release(type event) noexcept;  // Windows: CloseHandle; POSIX never has one
};
using WatchEvent = base::Handle<WatchEventTraits>;

class StreamSocket {
 public:
  static IoResult<StreamSocket> watch(Socket socket);

  [[nodiscard]] const Socket& socket() const { return socket_; }
  // What the reactor waits on: the descriptor, or the event.
  [[nodiscard]] std::intptr_t waitable() const;
  // What has arrived, without waiting: the count (0 at the peer's end of
  // stream), or nothing when nothing has.
  IoResult<std::optional<std::size_t>> receive_now(std::span<std::uint8_t> buffer);

 private:
  StreamSocket(Socket socket, WatchEvent event) : socket_(std::move(socket)), event_(std::move(event)) {}

  Socket socket_;
  WatchEvent event_;
  // Windows records the peer's close once (FD_CLOSE): remembered, so the
  // bytes before it and then the end are read however many reads that takes.
  // Only the Windows backend reads them; clang warns of them on POSIX.
  [[maybe_unused]] bool peer_closed_ = false;
  [[maybe_unused]] int close_error_ = 0;
};

}  // namespace corvane::bridge::socket_io
