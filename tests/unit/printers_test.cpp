#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "bridge/printers.h"

namespace corvane::bridge {
namespace {

TEST(SpoolerError, InvalidPrinterNameIsNoDeviceEverythingElseFailed) {
  const struct {
    std::uint32_t number;
    Error expected;
  } cases[] = {
      {1801, {"OpenPrinter Kitchen: Windows error 1801", ErrorCode::no_device}},
      {5, {"OpenPrinter Kitchen: Windows error 5", ErrorCode::failed}},
      {1800, {"OpenPrinter Kitchen: Windows error 1800", ErrorCode::failed}},
      {1802, {"OpenPrinter Kitchen: Windows error 1802", ErrorCode::failed}},
      {0, {"OpenPrinter Kitchen: Windows error 0", ErrorCode::failed}},
      {4294967295, {"OpenPrinter Kitchen: Windows error 4294967295", ErrorCode::failed}},
  };
  for (const auto& [number, expected] : cases) EXPECT_EQ(spooler_error("OpenPrinter Kitchen", number), expected);
}

TEST(PrinterInfo, JsonMembersInOrder) {
  EXPECT_EQ(base::to_json_text(to_json(PrinterInfo{"Küche", "Küche", true, {}})),
            R"({"id":"Küche","name":"Küche","isDefault":true,"state":"idle","reasons":[]})");
  EXPECT_EQ(base::to_json_text(to_json(PrinterInfo{"Bar", "Bar", false, {PrinterState::stopped, {"offline", "other"}}})),
            R"({"id":"Bar","name":"Bar","isDefault":false,"state":"stopped","reasons":["offline","other"]})");
}

std::string described(const PrinterCondition& condition) {
  std::string text(to_string(condition.state));
  for (const auto& reason : condition.reasons) text += " " + reason;
  return text;
}

TEST(PrinterCondition, FromIpp) {
  const struct {
    int state;
    std::vector<std::string_view> reasons;
    const char* expected;
  } cases[] = {
      {3, {"none"}, "idle"},
      {3, {}, "idle"},
      {4, {"none"}, "printing"},
      {5, {"paused"}, "stopped paused"},
      // Each name once, in the names' order, whatever the keywords' order and severity.
      {5, {"toner-low-warning", "offline-report", "media-jam-error", "cover-open-error", "door-open-warning",
           "media-low-report", "media-needed-error", "media-empty-error", "shutdown"},
       "stopped offline media-empty media-low media-jam door-open toner-low"},
      {3, {"connecting-to-device"}, "idle offline"},
      {3, {"marker-supply-low-warning", "toner-empty-error"}, "idle toner-low"},
      // Unknown keywords are "other", unless they only report.
      {3, {"cups-insecure-filter-warning"}, "idle other"},
      {3, {"fuser-over-temp-error", "spool-area-full"}, "idle other"},
      {3, {"cups-waiting-for-job-completed-report"}, "idle"},
      {3, {"", "-error", "PAUSED"}, "idle other"},
      // IPP knows three states; anything else stops the printer.
      {0, {}, "stopped other"},
      {6, {"paused"}, "stopped paused other"},
      {-1, {"none"}, "stopped other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(described(condition_from_ipp(c.state, c.reasons)), c.expected);
  }
}

TEST(PrinterCondition, FromSpooler) {
  constexpr std::uint32_t work_offline = 0x400;
  const struct {
    std::uint32_t status;
    std::uint32_t attributes;
    const char* expected;
  } cases[] = {
      {0, 0, "idle"},
      {0x400, 0, "printing"},            // PRINTING
      {0x4000, 0, "printing"},           // PROCESSING
      {0x2000 | 0x100, 0, "idle"},       // WAITING, IO_ACTIVE: nothing wrong
      {0x1, 0, "stopped paused"},        // PAUSED
      {0x80, 0, "stopped offline"},      // OFFLINE
      {0x1000, 0, "stopped offline"},    // NOT_AVAILABLE
      {0, work_offline, "stopped offline"},
      {0x10 | 0x8, 0, "stopped media-empty media-jam"},
      {0x400000, 0, "stopped door-open"},
      {0x20000, 0, "idle toner-low"},              // TONER_LOW only warns
      {0x20000 | 0x400, 0, "printing toner-low"},
      {0x40000, 0, "stopped toner-low"},           // NO_TONER
      {0x2 | 0x100000, 0, "stopped other"},        // ERROR, USER_INTERVENTION
      {0x1 | 0x400, work_offline, "stopped offline paused"},
      {0xFFFFFFFF, 0xFFFFFFFF, "stopped offline paused media-empty media-jam door-open toner-low other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(described(condition_from_spooler(c.status, c.attributes)), c.expected);
  }
}

}  // namespace
}  // namespace corvane::bridge
