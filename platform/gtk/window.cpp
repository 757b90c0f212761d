// Windows and their web views on GTK + WebKitGTK: creation, the navigation
// and new-window policy, page-load events, and the handles' cross-thread
// members.
#include "platform/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/gtk/app_shared.h"
#include "platform/gtk/native.h"
#include "platform/gtk/policy_protocol.h"
#include "platform/opener.h"
#include "platform/web_policy.h"

namespace corvane::platform {

using detail::Access;
using detail::WindowShared;

namespace {

using gtk::connect_signal;
namespace policy = gtk::policy_protocol;

// Refusals awaiting their stop are few: each is stopped at once, or belonged
// to a subframe and is never stopped.
constexpr std::size_t refusals_kept = 16;

constexpr double css_pixels_per_inch = 96;

// A web process WebKit reports unresponsive (it has not answered WebKit's
// checks for a few seconds) is ended if it does not answer again within this.
constexpr guint hung_process_limit_seconds = 10;

void mirror_address(WindowShared& window) {
  const char* address = window.view != nullptr ? webkit_web_view_get_uri(window.view) : nullptr;
  const std::lock_guard lock(window.mutex);
  window.current_address = address != nullptr ? address : "";
}

std::optional<base::Url> parse(std::string_view address) {
  auto parsed = base::Url::parse(address);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool handler_allows(const WindowShared& window, std::string_view address) {
  if (!window.on_navigation) return true;
  const auto parsed = parse(address);
  return parsed && window.on_navigation(*parsed);
}

void tell_refused(const WindowShared& window, std::string_view address) {
  if (!window.on_navigation_refused) return;
  if (const auto parsed = parse(address)) window.on_navigation_refused(*parsed);
}

// Whether the top-level frame may show the document at `address`; the
// backstop, put when the document's response arrives (after redirects).
bool permit_document(WindowShared& window, const char* address_text) {
  const std::string address = address_text != nullptr ? address_text : "";
  if (auto chosen = std::exchange(window.app_chosen_address, std::nullopt);
      chosen && *chosen == document_address(address)) {
    return true;
  }
  if (window.isolated_document) return web_policy::isolated_may_navigate(*window.isolated_document, address);
  if (handler_allows(window, address)) return true;
  tell_refused(window, address);
  return false;
}

// A navigation is about to be requested, by some frame: WebKit 2.50 does not
// say which. An isolated document's window refuses it here unless it is the
// document itself. Otherwise the handler's answer goes to the page's web
// process, which stops the request there if it is the top-level frame's
// (policy_protocol.h); a subframe's goes on, whatever the answer.
gboolean decide_navigation(WindowShared& window, WebKitPolicyDecision* decision, const char* address_text) {
  const std::string address = address_text != nullptr ? address_text : "";
  if (window.isolated_document) {
    if (web_policy::isolated_may_navigate(*window.isolated_document, address)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (!window.on_navigation) return FALSE;
  const bool app_chosen = window.app_chosen_address && *window.app_chosen_address == document_address(address);
  const bool allowed = app_chosen || handler_allows(window, address);
  if (!allowed) {
    window.refusals_to_stop.emplace_front(web_policy::document_of(address));
    if (window.refusals_to_stop.size() > refusals_kept) window.refusals_to_stop.pop_back();
  }
  auto verdict = gtk::sink_object(webkit_user_message_new(
      policy::verdict_message, g_variant_new(policy::verdict_parameters_type, address.c_str(), allowed)));
  // Queued on the page's connection ahead of the answer below, so the page
  // has it before the request can leave.
  webkit_web_view_send_message_to_page(window.view, verdict.get(), nullptr, nullptr, nullptr);
  return FALSE;
}

// The web process stopped a top-level request: the refused navigation ends
// here (its load fails next, at stopped_request_address), and the
// refused-navigation handler hears of it (once per refusal).
void top_level_request_stopped(WindowShared& window, const std::string& address) {
  const std::string document(web_policy::document_of(address));
  window.stopped_load = address;
  const auto refusal = std::ranges::find(window.refusals_to_stop, document);
  if (refusal == window.refusals_to_stop.end()) return;
  window.refusals_to_stop.erase(refusal);
  tell_refused(window, address);
}

gboolean receive_policy_message(WindowShared& window, WebKitUserMessage* message) {
  const char* name = webkit_user_message_get_name(message);
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (g_strcmp0(name, policy::stopped_message) == 0 && parameters != nullptr &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE(policy::stopped_parameters_type))) {
    const char* address = nullptr;
    g_variant_get(parameters, "(&s)", &address);
    top_level_request_stopped(window, address);
    return TRUE;
  }
  if (g_strcmp0(name, policy::activation_message) == 0 && parameters != nullptr &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE(policy::activation_parameters_type))) {
    gboolean top_level = FALSE;
    g_variant_get(parameters, "(b)", &top_level);
    window.input_in_top_document = top_level != FALSE;
    return TRUE;
  }
  return FALSE;
}

// Why a load of a web address failed, from the error the network process
// sent (its GLib domain survives the trip); nothing for the failures that are
// no failure to reach the site: a load cancelled by the next one, stopped by
// a policy decision (a refused response, a download), or handled elsewhere.
std::optional<LoadFailure> failure_of(const GError* error, bool tls_failed) {
  if (tls_failed) return LoadFailure::NotPrivate;
  if (error == nullptr) return LoadFailure::Other;
  if (error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR ||
      error->domain == WEBKIT_DOWNLOAD_ERROR) {
    return std::nullopt;
  }
  if (error->domain == WEBKIT_NETWORK_ERROR) {
    if (error->code == WEBKIT_NETWORK_ERROR_CANCELLED || error->code == WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL) {
      return std::nullopt;
    }
    return LoadFailure::Other;
  }
  if (error->domain == G_RESOLVER_ERROR) return LoadFailure::NameNotFound;
  if (error->domain == G_TLS_ERROR) return LoadFailure::NotPrivate;
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_CONNECTION_CLOSED:  // and G_IO_ERROR_BROKEN_PIPE, its other name
        return LoadFailure::Refused;
      case G_IO_ERROR_TIMED_OUT:
        return LoadFailure::TimedOut;
      case G_IO_ERROR_NETWORK_UNREACHABLE:
      case G_IO_ERROR_HOST_UNREACHABLE:
        return LoadFailure::Offline;
      case G_IO_ERROR_CANCELLED:
        return std::nullopt;
      default:
        return LoadFailure::Other;
    }
  }
  return LoadFailure::Other;
}

// A top-level load failed. Addresses no network loader serves (mailto:,
// tel:, custom schemes) are never requested: WebKit fails their load
// instead, and the handler is asked then, the current page staying. A web
// address's failure goes to the load-failed handler, once the load has
// finished, in place of WebKit's error page; without one, WebKit's page
// stays.
gboolean answer_failed_load(WindowShared& window, const char* address_text, const GError* error, bool tls_failed) {
  auto address = base::Url::parse(address_text != nullptr ? address_text : "");
  if (!address) return FALSE;
  if (address->scheme() != "http" && address->scheme() != "https") {
    (void)permit_document(window, address_text);
    return TRUE;
  }
  if (!window.on_load_failed) return FALSE;
  const auto failure = failure_of(error, tls_failed);
  if (!failure) return FALSE;
  window.failure_to_report.emplace(std::move(*address), *failure);
  return TRUE;
}

// A page asked for a new window (window.open, a link or form with a target).
// None is ever created; a user's gesture in the top-level document may have
// the handler send the address to the browser instead (web_policy.h).
void answer_new_window(WindowShared& window, WebKitNavigationAction* action) {
  if (window.isolated_document || !window.on_new_window) return;
  if (!web_policy::new_window_reaches_handler(webkit_navigation_action_is_user_gesture(action) != FALSE,
                                              window.input_in_top_document)) {
    return;
  }
  const char* address_text = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  auto address = base::Url::parse(address_text != nullptr ? address_text : "");
  if (!address) return;
  if (window.on_new_window(*address) == NewWindowResponse::OpenInBrowser) {
    if (auto opened = open_url(address->href()); !opened) g_warning("%s", opened.error().c_str());
  }
}

gboolean decide_policy(WindowShared& window, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      answer_new_window(window, webkit_navigation_policy_decision_get_navigation_action(
                                    WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      return decide_navigation(window, decision, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
      if (permit_document(window, webkit_uri_response_get_uri(response))) return FALSE;  // WebKit's default
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// An isolated document's script dialog, answered without being shown.
gboolean answer_dialog(WebKitScriptDialog* dialog) {
  using web_policy::ScriptDialog;
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      break;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, web_policy::isolated_dialog_accepted(ScriptDialog::confirm));
      break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog,
                                                 web_policy::isolated_dialog_accepted(ScriptDialog::before_unload));
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // Left without a text, the prompt answers null, as when cancelled.
      if (web_policy::isolated_dialog_accepted(ScriptDialog::prompt)) {
        webkit_script_dialog_prompt_set_text(dialog, webkit_script_dialog_prompt_get_default_text(dialog));
      }
      break;
  }
  return TRUE;
}

// Started: the address WebKit reports as the load starts (for a load the
// page started, WebKit 2.50 still reports the page being left). Finished:
// the document now shown, or on failure the address that failed.
void report_load(const std::shared_ptr<WindowShared>& window, PageLoadEvent::Kind kind) {
  if (window->view == nullptr) return;  // the window is being destroyed
  if (window->awaiting_document) return;
  const char* address = webkit_web_view_get_uri(window->view);
  PageLoadEvent event{kind, address != nullptr ? address : "", std::nullopt};
  if (kind == PageLoadEvent::Kind::Started) {
    window->failed_load.reset();
    window->failure_to_report.reset();
  }
  if (kind == PageLoadEvent::Kind::Finished) {
    if (auto failed = std::exchange(window->failed_load, std::nullopt)) {
      event.url = std::move(failed->first);
      event.error = std::move(failed->second);
    }
  }
  if (window->on_page_load) window->on_page_load(Access::webview(window), std::move(event));
  if (kind != PageLoadEvent::Kind::Finished) return;
  // The handler may load another page (its own), which starts a new load.
  if (auto failure = std::exchange(window->failure_to_report, std::nullopt); failure && window->on_load_failed) {
    window->on_load_failed(failure->first, failure->second);
  }
}

PageProcessEnd process_end_of(WebKitWebProcessTerminationReason reason, bool ended_hung_process) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return PageProcessEnd::Crashed;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return PageProcessEnd::OutOfMemory;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return ended_hung_process ? PageProcessEnd::Unresponsive : PageProcessEnd::Ended;
  }
  return PageProcessEnd::Ended;
}

