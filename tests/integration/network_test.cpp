/*
 * Runs the bridge's network sending and request-and-answer code against real loopback sockets. A
 * listener is opened first, a second thread plays the printer or scale on it, and the test thread
 * makes the call; then both the call's result and the bytes the peer saw are compared. Name lookup
 * is replaced by fixed answers where a test must control which addresses are tried. Expected
 * connection errors are built from the platform's own error codes through error_from_io, so the
 * same checks hold on each system.
 */
#include <gtest/gtest.h>

#include <future>
#include <numeric>
#include <string>

#include "base/base64.h"
#include "bridge/device_exchange.h"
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

// Each run of 256 bytes holds every value once, because 7 is odd, and starts one higher than the
// run before: byte 0 is 0, byte 256 is (1792 + 1) % 256 = 1. A lost or swapped run therefore shows
// up, which plain repetition would hide. The pattern repeats after 65536 bytes.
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

// Sends to a listener playing `script`, and returns what it received.
std::optional<std::vector<std::uint8_t>> serve(const LoopbackListener& listener, const test::PeerScript& script,
                                               std::span<const std::uint8_t> data, const NetworkOptions& options,
                                               Result<void>& sent) {
  // The peer needs its own thread because the send does not finish until the peer has read and
  // closed. The listener is already listening, so it does not matter whether the connection or the
  // accept comes first. Capturing by reference is sound since get() waits for the thread before
  // this function returns.
  auto received = std::async(std::launch::async, [&] { return listener.accept_and_serve(script); });
  sent = write_network("127.0.0.1", listener.port(), data, options);
  return received.get();
}

// Sends to a listener that reads everything, and returns what it received.
std::optional<std::vector<std::uint8_t>> round_trip(const LoopbackListener& listener, std::string_view host,
                                                   std::span<const std::uint8_t> data, const NetworkOptions& options,
                                                   Result<void>& sent) {
  // Same arrangement as in serve: the peer runs beside the sender, and get() joins it before the
  // references go out of scope.
  auto received = std::async(std::launch::async, [&] { return listener.accept_and_read_to_end(); });
  sent = write_network(host, listener.port(), data, options);
  return received.get();
}

// Ignores the host and port it is asked about. The lambda keeps its own copy of the list, so it
// can outlive the argument and be called repeatedly.
Resolver fixed_answer(std::vector<ResolvedAddress> addresses) {
  return [addresses](std::string_view, std::uint16_t) -> std::expected<std::vector<ResolvedAddress>, base::IoError> {
    return addresses;
  };
}

TEST(Network, BytesArriveIntactAndTheStreamEnds) {
  auto listener = LoopbackListener::open(Loopback::v4);
  ASSERT_TRUE(listener);
  // The full byte range shows that nothing is translated on the way, such as line ends or control
  // codes. One listener serves all three cases, taking one connection for each.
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
  // Fails the test if it is called at all, which is how using an address literal without a lookup
  // is proved.
  options.resolve = [](std::string_view host, std::uint16_t) -> std::expected<std::vector<ResolvedAddress>, base::IoError> {
    ADD_FAILURE() << "resolver asked for " << host;
    return std::unexpected(base::IoError{base::IoKind::other, "unexpected"});
  };
  Result<void> sent;
  // Comparing the optional with the vector also fails when the peer received nothing, so no
  // separate check is needed.
  EXPECT_EQ(round_trip(*listener, "127.0.0.1", data, options, sent), data);
  EXPECT_TRUE(sent);

  // The system resolver, with a name /etc/hosts answers.
  EXPECT_EQ(round_trip(*listener, "localhost", data, {}, sent), data);
  EXPECT_TRUE(sent) << sent.error().message;
}

TEST(Network, Ipv6Loopback) {
  auto listener = LoopbackListener::open(Loopback::v6);
  // Opening fails where ::1 cannot be bound. That says something about the machine and not about
  // the code under test, hence a skip and not a failure.
  if (!listener) GTEST_SKIP() << "this machine has no IPv6 loopback";
  const auto data = pattern(1000);
  Result<void> sent;
  EXPECT_EQ(round_trip(*listener, "::1", data, {}, sent), data);
  EXPECT_TRUE(sent) << sent.error().message;
}

