// The print layer on WebView2: ICoreWebView2PrintSettings(2) made by the
// environment, the DevTools protocol's Page.getLayoutMetrics to measure a
// page, ICoreWebView2_16::Print, which prints on the named printer without
// a dialog, and the DevTools protocol's Emulation and Page.captureScreenshot
// for the page as printer dots.
#include "platform/print.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>

#include "base/base64.h"
#include "base/json.h"
#include "platform/webview2/app_shared.h"
#include "platform/webview2/wic.h"

namespace corvane::platform::print {
namespace {

using detail::Access;
using detail::WindowShared;
using webview2::ComPtr;
using webview2::hresult_text;

constexpr const char* gone = "the web view is gone";

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

CallResult checked(HRESULT result) {
  if (FAILED(result)) return failure(hresult_text(result));
  return {};
}

class WebView2PrintSettings final : public PrintSettings {
 public:
  explicit WebView2PrintSettings(ComPtr<ICoreWebView2PrintSettings> settings) : settings_(std::move(settings)) {}

  CallResult set_orientation(Orientation orientation) override {
    return checked(settings_->put_Orientation(orientation == Orientation::landscape
                                                  ? COREWEBVIEW2_PRINT_ORIENTATION_LANDSCAPE
                                                  : COREWEBVIEW2_PRINT_ORIENTATION_PORTRAIT));
  }
  CallResult set_print_header_and_footer(bool print) override {
    return checked(settings_->put_ShouldPrintHeaderAndFooter(print ? TRUE : FALSE));
  }
  CallResult set_print_backgrounds(bool print) override {
    return checked(settings_->put_ShouldPrintBackgrounds(print ? TRUE : FALSE));
  }
  CallResult set_scale_factor(double scale) override { return checked(settings_->put_ScaleFactor(scale)); }
  CallResult set_margin_top(double inches) override { return checked(settings_->put_MarginTop(inches)); }
  CallResult set_margin_bottom(double inches) override { return checked(settings_->put_MarginBottom(inches)); }
  CallResult set_margin_left(double inches) override { return checked(settings_->put_MarginLeft(inches)); }
  CallResult set_margin_right(double inches) override { return checked(settings_->put_MarginRight(inches)); }
  CallResult set_page_width(double inches) override { return checked(settings_->put_PageWidth(inches)); }
  CallResult set_page_height(double inches) override { return checked(settings_->put_PageHeight(inches)); }
  // The runtime does not fail a size the printer cannot take: "Printing uses
  // default value of printer supported media size if an invalid value is
  // provided for the specific printer" (CoreWebView2PrintSettings.MediaSize,
  // WebView2 reference; ICoreWebView2PrintSettings2 says so of each printer
  // setting). Nothing in its answer tells, so the job checks the page
  // against the range the driver reports (bridge::printer_paper_range)
  // before it prints, and a real printer's paper is a row of
  // docs/windows-release-checklist.md.
  CallResult set_media_size(MediaSize) override {
    auto printer = printer_settings();
    if (!printer) return failure(std::move(printer.error()));
    return checked((*printer)->put_MediaSize(COREWEBVIEW2_PRINT_MEDIA_SIZE_CUSTOM));
  }
  CallResult set_printer_name(std::string_view name) override {
    auto printer = printer_settings();
    if (!printer) return failure(std::move(printer.error()));
    return checked((*printer)->put_PrinterName(webview2::to_utf16(name).c_str()));
  }
  CallResult set_copies(int copies) override {
    auto printer = printer_settings();
    if (!printer) return failure(std::move(printer.error()));
    return checked((*printer)->put_Copies(copies));
  }

  ICoreWebView2PrintSettings* get() const { return settings_.Get(); }

 private:
  // The printer, copies and media size live on the second settings interface.
  std::expected<ICoreWebView2PrintSettings2*, std::string> printer_settings() {
    if (!printer_settings_) {
      printer_settings_ =
          webview2::query<ICoreWebView2PrintSettings2>(settings_.Get(), IID_ICoreWebView2PrintSettings2);
    }
    if (!printer_settings_) return failure(hresult_text(E_POINTER));
    return printer_settings_.Get();
  }

