// The print layer on WebKitGTK: GtkPrintSettings and GtkPageSetup for the
// settings, webkit_web_view_evaluate_javascript in a script world of the
// shell's own to measure a page, a WebKitPrintOperation printing without
// a dialog, and webkit_web_view_get_snapshot for the page as printer dots.
#include "platform/print.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/gtk/app_shared.h"
#include "platform/gtk/glib_handle.h"

namespace corvane::platform::print {
namespace {

using detail::Access;
using detail::WindowShared;
using gtk::GCharPtr;
using gtk::GErrorPtr;
using gtk::GObjectPtr;

// WebKitGTK lays a printed page out 1.25 times as wide, in CSS pixels, as the
// paper is wide in points, and fits that to the paper: a CSS pixel prints as
// 0.8 pt (1/90 inch). A print-only zoom on the root element brings it to the
// CSS pixel's own 0.75 pt (1/96 inch), and the layout to the paper's width.
constexpr double webkit_printed_pixel_points = 0.8;
constexpr double css_pixel_points = 0.75;

constexpr const char* gone = "the web view is gone";
// Where the view keeps its print operation: the operation (and with it the
// completion) lives until it ends or the view is finalised.
constexpr const char* operation_key = "corvane-print-operation";

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

CallResult check_length(double inches, bool positive, std::string_view what) {
  if (!std::isfinite(inches) || inches < 0 || (positive && inches == 0)) {
    return failure(fmt::format("{} {} is not a {} length in inches", what, inches, positive ? "positive" : "valid"));
  }
  return {};
}

class GtkPrintSettingsValues final : public PrintSettings {
 public:
  CallResult set_orientation(Orientation orientation) override {
    orientation_ = orientation;
    return {};
  }
  CallResult set_print_header_and_footer(bool print) override {
    if (print) return failure("WebKitGTK never prints a header or footer");
    return {};
  }
  CallResult set_print_backgrounds(bool print) override {
    backgrounds_ = print;
    return {};
  }
  CallResult set_scale_factor(double scale) override {
    if (!std::isfinite(scale) || scale <= 0) return failure(fmt::format("scale {} is not a positive number", scale));
    scale_ = scale;
    return {};
  }
  CallResult set_margin_top(double inches) override { return set(margin_top_, inches, false, "top margin"); }
  CallResult set_margin_bottom(double inches) override { return set(margin_bottom_, inches, false, "bottom margin"); }
  CallResult set_margin_left(double inches) override { return set(margin_left_, inches, false, "left margin"); }
  CallResult set_margin_right(double inches) override { return set(margin_right_, inches, false, "right margin"); }
  CallResult set_page_width(double inches) override { return set(page_width_, inches, true, "page width"); }
  CallResult set_page_height(double inches) override { return set(page_height_, inches, true, "page height"); }
  CallResult set_media_size(MediaSize size) override {
    custom_size_ = size == MediaSize::custom;
    return {};
  }
  CallResult set_printer_name(std::string_view name) override {
    if (name.empty() || name.find('\0') != std::string_view::npos)
      return failure("the printer name is empty or has a NUL");
    printer_.assign(name);
    return {};
  }
  CallResult set_copies(int copies) override {
    if (copies < 1) return failure(fmt::format("{} copies", copies));
    copies_ = copies;
    return {};
  }

  bool backgrounds() const { return backgrounds_; }
  double zoom() const { return scale_ * css_pixel_points / webkit_printed_pixel_points; }

