#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <thread>
#include <utility>

#include "loopback_peer.h"

namespace corvane::test {

namespace {

// Applies to each wait by itself, not to a whole exchange. Keep it a multiple of 1000: accept_one
// turns it into whole seconds by division.
constexpr int wait_limit_ms = 10'000;

// WSACleanup has to balance WSAStartup one for one, so copies are forbidden: a copy's destructor
// would clean up once too often.
struct Winsock {
  Winsock() {
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~Winsock() { WSACleanup(); }
  Winsock(const Winsock&) = delete;
  Winsock& operator=(const Winsock&) = delete;
};

// The static is built on the first call, even when several threads race for it, and lives until
// the process exits, so Winsock is up before the first socket is made.
void ensure_winsock() { static const Winsock session; }

struct Owned {
  SOCKET socket;
  explicit Owned(SOCKET value) : socket(value) {}
  // The source is left with INVALID_SOCKET, so just one of the two destructors closes the handle.
  Owned(Owned&& other) noexcept : socket(other.release()) {}
  Owned& operator=(Owned&&) = delete;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (socket != INVALID_SOCKET) closesocket(socket);
  }
  SOCKET release() { return std::exchange(socket, INVALID_SOCKET); }
};

// Returns a raw handle the caller must close, with the port in host byte order. The socket is
// bound but does not listen yet.
std::optional<std::pair<SOCKET, std::uint16_t>> bound_socket(Loopback family) {
  ensure_winsock();
  Owned owner(socket(family == Loopback::v4 ? AF_INET : AF_INET6, SOCK_STREAM, IPPROTO_TCP));
  if (owner.socket == INVALID_SOCKET) return std::nullopt;
  // Large enough for either address form. The port field stays zero in both branches, which asks
  // bind for any free port.
  sockaddr_storage storage{};
  int length = 0;
  if (family == Loopback::v4) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(&storage, &address, sizeof address);
    length = sizeof address;
  } else {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    std::memcpy(&storage, &address, sizeof address);
    length = sizeof address;
  }
  if (bind(owner.socket, reinterpret_cast<sockaddr*>(&storage), length) != 0) return std::nullopt;
  // Overwrites the requested address with the actual one, which is how the chosen port becomes
  // known.
  if (getsockname(owner.socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
  // The port sits at the same place in both address forms.
  u_short port_network_order = 0;
  std::memcpy(&port_network_order, reinterpret_cast<const char*>(&storage) + offsetof(sockaddr_in, sin_port),
              sizeof port_network_order);
  // Releasing here keeps the owner's destructor from closing the socket that is being returned.
  return std::pair{owner.release(), ntohs(port_network_order)};
}

// One connection accepted within the wait limit, its reads and writes
// bounded by it; an invalid one when none came.
Owned accept_one(SOCKET listener) {
  // Winsock's fd_set is a count and an array of handles, so it can be filled in directly; select
  // ignores its first argument on Windows.
  fd_set readable{};
  readable.fd_count = 1;
  readable.fd_array[0] = listener;
  timeval limit{wait_limit_ms / 1000, 0};
  // Zero means the time ran out and a negative value means an error; both end up as an invalid
  // connection.
  if (select(0, &readable, nullptr, nullptr, &limit) != 1) return Owned(INVALID_SOCKET);
  Owned connection(accept(listener, nullptr, nullptr));
  if (connection.socket == INVALID_SOCKET) return connection;
  // Windows takes these two limits as a DWORD of milliseconds, not as a timeval.
  const DWORD io_limit = wait_limit_ms;
  setsockopt(connection.socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&io_limit), sizeof io_limit);
  setsockopt(connection.socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&io_limit), sizeof io_limit);
  return connection;
}

}  // namespace

std::optional<LoopbackListener> LoopbackListener::open(Loopback family, int backlog) {
  const auto bound = bound_socket(family);
  if (!bound) return std::nullopt;
  // Takes the raw handle at once, so that a failing listen closes it.
  Owned owner(bound->first);
  if (listen(owner.socket, backlog) != 0) return std::nullopt;
  return LoopbackListener(static_cast<std::uintptr_t>(owner.release()), bound->second);
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : socket_(std::exchange(other.socket_, static_cast<std::uintptr_t>(INVALID_SOCKET))), port_(other.port_) {}

LoopbackListener::~LoopbackListener() {
  if (socket_ != static_cast<std::uintptr_t>(INVALID_SOCKET)) closesocket(static_cast<SOCKET>(socket_));
}

// Sends the whole reply before the first read, then collects bytes until the other side ends its
// stream or the reset threshold is reached.
std::optional<std::vector<std::uint8_t>> LoopbackListener::accept_and_serve(const PeerScript& script) const {
  const Owned connection = accept_one(static_cast<SOCKET>(socket_));
  if (connection.socket == INVALID_SOCKET) return std::nullopt;
  for (std::size_t written = 0; written < script.reply.size();) {
    const int count = send(connection.socket, reinterpret_cast<const char*>(script.reply.data() + written),
                           static_cast<int>(script.reply.size() - written), 0);
    if (count <= 0) return std::nullopt;
    written += static_cast<std::size_t>(count);
  }
  std::vector<std::uint8_t> received;
  std::vector<char> buffer(script.read_size);
  for (;;) {
    // Checked between reads, so the total can pass the threshold by up to one read less a byte.
    if (script.reset_after && received.size() >= *script.reset_after) {
      // A zero linger time makes closesocket send a reset instead of an orderly end.
      const linger abort_on_close{1, 0};
      setsockopt(connection.socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_on_close),
                 sizeof abort_on_close);
      return received;
    }
    if (script.read_pause.count() > 0) std::this_thread::sleep_for(script.read_pause);
    const int count = recv(connection.socket, buffer.data(), static_cast<int>(buffer.size()), 0);
    if (count == 0) break;
    if (count < 0) return std::nullopt;
    received.insert(received.end(), buffer.begin(), buffer.begin() + count);
  }
  // The connection is still open during this pause and closes when the function returns, so the
  // sender sees no end of stream until then.
  std::this_thread::sleep_for(script.hold_after_end);
  return received;
}

