// The CUPS backend's own behaviour against the private cupsd: the job as CUPS
// records it, the default as libcups chooses it, and the error codes for a
// server that is down, empty, or refuses the job.
#include <gtest/gtest.h>

#include <cups/cups.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bridge/printers.h"

namespace corvane::bridge {
namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string outcome(const Result<void>& result) {
  return result ? "ok" : fmt::format("{}: {}", code_name(result.error().code), result.error().message);
}

// "a b* c": the listing in order, the default starred; or the error.
std::string listing(const Result<std::vector<PrinterInfo>>& printers) {
  if (!printers) return fmt::format("{}: {}", code_name(printers.error().code), printers.error().message);
  std::string text;
  for (const auto& printer : *printers) {
    text += fmt::format("{}{}{}", text.empty() ? "" : " ", printer.name, printer.is_default ? "*" : "");
  }
  return text;
}

// libcups keeps its server, user defaults and home per thread, so a case that
// changes them runs on a thread of its own and leaves the others untouched.
void on_fresh_thread(const std::function<void()>& body) { std::thread(body).join(); }

const std::vector<std::uint8_t> receipt{'r', 'e', 'c', 'e', 'i', 'p', 't', '\n'};

class CupsPrinters : public ::testing::Test {
 protected:
  void SetUp() override {
    if (environment("CUPS_SERVER").empty()) GTEST_SKIP() << "needs the cupsd fixture (CUPS_SERVER)";
  }
};

// What CUPS records of a job, copied out of cupsGetJobs2's list.
struct JobRecord {
  int id = 0;
  std::string title;
  std::string format;
  ipp_jstate_t state = IPP_JSTATE_PENDING;
};

std::vector<JobRecord> jobs_on(const char* queue) {
  cups_job_t* list = nullptr;
  const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &list, queue, 0, CUPS_WHICHJOBS_ALL);
  const std::unique_ptr<cups_job_t, std::function<void(cups_job_t*)>> owner(
      list, [count](cups_job_t* jobs) { cupsFreeJobs(count, jobs); });
  std::vector<JobRecord> records;
  for (const cups_job_t& job : std::span(list, static_cast<std::size_t>(std::max(count, 0)))) {
    records.push_back({job.id, job.title, job.format, job.state});
  }
  return records;
}

int newest_job_id(const char* queue) {
  int newest = 0;
  for (const auto& job : jobs_on(queue)) newest = std::max(newest, job.id);
  return newest;
}

// CUPS names are case-insensitive, so the spooler finds "CORVANE-B" as Windows
// would; printer_exists is the exact check the panel's commands make first.
TEST_F(CupsPrinters, OneCompletedRawJobTitledCorvanePerCall) {
  for (const char* name : {"corvane-b", "CORVANE-B"}) {
    SCOPED_TRACE(name);
    const int before = newest_job_id("corvane-b");
    ASSERT_EQ(outcome(print_raw_to_printer(name, receipt)), "ok");

    // Wait, bounded, until the job has left the queue, then read what CUPS recorded.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<JobRecord> created;
    for (;;) {
      created.clear();
      std::ranges::copy_if(jobs_on("corvane-b"), std::back_inserter(created),
                           [&](const JobRecord& job) { return job.id > before; });
      const bool finished =
          std::ranges::all_of(created, [](const JobRecord& job) { return job.state >= IPP_JSTATE_STOPPED; });
      if ((!created.empty() && finished) || std::chrono::steady_clock::now() > give_up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].title, "corvane");
    EXPECT_EQ(created[0].format, CUPS_FORMAT_RAW);
    EXPECT_EQ(created[0].state, IPP_JSTATE_COMPLETED);
  }
}

TEST_F(CupsPrinters, DefaultFollowsTheUsersChoiceThenTheServers) {
  const std::string home = environment("CORVANE_TEST_CUPS_DIR") + "/home";
  std::filesystem::create_directories(home + "/.cups");
  // As `lpoptions -d corvane-café` and `lpoptions -p corvane-b/wide -o cpi=12` write it.
  std::ofstream(home + "/.cups/lpoptions") << "Dest corvane-b/wide cpi=12\nDefault corvane-café\n";

  const struct {
    const char* variable;
    const char* value;
    const char* expected;
  } cases[] = {
      {"LPDEST", "corvane-b", "corvane-a corvane-b* corvane-café corvane-forbidden"},
      {"PRINTER", "corvane-b", "corvane-a corvane-b* corvane-café corvane-forbidden"},
      // The instance corvane-b/wide is an option set, not a printer of its own.
      {"HOME", home.c_str(), "corvane-a corvane-b corvane-café* corvane-forbidden"},
      // A choice that names no queue leaves no default, as `lpstat -d` reports.
      {"LPDEST", "corvane-gone", "corvane-a corvane-b corvane-café corvane-forbidden"},
  };
  for (const auto& [variable, value, expected] : cases) {
    SCOPED_TRACE(fmt::format("{}={}", variable, value));
    const std::string saved = environment(variable);
    setenv(variable, value, 1);
    on_fresh_thread([&] { EXPECT_EQ(listing(list_printers()), expected); });
    if (saved.empty()) {
      unsetenv(variable);
    } else {
      setenv(variable, saved.c_str(), 1);
    }
  }
  EXPECT_EQ(listing(list_printers()), "corvane-a* corvane-b corvane-café corvane-forbidden");
}

TEST_F(CupsPrinters, ServerDownIsOffline) {
  const std::string no_server = environment("CORVANE_TEST_CUPS_DIR") + "/no-server-here.sock";
  on_fresh_thread([&] {
    cupsSetServer(no_server.c_str());
    const std::pair<std::string, std::string> cases[] = {
        {listing(list_printers()), "offline: cupsGetDests: "},
        {outcome(printer_exists("corvane-a")), "offline: cupsGetDests: "},
        {outcome(print_raw_to_printer("corvane-a", receipt)), "offline: cupsGetDests corvane-a: "},
    };
    for (const auto& [actual, expected_start] : cases) EXPECT_TRUE(actual.starts_with(expected_start)) << actual;
  });
}

TEST_F(CupsPrinters, ServerWithoutQueuesListsNothing) {
  const std::string empty_server = environment("CORVANE_TEST_EMPTY_CUPS_SERVER");
  ASSERT_FALSE(empty_server.empty());
  on_fresh_thread([&] {
    cupsSetServer(empty_server.c_str());
    EXPECT_EQ(listing(list_printers()), "");
    EXPECT_EQ(outcome(print_raw_to_printer("corvane-a", receipt)),
              "no_device: cupsGetDest corvane-a: The printer or class does not exist.");
  });
}

TEST_F(CupsPrinters, JobTurnedAwayIsRefused) {
  EXPECT_EQ(outcome(print_raw_to_printer("corvane-forbidden", receipt)),
            "refused: cupsCreateDestJob corvane-forbidden: Forbidden");
}

}  // namespace
}  // namespace corvane::bridge