  // The settings as GTK takes them; an error when they cannot print.
  std::expected<std::pair<gtk::GObjectPtr<GtkPrintSettings>, gtk::GObjectPtr<GtkPageSetup>>, std::string> to_gtk()
      const {
    if (printer_.empty()) return failure("no printer is named");
    gtk::GObjectPtr<GtkPrintSettings> settings(gtk_print_settings_new());
    gtk_print_settings_set_printer(settings.get(), printer_.c_str());
    gtk_print_settings_set_n_copies(settings.get(), copies_);
    // The scale is the root zoom's (see zoom()); GTK's own stays at 100 %.
    gtk_print_settings_set_scale(settings.get(), 100.0);

    // WebKitGTK 2.50 prints a landscape page setup blank on a CUPS printer, so
    // a landscape page is handed over already turned: a portrait page as wide
    // as the paper is tall. The printed page is the same.
    const bool landscape = orientation_ == Orientation::landscape;
    gtk_print_settings_set_orientation(settings.get(), GTK_PAGE_ORIENTATION_PORTRAIT);
    gtk::GObjectPtr<GtkPageSetup> page(gtk_page_setup_new());
    gtk_page_setup_set_orientation(page.get(), GTK_PAGE_ORIENTATION_PORTRAIT);
    if (custom_size_) {
      if (!page_width_ || !page_height_) return failure("the page size is not set");
      const double width = landscape ? *page_height_ : *page_width_;
      const double height = landscape ? *page_width_ : *page_height_;
      const gtk::GHandle<GtkPaperSize, gtk_paper_size_free> paper(
          gtk_paper_size_new_custom("corvane", "Corvane", width, height, GTK_UNIT_INCH));
      gtk_page_setup_set_paper_size(page.get(), paper.get());
      gtk_print_settings_set_paper_size(settings.get(), paper.get());
    }
    if (margin_top_) gtk_page_setup_set_top_margin(page.get(), *margin_top_, GTK_UNIT_INCH);
    if (margin_bottom_) gtk_page_setup_set_bottom_margin(page.get(), *margin_bottom_, GTK_UNIT_INCH);
    if (margin_left_) gtk_page_setup_set_left_margin(page.get(), *margin_left_, GTK_UNIT_INCH);
    if (margin_right_) gtk_page_setup_set_right_margin(page.get(), *margin_right_, GTK_UNIT_INCH);
    return std::pair(std::move(settings), std::move(page));
  }

 private:
  static CallResult set(std::optional<double>& field, double inches, bool positive, std::string_view what) {
    if (auto valid = check_length(inches, positive, what); !valid) return valid;
    field = inches;
    return {};
  }

  Orientation orientation_ = Orientation::portrait;
  bool backgrounds_ = true;
  double scale_ = 1.0;
  std::optional<double> margin_top_, margin_bottom_, margin_left_, margin_right_;
  std::optional<double> page_width_, page_height_;
  bool custom_size_ = false;
  std::string printer_;
  int copies_ = 1;
};

// A print about to start.
struct PendingPrint {
  std::shared_ptr<WindowShared> window;
  gtk::GObjectPtr<GtkPrintSettings> settings;
  gtk::GObjectPtr<GtkPageSetup> page;
  bool backgrounds = true;
  double zoom = 1.0;
  PrintCompletion completion;
};

// What the operation's signal handlers share; the completion goes when the
// operation does.
struct RunningPrint {
  PrintCompletion completion;
  std::optional<GErrorPtr> error;
};

// Completions are queued: the print may end inside the call that started it
// (WebKit looks its printer up synchronously, and reports one it cannot find
// at once).
void complete_later(PrintCompletion completion, CallResult error, PrintStatus status) {
  if (!completion) return;
  gtk::post_to_ui([completion = std::move(completion), error = std::move(error), status]() mutable {
    completion(std::move(error), status);
  });
}

void finish(RunningPrint& running) {
  if (!running.error) {
    complete_later(std::move(running.completion), {}, PrintStatus::succeeded);
    return;
  }
  const GError* error = running.error->get();
  if (error != nullptr && error->domain == WEBKIT_PRINT_ERROR && error->code == WEBKIT_PRINT_ERROR_PRINTER_NOT_FOUND) {
    complete_later(std::move(running.completion), {}, PrintStatus::printer_unavailable);
    return;
  }
  complete_later(std::move(running.completion), failure(error != nullptr ? error->message : "the print failed"),
                 PrintStatus::other_error);
}

// The print zoom's style sheet a user content manager holds. A content
// manager outlives its view: an isolated context's views share one for the
// context's whole life, one print after another.
struct ZoomSheet {
  double zoom = 0;
  gtk::GHandle<WebKitUserStyleSheet, webkit_user_style_sheet_unref> sheet;
  std::size_t held = 0;  // the sheets added and not removed
};
constexpr const char* zoom_sheet_key = "corvane-print-zoom-sheet";

ZoomSheet* zoom_sheet_of(WebKitUserContentManager* manager) {
  return static_cast<ZoomSheet*>(g_object_get_data(G_OBJECT(manager), zoom_sheet_key));
}

// The manager holds the sheet for `zoom`, and no other print zoom's.
void use_zoom_sheet(WebKitUserContentManager* manager, double zoom) {
  auto* kept = zoom_sheet_of(manager);
  if (kept == nullptr) {
    kept = new ZoomSheet;
    g_object_set_data_full(G_OBJECT(manager), zoom_sheet_key, kept,
                           +[](gpointer data) { delete static_cast<ZoomSheet*>(data); });
  }
  if (kept->sheet && kept->zoom == zoom) return;
  if (kept->sheet) {
    webkit_user_content_manager_remove_style_sheet(manager, kept->sheet.get());
    --kept->held;
  }
  const std::string css = fmt::format("@media print {{ :root {{ zoom: {} !important; }} }}", zoom);
  kept->sheet.reset(webkit_user_style_sheet_new(css.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr));
  kept->zoom = zoom;
  webkit_user_content_manager_add_style_sheet(manager, kept->sheet.get());
  ++kept->held;
}

void start_operation(std::unique_ptr<PendingPrint> pending) {
  WebKitWebView* view = pending->window->view;
  if (view == nullptr) {
    complete_later(std::move(pending->completion), failure(gone), PrintStatus::other_error);
    return;
  }
  webkit_settings_set_print_backgrounds(webkit_web_view_get_settings(view), pending->backgrounds);
  use_zoom_sheet(webkit_web_view_get_user_content_manager(view), pending->zoom);

  gtk::GObjectPtr<WebKitPrintOperation> operation(webkit_print_operation_new(view));
  webkit_print_operation_set_print_settings(operation.get(), pending->settings.get());
  webkit_print_operation_set_page_setup(operation.get(), pending->page.get());
  auto running = std::make_shared<RunningPrint>(RunningPrint{std::move(pending->completion), std::nullopt});
  gtk::connect_signal(
      operation.get(), "failed",
      std::function<void(WebKitPrintOperation*, GError*)>([running](WebKitPrintOperation*, GError* error) {
        running->error.emplace(error != nullptr ? g_error_copy(error) : nullptr);
      }));
  gtk::connect_signal(
      operation.get(), "finished",
      std::function<void(WebKitPrintOperation*)>([running](WebKitPrintOperation*) { finish(*running); }));
  WebKitPrintOperation* started = operation.get();
  g_object_set_data_full(G_OBJECT(view), operation_key, operation.release(), g_object_unref);
  webkit_print_operation_print(started);
}

class GtkWebViewPrinter final : public WebViewPrinter {
 public:
  explicit GtkWebViewPrinter(std::shared_ptr<WindowShared> window) : window_(std::move(window)) {}

