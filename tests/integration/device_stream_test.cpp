// Device streams against real peers: pseudo-terminals for a scanner and a
// streaming scale (and one whose other end closes: an adapter pulled), and
// loopback TCP peers that stream, close and reset.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "bridge/command_table.h"
#include "bridge/device_stream.h"

namespace corvane::bridge {
namespace {

using namespace std::chrono_literals;

struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int value) : fd(value) {}
  Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// A pseudo-terminal: the stream opens the port side, the test plays the device.
struct Pty {
  Descriptor device;
  Descriptor port;  // kept open so the line settings outlive the stream's open
  std::string path;

  Pty() {
    int device_fd = -1;
    int port_fd = -1;
    if (openpty(&device_fd, &port_fd, nullptr, nullptr, nullptr) != 0) return;
    device.fd = device_fd;
    port.fd = port_fd;
    path = ttyname(port_fd);
  }
  void send(std::string_view text) const { ASSERT_EQ(::write(device.fd, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  std::string receive(std::size_t count) const {
    std::string got;
    char buffer[256];
    while (got.size() < count) {
      pollfd entry{device.fd, POLLIN, 0};
      if (poll(&entry, 1, 10'000) != 1) break;
      const ssize_t n = ::read(device.fd, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  SerialTarget target() const { return SerialTarget{path, 9600}; }
};

DeviceStreamOptions pty_options() {
  DeviceStreamOptions options;
  options.serial.accept_pseudo_terminals = true;
  return options;
}

// A read waited for on this thread.
Result<StreamRead> read_now(DeviceStreams& streams, StreamOwner owner, const std::string& id,
                            std::chrono::milliseconds wait = 10s) {
  std::promise<Result<StreamRead>> answer;
  auto answered = answer.get_future();
  streams.read(owner, id, wait, [&answer](Result<StreamRead> read) { answer.set_value(std::move(read)); });
  return answered.get();
}

std::vector<std::string> texts_of(const std::vector<Frame>& frames) {
  std::vector<std::string> texts;
  for (const auto& frame : frames) texts.emplace_back(frame.begin(), frame.end());
  return texts;
}

// Reads until `count` frames came or the stream ended.
std::vector<std::string> collect(DeviceStreams& streams, StreamOwner owner, const std::string& id, std::size_t count) {
  std::vector<std::string> texts;
  while (texts.size() < count) {
    auto read = read_now(streams, owner, id);
    if (!read) break;
    for (auto& text : texts_of(read->frames)) texts.push_back(std::move(text));
    if (!read->open || read->frames.empty()) break;
  }
  return texts;
}

Framing until_cr() { return Framing{.until = {'\r'}}; }

TEST(DeviceStreamSerial, AScannersCodesArriveAsFramesInOrder) {
  Pty scanner;
  ASSERT_FALSE(scanner.path.empty());
  DeviceStreams streams(pty_options());
  auto id = streams.open(1, scanner.target(), until_cr());
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_EQ(id->size(), 32U);
  scanner.send("4006381333931\r59012");
  scanner.send("34123457\r");
  EXPECT_EQ(collect(streams, 1, *id, 2), (std::vector<std::string>{"4006381333931\r", "5901234123457\r"}));
  // Nothing waits: a read with no time returns at once, empty and open.
  auto empty = read_now(streams, 1, *id, 0ms);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->frames.empty());
  EXPECT_TRUE(empty->open);
  // The page writes to the device on the same stream.
  ASSERT_TRUE(streams.write(1, *id, std::vector<std::uint8_t>{'W', '\r'}).has_value());
  EXPECT_EQ(scanner.receive(2), "W\r");
  ASSERT_TRUE(streams.close(1, *id).has_value());
  EXPECT_EQ(streams.close(1, *id).error(), (Error{"no open stream `" + *id + "`", ErrorCode::failed}));
}

TEST(DeviceStreamSerial, AWaitingReadIsAnsweredByTheFirstFrameAndOnlyOneWaits) {
  Pty scale;
  DeviceStreams streams(pty_options());
  auto id = streams.open(1, scale.target(), Framing{.until = {'\r', '\n'}});
  ASSERT_TRUE(id.has_value()) << id.error().message;
  std::promise<Result<StreamRead>> first;
  auto answered = first.get_future();
  streams.read(1, *id, 20s, [&first](Result<StreamRead> read) { first.set_value(std::move(read)); });
  auto second = read_now(streams, 1, *id, 1s);
  EXPECT_EQ(second.error(), (Error{"a read is already waiting on this stream", ErrorCode::failed}));
  EXPECT_EQ(answered.wait_for(200ms), std::future_status::timeout);
  scale.send("ST,GS,+0001.25kg\r\n");
  ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
  auto read = answered.get();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(texts_of(read->frames), std::vector<std::string>{"ST,GS,+0001.25kg\r\n"});
  // A read whose time runs out answers empty, still open.
  auto timed_out = read_now(streams, 1, *id, 50ms);
  ASSERT_TRUE(timed_out.has_value());
  EXPECT_TRUE(timed_out->frames.empty());
  EXPECT_TRUE(timed_out->open);
}

TEST(DeviceStreamSerial, AStreamingScaleWithNobodyReadingKeepsTheNewestAndCountsTheRest) {
  Pty scale;
  DeviceStreams streams(pty_options());
  auto id = streams.open(1, scale.target(), Framing{.until = {'\n'}});
  ASSERT_TRUE(id.has_value()) << id.error().message;
  std::string burst;
  for (int i = 0; i < 10'000; ++i) burst += fmt::format("{:05}\n", i);
  std::thread device([&] {
    for (std::size_t at = 0; at < burst.size(); at += 600) scale.send(std::string_view(burst).substr(at, 600));
  });
  device.join();
  // The last frame has arrived once a read after a pause still ends with it.
  std::vector<std::string> frames;
  std::uint64_t dropped = 0;
  for (int tries = 0; tries < 100 && (frames.empty() || frames.back() != "09999\n"); ++tries) {
    std::this_thread::sleep_for(50ms);
    auto read = read_now(streams, 1, *id, 0ms);
    ASSERT_TRUE(read.has_value());
    dropped += read->dropped;
    for (auto& text : texts_of(read->frames)) frames.push_back(std::move(text));
  }
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), "09999\n");
  EXPECT_EQ(frames.size() + dropped, 10'000U);
  EXPECT_GT(dropped, 0U);
  // What was kept is in order, oldest first, with no gap inside one read's batch.
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_LT(frames[i - 1], frames[i]);
}

TEST(DeviceStreamSerial, AnUnpluggedAdapterEndsTheStreamAfterItsLastFrames) {
  Pty scanner;
  DeviceStreams streams(pty_options());
  auto id = streams.open(1, scanner.target(), until_cr());
  ASSERT_TRUE(id.has_value()) << id.error().message;
  scanner.send("123\r45");
  std::this_thread::sleep_for(100ms);
  scanner.device.reset();  // the other end goes: a hang-up
  scanner.port.reset();
  std::vector<std::string> frames;
  std::optional<StreamRead> last;
  for (int tries = 0; tries < 20; ++tries) {
    auto read = read_now(streams, 1, *id);
    ASSERT_TRUE(read.has_value());
    for (auto& text : texts_of(read->frames)) frames.push_back(std::move(text));
    if (!read->open) {
      last = std::move(*read);
      break;
    }
  }
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(frames, (std::vector<std::string>{"123\r", "45"}));
  ASSERT_TRUE(last->error.has_value());
  EXPECT_EQ(last->error->code, ErrorCode::no_device);
  // Nothing retries: it stays ended, writes say why, and a close frees it.
  auto again = read_now(streams, 1, *id, 0ms);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->open);
  EXPECT_EQ(streams.write(1, *id, std::vector<std::uint8_t>{'x'}).error().code, ErrorCode::no_device);
  EXPECT_TRUE(streams.close(1, *id).has_value());
}

TEST(DeviceStreamSerial, APortInAStreamRefusesEveryOtherUserUntilItCloses) {
  Pty scanner;
  DeviceStreams streams(pty_options());
  auto id = streams.open(1, scanner.target(), until_cr());
  ASSERT_TRUE(id.has_value()) << id.error().message;
  const Error held{"`" + scanner.path + "` is open as a device stream", ErrorCode::refused};
  EXPECT_EQ(streams.ensure_not_streaming(scanner.target()).error(), held);
  EXPECT_EQ(streams.open(2, scanner.target(), until_cr()).error(), held);
  // The rows that write to a port ask first.
  const CommandContext context{std::make_shared<CardTerminals>(), std::shared_ptr<DeviceStreams>(&streams, [](auto*) {}), 2};
  const auto target = fmt::format(R"({{"kind":"serial","path":"{}","baud":9600}})", scanner.path);
  for (const auto& [name, body] :
       {std::pair{"print_raw", fmt::format(R"({{"target":{},"data":"SGk="}})", target)},
        std::pair{"device_exchange", fmt::format(R"({{"target":{},"data":"Vw==","read":{{"max":8}}}})", target)},
        std::pair{"receipt_printer_status", fmt::format(R"({{"target":{}}})", target)}}) {
    SCOPED_TRACE(name);
    const Command& command = *find_command(name);
    auto work = command.prepare(take_arguments(command, *base::parse_json(body)), context);
    ASSERT_TRUE(work.has_value());
    EXPECT_EQ(work->job().error(), held);
  }
  EXPECT_TRUE(scanner.receive(0).empty());
  ASSERT_TRUE(streams.close(1, *id).has_value());
  EXPECT_TRUE(streams.ensure_not_streaming(scanner.target()).has_value());
  auto reopened = streams.open(2, scanner.target(), until_cr());
  EXPECT_TRUE(reopened.has_value()) << reopened.error().message;
}

TEST(DeviceStreamSerial, AStreamBelongsToItsDocumentAlone) {
  Pty scanner;
  DeviceStreams streams(pty_options());
  auto id = streams.open(1, scanner.target(), until_cr());
  ASSERT_TRUE(id.has_value()) << id.error().message;
  scanner.send("777\r");
  const Error unknown{"no open stream `" + *id + "`", ErrorCode::failed};
  // Another document (another window, a print window) gets the words an unknown id gets.
  EXPECT_EQ(read_now(streams, 2, *id, 0ms).error(), unknown);
  EXPECT_EQ(streams.write(2, *id, std::vector<std::uint8_t>{'x'}).error(), unknown);
  EXPECT_EQ(streams.close(2, *id).error(), unknown);
  streams.close_owned_by(2);
  EXPECT_EQ(collect(streams, 1, *id, 1), std::vector<std::string>{"777\r"});

  // The document ends: a read that waits answers closed, the port is free.
  std::promise<Result<StreamRead>> waiting;
  auto answered = waiting.get_future();
  streams.read(1, *id, 30s, [&waiting](Result<StreamRead> read) { waiting.set_value(std::move(read)); });
  streams.close_owned_by(1);
  ASSERT_EQ(answered.wait_for(5s), std::future_status::ready);
  auto read = answered.get();
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->open);
  EXPECT_EQ(streams.open_count(), 0U);
  EXPECT_EQ(read_now(streams, 1, *id, 0ms).error(), unknown);
  EXPECT_TRUE(streams.open(3, scanner.target(), until_cr()).has_value());
}

// --- network peers ----------------------------------------------------------

// A listening socket on 127.0.0.1 whose one connection the test drives.
struct Peer {
  Descriptor listener;
  Descriptor connection;
  std::uint16_t port = 0;

  Peer() {
    listener.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener.fd, 8) != 0 ||
        getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port = ntohs(address.sin_port);
  }
  void accept_one() {
    pollfd entry{listener.fd, POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 10'000), 1);
    connection.fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(connection.fd, 0);
  }
  void send(std::string_view text) const {
    ASSERT_EQ(::send(connection.fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  void reset() {
    const linger abort_on_close{1, 0};
    setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    connection.reset();
  }
  NetworkTarget target() const { return NetworkTarget{"127.0.0.1", port}; }
};

Result<std::string> open_on(DeviceStreams& streams, StreamOwner owner, Peer& peer, const Framing& framing) {
  auto id = streams.open(owner, peer.target(), framing);
  peer.accept_one();
  return id;
}

TEST(DeviceStreamNetwork, APeerThatStreamsThenClosesEndsTheStreamOffline) {
  Peer peer;
  ASSERT_NE(peer.port, 0);
  DeviceStreams streams;
  auto id = open_on(streams, 1, peer, Framing{.length = 4});
  ASSERT_TRUE(id.has_value()) << id.error().message;
  for (int i = 0; i < 50; ++i) peer.send(fmt::format("{:04}", i));
  const auto frames = collect(streams, 1, *id, 50);
  ASSERT_EQ(frames.size(), 50U);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(frames[static_cast<std::size_t>(i)], fmt::format("{:04}", i));
  peer.connection.reset();
  auto end = read_now(streams, 1, *id);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->open);
  ASSERT_TRUE(end->error.has_value());
  EXPECT_EQ(*end->error,
            (Error{fmt::format("127.0.0.1:{}: the device closed the connection", peer.port), ErrorCode::offline}));
}

TEST(DeviceStreamNetwork, AResetEndsTheStreamOffline) {
  Peer peer;
  DeviceStreams streams;
  auto id = open_on(streams, 1, peer, Framing{});
  ASSERT_TRUE(id.has_value()) << id.error().message;
  peer.send("hello");
  EXPECT_EQ(collect(streams, 1, *id, 1), std::vector<std::string>{"hello"});
  peer.reset();
  auto end = read_now(streams, 1, *id);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->open);
  ASSERT_TRUE(end->error.has_value());
  EXPECT_EQ(end->error->code, ErrorCode::offline);
  EXPECT_NE(end->error->message.find(fmt::format("127.0.0.1:{}", peer.port)), std::string::npos);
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
  const auto from_a = collect(streams, 1, *a, 500);
  const auto from_b = collect(streams, 1, *b, 500);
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
  auto opened = std::async(std::launch::async, [&] { return streams.open(1, NetworkTarget{"scale.test", peer.port}, {}); });
  resolving.get_future().wait();
  streams.close_owned_by(1);
  page_gone.set_value();
  const auto id = opened.get();
  EXPECT_EQ(id.error(), (Error{"the page that opened it is gone", ErrorCode::cancelled}));
  EXPECT_EQ(streams.open_count(), 0U);
  // The owner's later opens are its own again.
  EXPECT_TRUE(streams.open(1, peer.target(), Framing{}).has_value());
}

TEST(DeviceStreamNetwork, AtMostEightStreamsAreOpenAtOnce) {
  Peer peer;
  DeviceStreams streams;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < MAX_OPEN_STREAMS; ++i) {
    auto id = streams.open(1, peer.target(), Framing{});
    ASSERT_TRUE(id.has_value()) << id.error().message;
    ids.push_back(*id);
  }
  EXPECT_EQ(streams.open(2, peer.target(), Framing{}).error(),
            (Error{"too many open device streams", ErrorCode::refused}));
  ASSERT_TRUE(streams.close(1, ids.front()).has_value());
  EXPECT_TRUE(streams.open(2, peer.target(), Framing{}).has_value());
}

// The stream's own end of the connection, found among this process's
// descriptors by the address the peer sees it at.
int stream_side_of(const Peer& peer) {
  sockaddr_in wanted{};
  socklen_t length = sizeof wanted;
  if (getpeername(peer.connection.fd, reinterpret_cast<sockaddr*>(&wanted), &length) != 0) return -1;
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (fd == peer.connection.fd || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) continue;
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
  const int fd = stream_side_of(peer);
  ASSERT_GE(fd, 0);
  int no_delay = 0;
  socklen_t length = sizeof no_delay;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &length), 0);
  EXPECT_NE(no_delay, 0);
}

TEST(DeviceStreamNetwork, SilenceEndsAFrameOnTheReactorsClock) {
  Peer peer;
  DeviceStreams streams;
  auto id = open_on(streams, 1, peer, Framing{.idle = 30ms});
  ASSERT_TRUE(id.has_value());
  peer.send("CALLER-ID 0912");
  // No byte ends this frame: only the silence after it does.
  EXPECT_EQ(collect(streams, 1, *id, 1), std::vector<std::string>{"CALLER-ID 0912"});
}

}  // namespace
}  // namespace corvane::bridge