  ComPtr<ICoreWebView2PrintSettings> settings_;
  ComPtr<ICoreWebView2PrintSettings2> printer_settings_;
};

class WebView2Printer final : public WebViewPrinter {
 public:
  explicit WebView2Printer(ComPtr<ICoreWebView2_16> view) : view_(std::move(view)) {}

  std::string_view print_step() const override { return "Print"; }

  CallResult print(const std::shared_ptr<PrintSettings>& settings, PrintCompletion completion) override {
    const auto* ours = dynamic_cast<const WebView2PrintSettings*>(settings.get());
    if (ours == nullptr) return failure("the settings were made by another print layer");
    // WebView2 calls the handler at most once, or releases it uncalled,
    // which releases the completion.
    auto completed = webview2::make_handler<ICoreWebView2PrintCompletedHandler, IID_ICoreWebView2PrintCompletedHandler>(
        [completion = std::move(completion)](HRESULT result, COREWEBVIEW2_PRINT_STATUS status) mutable {
          auto once = std::exchange(completion, nullptr);
          if (!once) return;
          if (FAILED(result)) {
            once(failure(hresult_text(result)), PrintStatus::other_error);
            return;
          }
          once({}, static_cast<PrintStatus>(status));
        });
    return checked(view_->Print(ours->get(), completed.Get()));
  }