  std::string_view print_step() const override { return "webkit_print_operation_print"; }

  CallResult print(const std::shared_ptr<PrintSettings>& settings, PrintCompletion completion) override {
    if (window_->view == nullptr) return failure(gone);
    const auto* values = dynamic_cast<const GtkPrintSettingsValues*>(settings.get());
    if (values == nullptr) return failure("the settings were made by another print layer");
    auto gtk_settings = values->to_gtk();
    if (!gtk_settings) return std::unexpected(std::move(gtk_settings.error()));
    // WebKit reports a job for a CUPS queue that turns jobs away (cupsreject)
    // as printed; the print job has asked the spooler whether the printer
    // takes jobs before it prints, so there is no second lookup here.
    start_operation(std::make_unique<PendingPrint>(PendingPrint{window_, std::move(gtk_settings->first),
                                                                std::move(gtk_settings->second), values->backgrounds(),
                                                                values->zoom(), std::move(completion)}));
    return {};
  }

 private:
  std::shared_ptr<WindowShared> window_;
};

// The measurement runs in a script world of the shell's own: the page's
// globals and prototypes (a Math.ceil or a scrollHeight getter it replaced)
// belong to its own world and do not reach this one; the layout they read is
// the same.
constexpr const char* measure_world = "corvane-measure";
constexpr std::string_view measure_script = "Math.ceil(document.documentElement.scrollHeight)";

void on_measured(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<HeightCompletion> completion(static_cast<HeightCompletion*>(data));
  GErrorPtr error;
  const GObjectPtr<JSCValue> value(
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error.reset()));
  if (!value) {
    (*completion)(failure(error ? error->message : "the script failed"), {});
    return;
  }
  const GCharPtr json(jsc_value_to_json(value.get(), 0));
  // undefined has no JSON form.
  (*completion)({}, json ? json.get() : "undefined");
}

// ------------------------------------------------------------------ snapshot
//
// The page is laid out and rendered by the engine at the printer's scale:
// the view's zoom makes a CSS pixel dpi/96 device pixels (WebKitGTK's page
// zoom scales the layout, not a finished image), and the view is made as
// many device pixels wide as the printer has dots. The whole document is
// then taken at that scale, composited over white paper, and the view is
// given its zoom and size back.

// The view's new zoom reaches the web process before the script that looks
// at the layout, but its new size may come later: WebKit sends a view's
// next size only once the web process has answered the last, so a page
// just given its size back still shows that width. The layout is looked at
// again after this long, at most this many times, until the page's
// viewport is as wide as asked (its pending size is the one asked for, so
// it stays so).
constexpr guint layout_retry_ms = 20;
constexpr int layout_tries = 100;

// The document's layout as the measuring world reads it: the viewport's and
// the document's sizes in CSS pixels.
constexpr std::string_view layout_script =
    "[window.innerWidth, Math.ceil(document.documentElement.scrollWidth), "
    "Math.ceil(document.documentElement.scrollHeight)]";

struct PageLayout {
  double viewport_width = 0;
  double document_width = 0;
  double document_height = 0;
};

// Set on a view while its snapshot is under way: a second would change the
// zoom and size under the first.
constexpr const char* snapshot_key = "corvane-snapshot";

struct PendingSnapshot {
  std::shared_ptr<WindowShared> window;
  int dots_wide = 0;
  int max_rows = 0;
  double css_pixel_dots = 0;  // device pixels to a CSS pixel: dpi / 96
  double zoom_before = 1;
  GtkAllocation size_before{};
  int tries = 0;
  SnapshotCompletion completion;
};

// The view gets back the zoom and size it had, and the completion its image
// or error, later, on the UI thread.
void end_snapshot(std::unique_ptr<PendingSnapshot> pending, std::expected<raster::GreyImage, std::string> image) {
  if (WebKitWebView* view = pending->window->view; view != nullptr) {
    g_object_set_data(G_OBJECT(view), snapshot_key, nullptr);
    webkit_web_view_set_zoom_level(view, pending->zoom_before);
    gtk::lay_out_unshown(pending->window->window, GTK_WIDGET(view),
                         std::pair<double, double>(pending->size_before.width, pending->size_before.height));
  }
  gtk::post_to_ui([completion = std::move(pending->completion), image = std::move(image)]() mutable {
    completion(std::move(image));
  });
}

std::optional<double> number_at(JSCValue* array, guint index) {
  const GObjectPtr<JSCValue> item(jsc_value_object_get_property_at_index(array, index));
  if (!item || !jsc_value_is_number(item.get())) return std::nullopt;
  const double number = jsc_value_to_double(item.get());
  if (!std::isfinite(number) || number < 0) return std::nullopt;
  return number;
}

std::optional<PageLayout> page_layout(JSCValue* value) {
  if (value == nullptr || !jsc_value_is_array(value)) return std::nullopt;
  const auto viewport = number_at(value, 0);
  const auto width = number_at(value, 1);
  const auto height = number_at(value, 2);
  if (!viewport || !width || !height) return std::nullopt;
  return PageLayout{*viewport, *width, *height};
}

// The cairo surface's pixels (premultiplied, native-endian ARGB) as grey,
// its first `dots_wide` columns: a page that lays itself out wider than the
// view is cut at the paper's edge, as a printer would.
std::expected<raster::GreyImage, std::string> grey_from_surface(cairo_surface_t* surface, int dots_wide, int max_rows) {
  if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) return failure("the snapshot is not an image");
  const cairo_format_t format = cairo_image_surface_get_format(surface);
  if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24)
    return failure("the snapshot's pixels are not 32-bit colour");
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  if (width < dots_wide) {
    return failure(fmt::format("the snapshot is {} pixels wide, less than the {} dots asked for", width, dots_wide));
  }
  if (height > max_rows) return failure(fmt::format("the page is {} dots tall, more than {}", height, max_rows));
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(dots_wide) * static_cast<std::size_t>(height) * 4);
  auto out = rgba.begin();
  for (int y = 0; y < height; ++y) {
    const unsigned char* row = data + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < dots_wide; ++x) {
      std::uint32_t pixel = 0;
      std::memcpy(&pixel, row + static_cast<std::ptrdiff_t>(x) * 4, sizeof pixel);
      const std::uint32_t alpha = format == CAIRO_FORMAT_RGB24 ? 255 : pixel >> 24;
      // Straight alpha for grey_from_rgba, which composites over white.
      const auto straight = [alpha](std::uint32_t premultiplied) {
        return alpha == 0
                   ? std::uint8_t{0}
                   : static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (premultiplied * 255 + alpha / 2) / alpha));
      };
      *out++ = straight((pixel >> 16) & 0xFF);
      *out++ = straight((pixel >> 8) & 0xFF);
      *out++ = straight(pixel & 0xFF);
      *out++ = static_cast<std::uint8_t>(alpha);
    }
  }
  return raster::grey_from_rgba(dots_wide, height, rgba);
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingSnapshot> pending(static_cast<PendingSnapshot*>(data));
  GErrorPtr error;
  const gtk::GHandle<cairo_surface_t, cairo_surface_destroy> surface(
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error.reset()));
  if (!surface) {
    end_snapshot(std::move(pending), failure(error ? error->message : "the snapshot failed"));
    return;
  }
  auto image = grey_from_surface(surface.get(), pending->dots_wide, pending->max_rows);
  end_snapshot(std::move(pending), std::move(image));
}