void web_process_ended(WindowShared& window, WebKitWebProcessTerminationReason reason) {
  window.hang_limit.reset();
  detail::begin_document(window);  // the process took its document with it
  const PageProcessEnd why = process_end_of(reason, std::exchange(window.ended_hung_process, false));
  if (window.on_page_process_ended) window.on_page_process_ended(why);
}

// WebKit says whether the page's process answers its checks. One that stays
// silent past the limit is ended, which reports it as ended for hanging.
void responsiveness_changed(const std::shared_ptr<WindowShared>& shared) {
  if (shared->view == nullptr) return;
  if (webkit_web_view_get_is_web_process_responsive(shared->view) != FALSE) {
    shared->hang_limit.reset();
    return;
  }
  if (shared->hang_limit) return;
  shared->hang_limit.reset(g_timeout_source_new_seconds(hung_process_limit_seconds));
  // The source belongs to the window, which destroys it before it goes.
  g_source_set_callback(
      shared->hang_limit.get(),
      +[](gpointer data) -> gboolean {
        auto& window = *static_cast<WindowShared*>(data);
        if (window.view != nullptr && webkit_web_view_get_is_web_process_responsive(window.view) == FALSE) {
          window.ended_hung_process = true;
          webkit_web_view_terminate_web_process(window.view);
        }
        return G_SOURCE_CONTINUE;  // reset, and so destroyed, by what follows
      },
      shared.get(), nullptr);
  g_source_attach(shared->hang_limit.get(), nullptr);
}

