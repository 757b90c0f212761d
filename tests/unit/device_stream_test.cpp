#include <gtest/gtest.h>

#include <string>

#include "bridge/device_stream.h"
#include "test_json.h"

namespace corvane::bridge {
namespace {

using namespace std::chrono_literals;
using testing::arg;

Frame bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::string> texts_of(const std::vector<Frame>& frames) {
  std::vector<std::string> texts;
  for (const auto& frame : frames) texts.emplace_back(frame.begin(), frame.end());
  return texts;
}

TEST(ParseFraming, TableOfValues) {
  struct Case {
    const char* json;
    const char* message;  // nullptr: accepted as `expected`
    Framing expected{};
  };
  const Case cases[] = {
      {"absent", nullptr, Framing{}},
      {"{}", nullptr, Framing{}},
      {"13", "argument `framing`: must be an object"},
      {R"(["DQ=="])", "argument `framing`: must be an object"},
      {R"({"until":""})", "argument `framing.until`: is empty"},
      {R"({"until":13})", "argument `framing.until`: must be a base64 string, got 13"},
      {R"({"until":"DQ-K"})", "argument `framing.until`: is not base64: Invalid symbol 45, offset 2."},
      {R"({"length":0})", "argument `framing.length`: must be between 1 and 65536, got 0"},
      {R"({"length":65537})", "argument `framing.length`: must be between 1 and 65536, got 65537"},
      {R"({"length":-8})", "argument `framing.length`: must be a whole number, got -8"},
      {R"({"idleMs":4})", "argument `framing.idleMs`: must be between 5 and 10000, got 4"},
      {R"({"idleMs":10001})", "argument `framing.idleMs`: must be between 5 and 10000, got 10001"},
      {R"({"idleMs":"50"})", "argument `framing.idleMs`: must be a whole number, got \"50\""},
      {R"({"max":0})", "argument `framing.max`: must be between 1 and 65536, got 0"},
      {R"({"max":65537})", "argument `framing.max`: must be between 1 and 65536, got 65537"},
      {R"({"until":"DQ==","length":8})", "argument `framing`: takes at most one of `until`, `length` and `idleMs`"},
      {R"({"length":8,"idleMs":50})", "argument `framing`: takes at most one of `until`, `length` and `idleMs`"},
      {R"({"length":64,"max":32})", "argument `framing.max`: must be at least framing.length (64), got 32"},
      {R"({"until":"DQ=="})", nullptr, Framing{.until = bytes_of("\r")}},
      {R"({"until":"DQo=","max":64})", nullptr, Framing{.until = bytes_of("\r\n"), .max = 64}},
      {R"({"length":8})", nullptr, Framing{.length = 8}},
      // A length alone sets the frame's size, past the default bound too.
      {R"({"length":10000})", nullptr, Framing{.length = 10000, .max = 10000}},
      {R"({"idleMs":5,"max":65536})", nullptr, Framing{.idle = 5ms, .max = 65536}},
      // Null is absent; unknown members are ignored.
      {R"({"until":null,"length":null,"idleMs":50,"Max":0})", nullptr, Framing{.idle = 50ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto framing = parse_framing(arg(c.json));
    if (c.message == nullptr) {
      ASSERT_TRUE(framing.has_value()) << framing.error().message;
      EXPECT_EQ(*framing, c.expected);
      continue;
    }
    ASSERT_FALSE(framing.has_value());
    EXPECT_EQ(framing.error(), (Error{c.message, ErrorCode::failed}));
  }
}

TEST(ParseReadWait, TableOfValues) {
  EXPECT_EQ(parse_read_wait(arg("absent")), 30000ms);
  EXPECT_EQ(parse_read_wait(arg("0")), 0ms);
  EXPECT_EQ(parse_read_wait(arg("60000")), 60000ms);
  EXPECT_EQ(parse_read_wait(arg("60001")).error().message, "argument `timeoutMs`: must be between 0 and 60000, got 60001");
  EXPECT_EQ(parse_read_wait(arg("\"5\"")).error().message, "argument `timeoutMs`: must be a whole number, got \"5\"");
}

// One reader fed in pieces, as reads come: what frames it made.
struct Feed {
  std::vector<std::string_view> reads;
  std::vector<std::string> frames;
  std::uint64_t cut = 0;
};

TEST(FrameReader, CutsReadsIntoFramesAsTheFramingSays) {
  struct Case {
    const char* name;
    Framing framing;
    Feed feed;
  };
  const Case cases[] = {
      {"no framing: one read, one frame", Framing{}, {{"01234", "5", "67"}, {"01234", "5", "67"}}},
      {"no framing: a read past max comes in pieces, each cut counted", Framing{.max = 4},
       {{"0123456789"}, {"0123", "4567", "89"}, 2}},
      {"no framing: a read of exactly max is whole, not cut", Framing{.max = 4}, {{"0123", "45"}, {"0123", "45"}}},
      {"a terminator kept at the end", Framing{.until = bytes_of("\r")},
       {{"4006381333931\r5901234123457\r"}, {"4006381333931\r", "5901234123457\r"}}},
      {"a frame over several reads, its terminator split", Framing{.until = bytes_of("\r\n")},
       {{"ST,GS,", "+0001.25kg\r", "\nST,GS,+0001.30kg\r\n"}, {"ST,GS,+0001.25kg\r\n", "ST,GS,+0001.30kg\r\n"}}},
      {"a terminator that overlaps itself", Framing{.until = bytes_of("aab")}, {{"aaab", "aab"}, {"aaab", "aab"}}},
      {"a frame longer than max is cut and the rest begins the next", Framing{.until = bytes_of("\r"), .max = 4},
       {{"123456\r"}, {"1234", "56\r"}, 1}},
      {"fixed length", Framing{.length = 3}, {{"ab", "cdefg", "hi"}, {"abc", "def", "ghi"}}},
      {"bytes left without their terminator wait", Framing{.until = bytes_of("\r")}, {{"12\r34"}, {"12\r"}}},
  };
  const auto now = StreamClock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader(c.framing);
    std::vector<Frame> frames;
    for (const auto read : c.feed.reads) reader.take(bytes_of(read), now, frames);
    EXPECT_EQ(texts_of(frames), c.feed.frames);
    EXPECT_EQ(reader.take_cut_count(), c.feed.cut);
    EXPECT_EQ(reader.take_cut_count(), 0U);
  }
}

TEST(FrameReader, SilenceEndsAFrameAndTheEndKeepsWhatCame) {
  FrameReader reader(Framing{.idle = 50ms});
  std::vector<Frame> frames;
  const auto start = StreamClock::now();
  reader.take(bytes_of("12"), start, frames);
  reader.take(bytes_of("34"), start + 40ms, frames);  // within the gap: the same frame
  EXPECT_TRUE(frames.empty());
  ASSERT_TRUE(reader.idle_deadline().has_value());
  EXPECT_EQ(*reader.idle_deadline(), start + 90ms);
  reader.tick(start + 89ms, frames);
  EXPECT_TRUE(frames.empty());
  reader.tick(start + 90ms, frames);
  EXPECT_EQ(texts_of(frames), std::vector<std::string>{"1234"});
  EXPECT_FALSE(reader.idle_deadline().has_value());

  // Bytes after a silence the reactor has not ticked yet still begin a new frame.
  reader.take(bytes_of("5"), start + 200ms, frames);
  reader.take(bytes_of("6"), start + 300ms, frames);
  EXPECT_EQ(texts_of(frames), (std::vector<std::string>{"1234", "5"}));
  reader.finish(frames);
  EXPECT_EQ(texts_of(frames), (std::vector<std::string>{"1234", "5", "6"}));
}

// A scale at 100 frames a second for more than a minute with nobody reading.
TEST(FrameQueue, ABurstNobodyReadsKeepsTheNewestWithinBounds) {
  FrameQueue queue;
  for (int i = 0; i < 10'000; ++i) queue.push(bytes_of("ST,GS,+" + std::to_string(i) + "kg\r\n"));
  EXPECT_EQ(queue.size(), MAX_QUEUED_FRAMES);
  EXPECT_EQ(queue.take_dropped(), 10'000U - MAX_QUEUED_FRAMES);
  EXPECT_EQ(queue.take_dropped(), 0U);
  const auto frames = queue.take_all();
  ASSERT_EQ(frames.size(), MAX_QUEUED_FRAMES);
  EXPECT_EQ(std::string(frames.front().begin(), frames.front().end()),
            "ST,GS,+" + std::to_string(10'000 - MAX_QUEUED_FRAMES) + "kg\r\n");
  EXPECT_EQ(std::string(frames.back().begin(), frames.back().end()), "ST,GS,+9999kg\r\n");
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.bytes(), 0U);
}

TEST(FrameQueue, LargeFramesAreBoundByBytes) {
  FrameQueue queue;
  for (int i = 0; i < 40; ++i) queue.push(Frame(MAX_FRAME_BYTES, static_cast<std::uint8_t>(i)));
  EXPECT_EQ(queue.size(), MAX_QUEUED_BYTES / MAX_FRAME_BYTES);
  EXPECT_LE(queue.bytes(), MAX_QUEUED_BYTES);
  EXPECT_EQ(queue.take_dropped(), 40U - MAX_QUEUED_BYTES / MAX_FRAME_BYTES);
  EXPECT_EQ(queue.take_all().back().front(), 39);
}

TEST(StreamRead, AnswersInThePagesShape) {
  const StreamRead read{{bytes_of("12\r"), bytes_of("\xff")}, 3, 1, false,
                        Error{"/dev/ttyUSB0: the device is gone", ErrorCode::no_device}};
  EXPECT_EQ(base::to_json_text(to_json(read)),
            R"({"frames":["MTIN","/w=="],"dropped":3,"cut":1,"open":false,)"
            R"("error":{"code":"no_device","message":"/dev/ttyUSB0: the device is gone"}})");
  EXPECT_EQ(base::to_json_text(to_json(StreamRead{})), R"({"frames":[],"dropped":0,"cut":0,"open":true,"error":null})");
}

}  // namespace
}  // namespace corvane::bridge
