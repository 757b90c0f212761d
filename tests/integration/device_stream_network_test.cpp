// Device streams on network targets, on both platforms (POSIX sockets, and
// Winsock under Wine): loopback peers that stream, close, reset, and take a
// write larger than the system's buffers.
#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bridge/command_table.h"
#include "device_stream_test_support.h"
#include "loopback_peer.h"

namespace corvane::bridge {
namespace {

using namespace stream_test;
using test::Loopback;
using test::LoopbackConnection;
using test::LoopbackListener;

// A device on 127.0.0.1 whose one connection the test drives.
struct Peer {
  std::optional<LoopbackListener> listener = LoopbackListener::open(Loopback::v4);
  std::optional<LoopbackConnection> connection;

  std::uint16_t port() const { return listener ? listener->port() : 0; }
  NetworkTarget target() const { return NetworkTarget{"127.0.0.1", port()}; }
  void send(std::string_view text) const {
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->send(text));
  }
};

// Opens a stream on `peer` and has the peer take its connection.
Result<std::string> open_on(DeviceStreams& streams, StreamOwner owner, Peer& peer, const Framing& framing) {
  auto id = streams.open(owner, peer.target(), framing);
  if (auto accepted = peer.listener ? peer.listener->accept_connection() : std::nullopt) {
    peer.connection.emplace(std::move(*accepted));
  }
  return id;
}

TEST(DeviceStreamNetwork, APeerThatStreamsThenClosesEndsTheStreamAfterEveryFrame) {
  Peer peer;
  ASSERT_NE(peer.port(), 0);
  DeviceStreams streams;
  auto id = open_on(streams, 1, peer, Framing{.length = 4096});
  ASSERT_TRUE(id.has_value()) << id.error().message;
  ASSERT_TRUE(peer.connection);
  // More than one read takes, sent just before the close: none of it is
  // lost to the close (which Winsock records only once).
  std::string sent;
  for (int i = 0; i < 200; ++i) sent += fmt::format("{:04}", i) + std::string(4092, static_cast<char>('a' + i % 26));
  peer.send(sent);
  peer.connection->close();
  const auto collected = collect(streams, 1, *id, 201);
  ASSERT_EQ(collected.frames.size(), 200U);
  for (std::size_t i = 0; i < 200; ++i) EXPECT_EQ(collected.frames[i], sent.substr(i * 4096, 4096));
  ASSERT_TRUE(collected.last.has_value());
  EXPECT_FALSE(collected.last->open);
  ASSERT_TRUE(collected.last->error.has_value());
  EXPECT_EQ(*collected.last->error,
            (Error{fmt::format("127.0.0.1:{}: the device closed the connection", peer.port()), ErrorCode::offline}));
}

TEST(DeviceStreamNetwork, AResetEndsTheStreamOffline) {
  Peer peer;
  DeviceStreams streams;
  auto id = open_on(streams, 1, peer, Framing{});
  ASSERT_TRUE(id.has_value()) << id.error().message;
  ASSERT_TRUE(peer.connection);
  peer.send("hello");
  EXPECT_EQ(collect(streams, 1, *id, 1).frames, std::vector<std::string>{"hello"});
  peer.connection->reset();
  auto end = read_now(streams, 1, *id);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->open);
  ASSERT_TRUE(end->error.has_value());
  // Wine reports a reset as an orderly end; Windows and POSIX as a reset. Offline either way.
  EXPECT_EQ(end->error->code, ErrorCode::offline);
  EXPECT_NE(end->error->message.find(fmt::format("127.0.0.1:{}", peer.port())), std::string::npos);
}

// A write larger than the system's buffers goes out whole (on Windows the
// socket is non-blocking for its event wait), while reads go on beside it.
TEST(DeviceStreamNetwork, AWriteGoesOutWholeBesideTheReads) {
  Peer peer;
  DeviceStreams streams;
  auto id = open_on(streams, 1, peer, Framing{.until = {'\n'}});
  ASSERT_TRUE(id.has_value()) << id.error().message;
  ASSERT_TRUE(peer.connection);
  std::string display(32 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < display.size(); i += 997) display[i] = static_cast<char>('a' + i % 26);
  std::future<std::string> received = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(300ms);  // the peer does not read yet
    return peer.connection->receive(display.size());
  });
  peer.send("ack 1\n");
  const auto written = streams.write(1, *id, bytes_of(display));
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(received.get(), display);
  EXPECT_EQ(collect(streams, 1, *id, 1).frames, std::vector<std::string>{"ack 1\n"});
}

TEST(DeviceStreamNetwork, FramesOfTwoStreamsNeverMix) {
  Peer first;
  Peer second;
  DeviceStreams streams;
  auto a = open_on(streams, 1, first, Framing{.until = {'\n'}});
  auto b = open_on(streams, 1, second, Framing{.until = {'\n'}});
  ASSERT_TRUE(a.has_value() && b.has_value());
  std::thread one([&] {
    for (int i = 0; i < 500; ++i) first.send(fmt::format("a{}\n", i));
  });
  std::thread two([&] {
    for (int i = 0; i < 500; ++i) second.send(fmt::format("b{}\n", i));
  });
  one.join();
  two.join();
  const auto from_a = collect(streams, 1, *a, 500).frames;
  const auto from_b = collect(streams, 1, *b, 500).frames;
  ASSERT_EQ(from_a.size(), 500U);
  ASSERT_EQ(from_b.size(), 500U);
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(from_a[static_cast<std::size_t>(i)], fmt::format("a{}\n", i));
    EXPECT_EQ(from_b[static_cast<std::size_t>(i)], fmt::format("b{}\n", i));
  }
}

