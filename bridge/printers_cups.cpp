// Printers through libcups on the default connection (CUPS_HTTP_DEFAULT),
// which honours CUPS_SERVER, client.conf, lpoptions, LPDEST and PRINTER.
#include <cups/cups.h>

#include <algorithm>
#include <memory>
#include <span>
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

std::span<const cups_dest_t> view(const OwnedDests& dests) {
  return {dests.get(), static_cast<std::size_t>(std::max(dests.get_deleter().count, 0))};
}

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
  const auto dests = get_dests("cupsGetDests");
  if (!dests) return std::unexpected(dests.error());
  std::vector<PrinterInfo> printers;
  for (const cups_dest_t& dest : view(*dests)) {
    // Instances (lpoptions "name/instance") are option sets, not printers.
    if (dest.instance != nullptr) continue;
    printers.push_back(PrinterInfo{dest.name, dest.name, dest.is_default != 0});
  }
  return printers;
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
