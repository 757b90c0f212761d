// The application on Win32 + WebView2: the UI thread's message loop, its
// task queue, the run's start and end.
#include "platform/app.h"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/opener.h"
#include "platform/paths.h"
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

void quit_loop(AppShared& app) {
  if (!std::exchange(app.running, false)) return;
  PostQuitMessage(0);
}

// The first task of the run: plugins, then the app's setup.
void start_up(App app) {
  AppShared& shared = *Access::shared(app);
  for (const auto& plugin : shared.plugins) {
    if (auto started = plugin->on_setup(app); !started) {
      fail_run(shared, fmt::format("plugin {}: {}", plugin->name(), started.error()));
      return;
    }
  }
  if (shared.setup) {
    if (auto ready = shared.setup(app); !ready) {
      fail_run(shared, ready.error());
      return;
    }
  }
  // Closing a window is what ends a run; with none there is nothing to wait for.
  const std::lock_guard lock(shared.windows_mutex);
  if (shared.windows.empty() && !shared.run_until_exit) quit_loop(shared);
}

std::vector<std::shared_ptr<detail::WindowShared>> all_windows(const AppShared& app) {
  const std::lock_guard lock(app.windows_mutex);
  std::vector<std::shared_ptr<detail::WindowShared>> windows;
  for (const auto& [label, window] : app.windows) windows.push_back(window);
  return windows;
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

void fail_run(AppShared& app, std::string_view error) {
  std::fprintf(stderr, "Failed to setup app: %.*s\n", static_cast<int>(error.size()), error.data());
  std::fflush(stderr);
  app.exit_status = 1;
  quit_loop(app);
  // A graphical program's standard error is seen only by a caller that
  // captures it; anyone else would see the program vanish. Test builds
  // never stop for a box.
  if (startup_message_box && !standard_error_captured()) {
    MessageBoxW(nullptr, to_utf16(startup_failure_message(error, app.runtime_missing)).c_str(),
                to_utf16(app.identifier).c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
  }
}

void window_destroyed(AppShared& app, const std::string& label) {
  {
    const std::lock_guard lock(app.windows_mutex);
    app.windows.erase(label);
  }
  if (app.run_until_exit) return;
  // Hidden windows (e.g. a print job's) do not keep the app running.
  for (const auto& window : all_windows(app)) {
    if (window->window != nullptr && IsWindowVisible(window->window)) return;
  }
  quit_loop(app);
}

}  // namespace webview2

AppBuilder::AppBuilder() : shared_(std::make_shared<AppShared>()) {}

AppBuilder& AppBuilder::identifier(std::string reverse_dns) {
  if (shared_) shared_->identifier = std::move(reverse_dns);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupFunction setup) {
  if (shared_) shared_->setup = std::move(setup);
  return *this;
}

AppBuilder& AppBuilder::run_until_exit() {
  if (shared_) shared_->run_until_exit = true;
  return *this;
}

AppBuilder& AppBuilder::command_handler(std::vector<std::string> commands, CommandHandler handler) {
  if (!shared_) return *this;
  shared_->command_names = std::move(commands);
  shared_->command_handler = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::capability(Capability capability) {
  if (shared_) shared_->capabilities.push_back(std::move(capability));
  return *this;
}

void AppBuilder::add_plugin(std::shared_ptr<Plugin> plugin) {
  if (shared_ && plugin) shared_->plugins.push_back(std::move(plugin));
}

void AppBuilder::note_fault(std::string fault) {
  if (shared_ && shared_->builder_fault.empty()) shared_->builder_fault = std::move(fault);
}

StateRegistry& AppBuilder::registry() {
  // A builder that has built its app keeps a fresh registry so misuse stays harmless.
  if (!shared_) shared_ = std::make_shared<AppShared>();
  return shared_->registry;
}

AppBuilder& AppBuilder::trust_certificate(std::filesystem::path pem_file) {
  if (!shared_) shared_ = std::make_shared<AppShared>();
  shared_->trusted_certificates.push_back(std::move(pem_file));
  return *this;
}

std::expected<App, std::string> AppBuilder::build() {
  auto shared = std::exchange(shared_, nullptr);
  if (!shared) return std::unexpected("this builder has built its app already");
  if (!shared->builder_fault.empty()) return std::unexpected(shared->builder_fault);
  if (auto fault = identifier_fault(shared->identifier); !fault.empty()) return std::unexpected(fault);
  for (const auto& capability : shared->capabilities) {
    if (auto fault = capability_fault(capability); !fault.empty()) return std::unexpected(fault);
  }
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

int App::run(RunEventHandler on_event) {
  AppShared& shared = *shared_;
  if (!on_ui_thread()) {
    std::fprintf(stderr, "App::run: call it on the thread that built the app\n");
    return 1;
  }
  if (std::exchange(shared.ran, true)) {
    std::fprintf(stderr, "App::run: an app runs once\n");
    return 1;
  }
  shared.running = true;
  webview2::post_to_ui(shared, [app = *this] { webview2::start_up(app); });
  // Until the WM_QUIT of quit_loop: it is taken off the queue here, so it
  // cannot end a later loop on this thread.
  MSG message{};
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  shared.running = false;

  for (const auto& window : webview2::all_windows(shared)) {
    if (window->window != nullptr) DestroyWindow(window->window);
  }
  App app = *this;
  if (on_event) on_event(app, RunEvent::Exit);
  for (const auto& plugin : shared.plugins) plugin->on_exit(app);
  // Handlers often hold an App; dropping them ends that cycle.
  shared.setup = nullptr;
  shared.command_handler = nullptr;
  shared.awaiting_environment.clear();
  // WebView2 must be let go on the UI thread; the last App handle may go on a
  // runtime worker, with a task that held it.
  shared.environment.Reset();
  shared.create_environment = nullptr;
  webview2::close_ui_queue(shared);
  return shared.exit_status;
}

void App::exit(int status) const {
  run_on_ui([shared = shared_, status] {
    shared->exit_status = status;
    webview2::quit_loop(*shared);
  });
}

void App::run_on_ui(UiTask task) const { webview2::post_to_ui(*shared_, std::move(task)); }

bool App::on_ui_thread() const { return std::this_thread::get_id() == shared_->ui_thread; }

std::optional<Window> App::get_window(std::string_view label) const {
  const std::lock_guard lock(shared_->windows_mutex);
  const auto found = shared_->windows.find(label);
  if (found == shared_->windows.end()) return std::nullopt;
  return Access::window(found->second);
}

StateRegistry& App::registry() const { return shared_->registry; }

const std::string& App::identifier() const { return shared_->identifier; }

std::expected<std::filesystem::path, std::string> App::config_dir() const {
  return platform::config_dir(shared_->identifier);
}

std::expected<std::filesystem::path, std::string> App::cache_dir() const {
  return platform::cache_dir(shared_->identifier);
}

std::expected<std::filesystem::path, std::string> App::data_dir() const {
  return platform::data_dir(shared_->identifier);
}

std::expected<void, std::string> App::open_url(std::string_view url) const { return platform::open_url(url); }

}  // namespace corvane::platform
