// The printer backend against the private cupsd of tests/integration/cupsd.sh:
// directly through libcups on Linux, through Wine's spooler in the Windows build.
// CORVANE_TEST_CAPTURE_DIR holds what the capture backend received per queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bridge/printers.h"

namespace corvane::bridge {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string capture_dir() {
  const char* dir = std::getenv("CORVANE_TEST_CAPTURE_DIR");
  return dir != nullptr ? dir : "";
}

// The whole file, or nothing if it does not exist yet.
Bytes read_file(const std::string& path) {
  const std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  Bytes bytes;
  if (!file) return bytes;
  std::uint8_t buffer[64 * 1024];
  while (const std::size_t count = std::fread(buffer, 1, sizeof buffer, file.get())) {
    bytes.insert(bytes.end(), buffer, buffer + count);
  }
  return bytes;
}

// cupsd hands a job to the backend some time after accepting it: poll, with a
// bound generous enough for a loaded machine, until `size` bytes are there.
Bytes wait_for_capture(const std::string& path, std::size_t size) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Bytes bytes = read_file(path);
  while (bytes.size() < size && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bytes = read_file(path);
  }
  return bytes;
}

std::string last_line(const Bytes& text) {
  std::string lines(text.begin(), text.end());
  if (lines.ends_with('\n')) lines.pop_back();
  return lines.substr(lines.rfind('\n') + 1);
}

// "ok" or "{code}: {message}", so a failed expectation shows what came back.
std::string outcome(const Result<void>& result) {
  return result ? "ok" : fmt::format("{}: {}", code_name(result.error().code), result.error().message);
}

class Printers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (capture_dir().empty()) GTEST_SKIP() << "needs the cupsd fixture (CORVANE_TEST_CAPTURE_DIR)";
  }
};

TEST_F(Printers, RawJobsArriveByteForByteTitledCorvane) {
  Bytes every_value(256);
  std::iota(every_value.begin(), every_value.end(), std::uint8_t{0});
  Bytes sixty_four_kib(64 * 1024);
  // Not periodic in 256, so a lost or repeated block shows.
  for (std::size_t i = 0; i < sixty_four_kib.size(); ++i) {
    sixty_four_kib[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  }
  const struct {
    const char* queue;
    const char* capture_file;
    Bytes data;
  } cases[] = {
      {"corvane-a", "corvane-a.bin", {0x1B}},
      {"corvane-b", "corvane-b.bin", sixty_four_kib},
      {"corvane-café", "corvane-cafe.bin", every_value},
  };
  for (const auto& [queue, capture_file, data] : cases) {
    SCOPED_TRACE(queue);
    const std::string path = capture_dir() + "/" + capture_file;
    const std::size_t before = read_file(path).size();

    ASSERT_EQ(outcome(print_raw_to_printer(queue, data)), "ok");

    const Bytes captured = wait_for_capture(path, before + data.size());
    ASSERT_EQ(captured.size(), before + data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), captured.begin() + static_cast<std::ptrdiff_t>(before)));
    EXPECT_EQ(last_line(read_file(path + ".titles")), "corvane");
  }
}

TEST_F(Printers, ListingHasEveryQueueAndOnlyTheDefaultMarked) {
  const auto printers = list_printers();
  ASSERT_TRUE(printers.has_value()) << printers.error().message;
  std::vector<std::string> listed;
  for (const auto& printer : *printers) {
    listed.push_back(fmt::format("{}|{}|{}", printer.id, printer.name, printer.is_default ? "default" : "-"));
  }
  for (const char* queue : {"corvane-a|corvane-a|default", "corvane-b|corvane-b|-", "corvane-café|corvane-café|-"}) {
    EXPECT_EQ(std::ranges::count(listed, queue), 1) << queue << " in " << fmt::format("{}", fmt::join(listed, ", "));
  }
  EXPECT_EQ(std::ranges::count_if(*printers, &PrinterInfo::is_default), 1);
}

// The check that a printer takes jobs names printers as exactly.
TEST_F(Printers, ExistsOnlyForTheExactName) {
  for (const char* name : {"corvane-a", "corvane-café"}) {
    EXPECT_EQ(outcome(printer_exists(name)), "ok");
    const auto accepts = printer_accepts_jobs(name);
    EXPECT_TRUE(accepts && *accepts) << name;
  }
  for (const char* name : {"CORVANE-A", "Corvane-Café", "corvane", "corvane-a ", "corvane-nowhere", ""}) {
    const std::string unknown = fmt::format("no_device: no printer named `{}`", name);
    EXPECT_EQ(outcome(printer_exists(name)), unknown);
    const auto accepts = printer_accepts_jobs(name);
    EXPECT_EQ(accepts ? "listed" : fmt::format("{}: {}", code_name(accepts.error().code), accepts.error().message),
              unknown);
  }
}

// What each backend reports for a queue that does not exist.
std::string unknown_printer_outcome(std::string_view name) {
#ifdef _WIN32
  return fmt::format("no_device: OpenPrinter {}: Windows error 1801", name);
#else
  return fmt::format("no_device: cupsGetDest {}: The printer or class does not exist.", name);
#endif
}

TEST_F(Printers, UnknownPrinterIsNoDevice) {
  const Bytes data{'x'};
  for (const char* name : {"corvane-nowhere", "corvane-a/instance", "ünbekannt"}) {
    EXPECT_EQ(outcome(print_raw_to_printer(name, data)), unknown_printer_outcome(name));
  }
}

// The driver's paper range. Wine's spooler answers with its generic
// PostScript driver's (roughly 98 × 190 mm to A0), so an A4 sheet is within
// it and a 2 m roll is not; CUPS tells none, and an unknown name has none.
TEST_F(Printers, TheDriversPaperRangeWhereThePlatformTellsIt) {
  const auto range = printer_paper_range("corvane-a");
#ifdef _WIN32
  ASSERT_TRUE(range) << "Wine's driver gave no range";
  EXPECT_LE(range->min_width_mm, range->max_width_mm);
  EXPECT_LE(range->min_length_mm, range->max_length_mm);
  EXPECT_TRUE(page_fits("corvane-a", *range, 210, 297));
  EXPECT_FALSE(page_fits("corvane-a", *range, 80, 2000));
#else
  EXPECT_FALSE(range);
#endif
  EXPECT_FALSE(printer_paper_range("corvane-nowhere"));
}

}  // namespace
}  // namespace corvane::bridge
