/*
 * Translates printer and job status from IPP numbers and keywords, or from Windows spooler bits,
 * into one shared set of states and reason names. Printer conditions and spooler jobs collect
 * reasons in a Reasons set, which removes duplicates and fixes their order; IPP jobs instead pass
 * filtered keywords through in the order received. Where several conditions hold at once, the
 * order of the tests decides the state, while the reasons are gathered separately. The functions
 * keep no state between calls.
 */
#include "bridge/printer_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace corvane::bridge {
namespace {

// Each value indexes reason_names and found_, and count gives their size, so it must stay last. A
// new reason needs its name at the same position; a missing one would compile and give an empty
// name.
enum Reason : std::uint8_t { offline, paused, media_empty, media_low, media_jam, door_open, toner_low, other, count };

constexpr std::array<std::string_view, count> reason_names = {"offline",   "paused",    "media-empty", "media-low",
                                                              "media-jam", "door-open", "toner-low",   "other"};

// The reasons found, each once, in the table's order.
class Reasons {
 public:
  // Flags merge synonyms: cover-open and door-open together give a single door-open.
  void add(Reason reason) { found_[reason] = true; }
  std::vector<std::string> names() const {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
      if (found_[i]) names.emplace_back(reason_names[i]);
    }
    return names;
  }

 private:
  std::array<bool, count> found_{};
};

// IPP keywords (RFC 8011 5.4.12, PWG 5100.9, and CUPS's own) without their
// severity suffix.
constexpr std::array<std::pair<std::string_view, Reason>, 16> ipp_reasons = {{
    {"offline", offline},
    {"shutdown", offline},
    {"connecting-to-device", offline},
    {"paused", paused},
    {"moving-to-paused", paused},
    {"media-empty", media_empty},
    {"media-needed", media_empty},
    {"input-tray-missing", media_empty},
    {"media-low", media_low},
    {"media-jam", media_jam},
    {"door-open", door_open},
    {"cover-open", door_open},
    {"interlock-open", door_open},
    {"toner-low", toner_low},
    {"toner-empty", toner_low},
    {"marker-supply-low", toner_low},
}};

}  // namespace

std::string_view to_string(PrinterState state) {
  switch (state) {
    case PrinterState::idle:
      return "idle";
    case PrinterState::printing:
      return "printing";
    case PrinterState::stopped:
      return "stopped";
  }
  return "stopped";
}

PrinterCondition condition_from_ipp(int printer_state, std::span<const std::string_view> reasons) {
  Reasons found;
  for (std::string_view keyword : reasons) {
    bool only_reports = false;
    // One suffix at most is removed: media-low-warning becomes media-low.
    for (const std::string_view severity : {"-error", "-warning", "-report"}) {
      if (keyword.ends_with(severity)) {
        only_reports = severity == "-report";
        keyword.remove_suffix(severity.size());
        break;
      }
    }
    // Tested after the suffix is gone, so none-report is skipped too.
    if (keyword == "none") continue;
    bool named = false;
    for (const auto& [ipp_keyword, reason] : ipp_reasons) {
      if (keyword == ipp_keyword) {
        found.add(reason);
        named = true;
        break;
      }
    }
    // An unknown foo-warning adds other, while foo-report adds nothing. Known keywords count at
    // any severity.
    if (!named && !only_reports) found.add(other);
  }
  PrinterCondition condition;
  switch (printer_state) {
    case 3:
      condition.state = PrinterState::idle;
      break;
    case 4:
      condition.state = PrinterState::printing;
      break;
    case 5:
      condition.state = PrinterState::stopped;
      break;
    default:
      // A number outside 3 to 5 reads as stopped, with other as its reason, rather than as a
      // printer ready for work.
      condition.state = PrinterState::stopped;
      found.add(other);
  }
  condition.reasons = found.names();
  return condition;
}

PrinterCondition condition_from_spooler(std::uint32_t status, std::uint32_t attributes) {
  // PRINTER_STATUS_* and PRINTER_ATTRIBUTE_WORK_OFFLINE, from winspool.h.
  // All but a low toner keep the printer from printing.
  struct StatusBit {
    std::uint32_t bit;
    Reason reason;
    bool stops;
  };
  constexpr std::array<StatusBit, 16> status_bits = {{
      {0x00000001, paused, true},       // PAUSED
      {0x00000002, other, true},        // ERROR
      {0x00000008, media_jam, true},    // PAPER_JAM
      {0x00000010, media_empty, true},  // PAPER_OUT
      {0x00000020, other, true},        // MANUAL_FEED
      {0x00000040, other, true},        // PAPER_PROBLEM
      {0x00000080, offline, true},      // OFFLINE
      {0x00000800, other, true},        // OUTPUT_BIN_FULL
      {0x00001000, offline, true},      // NOT_AVAILABLE
      {0x00020000, toner_low, false},   // TONER_LOW
      {0x00040000, toner_low, true},    // NO_TONER
      {0x00080000, other, true},        // PAGE_PUNT
      {0x00100000, other, true},        // USER_INTERVENTION
      {0x00200000, other, true},        // OUT_OF_MEMORY
      {0x00400000, door_open, true},    // DOOR_OPEN
      {0x00800000, other, true},        // SERVER_UNKNOWN
  }};
  constexpr std::uint32_t printing = 0x00000400 | 0x00004000 | 0x00000200;  // PRINTING, PROCESSING, BUSY
  // This equals the PRINTING bit above without a clash: one is tested against attributes, the
  // other against status.
  constexpr std::uint32_t work_offline = 0x00000400;                        // PRINTER_ATTRIBUTE_WORK_OFFLINE
  Reasons found;
  bool stopped = false;
  for (const auto& [bit, reason, stops] : status_bits) {
    if ((status & bit) == 0) continue;
    found.add(reason);
    stopped = stopped || stops;
  }
  if ((attributes & work_offline) != 0) {
    found.add(offline);
    stopped = true;
  }
  PrinterCondition condition;
  // A stopping bit wins over activity: 0x00000410 (printing, paper out) is stopped with
  // media-empty, but 0x00020400 (printing, low toner) is printing with toner-low. With neither,
  // state keeps the default of PrinterCondition.
  if (stopped) {
    condition.state = PrinterState::stopped;
  } else if ((status & printing) != 0) {
    condition.state = PrinterState::printing;
  }
  condition.reasons = found.names();
  return condition;
}