// The document's load, reported as any load of the window's would be: the
// page never got to load it.
void fail_document_load(const std::shared_ptr<WindowShared>& window, const std::string& href, std::string why) {
  window->awaiting_document = false;
  report_load(window, PageLoadEvent::Kind::Started);
  window->failed_load.emplace(href, std::move(why));
  report_load(window, PageLoadEvent::Kind::Finished);
}

// Tells the page its one document and, once it confirms, loads it there.
void give_isolated_document(const std::shared_ptr<WindowShared>& window, std::string href) {
  if (window->view == nullptr) return;
  auto message = gtk::sink_object(webkit_user_message_new(
      policy::isolated_document_message,
      g_variant_new(policy::isolated_document_parameters_type, window->isolated_document->c_str())));
  struct Pending {
    std::weak_ptr<WindowShared> window;
    std::string href;
  };
  // GIO calls the callback exactly once, also when the page goes away.
  webkit_web_view_send_message_to_page(
      window->view, message.get(), nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        gtk::GErrorPtr error;
        gtk::GObjectPtr<WebKitUserMessage> reply(
            webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error.reset()));
        const auto shown = pending->window.lock();
        if (!shown || shown->view == nullptr) return;
        const char* taken = nullptr;
        GVariant* parameters = reply ? webkit_user_message_get_parameters(reply.get()) : nullptr;
        if (parameters != nullptr &&
            g_variant_is_of_type(parameters, G_VARIANT_TYPE(policy::isolated_document_parameters_type))) {
          g_variant_get(parameters, "(&s)", &taken);
        }
        if (taken == nullptr || *taken == '\0' || *shown->isolated_document != taken) {
          fail_document_load(shown, pending->href, error ? error->message : "the page did not take its document");
          return;
        }
        shown->awaiting_document = false;
        shown->app_chosen_address = document_address(pending->href);
        webkit_web_view_load_uri(shown->view, pending->href.c_str());
      },
      new Pending{window, std::move(href)});
}

