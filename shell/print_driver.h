// The half of an HTML print job that runs on the UI thread against the print
// window's web view: page settings, measuring a receipt's height, the silent
// print and its completion. It delivers exactly one outcome through the job's
// PrintReplySlot, or none when the web view drops its completions, which the
// job sees as the slot going away.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "bridge/args.h"
#include "bridge/printers.h"
#include "bridge/error.h"
#include "platform/print.h"
#include "runtime/runtime.h"

namespace corvane::shell {

using PrintOutcome = bridge::Result<void>;

// Told each step of a job as it ends, on whichever thread ended it: "file"
// (written), "window" (built), "loaded", "printer" (the spooler's answer),
// "measured" (a receipt's height), "printed" (the outcome), "cleaned up".
// For the print benchmark's split of a job's time.
using PhaseMark = std::function<void(std::string_view phase)>;

inline void mark_phase(const PhaseMark& on_phase, std::string_view phase) {
  if (on_phase) on_phase(phase);
}

// The job's way back: the sending end of its outcome channel, behind a lock.
// Shared by the driver and every completion it registers; at most one
// outcome is ever sent, and when the last holder lets go without sending,
// the sending end goes with it and the job learns the print was abandoned.
class PrintReplySlot {
 public:
  // `on_phase`, if set, hears each step the driver ends.
  explicit PrintReplySlot(runtime::OneShotSender<PrintOutcome> sender, PhaseMark on_phase = {})
      : on_phase_(std::move(on_phase)), sender_(std::move(sender)) {}
  PrintReplySlot(const PrintReplySlot&) = delete;
  PrintReplySlot& operator=(const PrintReplySlot&) = delete;

  void mark(std::string_view phase) const { mark_phase(on_phase_, phase); }

 private:
  friend void deliver_outcome(const std::shared_ptr<PrintReplySlot>& slot, PrintOutcome outcome);

  const PhaseMark on_phase_;
  std::mutex mutex_;
  std::optional<runtime::OneShotSender<PrintOutcome>> sender_;
};

// What a job reports when its printer cannot take it: offline "the printer is unavailable".
bridge::Error printer_unavailable();

// Each paper's page as the print settings take it. Sheets: the page width is
// the smaller size and the height the larger, the orientation turns the page.
// Receipts: a fixed width, the height measured from the page.
struct PaperPage {
  platform::print::Orientation orientation;
  double width_mm;
  std::optional<double> height_mm;  // none for a receipt
};
PaperPage paper_page(bridge::Paper paper);

// A receipt page of `measured_pixels` CSS pixels: its height at 96 pixels per
// inch plus 10 mm, and never less than an inch.
double receipt_height_inches(double measured_pixels);

// A receipt's page height in inches from the web view's measurement (JSON
// text, see PrintWebView::measure_height): failed "cannot measure the
// receipt" when it is no height, failed "print window: the receipt is taller
// than 2000 mm" when its content measures more than a roll's 2000 mm. A part
// pixel counts as a whole one.
bridge::Result<double> receipt_page_height(std::string_view measured_json);

// The most rows a receipt printed as dots at `dpi` may have: a roll's
// 2000 mm, as for a receipt printed through a driver.
int maximum_receipt_rows(double dpi);

// The measurement's completion owns this.
struct HeightMeasureContext {
  std::shared_ptr<platform::print::PrintSettings> settings;
  std::shared_ptr<platform::print::WebViewPrinter> printer;
  std::shared_ptr<PrintReplySlot> slot;
  std::string printer_name;
  std::optional<bridge::PaperRange> paper_range{};  // the measured page is checked against it
  double width_mm = 0;                              // the receipt's, across the roll
};

// Entry point, on the UI thread: builds the settings, measures a receipt
// first, starts the print. A receipt longer than `paper_range` allows (the
// range the driver told, when it told one) is not printed. Every failure is
// delivered through `slot`.
void start_webview_print(platform::print::PrintController& controller, platform::print::PrintEnvironment& environment,
                         bridge::HtmlPrintRequest request, std::shared_ptr<PrintReplySlot> slot,
                         std::optional<bridge::PaperRange> paper_range = std::nullopt);

// Fills `settings` in a fixed order; the first failing call's error.
platform::print::CallResult apply_print_settings(platform::print::PrintSettings& settings, bridge::Paper paper,
                                                 std::uint8_t copies, std::string_view printer);

// Starts the print with a completion that holds `slot`.
platform::print::CallResult print_with_settings(const std::shared_ptr<platform::print::WebViewPrinter>& printer,
                                                const std::shared_ptr<platform::print::PrintSettings>& settings,
                                                std::shared_ptr<PrintReplySlot> slot);

// The measurement's completion.
void on_height_measured(HeightMeasureContext& context, const platform::print::CallResult& error,
                        std::string_view result_json);

// The print's completion; an error is reported under `print_step`, the
// printer's name for the print.
void on_print_completed(const std::shared_ptr<PrintReplySlot>& slot, std::string_view print_step,
                        const platform::print::CallResult& error, platform::print::PrintStatus status);

// Sends `outcome` if the slot still holds the sending end; otherwise, or when
// the job no longer waits, the outcome is dropped.
void deliver_outcome(const std::shared_ptr<PrintReplySlot>& slot, PrintOutcome outcome);

}  // namespace corvane::shell
