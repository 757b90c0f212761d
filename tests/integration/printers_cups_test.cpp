// The CUPS backend's own behaviour against the private cupsd: the job as CUPS
// records it, the default as libcups chooses it, and the error codes for a
// server that is down, empty, or refuses the job; and the listing against a
// print server whose replies are hostile.
#include <gtest/gtest.h>

#include <cups/cups.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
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

std::string accepts(const Result<bool>& result) {
  if (!result) return fmt::format("{}: {}", code_name(result.error().code), result.error().message);
  return *result ? "accepting" : "closed";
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

// "name state reason,reason" for each printer of the listing, or the error.
std::vector<std::string> conditions(const Result<std::vector<PrinterInfo>>& printers) {
  if (!printers) return {fmt::format("{}: {}", code_name(printers.error().code), printers.error().message)};
  std::vector<std::string> lines;
  for (const auto& printer : *printers) {
    lines.push_back(fmt::format("{} {} {}", printer.name, to_string(printer.condition.state),
                                fmt::join(printer.condition.reasons, ",")));
  }
  return lines;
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

  // `lpoptions -d CORVANE-B` keeps the letters as typed; the list keeps the server's.
  const std::string home_other_case = environment("CORVANE_TEST_CUPS_DIR") + "/home-other-case";
  std::filesystem::create_directories(home_other_case + "/.cups");
  std::ofstream(home_other_case + "/.cups/lpoptions") << "Default CORVANE-B\n";
  // A default instance is an option set of corvane-b, not a listed printer.
  const std::string home_instance = environment("CORVANE_TEST_CUPS_DIR") + "/home-instance";
  std::filesystem::create_directories(home_instance + "/.cups");
  std::ofstream(home_instance + "/.cups/lpoptions") << "Dest corvane-b/wide cpi=12\nDefault corvane-b/wide\n";

  const struct {
    const char* variable;
    const char* value;
    const char* expected;
  } cases[] = {
      {"LPDEST", "corvane-b", "corvane-a corvane-b* corvane-café corvane-forbidden corvane-paused"},
      {"PRINTER", "corvane-b", "corvane-a corvane-b* corvane-café corvane-forbidden corvane-paused"},
      {"LPDEST", "CORVANE-B", "corvane-a corvane-b* corvane-café corvane-forbidden corvane-paused"},
      // The instance corvane-b/wide is an option set, not a printer of its own.
      {"HOME", home.c_str(), "corvane-a corvane-b corvane-café* corvane-forbidden corvane-paused"},
      {"HOME", home_other_case.c_str(), "corvane-a corvane-b* corvane-café corvane-forbidden corvane-paused"},
      {"HOME", home_instance.c_str(), "corvane-a corvane-b corvane-café corvane-forbidden corvane-paused"},
      // A choice that names no queue leaves no default, as `lpstat -d` reports.
      {"LPDEST", "corvane-gone", "corvane-a corvane-b corvane-café corvane-forbidden corvane-paused"},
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
  EXPECT_EQ(listing(list_printers()), "corvane-a* corvane-b corvane-café corvane-forbidden corvane-paused");
}

TEST_F(CupsPrinters, ServerDownIsOffline) {
  const std::string no_server = environment("CORVANE_TEST_CUPS_DIR") + "/no-server-here.sock";
  on_fresh_thread([&] {
    cupsSetServer(no_server.c_str());
    const std::pair<std::string, std::string> cases[] = {
        {listing(list_printers()), "offline: cupsGetDests: "},
        {outcome(printer_exists("corvane-a")), "offline: cupsGetDests: "},
        {accepts(printer_accepts_jobs("corvane-a")), "offline: cupsGetDests: "},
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

// A print server on a Unix socket that answers CUPS-Get-Printers with a reply
// made by the test and every other request with "not found".
class FakePrintServer {
 public:
  FakePrintServer(std::string path, std::string listing_reply)
      : path_(std::move(path)), listing_reply_(std::move(listing_reply)) {
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    unlink(path_.c_str());
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 64) != 0)
      ADD_FAILURE() << "cannot listen on " << path_;
    server_ = std::jthread([this] { serve(); });
  }
  FakePrintServer(const FakePrintServer&) = delete;
  FakePrintServer& operator=(const FakePrintServer&) = delete;
  ~FakePrintServer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    server_.join();
    unlink(path_.c_str());
  }

  // An IPP reply: `status`, then one printer group per entry of `printers`,
  // each a list of (tag, name, value) attributes.
  struct Attribute {
    ipp_tag_t tag;
    const char* name;
    std::string value;
  };
  static std::string reply(ipp_status_t status, const std::vector<std::vector<Attribute>>& printers) {
    ipp_t* ipp = ippNew();
    ippSetVersion(ipp, 2, 0);
    ippSetStatusCode(ipp, status);
    ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
    ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr, "en");
    if (status != IPP_STATUS_OK)
      ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_TEXT, "status-message", nullptr, "Go away");
    for (const auto& printer : printers) {
      ippAddSeparator(ipp);
      for (const auto& [tag, name, value] : printer) {
        if (tag == IPP_TAG_ENUM) {
          ippAddInteger(ipp, IPP_TAG_PRINTER, tag, name, std::stoi(value));
        } else {
          ippAddString(ipp, IPP_TAG_PRINTER, tag, name, nullptr, value.c_str());
        }
      }
    }
    std::string bytes;
    const auto append = [](void* context, ipp_uchar_t* data, size_t size) -> ssize_t {
      static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
      return static_cast<ssize_t>(size);
    };
    ippWriteIO(&bytes, append, 1, nullptr, ipp);
    ippDelete(ipp);
    return bytes;
  }

 private:
  void serve() {
    for (;;) {
      const int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      answer(connection);
      close(connection);
    }
  }

  // One HTTP POST with an IPP body; the reply carries the request's id.
  void answer(int connection) {
    std::string received;
    char buffer[4096];
    std::size_t header_end = std::string::npos;
    while (header_end == std::string::npos) {
      const ssize_t n = read(connection, buffer, sizeof buffer);
      if (n <= 0) return;
      received.append(buffer, static_cast<std::size_t>(n));
      header_end = received.find("\r\n\r\n");
    }
    const auto length_at = received.find("Content-Length: ");
    const std::size_t body_length = length_at < header_end ? std::stoul(received.substr(length_at + 16)) : 0;
    if (received.find("Expect: 100-continue") < header_end) send_all(connection, "HTTP/1.1 100 Continue\r\n\r\n");
    while (received.size() < header_end + 4 + body_length) {
      const ssize_t n = read(connection, buffer, sizeof buffer);
      if (n <= 0) return;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string request = received.substr(header_end + 4, body_length);
    if (request.size() < 8) return;
    const bool listing = static_cast<unsigned char>(request[2]) == 0x40 && request[3] == 0x02;
    std::string body = listing ? listing_reply_ : reply(IPP_STATUS_ERROR_NOT_FOUND, {});
    if (body.size() >= 8) body.replace(4, 4, request.substr(4, 4));
    send_all(connection, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: {}\r\n"
                                     "Connection: close\r\n\r\n",
                                     body.size()) +
                             body);
  }

  static void send_all(int connection, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = write(connection, bytes.data() + sent, bytes.size() - sent);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  std::string path_;
  std::string listing_reply_;
  int listener_ = -1;
  std::jthread server_;
};

// What the listing takes from a reply: printer names only, of a length a
// queue can have, a bounded number of them; a refusal or a reply that is not
// IPP is an error.
TEST_F(CupsPrinters, HostileListingReplies) {
  using Attribute = FakePrintServer::Attribute;
  const Attribute other{IPP_TAG_TEXT, "printer-info", "no name in this group"};
  std::vector<std::vector<Attribute>> too_many(65537, std::vector<Attribute>{{IPP_TAG_NAME, "printer-name", "q"}});
  const std::string odd_entries = FakePrintServer::reply(IPP_STATUS_OK, {{{IPP_TAG_NAME, "printer-name", "ok-1"}},
                                                                         {{IPP_TAG_NAME, "printer-name", ""}},
                                                                         {{IPP_TAG_NAME, "printer-name", std::string(256, 'x')}},
                                                                         {{IPP_TAG_KEYWORD, "printer-name", "a-keyword"}},
                                                                         {{IPP_TAG_NAME, "printer-make", "not-the-name"}},
                                                                         {other},
                                                                         {{IPP_TAG_NAME, "printer-name", std::string(255, 'y')}},
                                                                         {other, {IPP_TAG_NAME, "printer-name", "ok-2"}}});
  const struct {
    const char* what;
    std::string reply;
    const char* expected;
  } cases[] = {
      {"odd entries", odd_entries, nullptr},
      {"too many", FakePrintServer::reply(IPP_STATUS_OK, too_many),
       "failed: cupsGetDests: more than 65536 printers in the reply"},
      {"refused", FakePrintServer::reply(IPP_STATUS_ERROR_FORBIDDEN, {}), "refused: cupsGetDests: Go away"},
      {"cut short", odd_entries.substr(0, odd_entries.size() / 2), "failed: cupsGetDests: "},
  };
  const std::string socket_path = environment("CORVANE_TEST_CUPS_DIR") + "/fake-print-server.sock";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FakePrintServer server(socket_path, c.reply);
    on_fresh_thread([&] {
      cupsSetServer(socket_path.c_str());
      const std::string result = listing(list_printers());
      if (c.expected != nullptr) {
        EXPECT_TRUE(result.starts_with(c.expected)) << result;
      } else {
        EXPECT_EQ(result, "ok-1 " + std::string(255, 'y') + " ok-2");
      }
    });
  }
}

TEST_F(CupsPrinters, ListingSaysWhichPrintersAreStoppedAndWhy) {
  const std::vector<std::string> expected = {"corvane-a idle ", "corvane-b idle ", "corvane-café idle ",
                                             "corvane-forbidden idle ", "corvane-paused stopped paused"};
  EXPECT_EQ(conditions(list_printers()), expected);
}

// A stopped queue still takes jobs, which wait for it; only a closed one
// (cupsreject) turns them away.
TEST_F(CupsPrinters, StoppedPrintersAcceptJobsClosedOnesDoNot) {
  EXPECT_EQ(accepts(printer_accepts_jobs("corvane-paused")), "accepting");
  const std::string socket = environment("CUPS_SERVER");
  ASSERT_EQ(std::system(fmt::format("cupsreject -h '{}' corvane-b", socket).c_str()), 0);
  const std::string closed = accepts(printer_accepts_jobs("corvane-b"));
  ASSERT_EQ(std::system(fmt::format("cupsaccept -h '{}' corvane-b", socket).c_str()), 0);
  EXPECT_EQ(closed, "closed");
}

// What printer_jobs says of each job: "id state" in the order it lists them.
std::vector<std::string> job_lines(const Result<std::vector<PrintJob>>& jobs) {
  std::vector<std::string> lines;
  if (!jobs) return {fmt::format("{}: {}", code_name(jobs.error().code), jobs.error().message)};
  for (const auto& job : *jobs) lines.push_back(fmt::format("{} {}", job.id, job.condition.state));
  return lines;
}

// Corvane's jobs on a queue: those waiting first, newest first, then the
// last done; a job of another title is someone else's.
TEST_F(CupsPrinters, PrinterJobsSayWhatWaitsAndWhatPrinted) {
  const std::string file = environment("CORVANE_TEST_CUPS_DIR") + "/etc/cupsd.conf";
  // A job that printed, one held, and one of another program's.
  const int before = newest_job_id("corvane-b");
  ASSERT_EQ(outcome(print_raw_to_printer("corvane-b", receipt)), "ok");
  const int printed = newest_job_id("corvane-b");
  ASSERT_GT(printed, before);
  cups_option_t* options = nullptr;
  const int option_count = cupsAddOption("job-hold-until", "indefinite", 0, &options);
  const int held = cupsPrintFile2(CUPS_HTTP_DEFAULT, "corvane-b", file.c_str(), "corvane", option_count, options);
  const int foreign = cupsPrintFile2(CUPS_HTTP_DEFAULT, "corvane-b", file.c_str(), "other", option_count, options);
  cupsFreeOptions(option_count, options);
  ASSERT_GT(held, printed);
  ASSERT_GT(foreign, held);

  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    lines = job_lines(printer_jobs("corvane-b"));
    if (lines.size() >= 2 && lines[1] == fmt::format("{} completed", printed)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  // What libcups itself lists, to tell the server's word from our reading of it.
  std::string server_says;
  for (const auto& job : jobs_on("corvane-b"))
    server_says += fmt::format("{} \"{}\" state {}; ", job.id, job.title, static_cast<int>(job.state));
  cupsCancelJob2(CUPS_HTTP_DEFAULT, "corvane-b", held, 1);
  cupsCancelJob2(CUPS_HTTP_DEFAULT, "corvane-b", foreign, 1);
  SCOPED_TRACE("the server lists " + server_says);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], fmt::format("{} held", held));
  EXPECT_EQ(lines[1], fmt::format("{} completed", printed));
  EXPECT_LE(lines.size(), 6u);  // the one waiting and five done at most

  // A stopped queue keeps its jobs waiting.
  ASSERT_EQ(outcome(print_raw_to_printer("corvane-paused", receipt)), "ok");
  const auto waiting = printer_jobs("corvane-paused");
  ASSERT_TRUE(waiting) << waiting.error().message;
  ASSERT_FALSE(waiting->empty());
  EXPECT_EQ(waiting->front().id, static_cast<std::uint32_t>(newest_job_id("corvane-paused")));
  EXPECT_EQ(waiting->front().condition.state, "pending");
  const auto submitted = base::to_json_text(to_json(waiting->front()));
  EXPECT_TRUE(std::regex_search(submitted, std::regex(R"("submitted":"20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-9:]{8}Z")")))
      << submitted;

  EXPECT_EQ(job_lines(printer_jobs("corvane-nowhere")),
            std::vector<std::string>{"no_device: no printer named `corvane-nowhere`"});
}