void connect_view(const std::shared_ptr<WindowShared>& shared) {
  WebKitWebView* view = shared->view;
  connect_signal(view, "notify::uri", std::function<void(GObject*, GParamSpec*)>([shared](GObject*, GParamSpec*) {
                   mirror_address(*shared);
                 }));
  connect_signal(view, "decide-policy",
                 std::function<gboolean(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType)>(
                     [shared](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
                       return decide_policy(*shared, decision, type);
                     }));
  // window.open() comes here without a new-window policy decision first.
  connect_signal(view, "create",
                 std::function<GtkWidget*(WebKitWebView*, WebKitNavigationAction*)>(
                     [shared](WebKitWebView*, WebKitNavigationAction* action) -> GtkWidget* {
                       answer_new_window(*shared, action);
                       return nullptr;
                     }));
  connect_signal(view, "load-failed",
                 std::function<gboolean(WebKitWebView*, WebKitLoadEvent, gchar*, GError*)>(
                     [shared](WebKitWebView*, WebKitLoadEvent, gchar* failing_address, GError* error) -> gboolean {
                       if (g_strcmp0(failing_address, policy::stopped_request_address) == 0) {
                         shared->failed_load.emplace(std::exchange(shared->stopped_load, std::nullopt).value_or(""),
                                                     "the navigation was refused");
                         return TRUE;  // the current page stays, with no error page
                       }
                       shared->failed_load.emplace(failing_address != nullptr ? failing_address : "",
                                                   error != nullptr ? error->message : "the load failed");
                       return answer_failed_load(*shared, failing_address, error,
                                                 std::exchange(shared->tls_failed, false));
                     }));
  // Emitted before load-failed for a certificate WebKit does not accept. No
  // exception is ever made: the load fails, and says why.
  connect_signal(view, "load-failed-with-tls-errors",
                 std::function<gboolean(WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags)>(
                     [shared](WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags) -> gboolean {
                       shared->tls_failed = true;
                       return FALSE;
                     }));
  connect_signal(view, "web-process-terminated",
                 std::function<void(WebKitWebView*, WebKitWebProcessTerminationReason)>(
                     [shared](WebKitWebView*, WebKitWebProcessTerminationReason reason) {
                       web_process_ended(*shared, reason);
                     }));
  if (shared->on_page_process_ended) {
    connect_signal(view, "notify::is-web-process-responsive",
                   std::function<void(GObject*, GParamSpec*)>(
                       [shared](GObject*, GParamSpec*) { responsiveness_changed(shared); }));
  }
  connect_signal(view, "user-message-received",
                 std::function<gboolean(WebKitWebView*, WebKitUserMessage*)>(
                     [shared](WebKitWebView*, WebKitUserMessage* message) {
                       return receive_policy_message(*shared, message);
                     }));
  connect_signal(view, "load-changed",
                 std::function<void(WebKitWebView*, WebKitLoadEvent)>([shared](WebKitWebView*, WebKitLoadEvent event) {
                   // The web process sends its calls and its commit in order on one
                   // connection: a call the old document made reached the channel
                   // before this, with the old document's number.
                   if (event == WEBKIT_LOAD_COMMITTED) detail::begin_document(*shared);
                   if (event == WEBKIT_LOAD_STARTED) report_load(shared, PageLoadEvent::Kind::Started);
                   if (event == WEBKIT_LOAD_FINISHED) report_load(shared, PageLoadEvent::Kind::Finished);
                 }));
  if (shared->isolated_document) {
    connect_signal(view, "script-dialog",
                   std::function<gboolean(WebKitWebView*, WebKitScriptDialog*)>(
                       [](WebKitWebView*, WebKitScriptDialog* dialog) { return answer_dialog(dialog); }));
    // Every challenge, the document's own or a part's, is refused at once:
    // no dialog, and no login the context could keep for another document.
    // (An address that names a login is never requested: web_extension.cpp.)
    connect_signal(view, "authenticate",
                   std::function<gboolean(WebKitWebView*, WebKitAuthenticationRequest*)>(
                       [](WebKitWebView*, WebKitAuthenticationRequest* request) -> gboolean {
                         webkit_authentication_request_cancel(request);
                         return TRUE;
                       }));
    // window.print() from the page: the app prints the document itself.
    connect_signal(view, "print", std::function<gboolean(WebKitWebView*, WebKitPrintOperation*)>(
                                      [](WebKitWebView*, WebKitPrintOperation*) -> gboolean { return TRUE; }));
    return;  // and no command channel
  }
  gtk::attach_channel(shared);
}

