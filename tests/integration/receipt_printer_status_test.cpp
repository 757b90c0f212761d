/*
 * Plays a receipt printer on the loopback interface and checks how its four answer bytes become
 * status fields, JSON text or an error. The first two tests go through ask(), which runs the
 * scripted printer on a second thread while the status is read on the calling one, then hands back
 * both the outcome and the bytes the printer read. The last test calls the command with a JSON
 * target instead. In both paths the listener is open before the client starts, because the target
 * needs its port.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "bridge/receipt_status.h"
#include "loopback_peer.h"

namespace corvane::bridge {
namespace {

using test::Loopback;
using test::LoopbackListener;
using namespace std::chrono_literals;

// DLE EOT 1, 2, 3, 4 in one write, as the bridge sends them.
const std::vector<std::uint8_t> four_requests = {0x10, 0x04, 1, 0x10, 0x04, 2, 0x10, 0x04, 3, 0x10, 0x04, 4};

// Asks a loopback printer playing `script`; `received` is what it read.
Result<ReceiptPrinterStatus> ask(const test::AnswerScript& script, std::chrono::milliseconds wait,
                                 std::optional<std::vector<std::uint8_t>>& received) {
  auto listener = LoopbackListener::open(Loopback::v4);
  if (!listener) return std::unexpected(Error{"no loopback listener"});
  // The task holds listener and script by reference, so it has to end before this function
  // returns.
  auto peer = std::async(std::launch::async, [&] { return listener->accept_and_answer(script); });
  auto status = read_receipt_printer_status(NetworkTarget{"127.0.0.1", listener->port()}, wait);
  // get() waits for the printer's side to finish, so received is final even when reading the
  // status failed.
  received = peer.get();
  return status;
}

// Puts all the answers into a single step with no pause given. The list may hold fewer than four
// bytes, which is how the cases below make a printer that stops early.
test::AnswerScript answering(std::vector<std::uint8_t> answers) {
  return {.request_size = four_requests.size(), .answer = {{.bytes = std::move(answers)}}};
}

// A loopback printer that answers the four requests at once, one connection
// each time: its bits come back as the sensors' fields.
TEST(ReceiptPrinterStatus, EachBitPatternAsTheFields) {
  // 0x12 is the byte with nothing to report in the last three answers; the rows add bits to it. In
  // the first answer 0x08 means offline and a clear 0x04 means the drawer is open: 0x1A has both.
  // In the second, 0x04 is the open cover (0x16) and 0x40 goes with an error (0x52), whose kind
  // the third answer gives: 0x04, 0x08, 0x20 or 0x40. In the fourth, 0x0C is paper near its end
  // (0x1E).
  const struct {
    std::vector<std::uint8_t> answers;
    const char* expected;
  } cases[] = {
      {{0x16, 0x12, 0x12, 0x12},
       R"({"online":true,"coverOpen":false,"paperNearEnd":false,"paperEnd":false,"drawerOpen":false,"error":null})"},
      {{0x1E, 0x32, 0x12, 0x7E},
       R"({"online":false,"coverOpen":false,"paperNearEnd":true,"paperEnd":true,"drawerOpen":false,"error":null})"},
      {{0x1A, 0x16, 0x12, 0x12},
       R"({"online":false,"coverOpen":true,"paperNearEnd":false,"paperEnd":false,"drawerOpen":true,"error":null})"},
      {{0x16, 0x12, 0x12, 0x1E},
       R"({"online":true,"coverOpen":false,"paperNearEnd":true,"paperEnd":false,"drawerOpen":false,"error":null})"},
      {{0x1E, 0x52, 0x16, 0x12},
       R"({"online":false,"coverOpen":false,"paperNearEnd":false,"paperEnd":false,"drawerOpen":false,"error":"mechanical"})"},
      {{0x1E, 0x52, 0x1A, 0x12},
       R"({"online":false,"coverOpen":false,"paperNearEnd":false,"paperEnd":false,"drawerOpen":false,"error":"autocutter"})"},
      {{0x1E, 0x52, 0x32, 0x12},
       R"({"online":false,"coverOpen":false,"paperNearEnd":false,"paperEnd":false,"drawerOpen":false,"error":"unrecoverable"})"},
      {{0x1E, 0x52, 0x52, 0x12},
       R"({"online":false,"coverOpen":false,"paperNearEnd":false,"paperEnd":false,"drawerOpen":false,"error":"auto-recoverable"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::optional<std::vector<std::uint8_t>> received;
    const auto status = ask(answering(c.answers), RECEIPT_STATUS_WAIT, received);
    ASSERT_TRUE(status) << status.error().message;
    // The text is compared whole, so the order of the keys and the null for no error count too.
    EXPECT_EQ(base::to_json_text(to_json(*status)), c.expected);
    EXPECT_EQ(received, four_requests) << "the printer did not get the four requests whole";
  }
}

TEST(ReceiptPrinterStatus, PrintersThatDoNotAnswerAsTheyShould) {
  // Late, incomplete, missing and cut-off answers all end in this one error.
  const Error no_status{"no status from the printer", ErrorCode::offline};
  // Cases that must run out of time use 100ms to keep the test short; the others are settled by
  // what the printer sends or by its closing. A wrong byte takes precedence over missing ones:
  // after 0x16, 0xFF is reported as a bad second answer, although the third and fourth never came.
  // Text fails on its first byte, 'H', which is 0x48.
  const struct {
    const char* what;
    test::AnswerScript script;
    std::chrono::milliseconds wait;
    Error expected;
  } cases[] = {
      {"answers after the limit",
       {.request_size = four_requests.size(), .answer = {{.pause = 1000ms, .bytes = {0x16, 0x12, 0x12, 0x12}}}},
       100ms, no_status},
      {"answers two of four", answering({0x16, 0x12}), 100ms, no_status},
      {"never answers", {.request_size = four_requests.size()}, 100ms, no_status},
      {"closes without answering", {.request_size = four_requests.size(), .close_after_answer = true},
       RECEIPT_STATUS_WAIT, no_status},
      // Another device on the port, or a printer in another command language.
      {"answers text", answering({'H', 'T', 'T', 'P', '/', '1', '.', '1'}), RECEIPT_STATUS_WAIT,
       {"the answer to DLE EOT 1 (printer status) is not a status byte: 0x48", ErrorCode::failed}},
      {"a wrong byte among too few", answering({0x16, 0xFF}), 100ms,
       {"the answer to DLE EOT 2 (offline cause) is not a status byte: 0xFF", ErrorCode::failed}},
      {"the last answer wrong", answering({0x16, 0x12, 0x12, 0x00}), RECEIPT_STATUS_WAIT,
       {"the answer to DLE EOT 4 (roll paper sensor status) is not a status byte: 0x00", ErrorCode::failed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::vector<std::uint8_t>> received;
    const auto status = ask(c.script, c.wait, received);
    // Comparing whole results checks the message and the code together, and a status returned by
    // mistake fails as well.
    EXPECT_EQ(status, (Result<ReceiptPrinterStatus>(std::unexpected(c.expected))));
    EXPECT_EQ(received, four_requests);
  }
}

// The command end to end: the page's target in, the status's JSON out.
TEST(ReceiptPrinterStatus, TheCommandTakesATargetAndAnswersWithJson) {
  auto listener = LoopbackListener::open(Loopback::v4);
  ASSERT_TRUE(listener);
  // The cover is open (0x16) yet online is expected to be true, because the first byte, 0x12, has
  // no offline bit. Its clear 0x04 gives the open drawer.
  auto peer = std::async(std::launch::async, [&] { return listener->accept_and_answer(answering({0x12, 0x16, 0x12, 0x1E})); });
  base::Json target = base::Json::object();
  target["kind"] = "network";
  target["host"] = "127.0.0.1";
  target["port"] = listener->port();
  const auto status = receipt_printer_status(target);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(base::to_json_text(*status),
            R"({"online":true,"coverOpen":true,"paperNearEnd":true,"paperEnd":false,"drawerOpen":true,"error":null})");
  EXPECT_EQ(peer.get(), four_requests);

  // The same target with only the port changed: a printer that cannot be reached gets the same
  // code, offline, as one that connects but sends no status.
  const std::uint16_t port = test::unused_port();
  ASSERT_NE(port, 0);
  target["port"] = port;
  const auto refused = receipt_printer_status(target);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::offline);
}

}  // namespace
}  // namespace corvane::bridge