 private:
  ComPtr<ICoreWebView2_16> view_;
};

// The page is measured by the browser, not by script in the page: the
// DevTools protocol's Page.getLayoutMetrics answers from the layout, and no
// prototype or global the page replaces takes part. Its cssContentSize is
// "Size of scrollable area in CSS pixels" (DevTools protocol, Page domain,
// chromedevtools.github.io/devtools-protocol/tot/Page/#method-getLayoutMetrics);
// the older contentSize "Can be in DP or in CSS pixels", so it is not taken.
// The shell turns DevTools off, which is no bar: AreDevToolsEnabled "controls
// whether the user is able to use the context menu or keyboard shortcuts to
// open the DevTools window" (ICoreWebView2Settings, WebView2 reference).
constexpr const wchar_t* layout_metrics_method = L"Page.getLayoutMetrics";

// The content height from Page.getLayoutMetrics' answer, none when the
// answer carries no number there.
std::optional<base::Json> content_height(std::string_view answer) {
  const auto metrics = base::parse_json(answer);
  if (!metrics || !metrics->is_object()) return std::nullopt;
  const auto size = metrics->find("cssContentSize");
  if (size == metrics->end() || !size->is_object()) return std::nullopt;
  const auto height = size->find("height");
  if (height == size->end() || !height->is_number()) return std::nullopt;
  return *height;
}

// The content height as JSON text, or "null" when the answer carries none.
std::string content_height_json(const wchar_t* answer) {
  const auto height = content_height(webview2::to_utf8(answer));
  return height ? base::to_json_text(*height) : "null";
}

// ------------------------------------------------------------------ snapshot
//
// The page is laid out and drawn by the engine at the printer's scale
// through the DevTools protocol (chromedevtools.github.io/devtools-protocol/
// tot/, Emulation and Page domains):
//  1. Page.getLayoutMetrics: the page's height at the view's own width, the
//     viewport height the next step gives it.
//  2. Emulation.setDeviceMetricsOverride, which "Overrides the values of
//     device screen dimensions (window.screen.width, window.screen.height,
//     window.innerWidth, window.innerHeight, ...)": `width`, "Overriding
//     width value in pixels (minimum 0, maximum 10000000). 0 disables the
//     override.", is the paper's width in CSS pixels (rounded up: it is an
//     integer), and `deviceScaleFactor`, "Overriding device scale factor
//     value. 0 disables the override.", dpi/96, so a CSS pixel is dpi/96
//     device pixels and the engine renders at the printer's scale rather
//     than an image being scaled after it. `mobile` is required ("Whether to
//     emulate mobile device. This includes viewport meta tag, overlay
//     scrollbars, text autosizing and more."): false, so no text is resized.
//  3. Page.getLayoutMetrics again: the height at the paper's width, refused
//     past max_rows before anything is drawn.
//  4. Page.captureScreenshot: `format` "png" ("Image compression format
//     (defaults to png)."), `captureBeyondViewport` true ("Capture the
//     screenshot beyond the viewport. Defaults to false."), and `clip`
//     ("Capture the screenshot of a given region only."), a Page.Viewport of
//     x, y, width and height "in device independent pixels (dip)" and
//     `scale`, "Page scale factor.", 1: the scale is the device's. Its
//     answer's `data` is "Base64-encoded image data. (Encoded as a base64
//     string when passed over JSON)".
//  5. Emulation.clearDeviceMetricsOverride ("Clears the overridden device
//     metrics."), whatever came of the steps before, once the override was
//     sent.
// How many pixels the image has for a clip the reference does not say, so
// the answer is taken as untrusted: at least `dots_wide` columns, cut to
// them (a width rounded up overshoots by less than a CSS pixel), at most
// one CSS pixel more, and no more rows than max_rows.

constexpr const wchar_t* set_metrics_method = L"Emulation.setDeviceMetricsOverride";
constexpr const wchar_t* clear_metrics_method = L"Emulation.clearDeviceMetricsOverride";
constexpr const wchar_t* screenshot_method = L"Page.captureScreenshot";

// The job a snapshot is under way in, by view (UI thread only): a second
// would change the metrics under the first. Each job holds its view, so no
// address here is reused while it is listed.
struct SnapshotJob;
std::map<ICoreWebView2*, const SnapshotJob*>& snapshots_under_way() {
  static std::map<ICoreWebView2*, const SnapshotJob*> jobs;
  return jobs;
}

using SnapshotResult = std::expected<raster::GreyImage, std::string>;

struct SnapshotJob {
  SnapshotJob(const SnapshotJob&) = delete;
  SnapshotJob& operator=(const SnapshotJob&) = delete;
  SnapshotJob(ComPtr<ICoreWebView2> web_view, int dots, double dpi, int rows, SnapshotCompletion done)
      : view(std::move(web_view)),
        dots_wide(dots),
        max_rows(std::min(rows, raster::max_height)),
        device_scale(dpi / 96),
        css_width(static_cast<int>(std::ceil(dots / device_scale))),
        completion(std::move(done)) {
    snapshots_under_way()[view.Get()] = this;
  }
  // A job the runtime gave up (it released a completion uncalled) still
  // gives the view its metrics back; its completion is dropped.
  ~SnapshotJob();

  // The view is free for the next snapshot.
  void end() const {
    auto& jobs = snapshots_under_way();
    if (const auto listed = jobs.find(view.Get()); listed != jobs.end() && listed->second == this) jobs.erase(listed);
  }

