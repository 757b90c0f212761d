// Device streams on the Windows roads under Wine: the comm functions on a
// COM port the fixture maps to a pseudo-terminal (COM9 a device that
// answers commands: a scanner's code, a scale's weight, a burst of frames;
// COM10 an adapter that says its last bytes and is pulled), and Winsock
// connections to loopback peers that stream, close and reset.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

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

// Reads until `count` frames came or the stream ended: the frames, and the
// last read (which says whether it ended, and why).
struct Collected {
  std::vector<std::string> frames;
  std::optional<StreamRead> last;
};
Collected collect(DeviceStreams& streams, StreamOwner owner, const std::string& id, std::size_t count) {
  Collected collected;
  while (collected.frames.size() < count) {
    auto read = read_now(streams, owner, id);
    if (!read) break;
    for (auto& text : texts_of(read->frames)) collected.frames.push_back(std::move(text));
    const bool ended = !read->open || read->frames.empty();
    collected.last = std::move(*read);
    if (ended) break;
  }
  return collected;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// --- COM ports --------------------------------------------------------------

const SerialTarget com9{"COM9", 9600};
const SerialTarget com10{"COM10", 9600};

TEST(DeviceStreamWineSerial, AScannersCodeAndAScalesAnswerArriveOnTheStream) {
  DeviceStreams streams;
  auto id = streams.open(1, com9, Framing{.until = {'\r'}});
  ASSERT_TRUE(id.has_value()) << id.error().message;
  // The device speaks only when asked, so nothing arrives before the reads.
  ASSERT_TRUE(streams.write(1, *id, bytes_of("C")).has_value());
  EXPECT_EQ(collect(streams, 1, *id, 1).frames, std::vector<std::string>{"4006381333931\r"});
  // A read waits for the next frame; the page's write asks for it.
  std::promise<Result<StreamRead>> waiting;
  auto answered = waiting.get_future();
  streams.read(1, *id, 20s, [&waiting](Result<StreamRead> read) { waiting.set_value(std::move(read)); });
  EXPECT_EQ(answered.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(streams.write(1, *id, bytes_of("W")).has_value());
  ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
  auto weight = answered.get();
  ASSERT_TRUE(weight.has_value());
  EXPECT_EQ(texts_of(weight->frames), std::vector<std::string>{"ST,GS,+0001.25kg\r"});
  ASSERT_TRUE(streams.close(1, *id).has_value());
}

TEST(DeviceStreamWineSerial, ABurstWithNobodyReadingKeepsTheNewestAndCountsTheRest) {
  DeviceStreams streams;
  auto id = streams.open(1, com9, Framing{.until = {'\n'}});
  ASSERT_TRUE(id.has_value()) << id.error().message;
  ASSERT_TRUE(streams.write(1, *id, bytes_of("B")).has_value());  // 10,000 frames "00000\n".."09999\n"
  std::vector<std::string> frames;
  std::uint64_t dropped = 0;
  for (int tries = 0; tries < 200 && (frames.empty() || frames.back() != "09999\n"); ++tries) {
    std::this_thread::sleep_for(100ms);
    auto read = read_now(streams, 1, *id, 0ms);
    ASSERT_TRUE(read.has_value());
    dropped += read->dropped;
    for (auto& text : texts_of(read->frames)) frames.push_back(std::move(text));
  }
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), "09999\n");
  EXPECT_EQ(frames.size() + dropped, 10'000U);
  EXPECT_GT(dropped, 0U);
  EXPECT_LE(frames.size(), MAX_QUEUED_FRAMES * 2);
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_LT(frames[i - 1], frames[i]);
}

TEST(DeviceStreamWineSerial, APortInAStreamRefusesEveryOtherUserUntilItCloses) {
  DeviceStreams streams;
  auto id = streams.open(1, com9, Framing{.until = {'\r'}});
  ASSERT_TRUE(id.has_value()) << id.error().message;
  // Port names are case-insensitive and may come in the device namespace.
  for (const std::string& path : {std::string("COM9"), std::string("com9"), std::string("\\\\.\\COM9")}) {
    SCOPED_TRACE(path);
    const Error held{"`" + path + "` is open as a device stream", ErrorCode::refused};
    EXPECT_EQ(streams.ensure_not_streaming(SerialTarget{path, 9600}).error(), held);
    EXPECT_EQ(streams.open(2, SerialTarget{path, 9600}, Framing{}).error(), held);
  }
  const CommandContext context{std::make_shared<CardTerminals>(), std::shared_ptr<DeviceStreams>(&streams, [](auto*) {}), 2};
  const std::string target = R"({"kind":"serial","path":"COM9","baud":9600})";
  for (const auto& [name, body] :
       {std::pair{"print_raw", fmt::format(R"({{"target":{},"data":"Qw=="}})", target)},
        std::pair{"device_exchange", fmt::format(R"({{"target":{},"data":"Vw==","read":{{"max":8}}}})", target)}}) {
    SCOPED_TRACE(name);
    const Command& command = *find_command(name);
    auto work = command.prepare(take_arguments(command, *base::parse_json(body)), context);
    ASSERT_TRUE(work.has_value());
    EXPECT_EQ(work->job().error(), (Error{"`COM9` is open as a device stream", ErrorCode::refused}));
  }
  // Nothing reached the device: it would have answered "C" with a code.
  auto quiet = read_now(streams, 1, *id, 300ms);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_TRUE(quiet->frames.empty());
  ASSERT_TRUE(streams.close(1, *id).has_value());
  // Closed, the port is free at once: the system's handle is gone too.
  EXPECT_TRUE(streams.ensure_not_streaming(com9).has_value());
  auto answer = exchange_serial("COM9", 9600, bytes_of("W"),
                                ReadLimit{.max = 64, .until = bytes_of("\r"), .timeout = 2000ms});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->data, bytes_of("ST,GS,+0001.25kg\r"));
}

