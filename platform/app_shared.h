// What the App, Window and WebView handles share, on every backend: the
// app's settings, its state registry and its registry of windows, and each
// window's handlers and address. A backend's `detail::AppShared` and
// `detail::WindowShared` (gtk/app_shared.h, webview2/app_shared.h) derive
// from these and add what touches its toolkit. Members marked "UI thread"
// are touched only there; the rest say how they are guarded.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/app.h"
#include "platform/window.h"

namespace corvane::platform {

namespace detail {

// The backend's own, derived from the two below.
struct AppShared;
struct WindowShared;

struct AppCore {
  // Set by the builder, read-only once built.
  std::string identifier;
  std::vector<std::shared_ptr<Plugin>> plugins;
  std::vector<Capability> capabilities;
  std::string builder_fault;
  std::vector<std::filesystem::path> trusted_certificates;
  std::thread::id ui_thread;
  bool run_until_exit = false;

  StateRegistry registry;  // guarded inside

  // UI thread. Cleared when the run ends, so handlers that hold an App do
  // not keep it alive in a cycle.
  SetupFunction setup;
  std::vector<std::string> command_names;  // the ones command_handler takes
  CommandHandler command_handler;
  DocumentEndedHandler on_document_ended;
  bool ran = false;
  RunEventHandler on_run_event;  // the one run() was given
  bool run_ended = false;        // end_run has run
  bool session_ending = false;   // the backend heard the session's end
  int exit_status = 0;

  mutable std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<WindowShared>, std::less<>> windows;  // guarded by windows_mutex
};

struct WindowCore {
  std::string label;  // immutable
  std::weak_ptr<AppShared> app;

  // UI thread.
  NavigationHandler on_navigation;
  RefusedNavigationHandler on_navigation_refused;
  NewWindowHandler on_new_window;
  PageLoadHandler on_page_load;
  LoadFailedHandler on_load_failed;
  PageProcessHandler on_page_process_ended;
  SupportKeyHandler on_support_key;
  // An isolated document's window: the document it shows (web_policy.h).
  std::optional<std::string> isolated_document;
  // The next top-level document at exactly this address was chosen by the
  // app (the initial address, Window::navigate) and is not asked about.
  std::optional<std::string> app_chosen_address;
  // The top-level document the view shows (0 before its first).
  DocumentId document = 0;

  // Any thread.
  mutable std::mutex mutex;
  std::string current_address;  // guarded by mutex, mirrors the view's address
  bool gone = false;            // guarded by mutex
};

// The backend's way into the public handles.
struct Access {
  static const std::shared_ptr<AppShared>& shared(const App& app) { return app.shared_; }
  static App app(std::shared_ptr<AppShared> shared) { return App(std::move(shared)); }
  static const std::shared_ptr<WindowShared>& shared(const Window& window) { return window.shared_; }
  static const std::shared_ptr<WindowShared>& shared(const WebView& webview) { return webview.shared_; }
  static Window window(std::shared_ptr<WindowShared> shared) { return Window(std::move(shared)); }
  static WebView webview(std::shared_ptr<WindowShared> shared) { return WebView(std::move(shared)); }
  static Reply reply(std::shared_ptr<ReplyState> state) { return Reply(std::move(state)); }
  static const std::shared_ptr<ReplyState>& state(const Reply& reply) { return reply.state_; }
};

// Each backend defines these, in its app.cpp and window.cpp.
AppCore& core(AppShared& app);
WindowCore& core(WindowShared& window);
std::shared_ptr<AppShared> make_app_shared();
// Runs the UI thread's loop: `start` first, then until quit_loop.
void run_loop(AppShared& app, UiTask start);
// Ends the loop of a run that is under way; does nothing otherwise.
void quit_loop(AppShared& app);
// The session is ending (the backend's word): the run ends as quit_loop
// ends it, and App::session_ending says so from now on.
void end_with_session(AppShared& app);
// Ends a run that could not start: "Failed to setup app: {error}" on
// standard error and exit status 1.
void fail_run(AppShared& app, std::string_view error);
// After the run, on the UI thread: let go of the toolkit's objects.
void release_toolkit(AppShared& app);
// Whether the window is on screen; a hidden one does not keep the run going.
bool window_shown(WindowShared& window);
// Closes the native window, which then reports itself gone.
void destroy_native_window(WindowShared& window);

// Every window the app has, at this moment.
std::vector<std::shared_ptr<WindowShared>> all_windows(AppShared& app);
// The end of a run, once, on the UI thread: the windows are destroyed, the
// Exit event is delivered, the plugins hear of it, the toolkit is let go.
// After the loop, or inside it when the session ends and the process may be
// ended as soon as the backend returns to the system.
void end_run(const std::shared_ptr<AppShared>& app);
// The view shows a new top-level document (a load committed, or the page
// process ended and took its document): the one before it has ended.
void begin_document(WindowShared& window);
// Puts a window the backend has built into the app's registry.
void add_window(AppShared& app, std::shared_ptr<WindowShared> window);
// The native window is destroyed: the window is gone for its handles, lets
// go of its handlers (they may hold an App or this window's handle), leaves
// the registry, and the run ends when no shown window is left.
void window_gone(WindowShared& window);

}  // namespace detail

// An address without its fragment: a document is the same whatever part of
// it is shown.
std::string document_address(std::string_view address);

}  // namespace corvane::platform