  ComPtr<ICoreWebView2> view;
  int dots_wide;
  int max_rows;
  double device_scale;  // device pixels to a CSS pixel
  int css_width;
  bool overridden = false;  // the override was sent and not yet cleared
  SnapshotCompletion completion;
};

using Job = std::shared_ptr<SnapshotJob>;
using DevToolsAnswer = std::expected<std::string, std::string>;  // the return object's JSON text

std::string step_error(const wchar_t* method, const std::string& error) {
  return fmt::format("{}: {}", webview2::to_utf8(method), error);
}

// Calls `method` for the job; `next` gets the answer, or the failure the
// runtime completes it with. A call refused at once is this call's error,
// and `next` is dropped.
template <typename Next>
CallResult call_devtools(const Job& job, const wchar_t* method, const std::string& parameters, Next next) {
  auto completed = webview2::make_handler<ICoreWebView2CallDevToolsProtocolMethodCompletedHandler,
                                          IID_ICoreWebView2CallDevToolsProtocolMethodCompletedHandler>(
      [job, next = std::optional<Next>(std::move(next))](HRESULT result, LPCWSTR answer) mutable {
        if (!next) return;
        auto run = std::move(*next);
        next.reset();
        if (FAILED(result)) {
          run(job, DevToolsAnswer(failure(hresult_text(result))));
        } else {
          run(job, DevToolsAnswer(answer != nullptr ? webview2::to_utf8(answer) : std::string()));
        }
      });
  return checked(
      job->view->CallDevToolsProtocolMethod(method, webview2::to_utf16(parameters).c_str(), completed.Get()));
}

void deliver(const Job& job, SnapshotResult image) {
  job->end();
  if (auto once = std::exchange(job->completion, nullptr)) once(std::move(image));
}

// Ends the job: the override cleared first when it was sent, then the
// completion. A snapshot whose metrics could not be given back fails, so
// the caller knows the view is left at the paper's width.
void finish(const Job& job, SnapshotResult image) {
  if (!job->overridden) {
    deliver(job, std::move(image));
    return;
  }
  job->overridden = false;
  // A failure before it is the one reported.
  auto keep_failure = [](SnapshotResult& outcome, const std::string& error) {
    if (outcome) outcome = failure(step_error(clear_metrics_method, error));
  };
  auto called = call_devtools(job, clear_metrics_method, "{}",
                              [image, keep_failure](const Job& ended, DevToolsAnswer cleared) mutable {
                                if (!cleared) keep_failure(image, cleared.error());
                                deliver(ended, std::move(image));
                              });
  if (!called) {
    keep_failure(image, called.error());
    deliver(job, std::move(image));
  }
}

SnapshotJob::~SnapshotJob() {
  end();
  if (!overridden) return;
  auto ignored =
      webview2::make_handler<ICoreWebView2CallDevToolsProtocolMethodCompletedHandler,
                             IID_ICoreWebView2CallDevToolsProtocolMethodCompletedHandler>([](HRESULT, LPCWSTR) {});
  view->CallDevToolsProtocolMethod(clear_metrics_method, L"{}", ignored.Get());
}

// Calls the job's next step; one refused at once ends the job with its error.
template <typename Next>
void next_step(const Job& job, const wchar_t* method, const std::string& parameters, Next next) {
  if (auto called = call_devtools(job, method, parameters, std::move(next)); !called) {
    finish(job, failure(step_error(method, called.error())));
  }
}

// A height in CSS pixels from a getLayoutMetrics answer: a finite number
// above zero, or none.
std::optional<double> measured_height(const DevToolsAnswer& answer) {
  if (!answer) return std::nullopt;
  const auto height = content_height(*answer);
  if (!height) return std::nullopt;
  const double value = height->get<double>();
  if (!std::isfinite(value) || value <= 0) return std::nullopt;
  return value;
}

std::string measure_error(const DevToolsAnswer& answer) {
  return answer ? "the page's layout could not be measured" : step_error(layout_metrics_method, answer.error());
}

// The screenshot's PNG as grey dots: its first `dots_wide` columns.
SnapshotResult grey_from_screenshot(const SnapshotJob& job, const DevToolsAnswer& answer) {
  const auto step = webview2::to_utf8(screenshot_method);
  if (!answer) return failure(step_error(screenshot_method, answer.error()));
  const auto shot = base::parse_json(*answer);
  if (!shot || !shot->is_object()) return failure(fmt::format("{}: the answer is not an object", step));
  const auto data = shot->find("data");
  if (data == shot->end() || !data->is_string()) return failure(fmt::format("{}: the answer has no image", step));
  auto png = base::decode_base64_text(data->get_ref<const std::string&>());
  if (!png) return failure(fmt::format("{}: the image is not base64: {}", step, png.error()));
  const auto widest = static_cast<UINT>(job.dots_wide + static_cast<int>(std::ceil(job.device_scale)));
  auto pixels =
      webview2::decode_image_bytes(*png, {static_cast<UINT>(job.dots_wide), widest, 1, static_cast<UINT>(job.max_rows)},
                                   static_cast<UINT>(job.dots_wide));
  if (!pixels) return failure(fmt::format("{}: {}", step, pixels.error()));
  // BGRA to the RGBA grey_from_rgba takes.
  for (std::size_t at = 0; at + 3 < pixels->bytes.size(); at += 4) std::swap(pixels->bytes[at], pixels->bytes[at + 2]);
  return raster::grey_from_rgba(static_cast<int>(pixels->columns), static_cast<int>(pixels->height), pixels->bytes);
}

void capture(const Job& job, double css_height) {
  base::Json clip = {{"x", 0}, {"y", 0}, {"width", job->css_width}, {"height", css_height}, {"scale", 1}};
  base::Json parameters = {{"format", "png"}, {"captureBeyondViewport", true}, {"clip", std::move(clip)}};
  next_step(job, screenshot_method, base::to_json_text(parameters), [](const Job& taken, DevToolsAnswer answer) {
    auto image = grey_from_screenshot(*taken, answer);
    finish(taken, std::move(image));
  });
}

// The height at the paper's width, refused past max_rows before the capture.
void measure_at_paper_width(const Job& job) {
  next_step(job, layout_metrics_method, "{}", [](const Job& measuring, DevToolsAnswer answer) {
    const auto height = measured_height(answer);
    if (!height) {
      finish(measuring, failure(measure_error(answer)));
      return;
    }
    const double rows = std::ceil(*height * measuring->device_scale);
    if (rows > measuring->max_rows) {
      finish(measuring,
             failure(fmt::format("the page measures {} dots tall, more than {}", rows, measuring->max_rows)));
      return;
    }
    capture(measuring, *height);
  });
}

void set_paper_width(const Job& job, double height_before) {
  // The viewport as tall as the page was, so no scroll bar takes from the
  // paper's width; never taller than the tallest page taken.
  const double tallest = std::ceil(job->max_rows / job->device_scale);
  const int viewport_height = static_cast<int>(std::clamp(std::ceil(height_before), 1.0, tallest));
  const base::Json parameters = {{"width", job->css_width},
                                 {"height", viewport_height},
                                 {"deviceScaleFactor", job->device_scale},
                                 {"mobile", false}};
  // Cleared afterwards even when the answer is a failure: whether it took
  // effect then, the reference does not say, and clearing is harmless.
  job->overridden = true;
  next_step(job, set_metrics_method, base::to_json_text(parameters), [](const Job& sized, DevToolsAnswer answer) {
    if (!answer) {
      finish(sized, failure(step_error(set_metrics_method, answer.error())));
      return;
    }
    measure_at_paper_width(sized);
  });
}

class WebView2PrintWebView final : public PrintWebView {
 public:
  explicit WebView2PrintWebView(ComPtr<ICoreWebView2> view) : view_(std::move(view)) {}