TEST(DeviceStreamWineSerial, APulledAdapterEndsTheStreamAfterItsLastFrames) {
  DeviceStreams streams;
  auto id = streams.open(1, com10, Framing{.until = {'\r'}});
  ASSERT_TRUE(id.has_value()) << id.error().message;
  ASSERT_TRUE(streams.write(1, *id, bytes_of("Q")).has_value());  // "123\r45", then the pseudo-terminal closes
  const auto collected = collect(streams, 1, *id, 3);
  EXPECT_EQ(collected.frames, (std::vector<std::string>{"123\r", "45"}));
  ASSERT_TRUE(collected.last.has_value());
  EXPECT_FALSE(collected.last->open);
  ASSERT_TRUE(collected.last->error.has_value());
  EXPECT_EQ(collected.last->error->code, ErrorCode::no_device) << collected.last->error->message;
  EXPECT_TRUE(streams.close(1, *id).has_value());
}

// --- Winsock peers ----------------------------------------------------------

struct Winsock {
  Winsock() {
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~Winsock() { WSACleanup(); }
  Winsock(const Winsock&) = delete;
  Winsock& operator=(const Winsock&) = delete;
};

struct OwnedSocket {
  SOCKET socket = INVALID_SOCKET;
  OwnedSocket() = default;
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  ~OwnedSocket() { reset(); }
  void reset() {
    if (socket != INVALID_SOCKET) closesocket(socket);
    socket = INVALID_SOCKET;
  }
};

// A listening socket on 127.0.0.1 whose one connection the test drives.
struct Peer {
  Winsock session;
  OwnedSocket listener;
  OwnedSocket connection;
  std::uint16_t port = 0;

