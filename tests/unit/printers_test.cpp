#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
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

// "state reason reason": a printer's or a job's condition in one line.
std::string described(std::string_view state, const std::vector<std::string>& reasons) {
  std::string text(state);
  for (const auto& reason : reasons) text += " " + reason;
  return text;
}
std::string described(const PrinterCondition& condition) {
  return described(to_string(condition.state), condition.reasons);
}
std::string described(const JobCondition& job) { return described(job.state, job.reasons); }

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

TEST(JobCondition, FromIpp) {
  const struct {
    int state;
    std::vector<std::string_view> reasons;
    const char* expected;
  } cases[] = {
      {3, {"none"}, "pending"},
      {4, {"job-hold-until-specified"}, "held job-hold-until-specified"},
      {5, {"job-printing"}, "printing job-printing"},
      {6, {"printer-stopped", "printer-stopped"}, "stopped printer-stopped"},
      {7, {"job-canceled-by-user"}, "cancelled job-canceled-by-user"},
      {8, {"aborted-by-system"}, "aborted aborted-by-system"},
      {9, {"job-completed-successfully"}, "completed job-completed-successfully"},
      {42, {}, "stopped"},
      // Only keywords pass, bounded in length and number.
      {3, {"<b>", "Job-Printing", "", "x y", std::string_view("a-63-character-keyword-is-the-longest-one-a-job-reason-may-have")},
       "pending a-63-character-keyword-is-the-longest-one-a-job-reason-may-have"},
      {3, {"a-64-character-keyword-is-one-more-than-a-job-reason-may-have-xx"}, "pending"},
      {3, {"a", "b", "c", "d", "e", "f", "g", "h", "i"}, "pending a b c d e f g h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(described(job_from_ipp(c.state, c.reasons)), c.expected);
  }
}

TEST(JobCondition, FromSpooler) {
  const struct {
    std::uint32_t status;
    const char* expected;
  } cases[] = {
      {0, "pending"},
      {0x8, "pending"},               // SPOOLING
      {0x10, "printing"},             // PRINTING
      {0x1, "held"},                  // PAUSED
      {0x20 | 0x10, "stopped offline"},
      {0x40, "stopped media-empty"},
      {0x2, "stopped other"},
      {0x80, "completed"},            // PRINTED
      {0x1000, "completed"},          // COMPLETE
      {0x4 | 0x10, "cancelled"},      // DELETING
      {0x100, "cancelled"},           // DELETED
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(described(job_from_spooler(c.status)), c.expected);
  }
}

TEST(PrintJob, Rfc3339InUtc) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1797240600, "2026-12-14T09:30:00Z"},
      {4102444799, "2099-12-31T23:59:59Z"},
      {-1, "1969-12-31T23:59:59Z"},
  };
  for (const auto& [seconds, expected] : cases) EXPECT_EQ(rfc3339_utc(seconds), expected);
  EXPECT_EQ(base::to_json_text(to_json(PrintJob{7, {"held", {"job-hold-until-specified"}}, 1797240600})),
            R"({"id":7,"state":"held","reasons":["job-hold-until-specified"],"submitted":"2026-12-14T09:30:00Z"})");
}

// Every job not done, then the five done most recently; each group newest first.
TEST(PrintJob, RecentJobsKeepWhatIsNotDoneAndTheLastDone) {
  std::vector<PrintJob> jobs;
  const char* states[] = {"completed", "pending", "completed", "aborted", "held",      "cancelled",
                          "completed", "printing", "completed", "completed", "stopped", "completed"};
  std::uint32_t id = 1;
  for (const char* state : states) jobs.push_back(PrintJob{id++, {state, {}}, 0});
  std::ranges::reverse(jobs);  // any order in
  std::string kept;
  for (const auto& job : recent_jobs(jobs)) kept += std::to_string(job.id) + job.condition.state.substr(0, 2) + " ";
  EXPECT_EQ(kept, "11st 8pr 5he 2pe 12co 10co 9co 7co 6ca ");
  EXPECT_TRUE(recent_jobs({}).empty());
}

// A receipt driver's range: 58 to 80 mm across, 20 mm to 3276 mm long.
TEST(PaperRange, APageOutsideTheDriversRangeIsRefusedWithBothSizes) {
  const PaperRange receipt_driver{58, 20, 80, 3276};
  const struct {
    double width_mm;
    double length_mm;
    bool fits;
  } cases[] = {
      {80, 412.5, true},   {58, 20, true},       {80.05, 3276.05, true},  // within the driver's tenth of a mm
      {80.2, 100, false},  {57.8, 100, false},   {80, 3276.2, false},
      {80, 19.8, false},   {210, 297, false},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(page_fits("Kitchen", receipt_driver, row.width_mm, row.length_mm).has_value(), row.fits)
        << row.width_mm << " x " << row.length_mm;
  }
  const auto refused = page_fits("Kitchen", receipt_driver, 210, 297.04);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            (Error{"the printer `Kitchen` takes paper from 58 × 20 mm to 80 × 3276 mm; this page is 210 × 297 mm",
                   ErrorCode::failed}));
}

}  // namespace
}  // namespace corvane::bridge