void look_at_layout(std::unique_ptr<PendingSnapshot> pending);

void on_layout(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingSnapshot> pending(static_cast<PendingSnapshot*>(data));
  GErrorPtr error;
  const GObjectPtr<JSCValue> value(
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error.reset()));
  if (!value) {
    end_snapshot(std::move(pending), failure(error ? error->message : "the layout could not be measured"));
    return;
  }
  const auto layout = page_layout(value.get());
  if (!layout) {
    end_snapshot(std::move(pending), failure("the page's layout could not be measured"));
    return;
  }
  WebKitWebView* view = pending->window->view;
  if (view == nullptr) {
    end_snapshot(std::move(pending), failure(gone));
    return;
  }
  const double css_width = pending->dots_wide / pending->css_pixel_dots;
  // innerWidth is whole CSS pixels.
  if (std::abs(layout->viewport_width - css_width) >= 1) {
    if (++pending->tries >= layout_tries) {
      end_snapshot(std::move(pending), failure(fmt::format("the page is laid out {} CSS pixels wide, not {:.1f}",
                                                           layout->viewport_width, css_width)));
      return;
    }
    // The source owns the snapshot until it runs, and frees it if it never does.
    using Kept = std::unique_ptr<PendingSnapshot>;
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, layout_retry_ms,
        +[](gpointer kept) -> gboolean {
          look_at_layout(std::move(*static_cast<Kept*>(kept)));
          return G_SOURCE_REMOVE;
        },
        new Kept(std::move(pending)), +[](gpointer kept) { delete static_cast<Kept*>(kept); });
    return;
  }
  // The engine draws the whole document into one bitmap: a page measured
  // too tall, or far wider than any printer, is refused before it is drawn.
  // It can still grow before the snapshot; the image is checked again.
  const double rows = std::ceil(layout->document_height * pending->css_pixel_dots);
  if (rows > pending->max_rows) {
    end_snapshot(std::move(pending),
                 failure(fmt::format("the page measures {} dots tall, more than {}", rows, pending->max_rows)));
    return;
  }
  const double columns = std::ceil(layout->document_width * pending->css_pixel_dots);
  if (columns > raster::max_width) {
    end_snapshot(std::move(pending),
                 failure(fmt::format("the page is laid out {} dots wide, more than {}", columns, raster::max_width)));
    return;
  }
  // Transparent, so the paper is white whatever the view's own background.
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT,
                               WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr, on_snapshot, pending.release());
}

