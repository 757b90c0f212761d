// Printers through libcups on the default connection (CUPS_HTTP_DEFAULT),
// which honours CUPS_SERVER, client.conf, lpoptions, LPDEST and PRINTER.
#include <cups/cups.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "base/handle.h"
#include "bridge/printers.h"

namespace corvane::bridge {
namespace {

constexpr const char* job_title = "corvane";

// cupsFreeDests needs the count the array came with.
struct DestsRelease {
  int count = 0;
  void operator()(cups_dest_t* dests) const { cupsFreeDests(count, dests); }
};
using OwnedDests = std::unique_ptr<cups_dest_t, DestsRelease>;
using OwnedDestInfo = base::PointerHandle<cups_dinfo_t, cupsFreeDestInfo>;
using OwnedIpp = base::PointerHandle<ipp_t, ippDelete>;
void free_one_dest(cups_dest_t* dest) { cupsFreeDests(1, dest); }
using OwnedDest = base::PointerHandle<cups_dest_t, free_one_dest>;

// Bounds on what a listing reply may hand on: far more queues than a print
// server holds, and names no longer than IPP allows a name (255 octets).
constexpr std::size_t max_listed_printers = 65536;
constexpr std::size_t max_printer_name_bytes = 255;

ErrorCode code_for(ipp_status_t status) {
  switch (status) {
    case IPP_STATUS_ERROR_NOT_FOUND:
      return ErrorCode::no_device;
    // libcups reports a server it cannot connect to as service-unavailable.
    case IPP_STATUS_ERROR_SERVICE_UNAVAILABLE:
      return ErrorCode::offline;
    case IPP_STATUS_ERROR_FORBIDDEN:
    case IPP_STATUS_ERROR_NOT_AUTHORIZED:
    case IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED:
      return ErrorCode::refused;
    default:
      return ErrorCode::failed;
  }
}

bool failed(ipp_status_t status) { return status > IPP_STATUS_OK_EVENTS_COMPLETE; }

// "{label}: {detail}" from this thread's last CUPS error. Read it before any
// other CUPS call replaces it.
Error last_cups_error(std::string_view label) {
  const ipp_status_t status = cupsLastError();
  const char* detail = cupsLastErrorString();
  return Error{fmt::format("{}: {}", label, detail != nullptr ? detail : ippErrorString(status)), code_for(status)};
}

// The default password callback prompts on the terminal, which would stall a
// pool thread of a desktop program; declining makes libcups report
// CUPS_AUTHORIZATION_CANCELED, our `refused`. The callback is per thread.
const char* decline_password(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

// The user's destinations as cupsGetDests2 gives them: sorted by name, the
// default marked by lpoptions, LPDEST or PRINTER, else the server's.
Result<OwnedDests> get_dests(std::string_view error_label) {
  cupsSetPasswordCB2(decline_password, nullptr);
  cups_dest_t* raw_dests = nullptr;
  const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &raw_dests);
  OwnedDests dests(raw_dests, DestsRelease{count});
  // A server without queues answers "not found", an unreachable one also gives
  // zero destinations: only the error left behind tells them apart.
  if (count == 0 && failed(cupsLastError()) && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND)
    return std::unexpected(last_cups_error(error_label));
  return dests;
}

// A queue as the listing reply describes it.
struct Queue {
  std::string name;
  PrinterCondition condition;
  bool accepting_jobs = true;
};

// The queues' names, states and whether each takes jobs, in the server's order, from one
// CUPS-Get-Printers request asking for those alone. cupsGetDests2 asks for
// two dozen attributes of every queue and merges lpoptions into each, ten
// times the cost with a thousand queues; with an avahi daemon running it also
// browses the network for a quarter second for printers that have no queue,
// which are not listed here (as the Windows spooler lists installed printers
// only).
Result<std::vector<Queue>> queues() {
  static constexpr const char* requested[] = {"printer-name", "printer-state", "printer-state-reasons",
                                              "printer-is-accepting-jobs"};
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", std::size(requested), nullptr,
                requested);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  const OwnedIpp response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"));  // frees the request
  // A server without queues answers "not found".
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<Queue>{};
  if (!response || failed(cupsLastError())) return std::unexpected(last_cups_error("cupsGetDests"));

