// What the App, Window and WebView handles share: the WebView2 backend's part
// (platform/app_shared.h has the rest). Members marked "UI thread" are
// touched only there; the rest say how they are guarded. COM pointers are released on the UI thread, when their window
// is destroyed or the run ends, whichever thread lets go of the handles.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/app_shared.h"
#include "platform/webview2/com.h"

namespace corvane::platform {

namespace detail {

struct WindowShared;

// Starts creating the WebView2 environment with its user data in `user_data`;
// `completed` is called later on the UI thread. A failure returned here is
// final and `completed` is never called.
using EnvironmentFactory = std::function<HRESULT(
    const std::filesystem::path& user_data, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* completed)>;

// The UI queue's message-only window. Its pointer back to the app is
// cleared first: DestroyWindow fails on another thread, and a wake-up that
// arrives later then finds no app.
struct QueueWindowRelease {
  using type = HWND;
  static type invalid() noexcept { return nullptr; }
  static void release(type window) noexcept {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
  }
};
using QueueWindowHandle = base::Handle<QueueWindowRelease>;

using IconHandle = base::PointerHandle<HICON__, DestroyIcon>;

struct AppShared : AppCore {
  // Set by the builder, read-only once built.
  // The trusted test certificates' DER bytes, read when the app is built.
  std::vector<std::vector<BYTE>> trusted_certificate_der;
  bool developer_tools = false;  // dev tools and the browser's accelerator keys

  // UI thread.
  bool running = false;  // the message loop runs and no quit is posted
  bool com_initialised = false;

  // UI thread: the one WebView2 environment, made when the first window needs it.
  // awaiting_browser_exit: the last environment's browser process failed and
  // its BrowserProcessExited has not come yet (window.cpp).
  enum class EnvironmentState { not_started, creating, ready, failed, awaiting_browser_exit };
  EnvironmentFactory create_environment;  // empty: WebView2Loader.dll's
  EnvironmentState environment_state = EnvironmentState::not_started;
  webview2::ComPtr<ICoreWebView2Environment> environment;
  // Counts the environments made: a web view knows which one it came from.
  std::uint64_t environment_generation = 0;
  std::string environment_error;
  // The environment whose browser process failed, held until its
  // BrowserProcessExited; and the last generation whose browser exited.
  webview2::ComPtr<ICoreWebView2Environment> exiting_environment;
  std::uint64_t browser_exited_generation = 0;
  // The environment tells of its browser process's exit (ICoreWebView2Environment5).
  bool environment_reports_exit = false;
  // A visible window's web view has been ready: the start is over, and a
  // web view that cannot be made again is asked for again, never the end
  // of the run.
  bool started = false;
  bool runtime_missing = false;   // the loader found no WebView2 runtime
  bool web_view_checked = false;  // the first web view had every interface needed (guards.cpp)

  // UI thread: a failed start's error, shown once the loop has ended, with no
  // quit pending and no WebView2 handler on the stack (a pending quit ends a
  // modal loop at once, and a handler is no place for modal UI).
  std::optional<std::string> startup_failure;
  // Shows the failure's text; empty: the message box, when the program was
  // built with one and its standard error goes nowhere.
  std::function<void(const std::string& message)> show_startup_failure;
  std::vector<std::weak_ptr<WindowShared>> awaiting_environment;
  // UI thread: the numbers of the InPrivate profiles open isolated windows
  // hold (window.cpp).
  std::set<unsigned> isolated_profiles_in_use;
  // UI thread: App::prepare_isolated_windows asked for an isolated
  // document's window kept ready from then on, laid out at this inner size,
  // then at the last such window's.
  bool keep_isolated_window_ready = false;
  std::optional<std::pair<double, double>> isolated_window_size;
  // The window kept ready (window.cpp): hidden, in no registry, with no label
  // and no document yet, its web view made or on its way in the InPrivate
  // profile it keeps. The next isolated window built is this one.
  std::shared_ptr<WindowShared> spare_isolated_window;

