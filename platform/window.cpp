// Windows and web views, the same on every backend: the builder's settings
// and checks, and what the handles answer from the shared state.
#include "platform/window.h"

#include <fmt/format.h>

#include "platform/app_shared.h"

namespace corvane::platform {

using detail::Access;
using detail::core;

WindowBuilder::WindowBuilder(App app, std::string label, std::string url)
    : app_(std::move(app)), label_(std::move(label)), url_(std::move(url)) {}

WindowBuilder& WindowBuilder::title(std::string title) {
  title_ = std::move(title);
  return *this;
}
WindowBuilder& WindowBuilder::inner_size(double width, double height) {
  inner_size_.emplace(width, height);
  return *this;
}
WindowBuilder& WindowBuilder::min_inner_size(double width, double height) {
  min_inner_size_.emplace(width, height);
  return *this;
}
WindowBuilder& WindowBuilder::visible(bool visible) {
  visible_ = visible;
  return *this;
}
WindowBuilder& WindowBuilder::focused(bool focused) {
  focused_ = focused;
  return *this;
}
WindowBuilder& WindowBuilder::skip_taskbar(bool skip) {
  skip_taskbar_ = skip;
  return *this;
}
WindowBuilder& WindowBuilder::icon(std::filesystem::path image) {
  icon_ = std::move(image);
  return *this;
}
WindowBuilder& WindowBuilder::on_navigation(NavigationHandler handler) {
  on_navigation_ = std::move(handler);
  return *this;
}
WindowBuilder& WindowBuilder::on_navigation_refused(RefusedNavigationHandler handler) {
  on_navigation_refused_ = std::move(handler);
  return *this;
}
WindowBuilder& WindowBuilder::isolated_document(bool isolated) {
  isolated_document_ = isolated;
  return *this;
}
WindowBuilder& WindowBuilder::on_new_window(NewWindowHandler handler) {
  on_new_window_ = std::move(handler);
  return *this;
}
WindowBuilder& WindowBuilder::on_page_load(PageLoadHandler handler) {
  on_page_load_ = std::move(handler);
  return *this;
}
WindowBuilder& WindowBuilder::on_load_failed(LoadFailedHandler handler) {
  on_load_failed_ = std::move(handler);
  return *this;
}
WindowBuilder& WindowBuilder::on_page_process_ended(PageProcessHandler handler) {
  on_page_process_ended_ = std::move(handler);
  return *this;
}
WindowBuilder& WindowBuilder::on_support_key(SupportKeyHandler handler) {
  on_support_key_ = std::move(handler);
  return *this;
}

std::expected<base::Url, std::string> WindowBuilder::checked_address() const {
  if (!app_.on_ui_thread()) return std::unexpected("windows are built on the UI thread (see App::run_on_ui)");
  if (label_.empty()) return std::unexpected("a window needs a label");
  auto address = base::Url::parse(url_);
  if (!address) return std::unexpected(fmt::format("window {}: address `{}`: {}", label_, url_, address.error()));
  const detail::AppCore& app = core(*Access::shared(app_));
  const std::lock_guard lock(app.windows_mutex);
  if (app.windows.contains(label_)) return std::unexpected(fmt::format("a window labelled {} exists already", label_));
  return address;
}

void WindowBuilder::hand_over(detail::WindowCore& window, const base::Url& address) {
  window.label = label_;
  window.app = Access::shared(app_);
  if (isolated_document_) {
    window.isolated_document = document_address(address.href());
  } else {
    window.on_navigation = std::move(on_navigation_);
    window.on_navigation_refused = std::move(on_navigation_refused_);
    window.on_new_window = std::move(on_new_window_);
    window.on_load_failed = std::move(on_load_failed_);
    window.on_support_key = std::move(on_support_key_);
  }
  window.on_page_load = std::move(on_page_load_);
  window.on_page_process_ended = std::move(on_page_process_ended_);
}

const std::string& Window::label() const { return core(*shared_).label; }

WebView Window::webview() const { return Access::webview(shared_); }

std::expected<std::string, std::string> WebView::current_url() const {
  const detail::WindowCore& window = core(*shared_);
  const std::lock_guard lock(window.mutex);
  if (window.gone) return std::unexpected("the web view is gone");
  return window.current_address;
}

const std::string& WebView::window_label() const { return core(*shared_).label; }

}  // namespace corvane::platform
