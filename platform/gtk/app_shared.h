// What the App, Window and WebView handles share: the GTK backend's part
// (platform/app_shared.h has the rest). Members marked "UI thread" are
// touched only there.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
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
  bool blank_shown = false;  // its page is up and shows about:blank
};

// A hidden window whose web view starts its page on about:blank and waits to
// be told its one document: the isolated document's window, made before it
// is needed. Destroyed with this unless a window was built from it.
struct PreparedIsolatedView {
  GHandle<GtkWidget, gtk_widget_destroy> window;
  WebKitWebView* view = nullptr;  // inside `window`
  std::shared_ptr<IsolatedStart> start;
};

// What a window is dressed in once it has its native window, as the builder
// was told. An isolated document's window keeps it until a context takes it.
struct WindowLook {
  std::string title;
  std::optional<std::pair<double, double>> inner_size;
  std::optional<std::pair<double, double>> min_inner_size;
  bool visible = true;
  bool focused = true;
  bool skip_taskbar = false;
  GObjectPtr<GdkPixbuf> icon;
};

// An ephemeral web context whose one web process shows isolated documents
// one after another, each in a page of its own, with the context's website
// data cleared between them (isolated_contexts.cpp). UI thread.
struct IsolatedContext {
  enum class Stage {
    starting,  // its process is starting; the spare's page comes up
    ready,     // the spare waits for a document
    showing,   // a window shows its document
    clearing,  // that window is gone; what it left is being cleared
  };
  Stage stage = Stage::starting;
  std::chrono::steady_clock::time_point since;  // the start, or the document's
  // The next document's window. Its view, related to the one before it,
  // keeps the context's web process between documents.
  std::optional<PreparedIsolatedView> spare;
  bool cleared = true;   // nothing left by a document waits to be cleared
  bool ended = false;    // its process ended, or it was let go
  // While it starts or clears: the context is ended when this runs out, as
  // a document's page may hold its process (a handler that never returns
  // as the page closes) and so the context, for good.
  GHandle<GSource, destroy_source> stage_limit;
};

// The app's isolated contexts and the windows that wait for one. UI thread.
struct IsolatedContexts {
  std::vector<std::shared_ptr<IsolatedContext>> contexts;
  std::deque<std::weak_ptr<detail::WindowShared>> waiting;  // oldest first
  // While windows wait: looks again whether another context would serve
  // them sooner than the ones there are.
  GHandle<GSource, destroy_source> wait_check;
  // Moving averages: a context's start to its first page, and a document's
  // time in a context from being given it until the context is ready again.
  std::chrono::steady_clock::duration start_time = std::chrono::milliseconds(500);
  std::chrono::steady_clock::duration document_time = std::chrono::milliseconds(250);
  // The last context started ended before its page came up: it is not
  // started again for the window kept ready, only for a window that waits.
  bool start_failed = false;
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
  // App::prepare_isolated_windows asked for a context kept ready from then
  // on, its spare laid out at this inner size once one is known.
  bool keep_isolated_view_ready = false;
  std::optional<std::pair<double, double>> isolated_view_size;
  gtk::IsolatedContexts isolated;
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
  // An isolated document's window that waits for a context: it has no
  // native window yet, and gets one dressed so.
  std::optional<gtk::WindowLook> awaiting_context;
  std::string isolated_address;  // what its page loads, once told its document
  // The context that shows its document, told when the window goes.
  std::shared_ptr<gtk::IsolatedContext> isolated_context;
};

}  // namespace detail

namespace gtk {
// Connects the command channel to a new web view (channel.cpp).
void attach_channel(const std::shared_ptr<detail::WindowShared>& window);
// A web context of its own for an isolated document's window: ephemeral
// website data, the app's trusted test certificates, and the web process
// extension in its isolated mode (app.cpp).
std::expected<GObjectPtr<WebKitWebContext>, std::string> isolated_web_context(const detail::AppShared& app);

// Web views and windows (window.cpp).
WebKitWebView* new_web_view(WebKitWebContext* context, bool isolated);
// Lays a window that is never shown out at `inner_size`, as shown.
void lay_out_unshown(GtkWidget* window, GtkWidget* content, std::optional<std::pair<double, double>> inner_size);
// The zoom at which a CSS pixel is a logical pixel whatever the font scale.
double zoom_undoing_font_scale(GtkWidget* widget);
// Gives a window that waited for a context the prepared view, whose page is
// up, dressed as it asked, and tells the page its document.
void give_prepared_view(const std::shared_ptr<detail::WindowShared>& window, PreparedIsolatedView prepared);

// Isolated documents' contexts (isolated_contexts.cpp).
// Gives `window` a context's spare view now, or once a context is ready.
// Error: no context is there and none can be started.
std::expected<void, std::string> find_isolated_view(const std::shared_ptr<detail::AppShared>& app,
                                                    const std::shared_ptr<detail::WindowShared>& window);
// The window shown by `context` is gone: its data is cleared, then the
// context serves the next.
void isolated_document_done(const std::shared_ptr<detail::AppShared>& app,
                            const std::shared_ptr<IsolatedContext>& context);
// A window that waits for a context is destroyed before it got one.
void withdraw_waiting_window(detail::WindowShared& window);
// From now on one context is kept ready (App::prepare_isolated_windows).
void keep_isolated_context_ready(const std::shared_ptr<detail::AppShared>& app);
// The run ended: every context goes, and no window waits any more.
void release_isolated_contexts(detail::AppShared& app);
}  // namespace gtk

}  // namespace corvane::platform