  std::string_view measure_height_step() const override { return "CallDevToolsProtocolMethod"; }
  // Not a call's name: a runtime without ICoreWebView2_16 has no Print at all.
  std::string_view printer_step() const override { return "WebView2 runtime without the print API"; }
  std::string_view snapshot_step() const override { return "Page.captureScreenshot"; }

  CallResult measure_height(HeightCompletion completion) override {
    auto completed = webview2::make_handler<ICoreWebView2CallDevToolsProtocolMethodCompletedHandler,
                                            IID_ICoreWebView2CallDevToolsProtocolMethodCompletedHandler>(
        [completion = std::move(completion)](HRESULT result, LPCWSTR answer) mutable {
          auto once = std::exchange(completion, nullptr);
          if (!once) return;
          if (FAILED(result)) {
            once(failure(hresult_text(result)), {});
            return;
          }
          once({}, content_height_json(answer));
        });
    return checked(view_->CallDevToolsProtocolMethod(layout_metrics_method, L"{}", completed.Get()));
  }

  CallResult snapshot(int dots_wide, double dpi, int max_rows, SnapshotCompletion completion) override {
    if (auto request = check_snapshot_request(dots_wide, dpi, max_rows); !request) return request;
    if (snapshots_under_way().contains(view_.Get())) return failure("a snapshot of this page is under way");
    auto job = std::make_shared<SnapshotJob>(view_, dots_wide, dpi, max_rows, std::move(completion));
    auto called = call_devtools(job, layout_metrics_method, "{}", [](const Job& measuring, DevToolsAnswer answer) {
      const auto height = measured_height(answer);
      if (!height) {
        finish(measuring, failure(measure_error(answer)));
        return;
      }
      set_paper_width(measuring, *height);
    });
    if (!called) {
      // Nothing was started: the completion is dropped uncalled.
      job->completion = nullptr;
      job->end();
    }
    return called;
  }

