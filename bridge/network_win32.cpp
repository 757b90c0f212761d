#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <string>

#include "bridge/network_socket.h"
#include "base/utf16.h"

namespace corvane::bridge::socket_io {

namespace {

void free_address_list(ADDRINFOW* list) { FreeAddrInfoW(list); }
using AddressList = base::PointerHandle<ADDRINFOW, free_address_list>;

SOCKET native(const Socket& socket) { return static_cast<SOCKET>(socket.get()); }

// Winsock works only between WSAStartup and WSACleanup: one session for the process.
class WinsockSession {
 public:
  WinsockSession() {
    WSADATA data{};
    // WSAStartup returns its error directly, and WSAGetLastError is not usable when it fails, so
    // the result is kept for ensure_winsock.
    result_ = WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~WinsockSession() {
    // WSACleanup has to pair with a successful WSAStartup, so a failed start is not undone.
    if (result_ == 0) WSACleanup();
  }
  // A copy would run WSACleanup a second time for a single startup.
  WinsockSession(const WinsockSession&) = delete;
  WinsockSession& operator=(const WinsockSession&) = delete;
  [[nodiscard]] int result() const { return result_; }

 private:
  int result_ = 0;
};

IoResult<void> ensure_winsock() {
  // A local static is initialised once even when several threads arrive together. A failed start
  // is remembered too: later calls return the same error without another attempt.
  static const WinsockSession session;
  if (session.result() != 0) return std::unexpected(base::os_error(session.result()));
  return {};
}

IoResult<AddressList> lookup(std::string_view host, std::uint16_t port, int flags) {
  if (auto started = ensure_winsock(); !started) return std::unexpected(started.error());
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  const auto wide_host = base::utf8_to_utf16<wchar_t>(host);
  const auto wide_port = std::to_wstring(port);
  AddressList list;
  // GetAddrInfoW returns a Winsock error number rather than setting one.
  const int code = GetAddrInfoW(wide_host.c_str(), wide_port.c_str(), &hints, &list.reset());
  if (code != 0) return std::unexpected(base::os_error(code));
  return list;
}

timeval to_timeval(std::chrono::milliseconds timeout) {
  // long has 32 bits on Windows, so the cap is 2147483 ms, about 35 minutes, and longer limits are
  // cut to it. Negative ones become 0, an immediate check. 1500 ms gives tv_sec 1 and tv_usec
  // 500000.
  const auto milliseconds = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, LONG_MAX / 1000);
  timeval limit{};
  limit.tv_sec = static_cast<long>(milliseconds / 1000);
  limit.tv_usec = static_cast<long>((milliseconds % 1000) * 1000);
  return limit;
}

// Waits for a non-blocking connect to finish. select, not WSAPoll: WSAPoll
// did not report refused connections before Windows 10 2004.
IoResult<void> await_connected(SOCKET socket, std::chrono::milliseconds timeout) {
  // Winsock's fd_set is a counted array of sockets rather than a bit mask, so the single entry can
  // be filled in directly.
  fd_set writable{};
  writable.fd_count = 1;
  writable.fd_array[0] = socket;
  // Winsock reports a failed connect in the exception set, not the writable one. Without this copy
  // a refused connection would look like a time-out.
  fd_set failed = writable;
  timeval limit = to_timeval(timeout);
  const int ready = select(0, nullptr, &writable, &failed, &limit);
  if (ready == SOCKET_ERROR) return std::unexpected(base::os_error(WSAGetLastError()));
  if (ready == 0) return std::unexpected(base::os_error(WSAETIMEDOUT));
  int pending = 0;
  int length = sizeof pending;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &length) != 0) {
    return std::unexpected(base::os_error(WSAGetLastError()));
  }
  // select only tells that the attempt ended; this value is its result, 0 when connected or a code
  // such as WSAECONNREFUSED.
  if (pending != 0) return std::unexpected(base::os_error(pending));
  return {};
}

}  // namespace

void SocketTraits::release(type socket) noexcept { closesocket(static_cast<SOCKET>(socket)); }

bool is_ip_literal(std::string_view host) {
  // inet_pton needs a started Winsock. If the start failed, no text counts as a literal, and a
  // following lookup returns the start-up error.
  if (!ensure_winsock()) return false;
  const std::string text(host);
  unsigned char address[sizeof(IN6_ADDR)];
  return inet_pton(AF_INET, text.c_str(), address) == 1 || inet_pton(AF_INET6, text.c_str(), address) == 1;
}

