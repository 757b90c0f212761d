#include "shell/print_driver.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace corvane::shell {
namespace {

using bridge::Error;
using bridge::ErrorCode;
using bridge::failed;
using platform::print::CallResult;
using platform::print::Orientation;
using platform::print::PrintStatus;

// A receipt's rules: its page is as tall as its content at 96 CSS pixels to
// the inch, plus 10 mm to tear it off by, and at least an inch; content
// measured taller than a roll's 2000 mm is not printed at all, so no page,
// whatever it lays out, runs a roll out.
constexpr double css_pixels_per_inch = 96;
constexpr double receipt_extra_mm = 10;
constexpr double minimum_receipt_inches = 1;
constexpr double maximum_receipt_mm = 2000;

// The measured height: a decimal number greater than 0, with white space
// around it allowed; anything else (null, NaN, a string) is none.
std::optional<double> measured_pixels(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(space) - first + 1);
  double number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Not-a-number is never greater than 0; infinity is no height either.
  if (!(number > 0) || !std::isfinite(number)) return std::nullopt;
  return number;
}

}  // namespace

PaperPage paper_page(bridge::Paper paper) {
  const auto& size = bridge::paper_size(paper);
  if (!size.height_mm) return {Orientation::portrait, size.width_mm, std::nullopt};
  const auto [shorter, longer] = std::minmax(size.width_mm, *size.height_mm);
  return {size.width_mm > *size.height_mm ? Orientation::landscape : Orientation::portrait, shorter, longer};
}

double receipt_height_inches(double measured_pixels) {
  return std::max(measured_pixels / css_pixels_per_inch + receipt_extra_mm / bridge::MM_PER_INCH,
                  minimum_receipt_inches);
}

bridge::Result<double> receipt_page_height(std::string_view measured_json) {
  const auto pixels = measured_pixels(measured_json);
  if (!pixels) return failed("cannot measure the receipt");
  const double whole_pixels = std::ceil(*pixels);
  if (whole_pixels / css_pixels_per_inch * bridge::MM_PER_INCH > maximum_receipt_mm) {
    return failed(fmt::format("print window: the receipt is taller than {} mm", maximum_receipt_mm));
  }
  return receipt_height_inches(whole_pixels);
}

int maximum_receipt_rows(double dpi) {
  return static_cast<int>(std::floor(maximum_receipt_mm / bridge::MM_PER_INCH * dpi));
}

void deliver_outcome(const std::shared_ptr<PrintReplySlot>& slot, PrintOutcome outcome) {
  std::optional<runtime::OneShotSender<PrintOutcome>> sender;
  {
    const std::lock_guard lock(slot->mutex_);
    sender = std::exchange(slot->sender_, std::nullopt);
  }
  // A job that gave up refuses it; the outcome is dropped either way.
  if (sender) (void)sender->send(std::move(outcome));
}

CallResult apply_print_settings(platform::print::PrintSettings& settings, bridge::Paper paper, std::uint8_t copies,
                                std::string_view printer) {
  const PaperPage page = paper_page(paper);
  if (auto done = settings.set_orientation(page.orientation); !done) return done;
  if (auto done = settings.set_print_header_and_footer(false); !done) return done;
  if (auto done = settings.set_print_backgrounds(true); !done) return done;
  if (auto done = settings.set_scale_factor(1.0); !done) return done;
  if (auto done = settings.set_margin_top(0); !done) return done;
  if (auto done = settings.set_margin_bottom(0); !done) return done;
  if (auto done = settings.set_margin_left(0); !done) return done;
  if (auto done = settings.set_margin_right(0); !done) return done;
  if (auto done = settings.set_page_width(page.width_mm / bridge::MM_PER_INCH); !done) return done;
  // A receipt's height waits for the measurement.
  if (page.height_mm) {
    if (auto done = settings.set_page_height(*page.height_mm / bridge::MM_PER_INCH); !done) return done;
  }
  if (auto done = settings.set_media_size(platform::print::MediaSize::custom); !done) return done;
  if (auto done = settings.set_printer_name(printer); !done) return done;
  return settings.set_copies(copies);
}

CallResult print_with_settings(const std::shared_ptr<platform::print::WebViewPrinter>& printer,
                               const std::shared_ptr<platform::print::PrintSettings>& settings,
                               std::shared_ptr<PrintReplySlot> slot) {
  return printer->print(settings,
                        [slot = std::move(slot), step = std::string(printer->print_step())](
                            CallResult error, PrintStatus status) { on_print_completed(slot, step, error, status); });
}

