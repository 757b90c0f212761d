/*
 * Covers three parts of an exchange with a device: parsing the read limit, collecting the answer
 * and checking the arguments. The limit says how many bytes to take, which byte sequence ends the
 * answer and how long to wait. The collector is built from it and fed one read at a time, each no
 * longer than room(), until take() returns true; finish() then hands over the bytes and whether
 * the answer was complete. No connection is opened here, because the exchanges end in an argument
 * error or a refusal before that.
 */
#include <gtest/gtest.h>

#include <string>

#include "bridge/device_exchange.h"
#include "test_json.h"

namespace corvane::bridge {
namespace {

using namespace std::chrono_literals;
using testing::arg;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The 2000 ms default has to equal what parse_read_limit() fills in when `timeoutMs` is absent or
// null, because the accepted rows compare whole ReadLimit values.
ReadLimit read_limit(std::size_t max, std::string_view until = {}, std::chrono::milliseconds timeout = 2000ms) {
  return ReadLimit{.max = max, .until = bytes_of(until), .timeout = timeout};
}

TEST(ParseReadLimit, TableOfValues) {
  struct Case {
    const char* json;
    const char* message;  // nullptr: accepted as `expected`
    ReadLimit expected{};
  };
  // Ranges are tested on both sides of each edge: `max` accepts 1 and 65536 and refuses 0 and
  // 65537. A negative `max` is reported as not a whole number, not as out of range. `==` decodes
  // to no bytes, so it gets the same answer as an empty string; in `DQ-K` the `-` is byte 45 at
  // offset 2.
  const Case cases[] = {
      {"absent", "argument `read`: is required"},
      {"null", "argument `read`: is required"},
      {"64", "argument `read`: must be an object"},
      {"[{\"max\":1}]", "argument `read`: must be an object"},
      {"{}", "argument `read.max`: is required"},
      {R"({"max":0})", "argument `read.max`: must be between 1 and 65536, got 0"},
      {R"({"max":65537})", "argument `read.max`: must be between 1 and 65536, got 65537"},
      {R"({"max":1.5})", "argument `read.max`: must be a whole number, got 1.5"},
      {R"({"max":"8"})", "argument `read.max`: must be a whole number, got \"8\""},
      {R"({"max":-1})", "argument `read.max`: must be a whole number, got -1"},
      {R"({"max":8,"until":""})", "argument `read.until`: is empty"},
      {R"({"max":8,"until":"=="})", "argument `read.until`: is empty"},
      {R"({"max":8,"until":"DQ-K"})", "argument `read.until`: is not base64: Invalid symbol 45, offset 2."},
      {R"({"max":8,"until":13})", "argument `read.until`: must be a base64 string, got 13"},
      {R"({"max":8,"timeoutMs":0})", "argument `read.timeoutMs`: must be between 1 and 10000, got 0"},
      {R"({"max":8,"timeoutMs":10001})", "argument `read.timeoutMs`: must be between 1 and 10000, got 10001"},
      {R"({"max":8,"timeoutMs":"1000"})", "argument `read.timeoutMs`: must be a whole number, got \"1000\""},
      // The first faulty member in the order max, until, timeoutMs decides.
      {R"({"timeoutMs":0,"until":"","max":0})", "argument `read.max`: must be between 1 and 65536, got 0"},
      {R"({"max":1})", nullptr, read_limit(1)},
      {R"({"max":65536,"until":"DQo=","timeoutMs":10000})", nullptr,
       read_limit(65536, "\r\n", 10000ms)},
      // Null is absent, as everywhere; unknown members are ignored, as everywhere.
      {R"({"max":3,"until":null,"timeoutMs":null,"timeout":5,"Max":0})", nullptr, read_limit(3)},
      {R"({"max":2,"timeoutMs":1})", nullptr, read_limit(2, {}, 1ms)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto limit = parse_read_limit(arg(c.json));
    if (c.message == nullptr) {
      ASSERT_TRUE(limit.has_value()) << limit.error().message;
      EXPECT_EQ(*limit, c.expected);
      continue;
    }
    ASSERT_FALSE(limit.has_value());
    EXPECT_EQ(limit.error(), (Error{c.message, ErrorCode::failed}));
  }
}

// What the collector keeps of reads arriving in the given pieces.
Exchanged collect(const ReadLimit& limit, std::initializer_list<std::string_view> reads) {
  AnswerCollector answer(limit);
  for (const auto read : reads) {
    const auto bytes = bytes_of(read);
    EXPECT_LE(bytes.size(), answer.room()) << "a read never takes more than the room left";
    // Pieces after the one that ends the answer are not passed on, as in the row where `x` follows
    // a finished `aab`.
    if (answer.take(bytes)) break;
  }
  // finish() is called on an rvalue: the collector gives up its bytes and must not be used again.
  return std::move(answer).finish();
}

TEST(AnswerCollector, EndsOnTheTerminatorOrOnMax) {
  struct Case {
    const char* what;
    ReadLimit limit;
    // The list only refers to an array of pieces. Brace-initialising the Case in place keeps that
    // array alive as long as `cases`; a copy that outlives `cases` would dangle.
    std::initializer_list<std::string_view> reads;
    Exchanged expected;
  };
  // The flag is true once the terminator is seen or `max` is reached, whichever comes first. For
  // `abac` the input `ababac` matches three bytes, then b breaks the match; it falls back to `ab`
  // and the last two bytes finish it. Starting again from nothing at that b would miss the
  // terminator.
  const Case cases[] = {
      {"one read", read_limit(64, "\r\n"), {"  1.234 kg\r\n"}, {bytes_of("  1.234 kg\r\n"), true}},
      {"terminator split", read_limit(64, "\r\n"), {"  1.234 kg\r", "\n"}, {bytes_of("  1.234 kg\r\n"), true}},
      {"byte by byte", read_limit(64, "\r\n"), {"o", "k", "\r", "\n"}, {bytes_of("ok\r\n"), true}},
      {"what follows is dropped", read_limit(64, "\r\n"), {"1\r\n2\r\n"}, {bytes_of("1\r\n"), true}},
      {"no terminator yet", read_limit(64, "\r\n"), {"1\r", "2\n"}, {bytes_of("1\r2\n"), false}},
      // A terminator whose start repeats: the match goes on from a shorter prefix.
      {"overlapping start", read_limit(64, "aab"), {"aa", "aab", "x"}, {bytes_of("aaaab"), true}},
      {"prefix after a mismatch", read_limit(64, "abac"), {"ababac"}, {bytes_of("ababac"), true}},
      {"max without a terminator", read_limit(3), {"ab", "c"}, {bytes_of("abc"), true}},
      {"max before the terminator", read_limit(4, "\r\n"), {"abcd"}, {bytes_of("abcd"), true}},
      {"terminator on the last byte max allows", read_limit(4, "\r\n"), {"ab\r\n"}, {bytes_of("ab\r\n"), true}},
      {"nothing", read_limit(1), {}, {{}, false}},
      {"an empty read", read_limit(1), {""}, {{}, false}},
      {"a status byte", read_limit(1), {"\x12"}, {{0x12}, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(collect(c.limit, c.reads), c.expected);
  }
}

TEST(AnswerCollector, RoomShrinksToWhatMaxLeaves) {
  AnswerCollector answer(read_limit(5));
  EXPECT_EQ(answer.room(), 5U);
  EXPECT_FALSE(answer.take(bytes_of("abc")));
  EXPECT_EQ(answer.room(), 2U);
  EXPECT_TRUE(answer.take(bytes_of("de")));
  EXPECT_EQ(answer.room(), 0U);
}

TEST(AnswerCollector, TimeRunsOut) {
  AnswerCollector answer(read_limit(1, {}, 1ms));
  while (answer.time_left().count() > 0) {
  }
  // Exactly zero, not negative, once the deadline has passed. Running out of time does not make
  // the answer complete.
  EXPECT_EQ(answer.time_left(), 0ms);
  EXPECT_FALSE(answer.complete());
}

TEST(Exchanged, ToJson) {
  EXPECT_EQ(to_json(Exchanged{}), base::parse_json(R"({"data":"","complete":false})").value());
  EXPECT_EQ(to_json(Exchanged{bytes_of("  1.234 kg\r\n"), true}),
            base::parse_json(R"({"data":"ICAxLjIzNCBrZw0K","complete":true})").value());
}

// Checked in order target, data, read; a printer queue is refused only once
// all three are sound, and before anything is sent.
TEST(DeviceExchange, ArgumentsFirstThenThePrinterRefusal) {
  struct Case {
    const char* target;
    const char* data;
    const char* read;
    Error expected;
  };
  const char* printer = R"({"kind":"printer","id":"Kitchen"})";
  // Each row with this target has a faulty argument, so the address is never connected to.
  const char* network = R"({"kind":"network","host":"127.0.0.1","port":9})";
  const auto refused = [](const char* message) { return Error{message, ErrorCode::failed}; };
  // A printer row with `max` 0 gets the read error, not the refusal. Empty `data` is allowed: the
  // network row goes on to complain about `read`, and the printer row reaches the refusal.
  const Case cases[] = {
      {"absent", "\"Vw==\"", R"({"max":1})", refused("argument `target`: is required")},
      {R"({"kind":"usb"})", "\"Vw==\"", R"({"max":1})", refused("argument `target.kind`: unknown kind `usb`")},
      {network, "absent", R"({"max":1})", refused("argument `data`: is required")},
      {network, "\"V\"", R"({"max":1})", refused("argument `data`: is not base64: Invalid input length: 1")},
      {network, "\"\"", "absent", refused("argument `read`: is required")},
      {printer, "\"Vw==\"", R"({"max":0})", refused("argument `read.max`: must be between 1 and 65536, got 0")},
      {printer, "\"Vw==\"", R"({"max":1})",
       {"printer `Kitchen`: a printer queue does not answer; exchange with a network or serial target",
        ErrorCode::unsupported}},
      {printer, "\"\"", R"({"max":1})",
       {"printer `Kitchen`: a printer queue does not answer; exchange with a network or serial target",
        ErrorCode::unsupported}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.data + " " + c.read);
    const auto answer = device_exchange(arg(c.target), arg(c.data), arg(c.read));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.expected);
  }
}

}  // namespace
}  // namespace corvane::bridge
