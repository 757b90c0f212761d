// What a printer's state tells the panel: whether it is idle, printing or
// stopped, and why, in short stable names. Pure functions of what CUPS and
// the Windows spooler report, so both are tested on every platform.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::bridge {

enum class PrinterState : std::uint8_t { idle, printing, stopped };

std::string_view to_string(PrinterState state);

struct PrinterCondition {
  PrinterState state = PrinterState::idle;
  // Each at most once, in this order: "offline", "paused", "media-empty",
  // "media-low", "media-jam", "door-open", "toner-low", "other". Empty when
  // all is well.
  std::vector<std::string> reasons;
  friend bool operator==(const PrinterCondition&, const PrinterCondition&) = default;
};

// IPP's printer-state (3 idle, 4 processing, 5 stopped) and the keywords of
// printer-state-reasons. A keyword no name stands for is "other", unless it
// only reports (its "-report" suffix: nothing is wrong); an unknown state is
// "stopped" with "other".
PrinterCondition condition_from_ipp(int printer_state, std::span<const std::string_view> reasons);

// The Status bits and Attributes of the spooler's PRINTER_INFO_2.
PrinterCondition condition_from_spooler(std::uint32_t status, std::uint32_t attributes);

}  // namespace corvane::bridge