// Dresses a window's native window and view as the builder was told and
// connects them; the view's page is then loaded by the caller.
void dress(const std::shared_ptr<WindowShared>& shared, GtkWindow* window, WebKitWebView* view,
           const gtk::WindowLook& look) {
  gtk_window_set_title(window, look.title.c_str());
  if (look.inner_size) {
    gtk_window_set_default_size(window, static_cast<gint>(std::lround(look.inner_size->first)),
                                static_cast<gint>(std::lround(look.inner_size->second)));
  }
  if (look.min_inner_size) {
    // Geometry hints reach the window manager as WM_NORMAL_HINTS' minimum.
    GdkGeometry geometry{};
    geometry.min_width = static_cast<gint>(std::lround(look.min_inner_size->first));
    geometry.min_height = static_cast<gint>(std::lround(look.min_inner_size->second));
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_skip_taskbar_hint(window, look.skip_taskbar);
  gtk_window_set_focus_on_map(window, look.focused);
  if (look.icon) gtk_window_set_icon(window, look.icon.get());
  shared->window = GTK_WIDGET(window);
  shared->view = view;

  connect_signal(window, "destroy", std::function<void(GtkWidget*)>([shared](GtkWidget*) {
                   shared->window = nullptr;
                   shared->view = nullptr;
                   shared->hang_limit.reset();
                   detail::window_gone(*shared);
                   // Its context clears what the document left and serves the next.
                   if (auto context = std::move(shared->isolated_context)) {
                     gtk::post_to_ui([app = shared->app, context = std::move(context)] {
                       if (const auto owner = app.lock()) gtk::isolated_document_done(owner, context);
                     });
                   }
                 }));
  connect_view(shared);
}

void show_or_lay_out(WindowShared& shared, const gtk::WindowLook& look) {
  mirror_address(shared);
  gtk_widget_show(GTK_WIDGET(shared.view));
  if (look.visible) {
    gtk_widget_show(shared.window);
  } else {
    gtk::lay_out_unshown(shared.window, GTK_WIDGET(shared.view), look.inner_size);
  }
}

}  // namespace

