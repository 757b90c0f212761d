// The application on Win32 + WebView2: the UI thread's message loop, its
// task queue, the run's start and end.
#include "platform/app.h"
#include "platform/failure_notice.h"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/webview2/app_shared.h"

namespace corvane::platform {

using detail::Access;
using detail::AppShared;

namespace webview2 {

namespace {

constexpr UINT run_tasks_message = WM_APP + 1;
#ifdef CORVANE_STARTUP_MESSAGE_BOX
constexpr bool startup_message_box = true;
#else
constexpr bool startup_message_box = false;
#endif
constexpr const wchar_t* queue_class_name = L"CorvaneUiQueue";

void run_queued_tasks(AppShared& app) {
  std::deque<UiTask> batch;
  {
    const std::lock_guard lock(app.queue_mutex);
    batch.swap(app.queue);
    app.wake_posted = false;
  }
  // Tasks queued while these run wait for the next wake-up.
  for (auto& task : batch) task();
}

LRESULT CALLBACK queue_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == run_tasks_message) {
    if (auto* app = reinterpret_cast<AppShared*>(GetWindowLongPtrW(window, GWLP_USERDATA))) run_queued_tasks(*app);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

std::expected<void, std::string> open_ui_queue(AppShared& app) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) return std::unexpected(fmt::format("COM: {}", hresult_text(com)));
  app.com_initialised = true;

  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW queue_class{};
  queue_class.cbSize = sizeof(queue_class);
  queue_class.lpfnWndProc = queue_procedure;
  queue_class.hInstance = instance;
  queue_class.lpszClassName = queue_class_name;
  // A second app in the process finds the class registered already.
  if (RegisterClassExW(&queue_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return std::unexpected(fmt::format("the UI queue: {}", hresult_text(HRESULT_FROM_WIN32(GetLastError()))));
  }
  app.queue_window.reset(
      CreateWindowExW(0, queue_class_name, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr));
  if (!app.queue_window) {
    return std::unexpected(fmt::format("the UI queue: {}", hresult_text(HRESULT_FROM_WIN32(GetLastError()))));
  }
  SetWindowLongPtrW(app.queue_window.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&app));
  app.ui_thread = std::this_thread::get_id();
  // Tasks queued before now wait for this wake-up.
  const std::lock_guard lock(app.queue_mutex);
  if (!app.queue.empty() && !app.wake_posted) {
    app.wake_posted = PostMessageW(app.queue_window.get(), run_tasks_message, 0, 0) != FALSE;
  }
  return {};
}

void close_ui_queue(AppShared& app) {
  {
    const std::lock_guard lock(app.queue_mutex);
    app.queue_window.reset();
  }
  if (std::exchange(app.com_initialised, false)) CoUninitialize();
}

void post_to_ui(AppShared& app, UiTask task) {
  const std::lock_guard lock(app.queue_mutex);
  app.queue.push_back(std::move(task));
  if (!app.wake_posted && app.queue_window) {
    app.wake_posted = PostMessageW(app.queue_window.get(), run_tasks_message, 0, 0) != FALSE;
  }
}

void post_to_ui(const detail::WindowShared& window, UiTask task) {
  if (auto app = window.app.lock()) post_to_ui(*app, std::move(task));
}

bool standard_error_captured() {
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  // A program started from Explorer or a shortcut has no standard error.
  return error != nullptr && error != INVALID_HANDLE_VALUE && GetFileType(error) != FILE_TYPE_UNKNOWN;
}

std::string startup_failure_message(std::string_view error, bool runtime_missing) {
  if (runtime_missing) {
    return fmt::format(
        "This program needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.\n\n"
        "Install the Evergreen WebView2 Runtime from Microsoft "
        "(https://developer.microsoft.com/microsoft-edge/webview2/), then start the program again.\n\n({})",
        error);
  }
  return fmt::format("The program could not start.\n\n{}", error);
}

}  // namespace webview2

std::expected<App, std::string> AppBuilder::build() {
  auto checked = take_checked();
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto shared = std::move(*checked);
  for (const auto& pem_file : shared->trusted_certificates) {
    std::ifstream file(pem_file, std::ios::binary);
    std::ostringstream pem;
    pem << file.rdbuf();
    auto der = file ? webview2::certificate_der(pem.str()) : std::unexpected(std::string("unreadable"));
    if (!der) return std::unexpected(fmt::format("certificate {}: {}", pem_file.string(), der.error()));
    shared->trusted_certificate_der.push_back(std::move(*der));
  }
  // Dev tools and the browser's own keys (reload, find, print...) only in
  // debug builds.
#ifdef NDEBUG
  shared->developer_tools = false;
#else
  shared->developer_tools = true;
#endif
  // Sizes are given in logical pixels and scaled per monitor; Windows
  // without this context (or Wine) scales the whole window instead.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  if (auto opened = webview2::open_ui_queue(*shared); !opened) {
    webview2::close_ui_queue(*shared);
    return std::unexpected(std::move(opened.error()));
  }
  return Access::app(std::move(shared));
}

void App::run_on_ui(UiTask task) const { webview2::post_to_ui(*shared_, std::move(task)); }

namespace detail {

AppCore& core(AppShared& app) { return app; }
WindowCore& core(WindowShared& window) { return window; }
std::shared_ptr<AppShared> make_app_shared() { return std::make_shared<AppShared>(); }

void run_loop(AppShared& app, UiTask start) {
  app.running = true;
  webview2::post_to_ui(app, std::move(start));
  // Until the WM_QUIT of quit_loop: it is taken off the queue here, so it
  // cannot end a later loop on this thread.
  MSG message{};
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  app.running = false;
  if (auto failure = std::exchange(app.startup_failure, std::nullopt)) {
    const std::string text = webview2::startup_failure_message(*failure, app.runtime_missing);
    if (app.show_startup_failure) {
      app.show_startup_failure(text);
    } else {
      show_failure_notice(app.identifier, text);
    }
  }
}

void quit_loop(AppShared& app) {
  if (!std::exchange(app.running, false)) return;
  PostQuitMessage(0);
}

void fail_run(AppShared& app, std::string_view error) {
  std::fprintf(stderr, "Failed to setup app: %.*s\n", static_cast<int>(error.size()), error.data());
  std::fflush(stderr);
  app.exit_status = 1;
  // Shown by run_loop once the loop is over: here a quit is about to be
  // pending, and the caller may be a WebView2 completion handler.
  if (!app.startup_failure) app.startup_failure = std::string(error);
  quit_loop(app);
}

void release_toolkit(AppShared& app) {
  webview2::release_isolated_spare(app);
  app.awaiting_environment.clear();
  app.environment.Reset();
  app.exiting_environment.Reset();
  app.create_environment = nullptr;
  webview2::close_ui_queue(app);
}

bool window_shown(WindowShared& window) { return window.window != nullptr && IsWindowVisible(window.window); }

void destroy_native_window(WindowShared& window) {
  if (window.window != nullptr) DestroyWindow(window.window);
}

}  // namespace detail

void show_failure_notice(std::string_view title, std::string_view text) {
  // A graphical program's standard error is seen only by a caller that
  // captures it; anyone else would see the program vanish. Test builds
  // never stop for a box.
  if (!webview2::startup_message_box || webview2::standard_error_captured()) return;
  MessageBoxW(nullptr, webview2::to_utf16(text).c_str(), webview2::to_utf16(title).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace corvane::platform
