// Isolated documents' web contexts, kept warm. Starting a web process takes
// hundreds of milliseconds, far longer than showing a small document, so a
// context's one process shows one document after another: each in a page of
// its own (its script's globals, its session storage and its history go with
// that page), one at a time, and the context's website data (cookies,
// storage, caches, in the network process and in the web process's memory)
// is cleared, once the process has closed the last document's page, before
// the next is given. A window that finds no context ready waits for one,
// unless a new context would likely start before any of those there are
// comes free, as when a document holds its context long. A document is
// hostile: one whose page never lets go as it closes would hold its context
// for good, so a context's start and its clearing have limits, and a context
// that overruns one, or whose process stops answering between documents, is
// ended (its process terminated) and replaced.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "platform/gtk/app_shared.h"
#include "platform/gtk/policy_protocol.h"

namespace corvane::platform::gtk {

namespace {

using detail::AppShared;
using detail::WindowShared;
using Clock = std::chrono::steady_clock;
using Stage = IsolatedContext::Stage;

// Each context is a web process and a network process; this bounds what a
// burst of documents, or documents that hold their contexts, can start.
constexpr std::size_t most_contexts = 4;
constexpr guint wait_check_interval_ms = 100;
// How long a context may take to start (its process and the spare's first
// page), and to clear what a document left (the page's close answered, the
// website data cleared): both typically take a small part of this.
constexpr guint start_limit_ms = 15000;
constexpr guint clear_limit_ms = 2000;

// A moving average that follows the last few samples.
void average_in(Clock::duration& average, Clock::duration sample) { average = (average * 3 + sample) / 4; }

// What is left of a stage that typically takes `typical` and has run for
// `elapsed`. One that has run longer than typical is taken to run as long
// again: a document whose load or printer stalls is likely to stall on.
Clock::duration expected_remaining(Clock::duration elapsed, Clock::duration typical) {
  return elapsed < typical ? typical - elapsed : elapsed;
}

bool is_waiting(const std::weak_ptr<WindowShared>& entry) {
  const auto window = entry.lock();
  return window && window->awaiting_context;
}

// The window that waits longest, taken off the queue; none when none waits.
std::shared_ptr<WindowShared> take_oldest_waiting(IsolatedContexts& isolated) {
  while (!isolated.waiting.empty()) {
    auto window = isolated.waiting.front().lock();
    isolated.waiting.pop_front();
    if (window && window->awaiting_context) return window;
  }
  return nullptr;
}

void ensure_contexts(const std::shared_ptr<AppShared>& app);
void context_ended(const std::shared_ptr<AppShared>& app, const std::shared_ptr<IsolatedContext>& context);
void end_context(const std::shared_ptr<AppShared>& app, const std::shared_ptr<IsolatedContext>& context);
void maybe_ready(const std::shared_ptr<AppShared>& app, const std::shared_ptr<IsolatedContext>& context);

struct ContextRef {
  std::weak_ptr<AppShared> app;
  std::weak_ptr<IsolatedContext> context;
};

// The context's stage (starting or clearing) must end within `limit_ms`, or
// the context is ended.
void limit_stage(const std::shared_ptr<AppShared>& app, const std::shared_ptr<IsolatedContext>& context,
                 guint limit_ms) {
  context->stage_limit.reset(g_timeout_source_new(limit_ms));
  g_source_set_callback(
      context->stage_limit.get(),
      +[](gpointer data) -> gboolean {
        const auto* ref = static_cast<ContextRef*>(data);
        const auto owner = ref->app.lock();
        const auto overrun = ref->context.lock();
        if (owner && overrun && !overrun->ended) {
          g_warning("isolated documents: a context did not %s in time; it is ended",
                    overrun->stage == Stage::starting ? "start" : "clear");
          // Posted: ending the context destroys this source.
          post_to_ui([owner, overrun] { end_context(owner, overrun); });
        }
        return G_SOURCE_REMOVE;
      },
      new ContextRef{app, context}, +[](gpointer data) { delete static_cast<ContextRef*>(data); });
  g_source_attach(context->stage_limit.get(), nullptr);
}

// A hidden window whose view, of `context`, starts its page on about:blank.
PreparedIsolatedView prepare_view(const std::shared_ptr<AppShared>& app,
                                  const std::shared_ptr<IsolatedContext>& context, WebKitWebView* view) {
  PreparedIsolatedView prepared;
  prepared.window.reset(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  prepared.view = view;
  gtk_container_add(GTK_CONTAINER(prepared.window.get()), GTK_WIDGET(view));
  prepared.start = std::make_shared<IsolatedStart>();
  const std::weak_ptr weak_app(app);
  const std::weak_ptr weak_context(context);
  // Posted: what follows may destroy or dress this view, not inside its own signal.
  connect_signal(view, "load-changed",
                 std::function<void(WebKitWebView*, WebKitLoadEvent)>(
                     [start = prepared.start, weak_app, weak_context](WebKitWebView*, WebKitLoadEvent event) {
                       if (event != WEBKIT_LOAD_FINISHED || std::exchange(start->blank_shown, true)) return;
                       post_to_ui([weak_app, weak_context] {
                         const auto owner = weak_app.lock();
                         const auto shown = weak_context.lock();
                         if (owner && shown) maybe_ready(owner, shown);
                       });
                     }));
  // A process that stops answering while no document is shown (the window
  // showing one sees to its own) holds the context up: it is ended.
  connect_signal(view, "notify::is-web-process-responsive",
                 std::function<void(GObject*, GParamSpec*)>([weak_app, weak_context](GObject* object, GParamSpec*) {
                   if (webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(object)) != FALSE) return;
                   post_to_ui([weak_app, weak_context] {
                     const auto owner = weak_app.lock();
                     const auto hung = weak_context.lock();
                     if (owner && hung && hung->stage != Stage::showing) end_context(owner, hung);
                   });
                 }));
  // Every view of the context shares its process, so any of them tells.
  connect_signal(view, "web-process-terminated",
                 std::function<void(WebKitWebView*, WebKitWebProcessTerminationReason)>(
                     [weak_app, weak_context](WebKitWebView*, WebKitWebProcessTerminationReason) {
                       post_to_ui([weak_app, weak_context] {
                         const auto owner = weak_app.lock();
                         const auto ended = weak_context.lock();
                         if (owner && ended) context_ended(owner, ended);
                       });
                     }));
  // An isolated document is laid out for paper at its window's size; the
  // view has its zoom and, most likely, its size before its page starts, as
  // a later change of either has the page laid out anew and holds up the
  // document's load by a frame or so. With no size known yet, the window
  // gets its size when it is dressed (laid out at none, a window that draws
  // its own decorations would not fit them).
  webkit_web_view_set_zoom_level(view, zoom_undoing_font_scale(GTK_WIDGET(view)));
  if (app->isolated_view_size) {
    gtk_widget_show(GTK_WIDGET(view));
    lay_out_unshown(prepared.window.get(), GTK_WIDGET(view), app->isolated_view_size);
  }
  webkit_web_view_load_uri(view, "about:blank");
  return prepared;
}

std::expected<void, std::string> start_context(const std::shared_ptr<AppShared>& app) {
  auto fresh = isolated_web_context(*app);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  auto context = std::make_shared<IsolatedContext>();
  context->since = Clock::now();
  // The view keeps its context, and the views related to it after it.
  context->spare = prepare_view(app, context, new_web_view(fresh->get(), true));
  limit_stage(app, context, start_limit_ms);
  app->isolated.contexts.push_back(std::move(context));
  return {};
}

void let_go(AppShared& app, std::shared_ptr<IsolatedContext> context) {
  context->ended = true;
  context->stage_limit.reset();
  std::erase(app.isolated.contexts, context);
  // Its last view goes, and its process with it.
  context->spare.reset();
}

// A context that may hold what a document left, or whose process is stuck,
// serves no other: its process is terminated (a process busy in a page's
// script would not end when its last view goes), and it counts no more
// against the contexts there may be. It ends as if its process had: another
// is started if one is needed.
void end_context(const std::shared_ptr<AppShared>& app, const std::shared_ptr<IsolatedContext>& context) {
  if (context->ended) return;
  // The context has ended before its process does: what the process's end
  // sets off at once (a clearing that waited on it completes) must not make
  // it ready for a document.
  auto spare = std::exchange(context->spare, std::nullopt);
  context_ended(app, context);
  if (spare) webkit_web_view_terminate_web_process(spare->view);
}

// Whether another context would most likely take the last waiting window
// sooner than the ones there are.
bool another_context_is_sooner(const AppShared& app) {
  const auto& isolated = app.isolated;
  if (isolated.waiting.empty()) return false;
  if (isolated.contexts.empty()) return true;
  if (isolated.contexts.size() >= most_contexts) return false;
  const auto now = Clock::now();
  std::size_t starting = 0;
  auto soonest = Clock::duration::max();
  for (const auto& context : isolated.contexts) {
    const bool is_starting = context->stage == Stage::starting;
    starting += is_starting ? 1 : 0;
    soonest = std::min(
        soonest, expected_remaining(now - context->since, is_starting ? isolated.start_time : isolated.document_time));
  }
  const auto shared_out = isolated.document_time * static_cast<long>(isolated.waiting.size() - 1) /
                          static_cast<long>(isolated.contexts.size());
  // Starts at once compete for the same processors.
  return soonest + shared_out > isolated.start_time * static_cast<long>(starting + 1);
}

void update_wait_check(const std::shared_ptr<AppShared>& app) {
  auto& isolated = app->isolated;
  if (isolated.waiting.empty()) {
    isolated.wait_check.reset();
    return;
  }
  if (isolated.wait_check) return;
  isolated.wait_check.reset(g_timeout_source_new(wait_check_interval_ms));
  g_source_set_callback(
      isolated.wait_check.get(),
      +[](gpointer data) -> gboolean {
        if (const auto owner = static_cast<std::weak_ptr<AppShared>*>(data)->lock()) ensure_contexts(owner);
        return G_SOURCE_CONTINUE;  // destroyed with the pool's handle once nothing waits
      },
      new std::weak_ptr<AppShared>(app), +[](gpointer data) { delete static_cast<std::weak_ptr<AppShared>*>(data); });
  g_source_attach(isolated.wait_check.get(), nullptr);
}

void ensure_contexts(const std::shared_ptr<AppShared>& app) {
  auto& isolated = app->isolated;
  if (app->run_ended) return;
  std::erase_if(isolated.waiting, [](const auto& entry) { return !is_waiting(entry); });
  const bool keep_one = app->keep_isolated_view_ready && isolated.contexts.empty() && !isolated.start_failed;
  if (keep_one || another_context_is_sooner(*app)) {
    // Failing, a window that needs one says why when it is built.
    if (auto started = start_context(app); !started) g_warning("isolated documents: %s", started.error().c_str());
  }
  update_wait_check(app);
}

// The context shows `window`'s document.
void seat(const std::shared_ptr<AppShared>& app, const std::shared_ptr<IsolatedContext>& context,
          const std::shared_ptr<WindowShared>& window) {
  auto prepared = std::move(*context->spare);
  context->spare.reset();
  context->stage = Stage::showing;
  context->since = Clock::now();
  context->cleared = false;
  window->isolated_context = context;
  WebKitWebView* shown = prepared.view;
  give_prepared_view(window, std::move(prepared));
  // The next document's view shares this one's process and holds it once
  // this window is gone. Made now, before this document has loaded, so it is
  // related to a page that holds nothing.
  context->spare = prepare_view(app, context, WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(shown)));
}

// A ready context takes the window that waits longest; with none waiting,
// one context ready is enough, and none when none is to be kept.
void serve(const std::shared_ptr<AppShared>& app, const std::shared_ptr<IsolatedContext>& context) {
  auto& isolated = app->isolated;
  const auto window = take_oldest_waiting(isolated);
  if (window) seat(app, context, window);
  update_wait_check(app);
  if (window) return;
  const bool another_ready = std::ranges::any_of(
      isolated.contexts, [&](const auto& other) { return other != context && other->stage == Stage::ready; });
  if (!app->keep_isolated_view_ready || another_ready) let_go(*app, context);
}

// A context is ready once its spare's page is up and nothing the last
// document left remains.
void maybe_ready(const std::shared_ptr<AppShared>& app, const std::shared_ptr<IsolatedContext>& context) {
  if (context->ended || !context->spare || !context->spare->start->blank_shown || !context->cleared) return;
  if (context->stage != Stage::starting && context->stage != Stage::clearing) return;
  auto& isolated = app->isolated;
  const auto now = Clock::now();
  if (context->stage == Stage::starting) {
    average_in(isolated.start_time, now - context->since);
    isolated.start_failed = false;
  } else {
    average_in(isolated.document_time, now - context->since);
  }
  context->stage = Stage::ready;
  context->since = now;
  context->stage_limit.reset();
  serve(app, context);
}

void context_ended(const std::shared_ptr<AppShared>& app, const std::shared_ptr<IsolatedContext>& context) {
  if (context->ended) return;
  const bool came_up = context->stage != Stage::starting;
  let_go(*app, context);
  if (!came_up) {
    // The window waiting longest would have been shown here: it hears that
    // the page's process ended, as a shown one would, rather than wait on
    // another start that may fail as this one did.
    app->isolated.start_failed = true;
    const auto window = take_oldest_waiting(app->isolated);
    if (window && window->on_page_process_ended) window->on_page_process_ended(PageProcessEnd::Ended);
  }
  ensure_contexts(app);
}

// Everything, of every kind and age: nothing of one document reaches the next.
void clear_website_data(const std::shared_ptr<AppShared>& app, const std::shared_ptr<IsolatedContext>& context) {
  WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(context->spare->view);
  // The network session closes every connection it holds (and the TLS
  // sessions on them) when its proxy settings change, so that the next
  // document's requests go out on connections of their own and a server
  // cannot link the two. Set to the mode the context has always used again
  // alone changes nothing (and closes nothing): it goes through another
  // first. Nothing is loaded in between, the spare's page showing
  // about:blank and the document's page closed.
  webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
  webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_DEFAULT, nullptr);
  webkit_website_data_manager_clear(
      manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
      +[](GObject* cleared_manager, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<ContextRef> pending(static_cast<ContextRef*>(data));
        GErrorPtr error;
        const bool cleared =
            webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(cleared_manager), result, &error.reset());
        const auto owner = pending->app.lock();
        const auto done = pending->context.lock();
        if (!owner || !done || done->ended) return;
        if (!cleared) {
          g_warning("isolated documents: clearing a context failed: %s", error ? error->message : "no reason");
          end_context(owner, done);
          return;
        }
        done->cleared = true;
        maybe_ready(owner, done);
      },
      new ContextRef{app, context});
}

}  // namespace

