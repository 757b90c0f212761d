#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "bridge/network_socket.h"

namespace corvane::bridge::socket_io {

namespace {

using AddressList = base::PointerHandle<addrinfo, freeaddrinfo>;

int descriptor(const Socket& socket) { return static_cast<int>(socket.get()); }

// getaddrinfo reports its own numbers; EAI_SYSTEM means "look at errno".
base::IoError resolver_error(int code, int saved_errno) {
  // The errno value tells the real cause here; the other codes are not errno values, so they keep
  // only their gai_strerror text.
  if (code == EAI_SYSTEM) return base::os_error(saved_errno);
  return base::IoError{base::IoKind::other, gai_strerror(code)};
}

// Name lookup and numeric parsing share this call. With flags 0 the resolver may be asked; with
// AI_NUMERICHOST a host name fails instead of starting a query.
IoResult<AddressList> lookup(const std::string& host, std::uint16_t port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags | AI_NUMERICSERV;
  AddressList list;
  // getaddrinfo stores its list through the slot that reset() exposes, so the handle owns the list
  // on every return path.
  const int code = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list.reset());
  if (code != 0) return std::unexpected(resolver_error(code, errno));
  return list;
}

// poll reads a negative time-out as no limit, so an expired -5 ms must become 0, an immediate
// check.
int clamp_to_poll_timeout(std::chrono::milliseconds timeout) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX));
}

// Waits for a non-blocking connect to finish within the deadline.
IoResult<void> await_connected(int fd, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so a signal cannot extend the wait: interrupted after 2000 of 5000
  // ms, poll resumes with about 3000.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLOUT, 0};
    const int ready = poll(&entry, 1, clamp_to_poll_timeout(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(base::os_error(errno));
    if (ready == 0) return std::unexpected(base::os_error(ETIMEDOUT));
    break;
  }
  // Writable means only that the attempt ended. SO_ERROR holds the outcome: 0 for connected,
  // otherwise an errno value such as ECONNREFUSED.
  int pending = 0;
  socklen_t length = sizeof pending;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) return std::unexpected(base::os_error(errno));
  if (pending != 0) return std::unexpected(base::os_error(pending));
  return {};
}

}  // namespace

void SocketTraits::release(type socket) noexcept { close(static_cast<int>(socket)); }

bool is_ip_literal(std::string_view host) {
  const std::string text(host);
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), address) == 1 || inet_pton(AF_INET6, text.c_str(), address) == 1;
}

IoResult<std::vector<ResolvedAddress>> resolve_with_system(std::string_view host, std::uint16_t port) {
  const auto list = lookup(std::string(host), port, 0);
  if (!list) return std::unexpected(list.error());
  std::vector<ResolvedAddress> addresses;
  for (const addrinfo* entry = list->get(); entry != nullptr; entry = entry->ai_next) {
    char text[NI_MAXHOST] = {};
    // An entry that cannot be written as text is skipped, so a successful lookup can still give an
    // empty vector.
    if (getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
      addresses.push_back(ResolvedAddress{text});
    }
  }
  return addresses;
}

IoResult<Socket> connect_with_timeout(const ResolvedAddress& address, std::uint16_t port,
                                      std::chrono::milliseconds timeout) {
  // Numeric parsing only: the text is an address already (it may carry an IPv6 scope).
  const auto list = lookup(address.ip, port, AI_NUMERICHOST);
  // Whatever kind lookup reported, unparsable address text counts as bad input; only the message
  // is kept.
  if (!list) return std::unexpected(base::IoError{base::IoKind::invalid_input, list.error().text});
  const addrinfo& target = *list->get();
  const int fd = ::socket(target.ai_family, target.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, target.ai_protocol);
  if (fd < 0) return std::unexpected(base::os_error(errno));
  // From here the handle closes the descriptor on each error return.
  Socket socket(static_cast<NativeSocket>(fd));
  if (connect(fd, target.ai_addr, target.ai_addrlen) != 0) {
    const int error = errno;
    // EINTR leaves the connect running in the background, as EINPROGRESS does.
    if (error != EINPROGRESS && error != EINTR) return std::unexpected(base::os_error(error));
    if (auto connected = await_connected(fd, timeout); !connected) return std::unexpected(connected.error());
  }
  // Blocking again, so the send time-out (SO_SNDTIMEO) is what bounds each send.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(base::os_error(errno));
  return socket;
}

IoResult<void> set_send_timeout(const Socket& socket, std::chrono::milliseconds timeout) {
  // A zero timeval means "wait for ever", so the shortest time-out is one millisecond.
  const auto milliseconds = std::max<std::chrono::milliseconds::rep>(timeout.count(), 1);
  timeval limit{};
  // 1500 ms becomes 1 s and 500000 µs; tv_usec must stay below one million.
  limit.tv_sec = static_cast<time_t>(milliseconds / 1000);
  limit.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  if (setsockopt(descriptor(socket), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    return std::unexpected(base::os_error(errno));
  }
  return {};
}

// A short count is normal, and the caller sends the rest. When SO_SNDTIMEO runs out with nothing
// sent, the error is EAGAIN or EWOULDBLOCK.
IoResult<std::size_t> send_some(const Socket& socket, std::span<const std::uint8_t> bytes) {
  for (;;) {
    // MSG_NOSIGNAL: a peer that closed gives EPIPE here instead of killing the process with SIGPIPE.
    const ssize_t sent = send(descriptor(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno != EINTR) return std::unexpected(base::os_error(errno));
  }
}

void shutdown_sending(const Socket& socket) { shutdown(descriptor(socket), SHUT_WR); }

IoResult<std::optional<std::size_t>> receive_some(const Socket& socket, std::span<std::uint8_t> buffer,
                                                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{descriptor(socket), POLLIN, 0};
    const int ready = poll(&entry, 1, clamp_to_poll_timeout(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(base::os_error(errno));
    if (ready == 0) return std::nullopt;
    // A reset or end of stream also wakes poll; recv then tells which.
    const ssize_t count = recv(descriptor(socket), buffer.data(), buffer.size(), MSG_DONTWAIT);
    // 0 means end of stream only if buffer has room, since an empty buffer can also read 0.
    if (count >= 0) return static_cast<std::size_t>(count);
    // MSG_DONTWAIT stops recv from blocking after a false wake-up; EAGAIN then returns to poll for
    // the time that is left.
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(base::os_error(errno));
  }
}

void WatchEventTraits::release(type) noexcept {}

IoResult<StreamSocket> StreamSocket::watch(Socket socket) {
  // A stream's writes are small and wait for no answer of their own (a
  // display's text, then the next): Nagle's algorithm would hold the second
  // back until the device's delayed acknowledgement of the first, 40 ms.
  const int on = 1;
  if (setsockopt(descriptor(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return std::unexpected(base::os_error(errno));
  }
  return StreamSocket(std::move(socket), WatchEvent());
}

std::intptr_t StreamSocket::waitable() const { return static_cast<std::intptr_t>(socket_.get()); }

IoResult<std::optional<std::size_t>> StreamSocket::receive_now(std::span<std::uint8_t> buffer) {
  return receive_some(socket_, buffer, std::chrono::milliseconds(0));
}

}  // namespace corvane::bridge::socket_io