// Each printer's state and reasons come from its own group; what the names
// do not cover is "other", an attribute of the wrong type is passed over.
TEST_F(CupsPrinters, HostileStatesInTheListing) {
  const std::string reply = FakePrintServer::reply(
      IPP_STATUS_OK, {{{IPP_TAG_NAME, "printer-name", "idle"},
                       {IPP_TAG_ENUM, "printer-state", "3"},
                       {IPP_TAG_KEYWORD, "printer-state-reasons", "none"}},
                      {{IPP_TAG_ENUM, "printer-state", "5"},
                       {IPP_TAG_KEYWORD, "printer-state-reasons", "paused"},
                       {IPP_TAG_NAME, "printer-name", "stopped"},
                       {IPP_TAG_KEYWORD, "printer-state-reasons", "media-empty-error"},
                       {IPP_TAG_KEYWORD, "printer-state-reasons", "cups-insecure-filter-warning"},
                       {IPP_TAG_KEYWORD, "printer-state-reasons", "cups-waiting-for-job-completed-report"},
                       {IPP_TAG_KEYWORD, "printer-state-reasons", "marker-supply-low-report"}},
                      {{IPP_TAG_NAME, "printer-name", "odd"},
                       {IPP_TAG_ENUM, "printer-state", "99"},
                       {IPP_TAG_KEYWORD, "printer-state-reasons", std::string(4096, 'x')}},
                      {{IPP_TAG_NAME, "printer-name", "wrong-types"},
                       {IPP_TAG_TEXT, "printer-state", "stopped"},
                       {IPP_TAG_TEXT, "printer-state-reasons", "paused"}},
                      {{IPP_TAG_ENUM, "printer-state", "4"}}});
  const std::string socket_path = environment("CORVANE_TEST_CUPS_DIR") + "/fake-print-server.sock";
  const FakePrintServer server(socket_path, reply);
  on_fresh_thread([&] {
    cupsSetServer(socket_path.c_str());
    const std::vector<std::string> expected = {"idle idle ", "stopped stopped paused,media-empty,toner-low,other",
                                               "odd stopped other", "wrong-types idle "};
    EXPECT_EQ(conditions(list_printers()), expected);
  });
}

TEST_F(CupsPrinters, JobTurnedAwayIsRefused) {
  EXPECT_EQ(outcome(print_raw_to_printer("corvane-forbidden", receipt)),
            "refused: cupsCreateDestJob corvane-forbidden: Forbidden");
}

}  // namespace
}  // namespace corvane::bridge
