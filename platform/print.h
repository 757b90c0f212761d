// Silent printing of the page a web view has loaded: the print side of a
// window's web view, in the shape web-view runtimes offer it. A controller
// gives the page's web view; the web view measures its page and gives a print
// interface; an environment creates print settings whose setters can each
// fail; the print call reports a status. One print driver serves every
// backend through these interfaces.
//
// Everything here is called on the UI thread. Completions run there too,
// later, never inside the call that started the work. A completion is called
// at most once; when the backend gives the work up it destroys the
// completion without calling it, so whatever the completion owns is released.
//
// Each interface names the steps it takes in the backend's own words (its
// API's names), and errors are reported under those names: a message from
// one backend never names the other's API.
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/webview.h"
#include "raster/image.h"

namespace corvane::platform::print {

// A call's outcome; the error is the backend's text for the failure.
using CallResult = std::expected<void, std::string>;

enum class Orientation : std::uint8_t { portrait, landscape };
enum class MediaSize : std::uint8_t { custom };  // the page size set by width and height

// What a finished print reports. Backends may report further values; each
// counts as a failure.
enum class PrintStatus : std::int32_t { succeeded = 0, printer_unavailable = 1, other_error = 2 };

// A page's measured height in CSS pixels as JSON text ("1230", "1229.5";
// "null" when the answer carried none), or why it could not be measured.
using HeightCompletion = std::move_only_function<void(CallResult error, std::string height_json)>;
// The page as printer dots, or why it could not be taken.
using SnapshotCompletion = std::move_only_function<void(std::expected<raster::GreyImage, std::string> image)>;
// The print's end: an error when the print failed in a way the backend can
// describe, otherwise the status.
using PrintCompletion = std::move_only_function<void(CallResult error, PrintStatus status)>;

// Page and printer settings for one print. Lengths are in inches.
class PrintSettings {
 public:
  virtual ~PrintSettings() = default;

  virtual CallResult set_orientation(Orientation orientation) = 0;
  virtual CallResult set_print_header_and_footer(bool print) = 0;
  virtual CallResult set_print_backgrounds(bool print) = 0;
  // 1.0: a CSS pixel is 1/96 inch and the page is laid out at the paper's width.
  virtual CallResult set_scale_factor(double scale) = 0;
  virtual CallResult set_margin_top(double inches) = 0;
  virtual CallResult set_margin_bottom(double inches) = 0;
  virtual CallResult set_margin_left(double inches) = 0;
  virtual CallResult set_margin_right(double inches) = 0;
  // The paper's sizes before the orientation turns it.
  virtual CallResult set_page_width(double inches) = 0;
  virtual CallResult set_page_height(double inches) = 0;
  virtual CallResult set_media_size(MediaSize size) = 0;
  virtual CallResult set_printer_name(std::string_view name) = 0;
  virtual CallResult set_copies(int copies) = 0;
};

// The print interface of a web view.
class WebViewPrinter {
 public:
  virtual ~WebViewPrinter() = default;
  // The name of the print step, for print()'s errors and the completion's.
  virtual std::string_view print_step() const = 0;
  // Prints the loaded page with `settings` (made by the same backend's
  // environment), without a dialog. An error means nothing was started and
  // `completion` is dropped.
  virtual CallResult print(const std::shared_ptr<PrintSettings>& settings, PrintCompletion completion) = 0;
};

// The page's web view.
class PrintWebView {
 public:
  virtual ~PrintWebView() = default;
  // The names of the measuring step and of getting the print interface.
  virtual std::string_view measure_height_step() const = 0;
  virtual std::string_view printer_step() const = 0;
  // The name of taking the page as an image.
  virtual std::string_view snapshot_step() const = 0;
  // Measures the loaded page's full height (its scrollable height) in CSS
  // pixels. The page's own script cannot change the answer: the page is
  // untrusted, and it could otherwise claim to be any length. The answer is
  // still the page's layout, so it is bounded by whoever takes it. An error
  // means nothing was started and `completion` is dropped.
  virtual CallResult measure_height(HeightCompletion completion) = 0;
  virtual std::expected<std::shared_ptr<WebViewPrinter>, std::string> printer() = 0;
  // Takes the loaded page's whole document as a grey image for a printer
  // without a driver: `dots_wide` pixels across, one per printer dot, laid
  // out `dots_wide / dpi` inches wide so that a CSS inch is `dpi` dots, and
  // as many rows as the document is tall at that scale. The engine renders
  // at that scale itself; nothing is resampled after it. A page taller than
  // `max_rows` (and than raster::max_height) fails, naming both, and is
  // not rendered when it measures so beforehand. Whatever the page does to
  // its own size or zoom, the image is `dots_wide` across. An error means
  // nothing was started and `completion` is dropped.
  virtual CallResult snapshot(int dots_wide, double dpi, int max_rows, SnapshotCompletion completion) = 0;
};

// The resolutions printers have: a cheap receipt printer's 180 to a label
// printer's 600, with room either side.
inline constexpr double minimum_snapshot_dpi = 72;
inline constexpr double maximum_snapshot_dpi = 1200;

// Whether snapshot()'s request is one a printer makes; every backend asks
// before it starts, so each refuses the same requests in the same words.
inline CallResult check_snapshot_request(int dots_wide, double dpi, int max_rows) {
  if (dots_wide < raster::min_width || dots_wide > raster::max_width) {
    return std::unexpected(
        fmt::format("{} dots is not a width from {} to {}", dots_wide, raster::min_width, raster::max_width));
  }
  if (!std::isfinite(dpi) || dpi < minimum_snapshot_dpi || dpi > maximum_snapshot_dpi) {
    return std::unexpected(
        fmt::format("{} dpi is not a resolution from {} to {}", dpi, minimum_snapshot_dpi, maximum_snapshot_dpi));
  }
  if (max_rows < raster::min_height) return std::unexpected(fmt::format("{} rows is no height", max_rows));
  return {};
}

// The window's web-view controller: the way to its page's web view.
class PrintController {
 public:
  virtual ~PrintController() = default;
  // The name of getting the page's web view.
  virtual std::string_view web_view_step() const = 0;
  virtual std::expected<std::shared_ptr<PrintWebView>, std::string> web_view() = 0;
};

// The web view's environment: it makes the settings objects.
class PrintEnvironment {
 public:
  virtual ~PrintEnvironment() = default;
  // The name of making a settings object.
  virtual std::string_view create_print_settings_step() const = 0;
  virtual std::expected<std::shared_ptr<PrintSettings>, std::string> create_print_settings() = 0;
};

// Runs on the UI thread with a window's print objects, which are valid for
// that call only.
using PrintTask = std::move_only_function<void(PrintController& controller, PrintEnvironment& environment)>;

// The way from a window's web view to its print objects.
class PrintLayer {
 public:
  virtual ~PrintLayer() = default;
  // Queues `task` to the UI thread, from any thread. When the view is gone by
  // then, the task still runs and the controller reports it. An error means
  // the task could not be handed over; it is dropped.
  virtual std::expected<void, std::string> with_print_objects(const WebView& webview, PrintTask task) = 0;
};

// This platform's print layer.
std::shared_ptr<PrintLayer> native_print_layer();

// WebKitGTK: the print zoom style sheets the web view's user content manager
// holds, which its context's other views share (UI thread). At most one,
// however many prints the views had.
std::size_t zoom_style_sheets(const WebView& webview);

}  // namespace corvane::platform::print
