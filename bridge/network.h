// Raw TCP output to network printers (port 9100 by default).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/device_exchange.h"
#include "bridge/error.h"

namespace corvane::bridge {

// One address the host resolved to, as numeric text ("10.0.0.5", "::1").
struct ResolvedAddress {
  std::string ip;
  friend bool operator==(const ResolvedAddress&, const ResolvedAddress&) = default;
};

// The system resolver's answer in its own order, or its error.
using Resolver = std::function<std::expected<std::vector<ResolvedAddress>, base::IoError>(std::string_view host, std::uint16_t port)>;

// The most a printer may send back while it takes a job; the bytes are read
// and dropped.
inline constexpr std::size_t MAX_PRINTER_REPLY = 64 * 1024;

struct NetworkOptions {
  std::chrono::milliseconds connect_timeout{5000};  // per address
  std::chrono::milliseconds send_timeout{15000};
  Resolver resolve;  // empty: the system resolver (IP literals never reach it)
};

// Connects to each address in turn until one accepts, sends all of `data`,
// shuts down the sending side and closes. Messages carry "{host}:{port}".
Result<void> write_network(std::string_view host, std::uint16_t port, std::span<const std::uint8_t> data,
                           const NetworkOptions& options = {});

// Connects and sends as write_network does, then reads the answer on the same
// connection as `limit` says and closes. The sending side stays open while it
// reads: some printers close the connection when it ends. A peer that closes
// ends the answer, which is complete only if it ended on the terminator or on
// `max`; a reset is an error.
Result<Exchanged> exchange_network(std::string_view host, std::uint16_t port, std::span<const std::uint8_t> data,
                                   const ReadLimit& limit, const NetworkOptions& options = {});

}  // namespace corvane::bridge