namespace gtk {

// GTK gives a window that is never shown no size, so its page would be laid
// out in a viewport 0 pixels wide. Realising it (which shows nothing) and
// giving it its inner size lays the page out as a shown window's would be.
// On Wayland the window draws its own decorations, whose shadow and border
// come out of the window's allocation: the window then gets what its
// content lost on top, so the content has exactly the inner size.
void lay_out_unshown(GtkWidget* window, GtkWidget* content, std::optional<std::pair<double, double>> inner_size) {
  gtk_widget_realize(window);
  GtkRequisition natural{};
  gtk_widget_get_preferred_size(window, nullptr, &natural);
  GtkAllocation allocation{0, 0, natural.width, natural.height};
  if (inner_size) {
    allocation.width = static_cast<gint>(std::lround(inner_size->first));
    allocation.height = static_cast<gint>(std::lround(inner_size->second));
  }
  gtk_widget_size_allocate(window, &allocation);
  if (!inner_size) return;
  GtkAllocation given{};
  gtk_widget_get_allocation(content, &given);
  const gint lost_width = allocation.width - given.width;
  const gint lost_height = allocation.height - given.height;
  if (lost_width <= 0 && lost_height <= 0) return;
  allocation.width += std::max(lost_width, 0);
  allocation.height += std::max(lost_height, 0);
  gtk_widget_size_allocate(window, &allocation);
}

// WebKitGTK zooms every page by the desktop's font DPI over 96 (GNOME's
// large text, Xft.dpi, GDK_DPI_SCALE): at 144 dpi an 80 mm window 302 pixels
// wide lays its page out 201 CSS pixels wide. This zoom undoes that, so a
// CSS pixel is a logical pixel of the window again.
double zoom_undoing_font_scale(GtkWidget* widget) {
  const double font_dpi = gdk_screen_get_resolution(gtk_widget_get_screen(widget));
  // -1: GTK knows no font DPI, so there is no font scale to undo.
  if (!std::isfinite(font_dpi) || font_dpi <= 0) return 1.0;
  return css_pixels_per_inch / font_dpi;
}

// A document printed has no use for a socket, and WebKit asks the web
// process nothing about one: the extension cannot refuse its address, and
// the network library keeps the login a socket's address names for the
// sockets after it, whatever document opens them. So an isolated document's
// pages have no WebSocket at all (in frames and workers alike). Views made
// related to this one share its settings.
namespace {
void refuse_web_sockets(WebKitSettings* settings) {
  GHandle<WebKitFeatureList, webkit_feature_list_unref> features(webkit_settings_get_all_features());
  for (gsize at = 0; at < webkit_feature_list_get_length(features.get()); ++at) {
    WebKitFeature* feature = webkit_feature_list_get(features.get(), at);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "WebSocket") == 0) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
      return;
    }
  }
  g_warning("isolated documents: this WebKit names no WebSocket feature to turn off");
}
}  // namespace

// Settings of its own: WebKit's default settings object is shared by views.
// An isolated document is only ever printed, which paints the page without
// compositing it, so its view composites nothing on the GPU either: its web
// process, which waits while a window is kept ready, then keeps less memory.
WebKitWebView* new_web_view(WebKitWebContext* context, bool isolated) {
  gtk::GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  // The pop-up blocker drops a script's window.open() without a user's
  // gesture before it reaches the new-window decision.
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  if (isolated) {
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    refuse_web_sockets(settings.get());
  }
  return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings.get(), nullptr));
}

void give_prepared_view(const std::shared_ptr<WindowShared>& window, PreparedIsolatedView prepared) {
  auto look = std::move(window->awaiting_context).value_or(WindowLook{});
  window->awaiting_context.reset();
  dress(window, GTK_WINDOW(prepared.window.release()), prepared.view, look);
  window->awaiting_document = true;
  give_isolated_document(window, std::move(window->isolated_address));
  show_or_lay_out(*window, look);
}

}  // namespace gtk