TEST(Network, TriesAddressesInOrderUntilOneAccepts) {
  auto listener = LoopbackListener::open(Loopback::v4);
  ASSERT_TRUE(listener);
  // The job must arrive and the call must succeed, so the refusal by the first address may not
  // leak into the result.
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
  // The wording for an unusable address is not fixed by this test, so the error is taken from a
  // real call and compared with the rows below. Its code and prefix are checked at the end.
  const auto unusable =
      write_network("printer.test", port, pattern(1), {.resolve = fixed_answer({{"not an address"}})});
  ASSERT_FALSE(unusable);

  struct Case {
    const char* what;
    Resolver resolve;
    Error expected;
  };
  // When all addresses fail, the error of the last one tried is reported: unusable then refused
  // gives the refusal, and refused then unusable gives the other. An empty list and a failed
  // lookup have messages of their own, both with the offline code.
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
  // An address that cannot be used is not an offline printer, so it must not be reported as one.
  EXPECT_NE(unusable.error().code, ErrorCode::offline) << unusable.error().message;
  EXPECT_TRUE(unusable.error().message.starts_with(label + ": ")) << unusable.error().message;
}

// The same refusal without a resolver and with default options; the label then carries the literal
// itself.
TEST(Network, RefusedLiteral) {
  const std::uint16_t port = test::unused_port();
  ASSERT_NE(port, 0);
  const auto sent = write_network("127.0.0.1", port, pattern(1));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), error_from_io(label_for("127.0.0.1", port), test::connection_refused_error()));
}

TEST(Network, ConnectTimesOutWhenNobodyAnswers) {
  // A listener whose queue of unaccepted connections is full lets new ones
  // wait unanswered; the ones it queued connect but are never closed.
  auto listener = LoopbackListener::open(Loopback::v4, 0);
  ASSERT_TRUE(listener);
  NetworkOptions options;
  options.connect_timeout = 200ms;
  options.send_timeout = 200ms;
  // Built from the system's timeout code, so it matches a connect that ran out of time and not a
  // connection that was queued and never closed.
  const Error connect_timed_out = error_from_io(label_for("127.0.0.1", listener->port()), test::timed_out_error());
  std::vector<Error> failures;
  // How many connections a zero backlog still queues depends on the system, so attempts go on
  // until one gets the connect timeout, eight at most. Queued attempts fail too, with a different
  // error, which is why the loop looks at the last failure and not at the first.
  for (int attempt = 0; attempt < 8 && (failures.empty() || failures.back() != connect_timed_out); ++attempt) {
    if (auto sent = write_network("127.0.0.1", listener->port(), {}, options); !sent) failures.push_back(sent.error());
  }
  ASSERT_FALSE(failures.empty()) << "the system never stopped queueing connections";
  EXPECT_EQ(failures.back(), connect_timed_out);
}

TEST(Network, PeerThatNeverReadsFailsAfterTheSendTimeout) {
  // Connections wait in the listener's queue, never accepted and never read.
  auto listener = LoopbackListener::open(Loopback::v4);
  ASSERT_TRUE(listener);
  // 64 MiB is meant to be far more than the socket buffers of both ends take, so the sender has to
  // block and run into its timeout.
  const std::vector<std::uint8_t> data(64 * 1024 * 1024, 0x55);
  NetworkOptions options;
  options.send_timeout = 300ms;
  const auto sent = write_network("127.0.0.1", listener->port(), data, options);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code, ErrorCode::offline);
  // Just the label is checked, because the text after it comes from the system.
  EXPECT_TRUE(sent.error().message.starts_with(label_for("127.0.0.1", listener->port()) + ": "))
      << sent.error().message;
}

// Receipt printers often send status bytes back unasked. Bytes left unread
// when the socket closes make the system reset the connection and drop
// whatever it has not delivered yet, so the sender reads until the printer
// has closed its side.
TEST(Network, APrinterThatTalksBackGetsTheWholeJob) {
  auto listener = LoopbackListener::open(Loopback::v4);
  ASSERT_TRUE(listener);
  const std::vector<std::uint8_t> status_report{0x14, 0x00, 0x00, 0x0f};
  const auto data = pattern(1024 * 1024);
  // The first case needs at least 1 MiB / 4096 = 256 reads with a pause before each, so the sender
  // has to wait for the job to drain. The last one sends back exactly the allowed maximum, which
  // must still count as success; the failure tests below go beyond it.
  const std::pair<const char*, test::PeerScript> cases[] = {
      {"reads slowly", {.reply = status_report, .read_size = 4096, .read_pause = 1ms}},
      {"reads quickly", {.reply = status_report}},
      {"says as much as it may", {.reply = std::vector<std::uint8_t>(MAX_PRINTER_REPLY, 0x14)}},
  };
  for (const auto& [what, script] : cases) {
    SCOPED_TRACE(what);
    Result<void> sent;
    const auto received = serve(*listener, script, data, {}, sent);
    EXPECT_TRUE(sent) << sent.error().message;
    ASSERT_TRUE(received);
    // The sizes are compared first for a readable message. The contents go through EXPECT_TRUE so
    // that a mismatch does not print a megabyte of bytes.
    EXPECT_EQ(received->size(), data.size());
    EXPECT_TRUE(*received == data);
  }
}

