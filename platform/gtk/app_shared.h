// What the App, Window and WebView handles share, in the GTK backend.
// Members marked "UI thread" are touched only there; the rest say how they
// are guarded.
#pragma once

#include <webkit2/webkit2.h>

#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app.h"
#include "platform/gtk/glib_handle.h"
#include "platform/window.h"

namespace corvane::platform {

namespace gtk {
// Queues `task` on the default main context (the UI thread's). Always a
// queued idle source, never a direct call, so a completion posted from the
// UI thread runs after its caller returns. The source owns the task and
// frees it even if it never runs.
void post_to_ui(UiTask task);
}  // namespace gtk

namespace detail {

struct WindowShared;

struct AppShared {
  // Set by the builder, read-only once built.
  std::string identifier;
  std::vector<std::shared_ptr<Plugin>> plugins;
  std::vector<Capability> capabilities;
  std::string builder_fault;
  std::vector<std::filesystem::path> trusted_certificates;
  std::string web_extension_directory;
  std::thread::id ui_thread;
  bool run_until_exit = false;

  StateRegistry registry;  // guarded inside

  // UI thread. Cleared when the run ends, so handlers that hold an App do
  // not keep it alive in a cycle.
  SetupFunction setup;
  std::vector<std::string> command_names;  // the ones command_handler takes
  CommandHandler command_handler;
  gtk::GObjectPtr<WebKitWebContext> web_context;
  GMainLoop* loop = nullptr;  // owned by run()
  bool ran = false;
  int exit_status = 0;

  mutable std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<WindowShared>, std::less<>> windows;  // guarded by windows_mutex
};

struct WindowShared {
  std::string label;  // immutable
  std::weak_ptr<AppShared> app;

  // UI thread.
  GtkWidget* window = nullptr;    // owned by GTK's toplevel list; nullptr once destroyed
  WebKitWebView* view = nullptr;  // inside `window`
  NavigationHandler on_navigation;
  RefusedNavigationHandler on_navigation_refused;
  NewWindowHandler on_new_window;
  PageLoadHandler on_page_load;
  // An isolated document's window: the document it shows (web_policy.h).
  std::optional<std::string> isolated_document;
  // The next main-frame document at exactly this address was chosen by the
  // app (the initial address, Window::navigate) and is not asked about.
  std::optional<std::string> app_chosen_address;
  // The main-frame load in progress failed: its address and why.
  std::optional<std::pair<std::string, std::string>> failed_load;
  // Documents the navigation handler refused whose top-level request the
  // web process has not stopped (yet: the navigation may be a subframe's);
  // newest first, a few.
  std::deque<std::string> refusals_to_stop;
  // The address of the top-level load the web process stopped, until the
  // load's failure reports it.
  std::optional<std::string> stopped_load;
  // Whether the last user's input went to the top-level document.
  bool input_in_top_document = false;

  // Any thread.
  mutable std::mutex mutex;
  std::string current_address;  // guarded by mutex, mirrors the view's "uri"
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

}  // namespace detail

namespace gtk {
// Connects the command channel to a new web view (channel.cpp).
void attach_channel(const std::shared_ptr<detail::WindowShared>& window);
// A web context of its own for an isolated document's window: ephemeral
// website data, the app's trusted test certificates, and the web process
// extension in its isolated mode for `document` (app.cpp).
std::expected<GObjectPtr<WebKitWebContext>, std::string> isolated_web_context(const detail::AppShared& app,
                                                                              const std::string& document);
// A window was destroyed: forget it, and end the run when no visible window
// is left (app.cpp).
void window_destroyed(detail::AppShared& app, const std::string& label);
}  // namespace gtk

}  // namespace corvane::platform
