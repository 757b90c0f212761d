#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "bridge/receipt_status.h"

namespace corvane::bridge {
namespace {

using Answers = std::array<std::uint8_t, 4>;

// A printer with nothing to report: online, drawer pin 3 HIGH (closed),
// cover closed, no error, paper on the roll. Only the fixed bits elsewhere.
constexpr Answers all_well = {0x16, 0x12, 0x12, 0x12};

// What differs from a printer with nothing to report, in the fields' order.
std::string described(const ReceiptPrinterStatus& status) {
  std::string text;
  const auto word = [&](bool set, std::string_view name) {
    if (!set) return;
    if (!text.empty()) text += ' ';
    text += name;
  };
  word(!status.online, "offline");
  word(status.cover_open, "cover-open");
  word(status.paper_near_end, "paper-near-end");
  word(status.paper_end, "paper-end");
  word(status.drawer_open, "drawer-open");
  if (status.error) word(true, to_string(*status.error));
  return text;
}

TEST(ReceiptStatus, BitsToFields) {
  const struct {
    Answers answers;
    const char* expected;
  } cases[] = {
      {all_well, ""},
      // Each flag alone.
      {{0x1E, 0x12, 0x12, 0x12}, "offline"},
      {{0x12, 0x12, 0x12, 0x12}, "drawer-open"},
      {{0x16, 0x16, 0x12, 0x12}, "cover-open"},
      {{0x16, 0x12, 0x12, 0x1E}, "paper-near-end"},
      {{0x16, 0x12, 0x12, 0x72}, "paper-end"},
      // Either near-end sensor; bit 6 alone is a presenter sensor on some printers, not paper end.
      {{0x16, 0x12, 0x12, 0x16}, "paper-near-end"},
      {{0x16, 0x12, 0x12, 0x1A}, "paper-near-end"},
      {{0x16, 0x12, 0x12, 0x32}, "paper-end"},
      {{0x16, 0x12, 0x12, 0x52}, ""},
      // Each error kind alone.
      {{0x16, 0x12, 0x16, 0x12}, "mechanical"},
      {{0x16, 0x12, 0x1A, 0x12}, "autocutter"},
      {{0x16, 0x12, 0x32, 0x12}, "unrecoverable"},
      {{0x16, 0x12, 0x52, 0x12}, "auto-recoverable"},
      // Several errors: the worst.
      {{0x16, 0x12, 0x7E, 0x12}, "unrecoverable"},
      {{0x16, 0x12, 0x5E, 0x12}, "mechanical"},
      {{0x16, 0x12, 0x5A, 0x12}, "autocutter"},
      // Combinations as printers send them: out of paper (offline, stopped by
      // paper end, both paper sensors), cover opened while printing.
      {{0x1E, 0x32, 0x12, 0x7E}, "offline paper-near-end paper-end"},
      {{0x1A, 0x56, 0x52, 0x12}, "offline cover-open drawer-open auto-recoverable"},
      // Paper fed by the button (offline cause bit 3) and the undefined bits
      // 5 and 6 of the printer status change nothing here.
      {{0x76, 0x1A, 0x12, 0x12}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const auto status = decode_receipt_status(c.answers);
    ASSERT_TRUE(status.has_value()) << status.error().message;
    EXPECT_EQ(described(*status), c.expected);
  }
}

TEST(ReceiptStatus, AnswerWithWrongFixedBitsIsNoStatusByte) {
  const struct {
    std::size_t answer;
    std::uint8_t byte;
    const char* expected;
  } cases[] = {
      {0, 0x17, "the answer to DLE EOT 1 (printer status) is not a status byte: 0x17"},          // bit 0 on
      {1, 0x10, "the answer to DLE EOT 2 (offline cause) is not a status byte: 0x10"},           // bit 1 off
      {2, 0x02, "the answer to DLE EOT 3 (error cause) is not a status byte: 0x02"},             // bit 4 off
      {3, 0x92, "the answer to DLE EOT 4 (roll paper sensor status) is not a status byte: 0x92"},  // bit 7 on
      {0, 0x00, "the answer to DLE EOT 1 (printer status) is not a status byte: 0x00"},
      {3, 0xFF, "the answer to DLE EOT 4 (roll paper sensor status) is not a status byte: 0xFF"},
      {1, 'A', "the answer to DLE EOT 2 (offline cause) is not a status byte: 0x41"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    Answers answers = all_well;
    answers[c.answer] = c.byte;
    EXPECT_EQ(decode_receipt_status(answers), (Result<ReceiptPrinterStatus>(failed(c.expected))));
  }
  // The first wrong answer is the one named.
  EXPECT_EQ(decode_receipt_status(Answers{0x16, 0x00, 0x12, 0xFF}).error().message,
            "the answer to DLE EOT 2 (offline cause) is not a status byte: 0x00");
}

TEST(ReceiptStatus, JsonMembersInOrder) {
  EXPECT_EQ(base::to_json_text(to_json(*decode_receipt_status(all_well))),
            R"({"online":true,"coverOpen":false,"paperNearEnd":false,"paperEnd":false,"drawerOpen":false,"error":null})");
  EXPECT_EQ(base::to_json_text(to_json(*decode_receipt_status(Answers{0x1A, 0x76, 0x52, 0x7E}))),
            R"({"online":false,"coverOpen":true,"paperNearEnd":true,"paperEnd":true,"drawerOpen":true,"error":"auto-recoverable"})");
}

}  // namespace
}  // namespace corvane::bridge