Error printer_unavailable() { return Error{"the printer is unavailable", ErrorCode::offline}; }

void on_print_completed(const std::shared_ptr<PrintReplySlot>& slot, std::string_view print_step,
                        const CallResult& error, PrintStatus status) {
  if (!error) {
    deliver_outcome(slot, failed(fmt::format("{}: {}", print_step, error.error())));
    return;
  }
  switch (status) {
    case PrintStatus::succeeded:
      deliver_outcome(slot, {});
      return;
    case PrintStatus::printer_unavailable:
      deliver_outcome(slot, std::unexpected(printer_unavailable()));
      return;
    case PrintStatus::other_error:
      break;
  }
  deliver_outcome(slot, failed(fmt::format("print status {}", static_cast<std::int32_t>(status))));
}

void on_height_measured(HeightMeasureContext& context, const CallResult& error, std::string_view result_json) {
  context.slot->mark("measured");
  bridge::Result<double> inches =
      error ? receipt_page_height(result_json) : bridge::Result<double>(failed("cannot measure the receipt"));
  if (!inches) {
    deliver_outcome(context.slot, std::unexpected(inches.error()));
    return;
  }
  if (context.paper_range) {
    // Shorter than the driver's shortest paper, the receipt is printed on
    // that: a blank tail rather than nothing. Longer than its longest, it is
    // not printed at all, as the runtime would print it on other paper.
    *inches = std::max(*inches, context.paper_range->min_length_mm / bridge::MM_PER_INCH);
    if (auto fits = bridge::page_fits(context.printer_name, *context.paper_range, context.width_mm,
                                      *inches * bridge::MM_PER_INCH);
        !fits) {
      deliver_outcome(context.slot, std::unexpected(fits.error()));
      return;
    }
  }
  if (auto set = context.settings->set_page_height(*inches); !set) {
    deliver_outcome(context.slot, failed(fmt::format("page height: {}", set.error())));
    return;
  }
  if (auto started = print_with_settings(context.printer, context.settings, context.slot); !started) {
    deliver_outcome(context.slot, failed(fmt::format("{}: {}", context.printer->print_step(), started.error())));
  }
}

void start_webview_print(platform::print::PrintController& controller, platform::print::PrintEnvironment& environment,
                         bridge::HtmlPrintRequest request, std::shared_ptr<PrintReplySlot> slot,
                         std::optional<bridge::PaperRange> paper_range) {
  auto web_view = controller.web_view();
  if (!web_view || !*web_view) {
    deliver_outcome(
        slot, failed(fmt::format("{}: {}", controller.web_view_step(), web_view ? "no web view" : web_view.error())));
    return;
  }
  auto printer = (*web_view)->printer();
  if (!printer || !*printer) {
    deliver_outcome(slot, failed(fmt::format("{}: {}", (*web_view)->printer_step(),
                                             printer ? "no print interface" : printer.error())));
    return;
  }
  auto settings = environment.create_print_settings();
  if (!settings || !*settings) {
    deliver_outcome(slot, failed(fmt::format("{}: {}", environment.create_print_settings_step(),
                                             settings ? "no settings" : settings.error())));
    return;
  }
  if (auto applied = apply_print_settings(**settings, request.paper, request.copies, request.printer); !applied) {
    deliver_outcome(slot, failed(fmt::format("print settings: {}", applied.error())));
    return;
  }
  if (!paper_page(request.paper).height_mm) {
    auto measured = [context = HeightMeasureContext{*settings, *printer, slot, request.printer, paper_range,
                                                    paper_page(request.paper).width_mm}](
                        CallResult error, std::string result_json) mutable {
      on_height_measured(context, error, result_json);
    };
    if (auto started = (*web_view)->measure_height(std::move(measured)); !started) {
      deliver_outcome(slot, failed(fmt::format("{}: {}", (*web_view)->measure_height_step(), started.error())));
    }
    return;
  }
  if (auto started = print_with_settings(*printer, *settings, slot); !started) {
    deliver_outcome(slot, failed(fmt::format("{}: {}", (*printer)->print_step(), started.error())));
  }
  // The driver's own references go here; the completions hold theirs.
}

}  // namespace corvane::shell