IoResult<std::vector<ResolvedAddress>> resolve_with_system(std::string_view host, std::uint16_t port) {
  const auto list = lookup(host, port, 0);
  if (!list) return std::unexpected(list.error());
  std::vector<ResolvedAddress> addresses;
  for (const ADDRINFOW* entry = list->get(); entry != nullptr; entry = entry->ai_next) {
    wchar_t text[NI_MAXHOST] = {};
    // The buffer size is given in characters, not bytes. An entry that fails is skipped, so the
    // vector can be empty although the lookup succeeded.
    if (GetNameInfoW(entry->ai_addr, static_cast<socklen_t>(entry->ai_addrlen), text, NI_MAXHOST, nullptr, 0,
                     NI_NUMERICHOST) == 0) {
      addresses.push_back(ResolvedAddress{base::utf16_to_utf8(std::wstring_view(text))});
    }
  }
  return addresses;
}

IoResult<Socket> connect_with_timeout(const ResolvedAddress& address, std::uint16_t port,
                                      std::chrono::milliseconds timeout) {
  // Numeric parsing only: the text is an address already (it may carry an IPv6 scope).
  const auto list = lookup(address.ip, port, AI_NUMERICHOST);
  // The kind becomes invalid_input for any lookup failure, even a failed Winsock start; the text
  // still tells the cause.
  if (!list) return std::unexpected(base::IoError{base::IoKind::invalid_input, list.error().text});
  const ADDRINFOW& target = *list->get();
  Socket socket(static_cast<NativeSocket>(::socket(target.ai_family, target.ai_socktype, target.ai_protocol)));
  // INVALID_SOCKET is all ones, the same value as SocketTraits::invalid(), so a failed call leaves
  // the handle empty.
  if (!socket) return std::unexpected(base::os_error(WSAGetLastError()));
  u_long non_blocking = 1;
  if (ioctlsocket(native(socket), FIONBIO, &non_blocking) != 0) return std::unexpected(base::os_error(WSAGetLastError()));
  if (connect(native(socket), target.ai_addr, static_cast<int>(target.ai_addrlen)) != 0) {
    const int error = WSAGetLastError();
    // WSAEWOULDBLOCK is Winsock's normal answer for a connect still under way, where POSIX gives
    // EINPROGRESS.
    if (error != WSAEWOULDBLOCK) return std::unexpected(base::os_error(error));
    if (auto connected = await_connected(native(socket), timeout); !connected) {
      return std::unexpected(connected.error());
    }
  }
  // Blocking again, so the send time-out (SO_SNDTIMEO) is what bounds each send.
  u_long blocking = 0;
  if (ioctlsocket(native(socket), FIONBIO, &blocking) != 0) return std::unexpected(base::os_error(WSAGetLastError()));
  return socket;
}

IoResult<void> set_send_timeout(const Socket& socket, std::chrono::milliseconds timeout) {
  // Zero means "wait for ever", so the shortest time-out is one millisecond.
  const auto milliseconds =
      static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 1, MAXDWORD));
  // Windows takes SO_SNDTIMEO as a DWORD of milliseconds, not as the timeval that POSIX uses.
  if (setsockopt(native(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&milliseconds),
                 sizeof milliseconds) != 0) {
    return std::unexpected(base::os_error(WSAGetLastError()));
  }
  return {};
}

// A stream's socket is non-blocking (WSAEventSelect made it so): a full send
// buffer waits here for room, as long as the send time-out the socket keeps.
IoResult<void> await_room(SOCKET socket) {
  DWORD milliseconds = 0;
  int length = sizeof milliseconds;
  if (getsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<char*>(&milliseconds), &length) != 0) {
    return std::unexpected(base::os_error(WSAGetLastError()));
  }
  fd_set writable{};
  writable.fd_count = 1;
  writable.fd_array[0] = socket;
  fd_set failed = writable;
  timeval limit = to_timeval(std::chrono::milliseconds(milliseconds));
  const int ready = select(0, nullptr, &writable, &failed, &limit);
  if (ready == SOCKET_ERROR) return std::unexpected(base::os_error(WSAGetLastError()));
  if (ready == 0) return std::unexpected(base::os_error(WSAETIMEDOUT));
  return {};
}

