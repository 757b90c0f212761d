#include <gtest/gtest.h>

#include <future>
#include <numeric>
#include <string>

#include "bridge/network.h"
#include "loopback_peer.h"

namespace corvane::bridge {
namespace {

using test::Loopback;
using test::LoopbackListener;
using namespace std::chrono_literals;

std::string label_for(std::string_view host, std::uint16_t port) {
  return std::string(host) + ":" + std::to_string(port);
}

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 256) % 256);
  return bytes;
}

std::vector<std::uint8_t> every_byte_value() {
  std::vector<std::uint8_t> bytes(256);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  return bytes;
}

// Sends to a listener that reads everything, and returns what it received.
std::optional<std::vector<std::uint8_t>> round_trip(const LoopbackListener& listener, std::string_view host,
                                                   std::span<const std::uint8_t> data, const NetworkOptions& options,
                                                   Result<void>& sent) {
  auto received = std::async(std::launch::async, [&] { return listener.accept_and_read_to_end(); });
  sent = write_network(host, listener.port(), data, options);
  return received.get();
}

Resolver fixed_answer(std::vector<ResolvedAddress> addresses) {
  return [addresses](std::string_view, std::uint16_t) -> std::expected<std::vector<ResolvedAddress>, base::IoError> {
    return addresses;
  };
}

TEST(Network, BytesArriveIntactAndTheStreamEnds) {
  auto listener = LoopbackListener::open(Loopback::v4);
  ASSERT_TRUE(listener);
  const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
      {"one byte", {0x1b}}, {"64 KiB", pattern(64 * 1024)}, {"every byte value", every_byte_value()}};
  for (const auto& [what, data] : cases) {
    SCOPED_TRACE(what);
    Result<void> sent;
    const auto received = round_trip(*listener, "127.0.0.1", data, {}, sent);
    EXPECT_TRUE(sent) << sent.error().message;
    // The reader stops only at end of stream, so arriving at all means the sender ended it.
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, data);
  }
}

TEST(Network, LiteralsSkipTheResolverAndNamesUseIt) {
  auto listener = LoopbackListener::open(Loopback::v4);
  ASSERT_TRUE(listener);
  const auto data = pattern(100);
  NetworkOptions options;
  options.resolve = [](std::string_view host, std::uint16_t) -> std::expected<std::vector<ResolvedAddress>, base::IoError> {
    ADD_FAILURE() << "resolver asked for " << host;
    return std::unexpected(base::IoError{base::IoKind::other, "unexpected"});
  };
  Result<void> sent;
  EXPECT_EQ(round_trip(*listener, "127.0.0.1", data, options, sent), data);
  EXPECT_TRUE(sent);

  // The system resolver, with a name /etc/hosts answers.
  EXPECT_EQ(round_trip(*listener, "localhost", data, {}, sent), data);
  EXPECT_TRUE(sent) << sent.error().message;
}

TEST(Network, Ipv6Loopback) {
  auto listener = LoopbackListener::open(Loopback::v6);
  if (!listener) GTEST_SKIP() << "this machine has no IPv6 loopback";
  const auto data = pattern(1000);
  Result<void> sent;
  EXPECT_EQ(round_trip(*listener, "::1", data, {}, sent), data);
  EXPECT_TRUE(sent) << sent.error().message;
}

TEST(Network, TriesAddressesInOrderUntilOneAccepts) {
  auto listener = LoopbackListener::open(Loopback::v4);
  ASSERT_TRUE(listener);
  const auto data = pattern(10);
  NetworkOptions options;
  // Only 127.0.0.1 listens on this port; the rest of 127/8 refuses.
  options.resolve = fixed_answer({{"127.0.0.2"}, {"127.0.0.1"}});
  Result<void> sent;
  EXPECT_EQ(round_trip(*listener, "printer.test", data, options, sent), data);
  EXPECT_TRUE(sent) << sent.error().message;
}

TEST(Network, FailuresNameTheTarget) {
  const std::uint16_t port = test::unused_port();
  ASSERT_NE(port, 0);
  const std::string label = label_for("printer.test", port);
  const auto refused = error_from_io(label, test::connection_refused_error());
  const auto unusable =
      write_network("printer.test", port, pattern(1), {.resolve = fixed_answer({{"not an address"}})});
  ASSERT_FALSE(unusable);

  struct Case {
    const char* what;
    Resolver resolve;
    Error expected;
  };
  const Case cases[] = {
      {"refused", fixed_answer({{"127.0.0.1"}}), refused},
      {"the last address's error", fixed_answer({{"not an address"}, {"127.0.0.1"}}), refused},
      {"the last address's error, other order", fixed_answer({{"127.0.0.1"}, {"not an address"}}), unusable.error()},
      {"no address", fixed_answer({}), Error{label + ": no address", ErrorCode::offline}},
      {"resolver error",
       [](std::string_view, std::uint16_t) -> std::expected<std::vector<ResolvedAddress>, base::IoError> {
         return std::unexpected(base::IoError{base::IoKind::not_found, "Name or service not known"});
       },
       Error{label + ": cannot resolve: Name or service not known", ErrorCode::offline}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto sent = write_network("printer.test", port, pattern(1), {.resolve = c.resolve});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), c.expected);
  }
  EXPECT_NE(unusable.error().code, ErrorCode::offline) << unusable.error().message;
  EXPECT_TRUE(unusable.error().message.starts_with(label + ": ")) << unusable.error().message;
}

TEST(Network, RefusedLiteral) {
  const std::uint16_t port = test::unused_port();
  ASSERT_NE(port, 0);
  const auto sent = write_network("127.0.0.1", port, pattern(1));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), error_from_io(label_for("127.0.0.1", port), test::connection_refused_error()));
}

TEST(Network, ConnectTimesOutWhenNobodyAnswers) {
  // A listener whose queue of unaccepted connections is full lets new ones wait unanswered.
  auto listener = LoopbackListener::open(Loopback::v4, 0);
  ASSERT_TRUE(listener);
  NetworkOptions options;
  options.connect_timeout = 200ms;
  std::optional<Error> failure;
  for (int attempt = 0; attempt < 8 && !failure; ++attempt) {
    if (auto sent = write_network("127.0.0.1", listener->port(), {}, options); !sent) failure = sent.error();
  }
  ASSERT_TRUE(failure) << "the system never stopped queueing connections";
  EXPECT_EQ(*failure, error_from_io(label_for("127.0.0.1", listener->port()), test::timed_out_error()));
}

TEST(Network, PeerThatNeverReadsFailsAfterTheSendTimeout) {
  // Connections wait in the listener's queue, never accepted and never read.
  auto listener = LoopbackListener::open(Loopback::v4);
  ASSERT_TRUE(listener);
  const std::vector<std::uint8_t> data(64 * 1024 * 1024, 0x55);
  NetworkOptions options;
  options.send_timeout = 300ms;
  const auto sent = write_network("127.0.0.1", listener->port(), data, options);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code, ErrorCode::offline);
  EXPECT_TRUE(sent.error().message.starts_with(label_for("127.0.0.1", listener->port()) + ": "))
      << sent.error().message;
}

}  // namespace
}  // namespace corvane::bridge
