// Device streams on serial ports against pseudo-terminals: a scanner, a
// streaming scale, and one whose other end closes (an adapter pulled). The
// network targets' tests are device_stream_network_test.cpp.
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "bridge/command_table.h"
#include "base/fd.h"
#include "bridge/device_stream.h"
#include "device_stream_test_support.h"

namespace corvane::bridge {
namespace {

using namespace std::chrono_literals;
using namespace stream_test;

// A pseudo-terminal: the stream opens the port side, the test plays the device.
struct Pty {
  base::Fd device;
  base::Fd port;  // kept open so the line settings outlive the stream's open
  std::string path;

  Pty() {
    int device_fd = -1;
    int port_fd = -1;
    if (openpty(&device_fd, &port_fd, nullptr, nullptr, nullptr) != 0) return;
    device.reset(device_fd);
    port.reset(port_fd);
    path = ttyname(port_fd);
  }
  void send(std::string_view text) const { ASSERT_EQ(::write(device.get(), text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  std::string receive(std::size_t count) const {
    std::string got;
    char buffer[256];
    while (got.size() < count) {
      pollfd entry{device.get(), POLLIN, 0};
      if (poll(&entry, 1, 10'000) != 1) break;
      const ssize_t n = ::read(device.get(), buffer, sizeof buffer);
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
  EXPECT_EQ(collect(streams, 1, *id, 2).frames, (std::vector<std::string>{"4006381333931\r", "5901234123457\r"}));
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
  EXPECT_EQ(collect(streams, 1, *id, 1).frames, std::vector<std::string>{"777\r"});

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
}  // namespace
}  // namespace corvane::bridge