  // The UI thread's task queue: a message-only window wakes the loop, the
  // tasks wait here (so none is lost or leaked when the window is gone).
  QueueWindowHandle queue_window;  // UI thread
  std::mutex queue_mutex;
  std::deque<UiTask> queue;  // guarded by queue_mutex
  bool wake_posted = false;  // guarded by queue_mutex
};

struct WindowShared : WindowCore, std::enable_shared_from_this<WindowShared> {
  // UI thread.
  HWND window = nullptr;  // nullptr once destroyed
  IconHandle icon;        // the window's, released after the window
  IconHandle small_icon;  // its title bar's and taskbar's, likewise
  webview2::ComPtr<ICoreWebView2Controller> controller;
  webview2::ComPtr<ICoreWebView2> view;  // set once the controller is ready
  bool visible = true;
  bool focused = true;
  std::optional<std::pair<double, double>> min_inner_size;  // logical pixels
  // The address to load once the web view exists and its document scripts
  // are in place.
  std::optional<std::string> pending_address;
  // Or the page of the app's own to show then (Window::show_own_page).
  std::optional<std::string> pending_own_page;
  // Document scripts added and not yet confirmed: a page loaded before then
  // may run without them (add_document_script); and an isolated document's
  // profile being cleared (window.cpp).
  int scripts_pending = 0;
  // The navigation reported as Started and not yet Finished.
  std::optional<std::uint64_t> started_navigation;
  std::string started_address;
  // The window refused a redirect of the started navigation: its end is no
  // failed load.
  bool started_refused = false;
  // Window::show_own_page called NavigateToString: the next top-level
  // navigation to a document of no site is its page.
  bool own_page_requested = false;
  // The page started or shown is the app's own.
  bool showing_own_page = false;
  // Counts the top-level documents the view has shown: a reply goes only to
  // the document that asked.
  std::uint64_t document_serial = 0;
  // The shown document's token once it has spoken (its greeting or a call),
  // and the tokens of the documents before it, the newest last: their
  // messages may come after the next document began, and are not its calls.
  std::string document_token;
  std::optional<double> document_began;  // its greeting's time origin
  std::deque<std::string> ended_document_tokens;
  // Counts the web views the window has had (replace_web_view).
  std::uint64_t web_views = 0;
  // Counts the controllers the window has asked for: a completion for one
  // it has given up on (web_view_limit_reached) brings a controller that is
  // closed at once.
  std::uint64_t web_view_requests = 0;
  // The web views given up in a row for not being ready in time.
  int web_views_given_up = 0;
  // A panel window's web view that could not be made again after the start:
  // the tries so far (each waits longer, web_view_retry_timer), and whether
  // the next asks a new environment ("restarts from creating a new WebView2
  // Environment", window.cpp).
  int recovery_tries = 0;
  bool recover_in_new_environment = false;
  // Shown in the window while it has no web view to show the panel in: a
  // line saying so and a Try again button (window.cpp). Child windows, owned
  // and destroyed by the window; cleared when the web view is back.
  HWND recovery_text = nullptr;
  HWND try_again_button = nullptr;
  // The environment (AppShared::environment_generation) the controller was
  // asked of.
  std::uint64_t environment_generation = 0;
  // The page's renderer hung: the probe it has not answered yet
  // (page_process.cpp), and how many were sent.
  std::optional<std::uint64_t> hang_probe;
  std::uint64_t hang_probes = 0;
  // An isolated document's window: the number of the InPrivate profile it
  // holds from its first web view until it is destroyed.
  std::optional<unsigned> isolated_profile;
};

}  // namespace detail

namespace webview2 {

// Makes the calling thread the app's UI thread: COM in a single-threaded
// apartment (WebView2 wants one) and the message-only window that wakes the
// loop for queued tasks.
std::expected<void, std::string> open_ui_queue(detail::AppShared& app);
// On the UI thread once the run is over: later tasks stay queued, never run.
void close_ui_queue(detail::AppShared& app);
// Queues `task` to the app's UI thread, from any thread; it runs after the
// current call returns, also when queued from the UI thread.
void post_to_ui(detail::AppShared& app, UiTask task);
// Queues `task` to the UI thread of the window's app; dropped when the app is gone.
void post_to_ui(const detail::WindowShared& window, UiTask task);

// What the message box of a failed start says (detail::fail_run); for a
// missing runtime, what to install.
std::string startup_failure_message(std::string_view error, bool runtime_missing);
// Whether standard error goes anywhere (a file, a pipe, a console).
bool standard_error_captured();

// The settings every web view gets; an isolated document's also has the
// default script dialogs off, and a window whose app hears of failed loads
// (`own_error_pages`) the runtime's error pages (window.cpp).
std::expected<void, std::string> apply_settings(ICoreWebView2Settings* settings, bool developer_tools,
                                                bool isolated = false, bool own_error_pages = false);
// A certificate's DER bytes from its PEM text (window.cpp).
std::expected<std::vector<BYTE>, std::string> certificate_der(std::string_view pem);

// The window's web view is ready: settings, channel, navigation, bounds, and
// the address waiting for it (window.cpp).
std::expected<void, std::string> attach_web_view(const std::shared_ptr<detail::WindowShared>& window,
                                                 webview2::ComPtr<ICoreWebView2Controller> controller);
// The view shows another top-level document from now on (ContentLoading, an
// ended page process, a new web view): replies to the one before go nowhere,
// the app hears that its document ended, and its token names a document that
// is gone (channel.cpp).
void begin_top_level_document(detail::WindowShared& window);
// Connects the command channel to the window's web view (channel.cpp).
std::expected<void, std::string> attach_channel(const std::shared_ptr<detail::WindowShared>& window);
// Connects the navigation, new-window and page-load handlers (navigation.cpp).
std::expected<void, std::string> attach_navigation(const std::shared_ptr<detail::WindowShared>& window);
// An isolated document's window: script dialogs answered unseen, other
// file: requests refused, window.print() ignored (navigation.cpp).
std::expected<void, std::string> attach_isolation(const std::shared_ptr<detail::WindowShared>& window);
// Adds `script` to every document the window's view creates. No page loads
// until each script added so has been confirmed; one that fails fails the
// web view, named by `what` (window.cpp).
std::expected<void, std::string> add_document_script(const std::shared_ptr<detail::WindowShared>& window,
                                                     std::string_view what, std::string_view script);
// The window timer that ends a page whose renderer stays hung.
inline constexpr UINT_PTR hung_renderer_timer = 1;
// The window timer that gives up on an isolated document's web view that is
// not ready in time (window.cpp).
inline constexpr UINT_PTR web_view_ready_timer = 2;
// The window timer that asks again for a panel window's web view that could
// not be made after the start (window.cpp).
inline constexpr UINT_PTR web_view_retry_timer = 3;
// The Try again button's control id, and the words the window shows while
// its web view cannot be made (window.cpp).
inline constexpr int try_again_button_id = 101;
inline constexpr const wchar_t* recovery_sentence =
    L"The web engine that shows the panel could not be started again. It is tried again by itself.";
inline constexpr const wchar_t* try_again_label = L"Try again";
void retry_web_view(const std::shared_ptr<detail::WindowShared>& window);
// The isolated document's web view asked for is not ready in time: it is
// given up and a new one asked for, in a profile of another name (window.cpp).
void web_view_limit_reached(const std::shared_ptr<detail::WindowShared>& window);
// The window is the one kept ready, still waiting for its document (window.cpp).
bool is_isolated_spare(const detail::WindowShared& window);
// Listens for the ends of the processes behind the window's page; an
// isolated document's window too (page_process.cpp).
std::expected<void, std::string> attach_process_watch(const std::shared_ptr<detail::WindowShared>& window);
// What the process-ended handler hears of a ProcessFailed event of this kind
// and reason (none: an older runtime's event); none when the page lives on
// or its renderer is only slow (page_process.cpp).
std::optional<PageProcessEnd> page_process_end_of(COREWEBVIEW2_PROCESS_FAILED_KIND kind,
                                                  std::optional<COREWEBVIEW2_PROCESS_FAILED_REASON> reason);
// The hung renderer did not answer in time: its web view is replaced, and
// the end reported (page_process.cpp).
void hung_renderer_limit_reached(const std::shared_ptr<detail::WindowShared>& window);
// Lets go of the window's web view and asks for a new one, from a new
// environment when `browser_gone` (the old one's browser process exited).
// A load under way ends; replies to the old documents go nowhere; the app
// loads a page again (window.cpp).
void replace_web_view(const std::shared_ptr<detail::WindowShared>& window, bool browser_gone);
// Why a top-level load failed, from its NavigationCompleted status; none for
// a load that was stopped, which failed for no one (navigation.cpp).
std::optional<LoadFailure> load_failure_of(COREWEBVIEW2_WEB_ERROR_STATUS status);
// Whether the runtime behind `environment`, or `view`, has every interface
// the backend needs; the error names the runtime version to install
// (guards.cpp). The environment is checked when it is made, the first web
// view when it is attached.
std::expected<void, std::string> check_runtime(ICoreWebView2Environment* environment);
std::expected<void, std::string> check_runtime(ICoreWebView2* view);
// Refuses the window's downloads and its launches of other programs'
// protocols (guards.cpp).
std::expected<void, std::string> attach_guards(const std::shared_ptr<detail::WindowShared>& window);
// Mirrors the view's Source into current_address (navigation.cpp).
void mirror_address(detail::WindowShared& window);
// The run ended: the window kept ready goes (window.cpp).
void release_isolated_spare(detail::AppShared& app);

}  // namespace webview2

}  // namespace corvane::platform
