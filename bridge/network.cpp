#include "bridge/network.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "bridge/network_socket.h"
#include "bridge/stream_device.h"

namespace corvane::bridge {

namespace {

using socket_io::Socket;

std::string network_label(std::string_view host, std::uint16_t port) {
  std::string label(host);
  label.append(":").append(std::to_string(port));
  return label;
}

socket_io::IoResult<std::vector<ResolvedAddress>> resolve(std::string_view host, std::uint16_t port,
                                                          const NetworkOptions& options) {
  if (socket_io::is_ip_literal(host)) return std::vector<ResolvedAddress>{ResolvedAddress{std::string(host)}};
  if (options.resolve) return options.resolve(host, port);
  return socket_io::resolve_with_system(host, port);
}

Result<Socket> connect_any(const std::string& label, const std::vector<ResolvedAddress>& addresses,
                           std::uint16_t port, std::chrono::milliseconds timeout) {
  std::optional<base::IoError> last_error;
  for (const auto& address : addresses) {
    auto socket = socket_io::connect_with_timeout(address, port, timeout);
    if (socket) return std::move(*socket);
    last_error = std::move(socket.error());
  }
  if (last_error) return std::unexpected(error_from_io(label, *last_error));
  return std::unexpected(Error{label + ": no address", ErrorCode::offline});
}

Result<void> send_all(const std::string& label, const Socket& socket, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const auto sent = socket_io::send_some(socket, data);
    if (!sent) return std::unexpected(error_from_io(label, sent.error()));
    if (*sent == 0) return std::unexpected(error_from_io(label, base::write_zero_error()));
    data = data.subspan(*sent);
  }
  return {};
}

// A printer may answer while it takes a job (automatic status reports).
// Closing with any of its bytes unread makes the system reset the connection
// and drop what the printer has not received yet, so its bytes are read and
// dropped until it ends its side: only then has it taken the whole job.
Result<void> await_peer_end(const std::string& label, const Socket& socket, std::chrono::milliseconds time_limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + time_limit;
  std::array<std::uint8_t, 4096> buffer{};
  std::size_t dropped = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const auto received = socket_io::receive_some(socket, buffer, std::max(left, std::chrono::milliseconds(0)));
    // A reset here means the printer let go before it had everything.
    if (!received) return std::unexpected(error_from_io(label, received.error()));
    if (!*received) {
      return std::unexpected(Error{label + ": the printer did not close the connection", ErrorCode::offline});
    }
    if (**received == 0) return {};
    dropped += **received;
    // What the printer says is not ours to hold: past the bound, it is no printer we can feed.
    if (dropped > MAX_PRINTER_REPLY) {
      return std::unexpected(Error{label + ": the printer sent too much back", ErrorCode::failed});
    }
  }
}

// Resolves, connects within the connect time-out and sends all of `data`
// within the send time-out: the connection, still open both ways.
Result<Socket> connect_and_send(const std::string& label, std::string_view host, std::uint16_t port,
                                std::span<const std::uint8_t> data, const NetworkOptions& options) {
  const auto addresses = resolve(host, port, options);
  if (!addresses) {
    return std::unexpected(Error{label + ": cannot resolve: " + addresses.error().text, ErrorCode::offline});
  }
  auto socket = connect_any(label, *addresses, port, options.connect_timeout);
  if (!socket) return std::unexpected(std::move(socket.error()));
  if (const auto timeout_set = socket_io::set_send_timeout(*socket, options.send_timeout); !timeout_set) {
    return std::unexpected(error_from_io(label, timeout_set.error()));
  }
  if (auto sent = send_all(label, *socket, data); !sent) return std::unexpected(std::move(sent.error()));
  return socket;
}

// A connection held open for a stream: its own, never shared with another.
class NetworkStream final : public StreamDevice {
 public:
  NetworkStream(std::string label, socket_io::StreamSocket socket)
      : label_(std::move(label)), socket_(std::move(socket)) {}

  [[nodiscard]] std::intptr_t waitable() const override { return socket_.waitable(); }

  Result<std::size_t> read_now(std::span<std::uint8_t> buffer) override {
    const auto received = socket_.receive_now(buffer);
    if (!received) return std::unexpected(error_from_io(label_, received.error()));
    if (!*received) return 0;
    if (**received == 0) return std::unexpected(Error{label_ + ": the device closed the connection", ErrorCode::offline});
    return **received;
  }

  Result<void> write(std::span<const std::uint8_t> bytes) override { return send_all(label_, socket_.socket(), bytes); }

 private:
  std::string label_;
  socket_io::StreamSocket socket_;
};

}  // namespace

Result<std::unique_ptr<StreamDevice>> open_network_stream(std::string_view host, std::uint16_t port,
                                                          const NetworkOptions& options) {
  const std::string label = network_label(host, port);
  auto socket = connect_and_send(label, host, port, {}, options);
  if (!socket) return std::unexpected(std::move(socket.error()));
  auto watched = socket_io::StreamSocket::watch(std::move(*socket));
  if (!watched) return std::unexpected(error_from_io(label, watched.error()));
  return std::make_unique<NetworkStream>(label, std::move(*watched));
}

Result<void> write_network(std::string_view host, std::uint16_t port, std::span<const std::uint8_t> data,
                           const NetworkOptions& options) {
  const std::string label = network_label(host, port);
  const auto socket = connect_and_send(label, host, port, data, options);
  if (!socket) return std::unexpected(socket.error());
  // The peer learns the job is complete; the socket closes when it goes out of scope.
  socket_io::shutdown_sending(*socket);
  return await_peer_end(label, *socket, options.send_timeout);
}

Result<Exchanged> exchange_network(std::string_view host, std::uint16_t port, std::span<const std::uint8_t> data,
                                   const ReadLimit& limit, const NetworkOptions& options) {
  const std::string label = network_label(host, port);
  const auto socket = connect_and_send(label, host, port, data, options);
  if (!socket) return std::unexpected(socket.error());
  AnswerCollector answer(limit);
  std::array<std::uint8_t, 4096> buffer{};
  while (!answer.complete()) {
    const auto left = answer.time_left();
    if (left.count() == 0) break;
    // Never more than `max` leaves, so nothing past it is taken off the connection.
    const auto room = std::span(buffer).first(std::min(buffer.size(), answer.room()));
    const auto received = socket_io::receive_some(*socket, room, left);
    if (!received) return std::unexpected(error_from_io(label, received.error()));
    // The time ran out, or the peer closed: what came so far is the answer.
    if (!*received || **received == 0) break;
    answer.take(room.first(**received));
  }
  // Closing with the peer's later bytes unread resets the connection, which
  // ends the exchange for the peer as well.
  return std::move(answer).finish();
}

}  // namespace corvane::bridge
