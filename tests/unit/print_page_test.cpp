// What the print window's page loads and its receipt's measurement mean for
// its job.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "shell/html_print.h"
#include "shell/print_driver.h"

namespace corvane::shell {
namespace {

using platform::PageLoadEvent;

std::string meaning(const std::optional<bridge::Result<void>>& outcome) {
  if (!outcome) return "waits";
  return *outcome ? "loaded" : outcome->error().message;
}

TEST(PrintPage, OnlyTheDocumentsOwnLoadDecides) {
  const std::string document = "file:///home/till/.cache/io.corvane.desktop/print/job-7-1.html";
  const std::string long_reason = std::string(198, 'x') + "\xc3\xa9\xc3\xa9 and more";
  const struct {
    const char* name;
    PageLoadEvent event;
    std::string expected;
  } rows[] = {
      {"started", {PageLoadEvent::Kind::Started, document, std::nullopt}, "waits"},
      {"loaded", {PageLoadEvent::Kind::Finished, document, std::nullopt}, "loaded"},
      {"loaded, at a fragment", {PageLoadEvent::Kind::Finished, document + "#top", std::nullopt}, "loaded"},
      {"failed", {PageLoadEvent::Kind::Finished, document, "File not found"},
       "print window: the document did not load: File not found"},
      {"a refused navigation's end",
       {PageLoadEvent::Kind::Finished, "https://elsewhere.example/", "the navigation was refused"},
       "waits"},
      {"another file's end", {PageLoadEvent::Kind::Finished, "file:///etc/passwd", "refused"}, "waits"},
      {"a long reason, cut on a character",
       {PageLoadEvent::Kind::Finished, document, long_reason},
       "print window: the document did not load: " + std::string(198, 'x') + "\xc3\xa9"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(meaning(print_page_load_outcome(document, row.event)), row.expected) << row.name;
  }
}

// A receipt's page from its measured height: 96 pixels to the inch plus
// 10 mm, at least an inch, and no taller than a roll's 2000 mm of content.
TEST(PrintPage, AReceiptIsAsLongAsItsContentAndNoLongerThanARoll) {
  const std::string unmeasured = "cannot measure the receipt";
  const std::string too_long = "print window: the receipt is taller than 2000 mm";
  const struct {
    const char* name;
    std::string measured;
    std::string expected;  // the page height in inches, or the failure
  } rows[] = {
      {"1230 pixels", "1230", "13.2062"},
      {"a part pixel is a whole one", "1229.2", "13.2062"},
      {"under an inch", "40", "1.0000"},
      {"1990 mm", "7521", "78.7375"},
      {"the last pixel under 2000 mm", "7559", "79.1333"},
      {"2000.25 mm", "7560", too_long},
      {"3000 mm", "11339", too_long},
      {"a million pixels", "1000000", too_long},
      {"the largest number", "1.7976931348623157e308", too_long},
      {"null", "null", unmeasured},
      {"zero", "0", unmeasured},
      {"negative", "-3", unmeasured},
      {"not a number", "NaN", unmeasured},
      {"past the largest number", "1e400", unmeasured},
      {"a string", "\"1200\"", unmeasured},
      {"nothing", "", unmeasured},
  };
  for (const auto& row : rows) {
    const auto height = receipt_page_height(row.measured);
    EXPECT_EQ(height ? fmt::format("{:.4f}", *height) : height.error().message, row.expected) << row.name;
    if (!height) {
      EXPECT_EQ(height.error().code, bridge::ErrorCode::failed) << row.name;
    }
  }
}

}  // namespace
}  // namespace corvane::shell