  // The reply is the server's word, not ours: each printer group gives a
  // queue only with a name a queue can have; its state and at most a few
  // reasons of a bounded length are read, and what they do not name is
  // "other".
  constexpr std::size_t max_reasons = 32;
  constexpr std::size_t max_reason_bytes = 255;
  std::vector<Queue> found;
  std::string name;
  int state = IPP_PSTATE_IDLE;
  std::vector<std::string_view> reasons;
  bool accepting_jobs = true;
  bool in_group = false;
  auto end_group = [&]() -> Result<void> {
    if (in_group && !name.empty()) {
      if (found.size() == max_listed_printers)
        return std::unexpected(Error{fmt::format("cupsGetDests: more than {} printers in the reply", max_listed_printers),
                                     ErrorCode::failed});
      found.push_back(Queue{std::move(name), condition_from_ipp(state, reasons), accepting_jobs});
    }
    in_group = false;
    name.clear();
    state = IPP_PSTATE_IDLE;
    reasons.clear();
    accepting_jobs = true;
    return {};
  };
  for (ipp_attribute_t* attribute = ippFirstAttribute(response.get()); attribute != nullptr;
       attribute = ippNextAttribute(response.get())) {
    const char* attribute_name = ippGetName(attribute);
    // A separator (no name) or another group ends the printer's group.
    if (ippGetGroupTag(attribute) != IPP_TAG_PRINTER || attribute_name == nullptr) {
      if (auto ended = end_group(); !ended) return std::unexpected(std::move(ended.error()));
      continue;
    }
    in_group = true;
    const std::string_view attribute_view(attribute_name);
    const ipp_tag_t tag = ippGetValueTag(attribute);
    if (attribute_view == "printer-name" && tag == IPP_TAG_NAME && name.empty()) {
      const char* value = ippGetString(attribute, 0, nullptr);
      const std::size_t length = value != nullptr ? std::strlen(value) : 0;
      if (length > 0 && length <= max_printer_name_bytes) name.assign(value, length);
    } else if (attribute_view == "printer-state" && tag == IPP_TAG_ENUM) {
      state = ippGetInteger(attribute, 0);
    } else if (attribute_view == "printer-is-accepting-jobs" && tag == IPP_TAG_BOOLEAN) {
      accepting_jobs = ippGetBoolean(attribute, 0) != 0;
    } else if (attribute_view == "printer-state-reasons" && tag == IPP_TAG_KEYWORD) {
      const int count = ippGetCount(attribute);
      for (int i = 0; i < count && reasons.size() < max_reasons; ++i) {
        const char* value = ippGetString(attribute, i, nullptr);
        const std::size_t length = value != nullptr ? std::strlen(value) : 0;
        // Too long to be a keyword it knows: "other" all the same.
        reasons.push_back(length <= max_reason_bytes ? std::string_view(value, length) : std::string_view("?"));
      }
    }
  }
  if (auto ended = end_group(); !ended) return std::unexpected(std::move(ended.error()));
  return found;
}

// The user's default as libcups chooses it: LPDEST or PRINTER, then the
// lpoptions default (the user's, then the system's), then the server's.
// cupsGetDefault2 would skip lpoptions. A default naming an instance
// ("queue/instance") is an option set, not a listed printer: none is marked.
std::optional<std::string> default_queue() {
  const OwnedDest dest(cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr));
  if (!dest || dest.get()->name == nullptr || dest.get()->instance != nullptr) return std::nullopt;
  return dest.get()->name;
}

// A created job, cancelled unless its document was accepted whole, so a
// half-sent job never prints.
class PendingJob {
 public:
  PendingJob(cups_dest_t* dest, int job_id) : dest_(dest), job_id_(job_id) {}
  PendingJob(const PendingJob&) = delete;
  PendingJob& operator=(const PendingJob&) = delete;
  ~PendingJob() {
    if (job_id_ != 0) cupsCancelDestJob(CUPS_HTTP_DEFAULT, dest_, job_id_);
  }
  void submitted() { job_id_ = 0; }

 private:
  cups_dest_t* dest_;
  int job_id_;
};

}  // namespace

Result<std::vector<PrinterInfo>> list_printers() {
  cupsSetPasswordCB2(decline_password, nullptr);
  // The default first: with a thousand queues, cupsd answers a small request
  // that follows the long listing reply noticeably later than one before it.
  // (Its failure is no error, and says nothing of the server: the listing's does.)
  const auto default_name = default_queue();
  auto listed = queues();
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<PrinterInfo> printers;
  printers.reserve(listed->size());
  for (auto& queue : *listed) {
    const bool is_default = queue.name == default_name;
    printers.push_back(PrinterInfo{queue.name, std::move(queue.name), is_default, std::move(queue.condition)});
  }
  return printers;
}

Result<bool> printer_accepts_jobs(std::string_view name) {
  cupsSetPasswordCB2(decline_password, nullptr);
  auto listed = queues();
  if (!listed) return std::unexpected(std::move(listed.error()));
  const auto queue = std::ranges::find(*listed, name, &Queue::name);
  if (queue == listed->end()) return std::unexpected(no_printer_named(name));
  return queue->accepting_jobs;
}

// CUPS takes a page of any size and its filters fit it to the paper.
std::optional<PaperRange> printer_paper_range(std::string_view) { return std::nullopt; }