// A page that reloads while its open is still connecting leaves nothing open.
TEST(DeviceStreamNetwork, AnOpenWhosePageWentMeanwhileLetsItsDeviceGo) {
  Peer peer;
  std::promise<void> resolving;
  std::promise<void> page_gone;
  auto gone = page_gone.get_future().share();
  DeviceStreamOptions options;
  options.network.resolve = [&resolving, gone](std::string_view, std::uint16_t) {
    resolving.set_value();
    gone.wait();
    return std::expected<std::vector<ResolvedAddress>, base::IoError>(std::vector{ResolvedAddress{"127.0.0.1"}});
  };
  DeviceStreams streams(options);
  auto opened =
      std::async(std::launch::async, [&] { return streams.open(1, NetworkTarget{"scale.test", peer.port()}, {}); });
  resolving.get_future().wait();
  streams.close_owned_by(1);
  page_gone.set_value();
  const auto id = opened.get();
  EXPECT_EQ(id.error(), (Error{"the page that opened it is gone", ErrorCode::cancelled}));
  EXPECT_EQ(streams.open_count(), 0U);
  // The owner's later opens are its own again.
  EXPECT_TRUE(streams.open(1, peer.target(), Framing{}).has_value());
}

// Eight streams fill one wait (with the wake-up, on Windows); the eighth is
// read like the first, a ninth is refused, and one closed makes room.
TEST(DeviceStreamNetwork, AtMostEightStreamsAreOpenAndEachIsRead) {
  std::vector<std::unique_ptr<Peer>> peers;
  DeviceStreams streams;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < MAX_OPEN_STREAMS; ++i) {
    peers.push_back(std::make_unique<Peer>());
    auto id = open_on(streams, 1, *peers.back(), Framing{});
    ASSERT_TRUE(id.has_value()) << id.error().message;
    ids.push_back(*id);
  }
  EXPECT_EQ(streams.open(2, peers.front()->target(), Framing{}).error(),
            (Error{"too many open device streams", ErrorCode::refused}));
  for (std::size_t i = MAX_OPEN_STREAMS; i-- > 0;) {
    peers[i]->send(fmt::format("stream {}", i));
    EXPECT_EQ(collect(streams, 1, ids[i], 1).frames, std::vector<std::string>{fmt::format("stream {}", i)});
  }
  ASSERT_TRUE(streams.close(1, ids.front()).has_value());
  EXPECT_TRUE(streams.open(2, peers.front()->target(), Framing{}).has_value());
}

TEST(DeviceStreamNetwork, SilenceEndsAFrameOnTheReactorsClock) {
  Peer peer;
  DeviceStreams streams;
  auto id = open_on(streams, 1, peer, Framing{.idle = 30ms});
  ASSERT_TRUE(id.has_value());
  peer.send("CALLER-ID 0912");
  // No byte ends this frame: only the silence after it does.
  EXPECT_EQ(collect(streams, 1, *id, 1).frames, std::vector<std::string>{"CALLER-ID 0912"});
}

#ifndef _WIN32
// The stream's own end of the connection, found among this process's
// descriptors by the address the peer sees it at (a POSIX process can list
// its descriptors; the option is set by the same code on both platforms).
int stream_side_of(const LoopbackConnection& peer) {
  const int peer_fd = static_cast<int>(peer.native());
  sockaddr_in wanted{};
  socklen_t length = sizeof wanted;
  if (getpeername(peer_fd, reinterpret_cast<sockaddr*>(&wanted), &length) != 0) return -1;
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (fd == peer_fd || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) continue;
    if (size == sizeof local && local.sin_family == AF_INET && local.sin_port == wanted.sin_port &&
        local.sin_addr.s_addr == wanted.sin_addr.s_addr) {
      return fd;
    }
  }
  return -1;
}

// A scale's "W", then a display's text: small writes that wait for no
// answer. Nagle's algorithm would hold the second until the device's delayed
// acknowledgement of the first (40 ms); the stream's connection does not.
TEST(DeviceStreamNetwork, AStreamsWritesAreNotHeldForTheDevicesAcknowledgement) {
  Peer peer;
  DeviceStreams streams;
  auto id = open_on(streams, 1, peer, Framing{});
  ASSERT_TRUE(id.has_value()) << id.error().message;
  ASSERT_TRUE(peer.connection);
  const int fd = stream_side_of(*peer.connection);
  ASSERT_GE(fd, 0);
  int no_delay = 0;
  socklen_t length = sizeof no_delay;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &length), 0);
  EXPECT_NE(no_delay, 0);
}
#endif

}  // namespace
}  // namespace corvane::bridge