// What the sender reports when the printer plays `script`: nothing when it
// reported success.
std::optional<Error> failure_against(const test::PeerScript& script, std::span<const std::uint8_t> data,
                                     std::string& label) {
  // Each call opens its own listener, so the port, and with it the label, is known only here; that
  // is why the label is handed back through the parameter.
  auto listener = LoopbackListener::open(Loopback::v4);
  if (!listener) return Error{"no loopback listener"};
  label = label_for("127.0.0.1", listener->port());
  NetworkOptions options;
  // Must stay well below the one second for which the "never closes" script holds its connection,
  // or the sender would see an orderly end and report success.
  options.send_timeout = 200ms;
  Result<void> sent;
  (void)serve(*listener, script, data, options, sent);
  if (sent) return std::nullopt;
  return sent.error();
}

TEST(Network, APrinterThatDoesNotTakeTheWholeJobIsAFailure) {
  const auto data = pattern(1024 * 1024);
  std::string label;
  // Left out where a peer's reset does not reach the sender as an error, as under Wine.
  if (test::resets_are_reported()) {
    SCOPED_TRACE("resets part-way");
    // The peer stops after about 64 KiB of a 1 MiB job, so most of the data is still unsent or
    // unread when the reset comes.
    const auto failure = failure_against({.read_size = 4096, .reset_after = 64 * 1024}, data, label);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, ErrorCode::offline);
    EXPECT_TRUE(failure->message.starts_with(label + ": ")) << failure->message;
  }
  {
    SCOPED_TRACE("never closes");
    // The peer reads the whole job and then keeps the connection open for 1 s, while the sender
    // waits 200 ms. Having delivered all bytes is not enough: without the close the job counts as
    // failed.
    const auto failure = failure_against({.hold_after_end = 1s}, data, label);
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, (Error{label + ": the printer did not close the connection", ErrorCode::offline}));
  }
  {
    // A small job, so the printer's endless answer is all that fills the buffers.
    SCOPED_TRACE("answers without end");
    // Sixteen times the allowed reply. The expected code is failed and not offline, since the
    // device is reachable but misbehaves.
    const auto failure =
        failure_against({.reply = std::vector<std::uint8_t>(16 * MAX_PRINTER_REPLY, 0x14)}, pattern(16), label);
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, (Error{label + ": the printer sent too much back", ErrorCode::failed}));
  }
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Exchanges `request` with a listener playing `script`; `received` is the
// request as the peer read it.
Result<Exchanged> exchange(const test::AnswerScript& script, std::span<const std::uint8_t> request,
                           const ReadLimit& limit, std::optional<std::vector<std::uint8_t>>& received) {
  auto listener = LoopbackListener::open(Loopback::v4);
  if (!listener) return std::unexpected(Error{"no loopback listener"});
  // The listener is open before the thread starts, so the request cannot be refused even if it
  // connects before the peer accepts.
  auto peer = std::async(std::launch::async, [&] { return listener->accept_and_answer(script); });
  auto answer = exchange_network("127.0.0.1", listener->port(), request, limit);
  // Waits for the peer to finish. A script that keeps the connection open ends once
  // exchange_network has closed its side, so this has to come after that call.
  received = peer.get();
  return answer;
}

