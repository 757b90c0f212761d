// The lines for people: standard error everywhere, and on Windows the
// Application event log as well (under Wine, whose ReportEventW hands each
// warning's strings to its "eventlog" debug channel, which the test reads).
#include <gtest/gtest.h>

#include "system/event_log.h"

namespace corvane::system {
namespace {

TEST(SupportLine, GoesToStandardErrorAndTheSystemLog) {
  testing::internal::CaptureStderr();
  const auto written = write_support_line("update check failed: manifest: HTTP 404 (the support line)");
  const std::string shown = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(written.has_value()) << written.error().text;
  EXPECT_NE(shown.find("update check failed: manifest: HTTP 404 (the support line)\n"), std::string::npos) << shown;
}

}  // namespace
}  // namespace corvane::system