IoResult<std::size_t> send_some(const Socket& socket, std::span<const std::uint8_t> bytes) {
  const int length = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
  for (;;) {
    const int sent = send(native(socket), reinterpret_cast<const char*>(bytes.data()), length, 0);
    if (sent != SOCKET_ERROR) return static_cast<std::size_t>(sent);
    const int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) return std::unexpected(base::os_error(error));
    if (auto room = await_room(native(socket)); !room) return std::unexpected(room.error());
  }
}

void shutdown_sending(const Socket& socket) { shutdown(native(socket), SD_SEND); }

IoResult<std::optional<std::size_t>> receive_some(const Socket& socket, std::span<std::uint8_t> buffer,
                                                  std::chrono::milliseconds timeout) {
  fd_set readable{};
  readable.fd_count = 1;
  readable.fd_array[0] = native(socket);
  // The socket is blocking and recv has no time limit of its own, so the wait has to happen in
  // select.
  timeval limit = to_timeval(timeout);
  // A reset or end of stream also makes the socket readable; recv then tells which.
  const int ready = select(0, &readable, nullptr, nullptr, &limit);
  if (ready == SOCKET_ERROR) return std::unexpected(base::os_error(WSAGetLastError()));
  if (ready == 0) return std::nullopt;
  const int length = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
  const int count = recv(native(socket), reinterpret_cast<char*>(buffer.data()), length, 0);
  if (count == SOCKET_ERROR) return std::unexpected(base::os_error(WSAGetLastError()));
  // 0 marks the end of the stream only if buffer is not empty.
  return static_cast<std::size_t>(count);
}

void WatchEventTraits::release(type event) noexcept { WSACloseEvent(reinterpret_cast<WSAEVENT>(event)); }

IoResult<StreamSocket> StreamSocket::watch(Socket socket) {
  // As on POSIX: no 200 ms wait for a delayed acknowledgement between two writes.
  const BOOL on = TRUE;
  if (setsockopt(native(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return std::unexpected(base::os_error(WSAGetLastError()));
  }
  WatchEvent event(reinterpret_cast<std::intptr_t>(WSACreateEvent()));  // manual-reset
  if (!event) return std::unexpected(base::os_error(WSAGetLastError()));
  if (WSAEventSelect(native(socket), reinterpret_cast<WSAEVENT>(event.get()), FD_READ | FD_CLOSE) != 0) {
    return std::unexpected(base::os_error(WSAGetLastError()));
  }
  return StreamSocket(std::move(socket), std::move(event));
}

std::intptr_t StreamSocket::waitable() const { return event_.get(); }

// WSAEnumNetworkEvents resets the event first; recv then re-records FD_READ
// while bytes remain, so the event stays set as long as there is more.
IoResult<std::optional<std::size_t>> StreamSocket::receive_now(std::span<std::uint8_t> buffer) {
  const auto event = reinterpret_cast<WSAEVENT>(event_.get());
  WSANETWORKEVENTS events{};
  if (WSAEnumNetworkEvents(native(socket_), event, &events) != 0) {
    return std::unexpected(base::os_error(WSAGetLastError()));
  }
  if ((events.lNetworkEvents & FD_CLOSE) != 0) {
    peer_closed_ = true;
    close_error_ = events.iErrorCode[FD_CLOSE_BIT];
  }
  const int length = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
  const int count = recv(native(socket_), reinterpret_cast<char*>(buffer.data()), length, 0);
  if (count > 0) {
    // Closed behind these bytes: the reactor comes back for the rest and the end.
    if (peer_closed_) WSASetEvent(event);
    return static_cast<std::size_t>(count);
  }
  if (count == 0) return std::size_t{0};
  const int error = WSAGetLastError();
  if (error != WSAEWOULDBLOCK) return std::unexpected(base::os_error(error));
  if (!peer_closed_) return std::nullopt;
  // Closed, with nothing left to read: the end, or the reset that made it.
  if (close_error_ != 0) return std::unexpected(base::os_error(close_error_));
  return std::size_t{0};
}

}  // namespace corvane::bridge::socket_io
