// A handle to the web view inside one window. Cheap to copy, usable from any
// thread; the native view itself is only touched on the UI thread (see
// platform/gtk/native.h for the backend's native access).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace corvane::platform {

namespace detail {
struct WindowShared;
struct Access;  // the backend's way in
}  // namespace detail

// A main-frame load of a web view. `Finished` always follows `Started`, also
// when the load failed or was stopped (a navigation the window's navigation
// handler refused ends that way); `error` then says why and `url` is the
// address that failed. Otherwise `url` is the view's address at that moment:
// on `Finished` the document shown; on `Started` the address being loaded
// when the app chose it, but for a load the page started WebKitGTK may still
// report the page being left.
struct PageLoadEvent {
  enum class Kind { Started, Finished };
  Kind kind;
  std::string url;
  std::optional<std::string> error;
};

class WebView {
 public:
  // The address the view shows at this moment (during a load: the address
  // being loaded). Error "the web view is gone" once its window is destroyed.
  std::expected<std::string, std::string> current_url() const;

  const std::string& window_label() const;

 private:
  friend struct detail::Access;
  explicit WebView(std::shared_ptr<detail::WindowShared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<detail::WindowShared> shared_;
};

}  // namespace corvane::platform
