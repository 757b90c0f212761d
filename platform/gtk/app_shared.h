// What the App, Window and WebView handles share: the GTK backend's part
// (platform/app_shared.h has the rest). Members marked "UI thread" are
// touched only there.
#pragma once

#include <webkit2/webkit2.h>

#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app_shared.h"
#include "platform/gtk/glib_handle.h"

namespace corvane::platform {

namespace gtk {
// Queues `task` on the default main context (the UI thread's). Always a
// queued idle source, never a direct call, so a completion posted from the
// UI thread runs after its caller returns. The source owns the task and
// frees it even if it never runs.
void post_to_ui(UiTask task);

// How far the start of a prepared isolated view has come. UI thread.
struct IsolatedStart {
  bool blank_shown = false;    // its web process is up and shows about:blank
  bool process_ended = false;  // its web process has ended, at any point
  std::move_only_function<void()> on_blank_shown;  // once, if set before
  std::function<void()> on_process_ended;          // when it does, if set
};

// A hidden window whose web view, in an ephemeral context of its own, starts
// its web process on about:blank and waits to be told its one document:
// the isolated document's window, made before it is needed. Destroyed with
// this unless a window was built from it.
struct PreparedIsolatedView {
  GHandle<GtkWidget, gtk_widget_destroy> window;
  WebKitWebView* view = nullptr;  // inside `window`
  std::shared_ptr<IsolatedStart> start;
};

}  // namespace gtk

namespace detail {

struct AppShared : AppCore {
  // Set by the builder, read-only once built.
  std::string web_extension_directory;

  // UI thread.
  gtk::GObjectPtr<WebKitWebContext> web_context;
  GMainLoop* loop = nullptr;  // owned by run_loop
  // SIGTERM and SIGHUP end the run (app.cpp); kept until the toolkit is let
  // go, so a second signal while the run ends is absorbed too.
  std::vector<gtk::GHandle<GSource, gtk::destroy_source>> end_signals;
  // App::prepare_isolated_windows asked for one ready from then on, laid out
  // at this inner size once one is known.
  bool keep_isolated_view_ready = false;
  std::optional<std::pair<double, double>> isolated_view_size;
  std::optional<gtk::PreparedIsolatedView> spare_isolated_view;
};

struct WindowShared : WindowCore {
  // UI thread.
  GtkWidget* window = nullptr;    // owned by GTK's toplevel list; nullptr once destroyed
  WebKitWebView* view = nullptr;  // inside `window`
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
  // The failed load that the load-failed handler hears of once it finished.
  std::optional<std::pair<base::Url, LoadFailure>> failure_to_report;
  // The web process stopped answering: ended when this runs out.
  gtk::GHandle<GSource, gtk::destroy_source> hang_limit;
  // WebKit refused the certificate of the load in progress.
  bool tls_failed = false;
  // The window ended its web process because it hung.
  bool ended_hung_process = false;
  // An isolated document's window until its page has been told its
  // document: the loads of the about:blank it started on are not reported.
  bool awaiting_document = false;
};

}  // namespace detail

namespace gtk {
// Connects the command channel to a new web view (channel.cpp).
void attach_channel(const std::shared_ptr<detail::WindowShared>& window);
// A web context of its own for an isolated document's window: ephemeral
// website data, the app's trusted test certificates, and the web process
// extension in its isolated mode (app.cpp).
std::expected<GObjectPtr<WebKitWebContext>, std::string> isolated_web_context(const detail::AppShared& app);
}  // namespace gtk

}  // namespace corvane::platform