  std::expected<std::shared_ptr<WebViewPrinter>, std::string> printer() override {
    auto printing = webview2::query<ICoreWebView2_16>(view_.Get(), IID_ICoreWebView2_16);
    if (!printing) return failure(hresult_text(E_NOINTERFACE));
    return std::make_shared<WebView2Printer>(std::move(printing));
  }

 private:
  ComPtr<ICoreWebView2> view_;
};

class WebView2PrintController final : public PrintController {
 public:
  explicit WebView2PrintController(ComPtr<ICoreWebView2Controller> controller) : controller_(std::move(controller)) {}

  std::string_view web_view_step() const override { return "CoreWebView2"; }

  std::expected<std::shared_ptr<PrintWebView>, std::string> web_view() override {
    if (!controller_) return failure(gone);
    ComPtr<ICoreWebView2> view;
    if (const HRESULT result = controller_->get_CoreWebView2(view.GetAddressOf()); FAILED(result)) {
      return failure(hresult_text(result));
    }
    if (!view) return failure(hresult_text(E_POINTER));
    return std::make_shared<WebView2PrintWebView>(std::move(view));
  }

 private:
  ComPtr<ICoreWebView2Controller> controller_;
};

class WebView2PrintEnvironment final : public PrintEnvironment {
 public:
  explicit WebView2PrintEnvironment(ComPtr<ICoreWebView2Environment> environment)
      : environment_(std::move(environment)) {}

  std::string_view create_print_settings_step() const override { return "CreatePrintSettings"; }

  std::expected<std::shared_ptr<PrintSettings>, std::string> create_print_settings() override {
    auto factory = webview2::query<ICoreWebView2Environment6>(environment_.Get(), IID_ICoreWebView2Environment6);
    if (!factory) return failure(hresult_text(E_NOINTERFACE));
    ComPtr<ICoreWebView2PrintSettings> settings;
    if (const HRESULT result = factory->CreatePrintSettings(settings.GetAddressOf()); FAILED(result)) {
      return failure(hresult_text(result));
    }
    if (!settings) return failure(hresult_text(E_POINTER));
    return std::make_shared<WebView2PrintSettings>(std::move(settings));
  }

 private:
  ComPtr<ICoreWebView2Environment> environment_;
};

class WebView2PrintLayer final : public PrintLayer {
 public:
  std::expected<void, std::string> with_print_objects(const WebView& webview, PrintTask task) override {
    const auto& window = Access::shared(webview);
    auto app = window->app.lock();
    if (!app) return std::unexpected("the app is gone");
    webview2::post_to_ui(*app, [window, task = std::move(task)]() mutable {
      // A view that is gone gives a controller that says so.
      WebView2PrintController controller(window->controller);
      auto owner = window->app.lock();
      WebView2PrintEnvironment environment(owner ? owner->environment : nullptr);
      task(controller, environment);
    });
    return {};
  }
};

}  // namespace

std::shared_ptr<PrintLayer> native_print_layer() { return std::make_shared<WebView2PrintLayer>(); }

}  // namespace corvane::platform::print