// Devices that answer on one connection: the request arrives whole, and the
// answer ends on the terminator, on max, at the time limit or when the peer
// closes, whichever comes first. Running out of time is no error.
TEST(NetworkExchange, AnswersEndWhereTheLimitSays) {
  const auto weigh = bytes_of("W");
  const auto weight = bytes_of("  1.234 kg\r\n");
  // Its two seconds are ample for the cases that should end on the terminator, max or a close;
  // short_wait is for those that should run out of time.
  const ReadLimit line{.max = 64, .until = bytes_of("\r\n"), .timeout = 2000ms};
  const ReadLimit short_wait{.max = 64, .until = bytes_of("\r\n"), .timeout = 100ms};
  const std::vector<std::uint8_t> status_request{0x10, 0x04, 0x01};
  struct Case {
    const char* what;
    std::vector<std::uint8_t> request;
    test::AnswerScript script;
    ReadLimit limit;
    Exchanged expected;
  };
  // The flag in the expected result is true when the answer ended on the terminator or on max, and
  // false when time ran out or the peer closed; bytes read before a close are kept, as with "
  // 1.2". The split case sends "\r" and, 50 ms later, "\n", so the terminator must be found across
  // two reads. The late answer comes after 1000 ms against a limit of 100 ms and yields nothing.
  // Of 100 KiB sent, max keeps 10 bytes. request_size equals the request's length in each row, as
  // the peer waits for that many bytes before it answers.
  const Case cases[] = {
      {"answers at once", weigh, {.request_size = 1, .answer = {{.bytes = weight}}}, line, {weight, true}},
      {"the terminator split across two sends", weigh,
       {.request_size = 1, .answer = {{.bytes = bytes_of("  1.234 kg\r")}, {.pause = 50ms, .bytes = bytes_of("\n")}}},
       line, {weight, true}},
      {"more after the terminator", weigh,
       {.request_size = 1, .answer = {{.bytes = bytes_of("  1.234 kg\r\n  1.235 kg\r\n")}}}, line, {weight, true}},
      {"answers after the limit", weigh, {.request_size = 1, .answer = {{.pause = 1000ms, .bytes = weight}}},
       short_wait, {{}, false}},
      {"never answers", weigh, {.request_size = 1}, short_wait, {{}, false}},
      {"closes without answering", weigh, {.request_size = 1, .close_after_answer = true}, line, {{}, false}},
      {"closes part-way", weigh,
       {.request_size = 1, .answer = {{.bytes = bytes_of("  1.2")}}, .close_after_answer = true}, line,
       {bytes_of("  1.2"), false}},
      {"answers more than max", status_request,
       {.request_size = 3, .answer = {{.bytes = std::vector<std::uint8_t>(100 * 1024, 0x12)}}},
       {.max = 10, .until = {}, .timeout = 2000ms}, {std::vector<std::uint8_t>(10, 0x12), true}},
      {"a printer's real-time status", status_request, {.request_size = 3, .answer = {{.bytes = {0x16}}}},
       {.max = 1, .until = {}, .timeout = 2000ms}, {{0x16}, true}},
      {"nothing to send", {}, {.answer = {{.bytes = bytes_of("READY\r\n")}}}, line, {bytes_of("READY\r\n"), true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::vector<std::uint8_t>> received;
    const auto answer = exchange(c.script, c.request, c.limit, received);
    // Timeouts and early closes must come back as results too; an error here means that the
    // connection itself failed.
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, c.expected);
    EXPECT_EQ(received, c.request) << "the peer did not get the request whole";
  }
}

// Not reaching the device is an error, unlike a device that stays silent, which gives an
// incomplete answer.
TEST(NetworkExchange, RefusedIsOffline) {
  const std::uint16_t port = test::unused_port();
  ASSERT_NE(port, 0);
  const auto answer = exchange_network("127.0.0.1", port, bytes_of("W"), {.max = 1, .until = {}, .timeout = 100ms});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), error_from_io(label_for("127.0.0.1", port), test::connection_refused_error()));
  EXPECT_EQ(answer.error().code, ErrorCode::offline);
}

// The command end to end against a peer: the page's JSON in, the answer's JSON out.
TEST(NetworkExchange, TheCommandAnswersWithBase64) {
  auto listener = LoopbackListener::open(Loopback::v4);
  ASSERT_TRUE(listener);
  const test::AnswerScript scale{.request_size = 1, .answer = {{.bytes = bytes_of("  1.234 kg\r\n")}}};
  auto peer = std::async(std::launch::async, [&] { return listener->accept_and_answer(scale); });
  // The port is filled in at run time because the system picked it when the listener opened.
  base::Json target = base::Json::object();
  target["kind"] = "network";
  target["host"] = "127.0.0.1";
  target["port"] = listener->port();
  const auto read = base::parse_json(R"({"max":64,"until":"DQo=","timeoutMs":2000})");
  ASSERT_TRUE(read);
  const auto answer = device_exchange(target, base::Json("Vw=="), *read);
  ASSERT_TRUE(answer) << answer.error().message;
  // Compares the finished text, so the names and order of the members and the base64 padding are
  // all pinned.
  EXPECT_EQ(base::to_json_text(*answer), R"({"data":"ICAxLjIzNCBrZw0K","complete":true})");
  // The peer saw the single decoded byte, so the request's base64 was undone before sending.
  EXPECT_EQ(peer.get(), bytes_of("W"));
}

}  // namespace
}  // namespace corvane::bridge