Result<std::vector<PrintJob>> spooler_jobs(std::string_view name) {
  cupsSetPasswordCB2(decline_password, nullptr);
  static constexpr const char* requested[] = {"job-id", "job-name", "job-state", "job-state-reasons",
                                              "time-at-creation"};
  // The queue's name goes into the address as a path segment, escaped.
  char uri[HTTP_MAX_URI];
  const std::string queue(name);
  if (httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                       queue.c_str()) != HTTP_URI_STATUS_OK)
    return std::unexpected(Error{fmt::format("Get-Jobs {}: not a queue name", name), ErrorCode::no_device});
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", std::size(requested), nullptr,
                requested);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  const OwnedIpp response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"));  // frees the request
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND && response) return std::vector<PrintJob>{};
  if (!response || failed(cupsLastError())) return std::unexpected(last_cups_error(fmt::format("Get-Jobs {}", name)));

  // The server's word: a bounded number of jobs, each from its own group,
  // with the reasons job_from_ipp keeps.
  constexpr std::size_t max_jobs = 100000;
  std::vector<PrintJob> jobs;
  int id = 0;
  int state = 0;
  bool ours = false;
  std::int64_t created = 0;
  std::vector<std::string_view> reasons;
  auto end_group = [&] {
    if (ours && id > 0 && jobs.size() < max_jobs) {
      jobs.push_back(PrintJob{static_cast<std::uint32_t>(id), job_from_ipp(state, reasons), created});
    }
    id = 0;
    state = 0;
    ours = false;
    created = 0;
    reasons.clear();
  };
  for (ipp_attribute_t* attribute = ippFirstAttribute(response.get()); attribute != nullptr;
       attribute = ippNextAttribute(response.get())) {
    const char* attribute_name = ippGetName(attribute);
    if (ippGetGroupTag(attribute) != IPP_TAG_JOB || attribute_name == nullptr) {
      end_group();
      continue;
    }
    const std::string_view attribute_view(attribute_name);
    const ipp_tag_t tag = ippGetValueTag(attribute);
    if (attribute_view == "job-id" && tag == IPP_TAG_INTEGER) {
      id = ippGetInteger(attribute, 0);
    } else if (attribute_view == "job-name" && (tag == IPP_TAG_NAME || tag == IPP_TAG_NAMELANG)) {
      const char* value = ippGetString(attribute, 0, nullptr);
      ours = value != nullptr && std::string_view(value) == job_title;
    } else if (attribute_view == "job-state" && tag == IPP_TAG_ENUM) {
      state = ippGetInteger(attribute, 0);
    } else if (attribute_view == "time-at-creation" && tag == IPP_TAG_INTEGER) {
      created = ippGetInteger(attribute, 0);
    } else if (attribute_view == "job-state-reasons" && tag == IPP_TAG_KEYWORD) {
      for (int i = 0; i < ippGetCount(attribute) && reasons.size() < 32; ++i) {
        const char* value = ippGetString(attribute, i, nullptr);
        if (value != nullptr) reasons.emplace_back(value, strnlen(value, 64));
      }
    }
  }
  end_group();
  return jobs;
}

Result<void> print_raw_to_printer(std::string_view name, std::span<const std::uint8_t> data) {
  // Looked up in the listing rather than with cupsGetNamedDest, which cannot
  // tell an unknown name from an unreachable server and, for an unknown name,
  // spends a second browsing the network. The C API reads the name up to its
  // first NUL, as the Windows spooler does.
  const std::string queue(name);
  const auto dests = get_dests(fmt::format("cupsGetDests {}", name));
  if (!dests) return std::unexpected(dests.error());
  cups_dest_t* dest = cupsGetDest(queue.c_str(), nullptr, dests->get_deleter().count, dests->get());
  if (dest == nullptr)
    return std::unexpected(
        Error{fmt::format("cupsGetDest {}: The printer or class does not exist.", name), ErrorCode::no_device});

  const OwnedDestInfo info(cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest));
  if (!info) return std::unexpected(last_cups_error(fmt::format("cupsCopyDestInfo {}", name)));

  int job_id = 0;
  if (failed(cupsCreateDestJob(CUPS_HTTP_DEFAULT, dest, info.get(), &job_id, job_title, 0, nullptr)) || job_id == 0)
    return std::unexpected(last_cups_error(fmt::format("cupsCreateDestJob {}", name)));
  PendingJob job(dest, job_id);

  if (cupsStartDestDocument(CUPS_HTTP_DEFAULT, dest, info.get(), job_id, job_title, CUPS_FORMAT_RAW, 0, nullptr, 1) !=
      HTTP_STATUS_CONTINUE)
    return std::unexpected(last_cups_error(fmt::format("cupsStartDestDocument {}", name)));

  constexpr std::size_t chunk_size = 64 * 1024;
  for (std::size_t offset = 0; offset < data.size(); offset += chunk_size) {
    const auto chunk = data.subspan(offset, std::min(chunk_size, data.size() - offset));
    if (cupsWriteRequestData(CUPS_HTTP_DEFAULT, reinterpret_cast<const char*>(chunk.data()), chunk.size()) !=
        HTTP_STATUS_CONTINUE)
      return std::unexpected(last_cups_error(fmt::format("cupsWriteRequestData {}", name)));
  }

  if (failed(cupsFinishDestDocument(CUPS_HTTP_DEFAULT, dest, info.get())))
    return std::unexpected(last_cups_error(fmt::format("cupsFinishDestDocument {}", name)));
  job.submitted();
  return {};
}

}  // namespace corvane::bridge
