// Printers through the Windows spooler (winspool), wide-character API only.
#include <windows.h>
#include <winspool.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/handle.h"
#include "bridge/printers.h"
#include "base/utf16.h"

namespace corvane::bridge {
namespace {

constexpr DWORD enumerate_flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
constexpr DWORD info_level = 2;  // PRINTER_INFO_2W: the names with each printer's Status and Attributes

// "{context}: Windows error {n}". GetLastError() is read first, before
// formatting the context (which allocates) can replace it.
template <typename... Args>
Error windows_error(fmt::format_string<Args...> context, Args&&... args) {
  const DWORD number = GetLastError();
  return spooler_error(fmt::format(context, std::forward<Args>(args)...), number);
}

using PrinterHandle = base::PointerHandle<void, ClosePrinter>;  // HANDLE from OpenPrinterW

// A document begun with StartDocPrinterW, ended on every path. Declared after
// its PrinterHandle, so the document ends before the handle closes.
class StartedDocument {
 public:
  explicit StartedDocument(HANDLE printer) : printer_(printer) {}
  StartedDocument(const StartedDocument&) = delete;
  StartedDocument& operator=(const StartedDocument&) = delete;
  // Its result is not examined: a failed step's error is already decided, and
  // on success every byte has been accepted.
  ~StartedDocument() { EndDocPrinter(printer_); }