// These spellings must match those set by job_from_ipp and job_from_spooler, or a finished job
// would look active. A stopped job is not done, as it may resume.
bool job_done(std::string_view state) { return state == "cancelled" || state == "aborted" || state == "completed"; }

JobCondition job_from_ipp(int job_state, std::span<const std::string_view> reasons) {
  constexpr std::size_t max_reasons = 8;
  constexpr std::size_t max_reason_bytes = 63;
  JobCondition job;
  switch (job_state) {
    case 3:
      job.state = "pending";
      break;
    case 4:
      job.state = "held";
      break;
    case 5:
      job.state = "printing";
      break;
    case 6:
      job.state = "stopped";
      break;
    case 7:
      job.state = "cancelled";
      break;
    case 8:
      job.state = "aborted";
      break;
    case 9:
      job.state = "completed";
      break;
    default:
      job.state = "stopped";
  }
  for (const std::string_view keyword : reasons) {
    // The limit counts kept reasons, so skipped keywords take none of the eight places.
    if (job.reasons.size() == max_reasons) break;
    const bool keyword_like =
        !keyword.empty() && keyword.size() <= max_reason_bytes && std::ranges::all_of(keyword, [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        });
    // An unfit keyword is dropped whole, not shortened: Job-Printing fails on its capitals.
    if (!keyword_like || keyword == "none" || std::ranges::find(job.reasons, keyword) != job.reasons.end()) continue;
    job.reasons.emplace_back(keyword);
  }
  return job;
}

JobCondition job_from_spooler(std::uint32_t status) {
  // JOB_STATUS_*, from winspool.h.
  constexpr std::uint32_t paused = 0x1, error = 0x2, deleting = 0x4, printing = 0x10, offline_bit = 0x20,
                          paper_out = 0x40, printed = 0x80, deleted = 0x100, blocked = 0x200, user_intervention = 0x400,
                          complete = 0x1000;
  // The local paused hides the Reason of that name, whereas offline_bit leaves offline free to
  // mean the reason here.
  Reasons found;
  if ((status & offline_bit) != 0) found.add(offline);
  if ((status & paper_out) != 0) found.add(media_empty);
  if ((status & (error | blocked | user_intervention)) != 0) found.add(other);
  JobCondition job;
  // Final states are tested first: 0xA0 (printed, offline) is completed yet still lists offline.
  // Next come the blocking bits, so 0x50 (printing, paper out) is stopped. A status of 0 is
  // pending.
  if ((status & (deleting | deleted)) != 0) {
    job.state = "cancelled";
  } else if ((status & (printed | complete)) != 0) {
    job.state = "completed";
  } else if ((status & (error | offline_bit | paper_out | blocked | user_intervention)) != 0) {
    job.state = "stopped";
  } else if ((status & paused) != 0) {
    job.state = "held";
  } else if ((status & printing) != 0) {
    job.state = "printing";
  } else {
    job.state = "pending";
  }
  job.reasons = found.names();
  return job;
}

std::string rfc3339_utc(std::int64_t seconds) {
  // Days to a civil date (Howard Hinnant's algorithm): no time zone database,
  // no thread-unsafe gmtime.
  const std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  // Days are rounded down, also before 1970, so this stays within 0 to 86399: second -1 is day -1
  // at 86399, or 23:59:59.
  const std::int64_t of_day = seconds - days * 86400;
  // Counts days from 1 March of year 0. With years starting in March, the leap day comes last and
  // month lengths need no leap test.
  const std::int64_t z = days + 719468;
  // Every 400 years have 146097 days; rounding down keeps doe from 0 to 146096 for negative z too.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365. Second 0 has z 719468, era 4 and doe 135080,
  // which gives yoe 369 and doy 306.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0, and five months from March span 153 days. doy 306 gives mp
  // 10, so day 1 and month 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, hence the added 1: 369 + 1600 + 1
  // = 1970.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, of_day / 3600, of_day % 3600 / 60,
                     of_day % 60);
}

}  // namespace corvane::bridge
