// The print layer on WebView2: ICoreWebView2PrintSettings(2) made by the
// environment, the DevTools protocol's Page.getLayoutMetrics to measure a
// page, and ICoreWebView2_16::Print, which prints on the named printer
// without a dialog.
#include "platform/print.h"

#include <fmt/format.h>

#include <optional>

#include "base/json.h"
#include "platform/webview2/app_shared.h"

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

// The content height from Page.getLayoutMetrics' answer as JSON text, or
// "null" when the answer carries none.
std::string content_height_json(const wchar_t* answer) {
  const auto metrics = base::parse_json(webview2::to_utf8(answer));
  if (!metrics || !metrics->is_object()) return "null";
  const auto size = metrics->find("cssContentSize");
  if (size == metrics->end() || !size->is_object()) return "null";
  const auto height = size->find("height");
  if (height == size->end() || !height->is_number()) return "null";
  return base::to_json_text(*height);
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

  // Not taken on WebView2 yet: a printer without a driver is printed to
  // from Linux only.
  CallResult snapshot(int, double, int, SnapshotCompletion) override {
    return failure("taking the page as printer dots is not supported on this platform yet");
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