std::expected<Window, std::string> WindowBuilder::build() {
  const auto& app = Access::shared(app_);
  auto address = checked_address();
  if (!address) return std::unexpected(std::move(address.error()));
  gtk::WindowLook look{title_, inner_size_, min_inner_size_, visible_, focused_, skip_taskbar_, {}};
  if (icon_) {
    gtk::GErrorPtr error;
    look.icon.reset(gdk_pixbuf_new_from_file(icon_->c_str(), &error.reset()));
    if (!look.icon)
      return std::unexpected(fmt::format("window {}: icon: {}", label_, error ? error->message : "unreadable"));
  }

  auto shared = std::make_shared<WindowShared>();
  hand_over(*shared, *address);
  detail::add_window(*app, shared);
  if (isolated_document_) {
    // The next context's spare is laid out as this one.
    if (inner_size_) app->isolated_view_size = *inner_size_;
    shared->awaiting_context = std::move(look);
    shared->isolated_address = address->href();
    if (auto found = gtk::find_isolated_view(app, shared); !found) {
      shared->awaiting_context.reset();
      detail::window_gone(*shared);
      return std::unexpected(fmt::format("window {}: {}", label_, found.error()));
    }
    return Access::window(std::move(shared));
  }

  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  WebKitWebView* view = gtk::new_web_view(app->web_context.get(), false);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  dress(shared, window, view, look);
  if (shared->on_support_key) {
    // On the toplevel, whose handlers run before GTK hands the key to the
    // focused web view: the page never sees this chord.
    connect_signal(window, "key-press-event",
                   std::function<gboolean(GtkWidget*, GdkEventKey*)>([shared](GtkWidget*, GdkEventKey* event) -> gboolean {
                     const auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
                     if (event->keyval != GDK_KEY_F12 || modifiers != (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) {
                       return FALSE;
                     }
                     if (shared->on_support_key) shared->on_support_key();
                     return TRUE;
                   }));
  }
  shared->app_chosen_address = document_address(address->href());
  webkit_web_view_load_uri(view, address->href().c_str());
  show_or_lay_out(*shared, look);
  return Access::window(std::move(shared));
}

std::expected<void, std::string> Window::navigate(std::string_view url) const {
  auto address = base::Url::parse(url);
  if (!address) return std::unexpected(fmt::format("address `{}`: {}", url, address.error()));
  gtk::post_to_ui([shared = shared_, href = address->href()] {
    if (shared->view == nullptr) return;
    shared->app_chosen_address = document_address(href);
    webkit_web_view_load_uri(shared->view, href.c_str());
  });
  return {};
}

void Window::show_own_page(std::string html) const {
  gtk::post_to_ui([shared = shared_, html = std::move(html)] {
    if (shared->view == nullptr || shared->isolated_document) return;
    shared->app_chosen_address = std::string(own_page_address);
    // No base address: the document is about:blank, of no site's origin.
    webkit_web_view_load_html(shared->view, html.c_str(), nullptr);
  });
}

void Window::set_title(std::string title) const {
  gtk::post_to_ui([shared = shared_, title = std::move(title)] {
    if (shared->window != nullptr) gtk_window_set_title(GTK_WINDOW(shared->window), title.c_str());
  });
}

void Window::destroy() const {
  gtk::post_to_ui([shared = shared_] {
    if (shared->window != nullptr) gtk_widget_destroy(shared->window);
    if (shared->awaiting_context) gtk::withdraw_waiting_window(*shared);
  });
}

void App::prepare_isolated_windows(double inner_width, double inner_height) const {
  gtk::post_to_ui([app = std::weak_ptr(shared_), size = std::pair(inner_width, inner_height)] {
    if (const auto owner = app.lock()) {
      owner->keep_isolated_view_ready = true;
      owner->isolated_view_size = size;
      gtk::keep_isolated_context_ready(owner);
    }
  });
}

namespace gtk {

void with_native(const WebView& webview, std::move_only_function<void(WebKitWebView*)> task) {
  post_to_ui([shared = Access::shared(webview), task = std::move(task)]() mutable { task(shared->view); });
}

}  // namespace gtk

}  // namespace corvane::platform