void look_at_layout(std::unique_ptr<PendingSnapshot> pending) {
  WebKitWebView* view = pending->window->view;
  if (view == nullptr) {
    end_snapshot(std::move(pending), failure(gone));
    return;
  }
  webkit_web_view_evaluate_javascript(view, layout_script.data(), static_cast<gssize>(layout_script.size()),
                                      measure_world, nullptr, nullptr, on_layout, pending.release());
}

class GtkPrintWebView final : public PrintWebView {
 public:
  explicit GtkPrintWebView(std::shared_ptr<WindowShared> window) : window_(std::move(window)) {}

  std::string_view measure_height_step() const override { return "webkit_web_view_evaluate_javascript"; }
  std::string_view printer_step() const override { return "WebKitPrintOperation"; }
  std::string_view snapshot_step() const override { return "webkit_web_view_get_snapshot"; }

  CallResult measure_height(HeightCompletion completion) override {
    if (window_->view == nullptr) return failure(gone);
    // GIO calls a ready callback exactly once, and never inside this call.
    webkit_web_view_evaluate_javascript(window_->view, measure_script.data(),
                                        static_cast<gssize>(measure_script.size()), measure_world, nullptr, nullptr,
                                        on_measured, new HeightCompletion(std::move(completion)));
    return {};
  }

