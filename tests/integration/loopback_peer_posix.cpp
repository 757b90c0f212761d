#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>
#include <utility>

#include "loopback_peer.h"

namespace corvane::test {

namespace {

constexpr int wait_limit_ms = 10'000;

struct Fd {
  int fd;
  explicit Fd(int value) : fd(value) {}
  Fd(Fd&& other) noexcept : fd(other.release()) {}
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

std::optional<std::pair<int, std::uint16_t>> bound_socket(Loopback family) {
  Fd socket_fd(socket(family == Loopback::v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket_fd.fd < 0) return std::nullopt;
  sockaddr_storage storage{};
  socklen_t length = 0;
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
  if (bind(socket_fd.fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) return std::nullopt;
  if (getsockname(socket_fd.fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
  // The port sits at the same place in both address forms.
  std::uint16_t port_network_order = 0;
  std::memcpy(&port_network_order, reinterpret_cast<const char*>(&storage) + offsetof(sockaddr_in, sin_port),
              sizeof port_network_order);
  return std::pair{socket_fd.release(), ntohs(port_network_order)};
}

// One connection accepted within the wait limit, its reads and writes
// bounded by it; an invalid one when none came.
Fd accept_one(int listener) {
  pollfd entry{listener, POLLIN, 0};
  if (poll(&entry, 1, wait_limit_ms) != 1) return Fd(-1);
  Fd connection(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (connection.fd < 0) return connection;
  timeval limit{wait_limit_ms / 1000, 0};
  setsockopt(connection.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(connection.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return connection;
}

}  // namespace

std::optional<LoopbackListener> LoopbackListener::open(Loopback family, int backlog) {
  const auto bound = bound_socket(family);
  if (!bound) return std::nullopt;
  Fd owner(bound->first);
  if (listen(owner.fd, backlog) != 0) return std::nullopt;
  return LoopbackListener(static_cast<std::uintptr_t>(owner.release()), bound->second);
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : socket_(std::exchange(other.socket_, static_cast<std::uintptr_t>(-1))), port_(other.port_) {}

LoopbackListener::~LoopbackListener() {
  if (socket_ != static_cast<std::uintptr_t>(-1)) close(static_cast<int>(socket_));
}

std::optional<std::vector<std::uint8_t>> LoopbackListener::accept_and_serve(const PeerScript& script) const {
  const Fd connection = accept_one(static_cast<int>(socket_));
  if (connection.fd < 0) return std::nullopt;
  for (std::size_t written = 0; written < script.reply.size();) {
    const ssize_t count =
        send(connection.fd, script.reply.data() + written, script.reply.size() - written, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return std::nullopt;
    written += static_cast<std::size_t>(count);
  }
  std::vector<std::uint8_t> received;
  std::vector<std::uint8_t> buffer(script.read_size);
  for (;;) {
    if (script.reset_after && received.size() >= *script.reset_after) {
      // A zero linger time makes close send a reset instead of an orderly end.
      const linger abort_on_close{1, 0};
      setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
      return received;
    }
    if (script.read_pause.count() > 0) std::this_thread::sleep_for(script.read_pause);
    const ssize_t count = recv(connection.fd, buffer.data(), buffer.size(), 0);
    if (count == 0) break;
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    received.insert(received.end(), buffer.begin(), buffer.begin() + count);
  }
  std::this_thread::sleep_for(script.hold_after_end);
  return received;
}

std::optional<std::vector<std::uint8_t>> LoopbackListener::accept_and_answer(const AnswerScript& script) const {
  const Fd connection = accept_one(static_cast<int>(socket_));
  if (connection.fd < 0) return std::nullopt;
  std::vector<std::uint8_t> request(script.request_size);
  for (std::size_t got = 0; got < request.size();) {
    const ssize_t count = recv(connection.fd, request.data() + got, request.size() - got, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return std::nullopt;
    got += static_cast<std::size_t>(count);
  }
  for (const auto& piece : script.answer) {
    std::this_thread::sleep_for(piece.pause);
    const ssize_t sent = send(connection.fd, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(piece.bytes.size())) return request;
  }
  if (script.close_after_answer) return request;
  // Until the other side closes (or resets): what it sends meanwhile is dropped.
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t count = recv(connection.fd, buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return request;
  }
}

LoopbackConnection::LoopbackConnection(LoopbackConnection&& other) noexcept
    : socket_(std::exchange(other.socket_, static_cast<std::uintptr_t>(-1))) {}

LoopbackConnection::~LoopbackConnection() { close(); }

bool LoopbackConnection::send(std::string_view bytes) const {
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t count = ::send(static_cast<int>(socket_), bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (count <= 0) return false;
    written += static_cast<std::size_t>(count);
  }
  return true;
}

std::string LoopbackConnection::receive(std::size_t count) const {
  std::string got(count, '\0');
  std::size_t at = 0;
  while (at < count) {
    const ssize_t n = recv(static_cast<int>(socket_), got.data() + at, count - at, 0);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  got.resize(at);
  return got;
}

void LoopbackConnection::reset() {
  const linger abort_on_close{1, 0};
  setsockopt(static_cast<int>(socket_), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  close();
}

void LoopbackConnection::close() {
  if (socket_ != static_cast<std::uintptr_t>(-1)) ::close(static_cast<int>(std::exchange(socket_, static_cast<std::uintptr_t>(-1))));
}

std::optional<LoopbackConnection> LoopbackListener::accept_connection() const {
  Fd connection = accept_one(static_cast<int>(socket_));
  if (connection.fd < 0) return std::nullopt;
  return LoopbackConnection(static_cast<std::uintptr_t>(connection.release()));
}

std::uint16_t unused_port() {
  const auto bound = bound_socket(Loopback::v4);
  if (!bound) return 0;
  close(bound->first);
  return bound->second;
}

bool resets_are_reported() { return true; }

base::IoError connection_refused_error() { return base::os_error(ECONNREFUSED); }
base::IoError timed_out_error() { return base::os_error(ETIMEDOUT); }

}  // namespace corvane::test