  Peer() {
    listener.socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (bind(listener.socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.socket, 8) != 0 ||
        getsockname(listener.socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port = ntohs(address.sin_port);
  }
  void accept_one() {
    fd_set readable{};
    readable.fd_count = 1;
    readable.fd_array[0] = listener.socket;
    timeval limit{10, 0};
    ASSERT_EQ(select(0, &readable, nullptr, nullptr, &limit), 1);
    connection.socket = accept(listener.socket, nullptr, nullptr);
    ASSERT_NE(connection.socket, INVALID_SOCKET);
  }
  void send(std::string_view text) const {
    ASSERT_EQ(::send(connection.socket, text.data(), static_cast<int>(text.size()), 0), static_cast<int>(text.size()));
  }
  std::string receive(std::size_t count) const {
    std::string got(count, '\0');
    std::size_t at = 0;
    while (at < count) {
      const int n = recv(connection.socket, got.data() + at, static_cast<int>(count - at), 0);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    got.resize(at);
    return got;
  }
  void reset() {
    const linger abort_on_close{1, 0};
    setsockopt(connection.socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_on_close),
               sizeof abort_on_close);
    connection.reset();
  }
  NetworkTarget target() const { return NetworkTarget{"127.0.0.1", port}; }
};

Result<std::string> open_on(DeviceStreams& streams, StreamOwner owner, Peer& peer, const Framing& framing) {
  auto id = streams.open(owner, peer.target(), framing);
  peer.accept_one();
  return id;
}

TEST(DeviceStreamWineNetwork, APeerThatStreamsThenClosesEndsTheStreamAfterEveryFrame) {
  Peer peer;
  ASSERT_NE(peer.port, 0);
  DeviceStreams streams;
  auto id = open_on(streams, 1, peer, Framing{.length = 4096});
  ASSERT_TRUE(id.has_value()) << id.error().message;
  // More than one read takes, sent just before the close: none of it is
  // lost to the close, which Winsock records only once.
  std::string sent;
  for (int i = 0; i < 200; ++i) sent += fmt::format("{:04}", i) + std::string(4092, static_cast<char>('a' + i % 26));
  peer.send(sent);
  peer.connection.reset();
  const auto collected = collect(streams, 1, *id, 201);
  ASSERT_EQ(collected.frames.size(), 200U);
  for (std::size_t i = 0; i < 200; ++i) EXPECT_EQ(collected.frames[i], sent.substr(i * 4096, 4096));
  ASSERT_TRUE(collected.last.has_value());
  EXPECT_FALSE(collected.last->open);
  ASSERT_TRUE(collected.last->error.has_value());
  EXPECT_EQ(*collected.last->error,
            (Error{fmt::format("127.0.0.1:{}: the device closed the connection", peer.port), ErrorCode::offline}));
}

TEST(DeviceStreamWineNetwork, AResetEndsTheStreamOffline) {
  Peer peer;
  DeviceStreams streams;
  auto id = open_on(streams, 1, peer, Framing{});
  ASSERT_TRUE(id.has_value()) << id.error().message;
  peer.send("hello");
  EXPECT_EQ(collect(streams, 1, *id, 1).frames, std::vector<std::string>{"hello"});
  peer.reset();
  auto end = read_now(streams, 1, *id);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->open);
  ASSERT_TRUE(end->error.has_value());
  // Wine reports a reset as an orderly end; Windows as WSAECONNRESET. Offline either way.
  EXPECT_EQ(end->error->code, ErrorCode::offline);
  EXPECT_NE(end->error->message.find(fmt::format("127.0.0.1:{}", peer.port)), std::string::npos);
}

// WSAEventSelect made the socket non-blocking: a write larger than the
// system's buffers still goes out whole, while reads go on beside it.
TEST(DeviceStreamWineNetwork, AWriteGoesOutWholeBesideTheReads) {
  Peer peer;
  DeviceStreams streams;
  auto id = open_on(streams, 1, peer, Framing{.until = {'\n'}});
  ASSERT_TRUE(id.has_value()) << id.error().message;
  // Far more than the system's buffers hold while the peer does not read yet.
  std::string display(32 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < display.size(); i += 997) display[i] = static_cast<char>('a' + i % 26);
  std::future<std::string> received = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(300ms);
    return peer.receive(display.size());
  });
  peer.send("ack 1\n");
  const auto written = streams.write(1, *id, bytes_of(display));
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(received.get(), display);
  EXPECT_EQ(collect(streams, 1, *id, 1).frames, std::vector<std::string>{"ack 1\n"});
}

TEST(DeviceStreamWineNetwork, FramesOfTwoStreamsNeverMix) {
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

// Eight streams and the wake-up fill one wait; the eighth stream is read
// like the first, and a ninth is refused.
TEST(DeviceStreamWineNetwork, EightStreamsAreReadInOneWait) {
  std::vector<std::unique_ptr<Peer>> peers;
  DeviceStreams streams;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < MAX_OPEN_STREAMS; ++i) {
    peers.push_back(std::make_unique<Peer>());
    auto id = open_on(streams, 1, *peers.back(), Framing{});
    ASSERT_TRUE(id.has_value()) << id.error().message;
    ids.push_back(*id);
  }
  EXPECT_EQ(streams.open(1, peers.front()->target(), Framing{}).error(),
            (Error{"too many open device streams", ErrorCode::refused}));
  for (std::size_t i = MAX_OPEN_STREAMS; i-- > 0;) {
    peers[i]->send(fmt::format("stream {}", i));
    EXPECT_EQ(collect(streams, 1, ids[i], 1).frames, std::vector<std::string>{fmt::format("stream {}", i)});
  }
}

TEST(DeviceStreamWineNetwork, SilenceEndsAFrameOnTheReactorsClock) {
  Peer peer;
  DeviceStreams streams;
  auto id = open_on(streams, 1, peer, Framing{.idle = 30ms});
  ASSERT_TRUE(id.has_value());
  peer.send("CALLER-ID 0912");
  EXPECT_EQ(collect(streams, 1, *id, 1).frames, std::vector<std::string>{"CALLER-ID 0912"});
}

}  // namespace
}  // namespace corvane::bridge
