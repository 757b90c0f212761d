#include "bridge/network.h"

#include <optional>
#include <string>

#include "bridge/network_socket.h"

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

}  // namespace

Result<void> write_network(std::string_view host, std::uint16_t port, std::span<const std::uint8_t> data,
                           const NetworkOptions& options) {
  const std::string label = network_label(host, port);
  const auto addresses = resolve(host, port, options);
  if (!addresses) {
    return std::unexpected(Error{label + ": cannot resolve: " + addresses.error().text, ErrorCode::offline});
  }
  const auto socket = connect_any(label, *addresses, port, options.connect_timeout);
  if (!socket) return std::unexpected(socket.error());
  if (const auto timeout_set = socket_io::set_send_timeout(*socket, options.send_timeout); !timeout_set) {
    return std::unexpected(error_from_io(label, timeout_set.error()));
  }
  if (auto sent = send_all(label, *socket, data); !sent) return sent;
  // The peer learns the job is complete; the socket closes when it goes out of scope.
  socket_io::shutdown_sending(*socket);
  return {};
}

}  // namespace corvane::bridge