  std::expected<std::shared_ptr<WebViewPrinter>, std::string> printer() override {
    if (window_->view == nullptr) return failure(gone);
    return std::make_shared<GtkWebViewPrinter>(window_);
  }

  CallResult snapshot(int dots_wide, double dpi, int max_rows, SnapshotCompletion completion) override {
    if (window_->view == nullptr) return failure(gone);
    if (auto request = check_snapshot_request(dots_wide, dpi, max_rows); !request) return request;
    if (g_object_get_data(G_OBJECT(window_->view), snapshot_key) != nullptr) {
      return failure("a snapshot of this page is under way");
    }
    g_object_set_data(G_OBJECT(window_->view), snapshot_key, GINT_TO_POINTER(1));
    GtkWidget* widget = GTK_WIDGET(window_->view);
    auto pending = std::make_unique<PendingSnapshot>();
    pending->window = window_;
    pending->dots_wide = dots_wide;
    pending->max_rows = std::min(max_rows, raster::max_height);
    pending->css_pixel_dots = dpi / 96;
    pending->zoom_before = webkit_web_view_get_zoom_level(window_->view);
    gtk_widget_get_allocation(widget, &pending->size_before);
    pending->completion = std::move(completion);
    // Logical pixels are `scale` device pixels; a width that does not divide
    // is rounded up and the image cut to the dots asked for.
    const int scale = std::max(gtk_widget_get_scale_factor(widget), 1);
    const int logical_width = (dots_wide + scale - 1) / scale;
    webkit_web_view_set_zoom_level(window_->view,
                                   pending->css_pixel_dots / scale * gtk::zoom_undoing_font_scale(widget));
    gtk::lay_out_unshown(window_->window, widget,
                         std::pair<double, double>(logical_width, pending->size_before.height));
    look_at_layout(std::move(pending));
    return {};
  }

 private:
  std::shared_ptr<WindowShared> window_;
};

class GtkPrintController final : public PrintController {
 public:
  explicit GtkPrintController(std::shared_ptr<WindowShared> window) : window_(std::move(window)) {}
  std::string_view web_view_step() const override { return "WebKitWebView"; }
  std::expected<std::shared_ptr<PrintWebView>, std::string> web_view() override {
    if (window_->view == nullptr) return failure(gone);
    return std::make_shared<GtkPrintWebView>(window_);
  }

 private:
  std::shared_ptr<WindowShared> window_;
};

class GtkPrintEnvironment final : public PrintEnvironment {
 public:
  std::string_view create_print_settings_step() const override { return "GtkPrintSettings"; }
  std::expected<std::shared_ptr<PrintSettings>, std::string> create_print_settings() override {
    return std::make_shared<GtkPrintSettingsValues>();
  }
};

class GtkPrintLayer final : public PrintLayer {
 public:
  std::expected<void, std::string> with_print_objects(const WebView& webview, PrintTask task) override {
    gtk::post_to_ui([window = Access::shared(webview), task = std::move(task)]() mutable {
      GtkPrintController controller(window);
      GtkPrintEnvironment environment;
      task(controller, environment);
    });
    return {};
  }
};

}  // namespace

std::shared_ptr<PrintLayer> native_print_layer() { return std::make_shared<GtkPrintLayer>(); }

std::size_t zoom_style_sheets(const WebView& webview) {
  const auto& window = Access::shared(webview);
  if (window->view == nullptr) return 0;
  const auto* kept = zoom_sheet_of(webkit_web_view_get_user_content_manager(window->view));
  return kept != nullptr ? kept->held : 0;
}

}  // namespace corvane::platform::print