// Reads exactly request_size bytes, none when it is zero, before answering. Once the request is
// in, a failing send still returns it, since the sender may rightly have hung up early.
std::optional<std::vector<std::uint8_t>> LoopbackListener::accept_and_answer(const AnswerScript& script) const {
  const Owned connection = accept_one(static_cast<SOCKET>(socket_));
  if (connection.socket == INVALID_SOCKET) return std::nullopt;
  std::vector<std::uint8_t> request(script.request_size);
  for (std::size_t got = 0; got < request.size();) {
    const int count = recv(connection.socket, reinterpret_cast<char*>(request.data() + got),
                           static_cast<int>(request.size() - got), 0);
    if (count <= 0) return std::nullopt;
    got += static_cast<std::size_t>(count);
  }
  for (const auto& piece : script.answer) {
    std::this_thread::sleep_for(piece.pause);
    const int length = static_cast<int>(piece.bytes.size());
    if (send(connection.socket, reinterpret_cast<const char*>(piece.bytes.data()), length, 0) != length) return request;
  }
  if (script.close_after_answer) return request;
  // Until the other side closes (or resets): what it sends meanwhile is dropped.
  char buffer[4096];
  // Also ends when a read hits the receive limit, as recv then returns a negative value.
  while (recv(connection.socket, buffer, sizeof buffer, 0) > 0) {
  }
  return request;
}

LoopbackConnection::LoopbackConnection(LoopbackConnection&& other) noexcept
    : socket_(std::exchange(other.socket_, static_cast<std::uintptr_t>(INVALID_SOCKET))) {}

LoopbackConnection::~LoopbackConnection() { close(); }

bool LoopbackConnection::send(std::string_view bytes) const {
  for (std::size_t written = 0; written < bytes.size();) {
    const int count = ::send(static_cast<SOCKET>(socket_), bytes.data() + written,
                             static_cast<int>(std::min<std::size_t>(bytes.size() - written, 1 << 30)), 0);
    if (count <= 0) return false;
    written += static_cast<std::size_t>(count);
  }
  return true;
}

std::string LoopbackConnection::receive(std::size_t count) const {
  std::string got(count, '\0');
  std::size_t at = 0;
  while (at < count) {
    const int n = recv(static_cast<SOCKET>(socket_), got.data() + at,
                       static_cast<int>(std::min<std::size_t>(count - at, 1 << 30)), 0);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  got.resize(at);
  return got;
}

void LoopbackConnection::reset() {
  const linger abort_on_close{1, 0};
  setsockopt(static_cast<SOCKET>(socket_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_on_close),
             sizeof abort_on_close);
  close();
}

void LoopbackConnection::close() {
  if (socket_ != static_cast<std::uintptr_t>(INVALID_SOCKET)) {
    closesocket(static_cast<SOCKET>(std::exchange(socket_, static_cast<std::uintptr_t>(INVALID_SOCKET))));
  }
}

std::optional<LoopbackConnection> LoopbackListener::accept_connection() const {
  Owned connection = accept_one(static_cast<SOCKET>(socket_));
  if (connection.socket == INVALID_SOCKET) return std::nullopt;
  return LoopbackConnection(static_cast<std::uintptr_t>(connection.release()));
}

// Binding finds a free port and closing the socket leaves nobody listening there, so a connection
// to it is refused. Zero means that no port could be had.
std::uint16_t unused_port() {
  const auto bound = bound_socket(Loopback::v4);
  if (!bound) return 0;
  closesocket(bound->first);
  return bound->second;
}

// Tells tests whether a peer's reset can be expected to show up as an error; it is false under
// Wine.
bool resets_are_reported() {
  // Only Wine's ntdll has this export.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr;
}

base::IoError connection_refused_error() { return base::os_error(WSAECONNREFUSED); }
base::IoError timed_out_error() { return base::os_error(WSAETIMEDOUT); }

}  // namespace corvane::test