 private:
  HANDLE printer_;
};

std::optional<std::string> default_printer() {
  DWORD length = 0;
  GetDefaultPrinterW(nullptr, &length);
  if (length == 0) return std::nullopt;
  std::wstring buffer(length, L'\0');
  if (!GetDefaultPrinterW(buffer.data(), &length)) return std::nullopt;
  return base::utf16_to_utf8(std::wstring_view(buffer.c_str()));
}

}  // namespace

Result<std::vector<PrinterInfo>> list_printers() {
  // Two calls: the first asks how many bytes the listing needs.
  DWORD needed = 0;
  DWORD count = 0;
  if (!EnumPrintersW(enumerate_flags, nullptr, info_level, nullptr, 0, &needed, &count) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return std::unexpected(windows_error("EnumPrinters"));
  if (needed == 0) return std::vector<PrinterInfo>{};

  // 8-byte words, so the PRINTER_INFO_2W records at the front are aligned.
  std::vector<std::uint64_t> buffer((std::size_t{needed} + 7) / 8);
  if (!EnumPrintersW(enumerate_flags, nullptr, info_level, reinterpret_cast<BYTE*>(buffer.data()), needed, &needed,
                     &count))
    return std::unexpected(windows_error("EnumPrinters"));

  const auto default_name = default_printer();
  const auto* records = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
  std::vector<PrinterInfo> printers;
  printers.reserve(count);
  for (const PRINTER_INFO_2W& record : std::span(records, count)) {
    const std::string name =
        record.pPrinterName != nullptr ? base::utf16_to_utf8(std::wstring_view(record.pPrinterName)) : "";
    printers.push_back(PrinterInfo{name, name, default_name.has_value() && *default_name == name,
                                   condition_from_spooler(record.Status, record.Attributes)});
  }
  return printers;
}

Result<bool> printer_accepts_jobs(std::string_view name) {
  if (auto exists = printer_exists(name); !exists) return std::unexpected(std::move(exists.error()));
  return true;
}

// DC_MINEXTENT and DC_MAXEXTENT answer "the minimum [maximum] paper size
// that the dmPaperLength and dmPaperWidth members of the printer driver's
// DEVMODE structure can specify. The LOWORD of the return value contains the
// minimum value for the dmPaperWidth member, and the HIWORD contains the
// minimum value for the dmPaperLength member" (DeviceCapabilitiesW, Win32
// reference), both in tenths of a millimetre; -1 on failure. A driver that
// answers 0 for the largest paper tells nothing.
std::optional<PaperRange> printer_paper_range(std::string_view name) {
  const std::wstring wide_name = base::utf8_to_utf16<wchar_t>(name);
  const auto extent = [&wide_name](WORD capability) -> std::optional<std::pair<double, double>> {
    const int answer = DeviceCapabilitiesW(wide_name.c_str(), nullptr, capability, nullptr, nullptr);
    if (answer == -1) return std::nullopt;
    const auto packed = static_cast<DWORD>(answer);
    return std::pair{LOWORD(packed) / 10.0, HIWORD(packed) / 10.0};
  };
  const auto smallest = extent(DC_MINEXTENT);
  const auto largest = extent(DC_MAXEXTENT);
  if (!smallest || !largest || largest->first <= 0 || largest->second <= 0) return std::nullopt;
  return PaperRange{smallest->first, smallest->second, largest->first, largest->second};
}

// Seconds since 1970 of a SYSTEMTIME in UTC (the spooler's Submitted).
std::int64_t unix_seconds(const SYSTEMTIME& time) {
  FILETIME file_time{};
  if (!SystemTimeToFileTime(&time, &file_time)) return 0;
  const std::uint64_t ticks = (std::uint64_t{file_time.dwHighDateTime} << 32) | file_time.dwLowDateTime;
  constexpr std::uint64_t ticks_per_second = 10'000'000;
  constexpr std::uint64_t from_1601_to_1970 = 11'644'473'600;
  return static_cast<std::int64_t>(ticks / ticks_per_second) - static_cast<std::int64_t>(from_1601_to_1970);
}

Result<std::vector<PrintJob>> spooler_jobs(std::string_view name) {
  std::wstring wide_name = base::utf8_to_utf16<wchar_t>(name);
  PrinterHandle printer;
  if (!OpenPrinterW(wide_name.data(), &printer.reset(), nullptr))
    return std::unexpected(windows_error("OpenPrinter {}", name));
  // Two calls: the first asks how many bytes the jobs need.
  constexpr DWORD first_job = 0;
  constexpr DWORD most_jobs = 100000;
  DWORD needed = 0;
  DWORD count = 0;
  if (!EnumJobsW(printer.get(), first_job, most_jobs, 1, nullptr, 0, &needed, &count) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return std::unexpected(windows_error("EnumJobs {}", name));
  if (needed == 0) return std::vector<PrintJob>{};
  std::vector<std::uint64_t> buffer((std::size_t{needed} + 7) / 8);
  if (!EnumJobsW(printer.get(), first_job, most_jobs, 1, reinterpret_cast<BYTE*>(buffer.data()), needed, &needed,
                 &count))
    return std::unexpected(windows_error("EnumJobs {}", name));
  const auto* records = reinterpret_cast<const JOB_INFO_1W*>(buffer.data());
  std::vector<PrintJob> jobs;
  for (const JOB_INFO_1W& record : std::span(records, count)) {
    if (record.pDocument == nullptr || std::wstring_view(record.pDocument) != L"corvane") continue;
    jobs.push_back(PrintJob{record.JobId, job_from_spooler(record.Status), unix_seconds(record.Submitted)});
  }
  return jobs;
}

Result<void> print_raw_to_printer(std::string_view name, std::span<const std::uint8_t> data) {
  // The spooler reads the name up to its first NUL.
  std::wstring wide_name = base::utf8_to_utf16<wchar_t>(name);
  PrinterHandle printer;
  if (!OpenPrinterW(wide_name.data(), &printer.reset(), nullptr))
    return std::unexpected(windows_error("OpenPrinter {}", name));

  wchar_t document_name[] = L"corvane";
  wchar_t raw_datatype[] = L"RAW";
  DOC_INFO_1W document_info{document_name, nullptr, raw_datatype};
  if (StartDocPrinterW(printer.get(), 1, reinterpret_cast<BYTE*>(&document_info)) == 0)
    return std::unexpected(windows_error("StartDocPrinter {}", name));
  const StartedDocument document(printer.get());

  if (!StartPagePrinter(printer.get())) return std::unexpected(windows_error("StartPagePrinter {}", name));

  auto remaining = data;
  while (!remaining.empty()) {
    const auto request = static_cast<DWORD>(std::min<std::size_t>(remaining.size(), MAXDWORD));
    DWORD written = 0;
    // WritePrinter's buffer parameter is not const, but the spooler only reads it.
    if (!WritePrinter(printer.get(), const_cast<std::uint8_t*>(remaining.data()), request, &written) || written == 0)
      break;
    remaining = remaining.subspan(std::min<std::size_t>(written, remaining.size()));
  }
  if (!remaining.empty()) return std::unexpected(windows_error("WritePrinter {}", name));

  if (!EndPagePrinter(printer.get())) return std::unexpected(windows_error("EndPagePrinter {}", name));
  return {};
}

}  // namespace corvane::bridge