std::expected<void, std::string> find_isolated_view(const std::shared_ptr<AppShared>& app,
                                                    const std::shared_ptr<WindowShared>& window) {
  if (app->run_ended) return std::unexpected("the run has ended");
  auto& isolated = app->isolated;
  for (auto context : isolated.contexts) {
    if (context->stage == Stage::ready) {
      seat(app, context, window);
      return {};
    }
  }
  isolated.waiting.push_back(window);
  if (isolated.contexts.empty()) {
    if (auto started = start_context(app); !started) {
      isolated.waiting.pop_back();
      return started;
    }
  }
  ensure_contexts(app);
  return {};
}

void isolated_document_done(const std::shared_ptr<AppShared>& app, const std::shared_ptr<IsolatedContext>& context) {
  // Its process ended with the document, or the context was let go.
  if (context->ended || !context->spare) return;
  context->stage = Stage::clearing;
  limit_stage(app, context, clear_limit_ms);
  // The document's page is closed by the message its view's end sent, and
  // until its process has handled that, its script may still store. This
  // message to the spare's page follows it on the same road; once it comes
  // back, nothing more of the document's can come after the clearing.
  auto barrier = sink_object(webkit_user_message_new(policy_protocol::isolated_barrier_message, nullptr));
  webkit_web_view_send_message_to_page(
      context->spare->view, barrier.get(), nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<ContextRef> pending(static_cast<ContextRef*>(data));
        GErrorPtr error;
        GObjectPtr<WebKitUserMessage> reply(
            webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error.reset()));
        const auto owner = pending->app.lock();
        const auto done = pending->context.lock();
        if (!owner || !done || done->ended) return;
        if (!reply) {
          end_context(owner, done);  // the page did not answer: its process is going
          return;
        }
        clear_website_data(owner, done);
      },
      new ContextRef{app, context});
}

void withdraw_waiting_window(WindowShared& window) {
  window.awaiting_context.reset();
  if (const auto app = window.app.lock()) {
    std::erase_if(app->isolated.waiting, [](const auto& entry) { return !is_waiting(entry); });
    update_wait_check(app);
  }
  detail::window_gone(window);
}

void keep_isolated_context_ready(const std::shared_ptr<AppShared>& app) { ensure_contexts(app); }

void release_isolated_contexts(AppShared& app) {
  app.isolated.waiting.clear();
  app.isolated.wait_check.reset();
  for (const auto& context : app.isolated.contexts) {
    context->ended = true;
    context->stage_limit.reset();
    // One still clearing may be held by a page's handler that never returns:
    // its process would outlive the run by WebKit's own time limit.
    if (context->stage == Stage::clearing && context->spare)
      webkit_web_view_terminate_web_process(context->spare->view);
    context->spare.reset();
  }
  app.isolated.contexts.clear();
}

}  // namespace corvane::platform::gtk
