// Device streams on the Windows comm functions under Wine, on COM ports the
// fixture maps to pseudo-terminals (COM9 a device that answers commands: a
// scanner's code, a scale's weight, a burst of frames; COM10 an adapter that
// says its last bytes and is pulled). The network targets' tests, Winsock's
// here, are device_stream_network_test.cpp.
#include <windows.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "bridge/command_table.h"
#include "bridge/device_stream.h"
#include "device_stream_test_support.h"

namespace corvane::bridge {
namespace {

using namespace std::chrono_literals;
using namespace stream_test;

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

}  // namespace
}  // namespace corvane::bridge
