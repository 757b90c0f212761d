// Where a WebView2 web view may go: every top-level navigation and each of
// its redirects is put to the window's navigation handler in
// NavigationStarting, before the request leaves; new-window requests never
// open a window, and reach the new-window handler only from a user's
// gesture in a document of the page's own origin; the page-load events come from
// NavigationStarting and NavigationCompleted, and the document count from
// ContentLoading. An isolated document's window (web_policy.h) goes nowhere
// but its document, in any frame, and asks no handler.
#include <fmt/format.h>

#include <cstdio>

#include "platform/opener.h"
#include "platform/web_policy.h"
#include "platform/webview2/app_shared.h"

namespace corvane::platform::webview2 {

using detail::Access;
using detail::WindowShared;

namespace {

// NavigateToString's document: "The origin of the new page is about:blank"
// (CoreWebView2.NavigateToString, learn.microsoft.com/dotnet/api/
// microsoft.web.webview2.core.corewebview2.navigatetostring). The reference
// does not say which address its navigation and Source report: about:blank
// itself, or a data: address holding the HTML. Both are taken, for the one
// navigation that follows the call; either is a document of no site.
bool own_page_navigation(std::string_view address) {
  return address == own_page_address || address.starts_with("data:");
}

// Navigations the app chose (the window's address, Window::navigate) go on
// unasked; every other one, and every redirect, is the handler's to decide.
// An isolated document's window shows its document and nothing else.
bool permit_navigation(WindowShared& window, std::string_view address, bool redirected) {
  if (window.isolated_document) return web_policy::isolated_may_navigate(*window.isolated_document, address);
  if (std::exchange(window.own_page_requested, false) && !redirected && own_page_navigation(address)) {
    window.showing_own_page = true;
    return true;
  }
  if (auto chosen = std::exchange(window.app_chosen_address, std::nullopt);
      chosen && !redirected && *chosen == document_address(address)) {
    return true;
  }
  if (!window.on_navigation) return true;
  auto parsed = base::Url::parse(address);
  return parsed && window.on_navigation(*parsed);
}

// The refused-navigation handler hears of a refusal once, after WebView2 has
// taken the cancellation (when the event handler has returned).
void tell_refused(const std::shared_ptr<WindowShared>& window, std::string_view address) {
  if (!window->on_navigation_refused) return;
  auto parsed = base::Url::parse(address);
  if (!parsed) return;
  post_to_ui(*window, [weak = std::weak_ptr<WindowShared>(window), target = std::move(*parsed)] {
    auto shared = weak.lock();
    if (shared && shared->on_navigation_refused) shared->on_navigation_refused(target);
  });
}

void report_load(const std::shared_ptr<WindowShared>& window, PageLoadEvent event) {
  if (window->on_page_load) window->on_page_load(Access::webview(window), std::move(event));
}

HRESULT on_navigation_starting(const std::shared_ptr<WindowShared>& window,
                               ICoreWebView2NavigationStartingEventArgs* args) {
  auto address = read_string([args](LPWSTR* text) { return args->get_Uri(text); });
  BOOL redirected = FALSE;
  UINT64 navigation = 0;
  const bool readable =
      address && SUCCEEDED(args->get_IsRedirected(&redirected)) && SUCCEEDED(args->get_NavigationId(&navigation));
  const bool continues_started = redirected != FALSE && window->started_navigation == navigation;
  const bool own_page_before = window->showing_own_page;
  window->showing_own_page = false;
  if (!readable || !permit_navigation(*window, *address, redirected != FALSE)) {
    window->showing_own_page = own_page_before;
    args->put_Cancel(TRUE);
    // The load it continued ends for the window's own refusal: no failed load.
    if (continues_started) window->started_refused = true;
    if (address) tell_refused(window, *address);
    return S_OK;
  }
  const std::string reported = window->showing_own_page ? std::string(own_page_address) : *address;
  // A redirect continues the load already reported.
  if (!continues_started) {
    // A load still open was replaced by this one: it ends first.
    if (window->started_navigation) {
      window->started_navigation.reset();
      report_load(window, {PageLoadEvent::Kind::Finished, window->started_address, "the load was replaced"});
    }
    window->started_navigation = navigation;
    window->started_refused = false;
    window->started_address = reported;
    report_load(window, {PageLoadEvent::Kind::Started, reported, std::nullopt});
  } else {
    window->started_address = reported;
  }
  return S_OK;
}

std::string web_error_text(COREWEBVIEW2_WEB_ERROR_STATUS status) {
  switch (status) {
    case COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED:
      return "the load was stopped";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET:
    case COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT:
      return "the connection failed";
    case COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED:
      return "the host name was not found";
    case COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT:
      return "the server did not answer in time";
    default:
      return fmt::format("the load failed (web error {})", static_cast<int>(status));
  }
}

HRESULT on_navigation_completed(const std::shared_ptr<WindowShared>& window,
                                ICoreWebView2NavigationCompletedEventArgs* args) {
  mirror_address(*window);
  UINT64 navigation = 0;
  if (FAILED(args->get_NavigationId(&navigation)) || window->started_navigation != navigation) return S_OK;
  window->started_navigation.reset();
  BOOL success = FALSE;
  COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  if (FAILED(args->get_IsSuccess(&success))) success = FALSE;
  if (success != FALSE) {
    std::string shown;
    {
      const std::lock_guard lock(window->mutex);
      shown = window->current_address;
    }
    window->started_refused = false;
    report_load(window, {PageLoadEvent::Kind::Finished, std::move(shown), std::nullopt});
    return S_OK;
  }
  if (FAILED(args->get_WebErrorStatus(&status))) status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  const std::string failed_address = window->started_address;
  report_load(window, {PageLoadEvent::Kind::Finished, failed_address, web_error_text(status)});
  // After the page-load handler, which may have closed the window or loaded
  // another page; a load the window itself refused failed for no one.
  if (std::exchange(window->started_refused, false) || !window->on_load_failed) return S_OK;
  const auto failure = load_failure_of(status);
  auto address = base::Url::parse(failed_address);
  if (!failure || !address || (address->scheme() != "http" && address->scheme() != "https")) return S_OK;
  window->on_load_failed(*address, *failure);
  return S_OK;
}

bool user_initiated(ICoreWebView2NewWindowRequestedEventArgs* args) {
  BOOL initiated = FALSE;
  return SUCCEEDED(args->get_IsUserInitiated(&initiated)) && initiated != FALSE;
}

// Whether the request came from a document of the shown page's own origin:
// the runtime cannot say whether it was the top-level one, since FrameKind
// and ParentFrameInfo "will only be populated when obtained calling
// AssociatedFrameInfos" (CoreWebView2FrameInfo, WebView2 reference), and
// OriginalSourceFrameInfo comes from NewWindowRequested. A frame's own
// address does come ("Source: The URI of the document in the frame"): a
// frame of another site, one with no origin of its own (about:blank, data:)
// and a runtime that gives no frame all count as strangers.
bool from_the_pages_origin(WindowShared& window, ICoreWebView2NewWindowRequestedEventArgs* args) {
  auto with_frame =
      query<ICoreWebView2NewWindowRequestedEventArgs3>(args, IID_ICoreWebView2NewWindowRequestedEventArgs3);
  ComPtr<ICoreWebView2FrameInfo> frame;
  if (!with_frame || FAILED(with_frame->get_OriginalSourceFrameInfo(frame.GetAddressOf())) || !frame) return false;
  const auto source = read_string([&frame](LPWSTR* text) { return frame->get_Source(text); });
  std::string shown;
  {
    const std::lock_guard lock(window.mutex);
    shown = window.current_address;
  }
  const auto frame_address = base::Url::parse(source.value_or(""));
  const auto page_address = base::Url::parse(shown);
  if (!frame_address || !page_address) return false;
  const auto origin = frame_address->tuple_origin();
  return origin.has_value() && origin == page_address->tuple_origin();
}

HRESULT on_new_window_requested(const std::shared_ptr<WindowShared>& window,
                                ICoreWebView2NewWindowRequestedEventArgs* args) {
  // Handled, with no new window given: WebView2 opens none.
  args->put_Handled(TRUE);
  if (window->isolated_document || !window->on_new_window) return S_OK;
  if (!web_policy::new_window_reaches_handler(user_initiated(args), from_the_pages_origin(*window, args))) return S_OK;
  auto address = read_string([args](LPWSTR* text) { return args->get_Uri(text); });
  if (!address) return S_OK;
  auto parsed = base::Url::parse(*address);
  if (!parsed) return S_OK;
  if (window->on_new_window(*parsed) == NewWindowResponse::OpenInBrowser) {
    if (auto opened = open_url(parsed->href()); !opened) std::fprintf(stderr, "%s\n", opened.error().c_str());
  }
  return S_OK;
}

template <typename Function>
auto with_window(const std::shared_ptr<WindowShared>& window, Function function) {
  return [weak = std::weak_ptr<WindowShared>(window), function](ICoreWebView2*, auto* args) -> HRESULT {
    auto shared = weak.lock();
    if (!shared || !shared->view || args == nullptr) return S_OK;
    return function(shared, args);
  };
}

}  // namespace

// From what the reference says each status means (CoreWebView2WebErrorStatus,
// learn.microsoft.com/dotnet/api/microsoft.web.webview2.core.
// corewebview2weberrorstatus). It names no status for a refused connection.
// "A connection to the destination was not established" (CannotConnect)
// says only that no connection was made, which a server that is unreachable
// and one that refuses look like alike; it is taken as no way to the server,
// with "The host is unreachable" (ServerUnreachable) and "The Internet
// connection has been lost" (Disconnected). A connection that was made and
// then went ("aborted", "reset") is a refusal.
std::optional<LoadFailure> load_failure_of(COREWEBVIEW2_WEB_ERROR_STATUS status) {
  switch (status) {
    // "The SSL certificate common name does not match the web address", "has
    // expired", "has been revoked", "is not valid", and "The SSL client
    // certificate contains errors": nothing private can be said there.
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_COMMON_NAME_IS_INCORRECT:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_EXPIRED:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CLIENT_CERTIFICATE_CONTAINS_ERRORS:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_REVOKED:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID:
      return LoadFailure::NotPrivate;
    case COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED:  // "was not able to be resolved"
      return LoadFailure::NameNotFound;
    case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED:  // "The connection was aborted"
    case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET:    // "The connection was reset"
      return LoadFailure::Refused;
    case COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT:  // "The connection has timed out"
      return LoadFailure::TimedOut;
    case COREWEBVIEW2_WEB_ERROR_STATUS_SERVER_UNREACHABLE:
    case COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT:
      return LoadFailure::Offline;
    // "The operation was canceled": by the next navigation, by Stop, or by
    // the window's own refusal; no site failed.
    case COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED:
      return std::nullopt;
    default:
      return LoadFailure::Other;
  }
}

void mirror_address(WindowShared& window) {
  if (!window.view) return;
  auto source = read_string([&window](LPWSTR* text) { return window.view->get_Source(text); });
  if (!source) return;
  // The app's own page is known by one address, whatever the runtime says.
  if (window.showing_own_page && own_page_navigation(*source)) *source = own_page_address;
  const std::lock_guard lock(window.mutex);
  window.current_address = std::move(*source);
}

std::expected<void, std::string> attach_navigation(const std::shared_ptr<WindowShared>& window) {
  ICoreWebView2* view = window->view.Get();
  if (view == nullptr) return std::unexpected("the web view is gone");
  EventRegistrationToken token{};
  auto check = [](std::string_view what, HRESULT result) -> std::expected<void, std::string> {
    if (FAILED(result)) return std::unexpected(fmt::format("{}: {}", what, hresult_text(result)));
    return {};
  };

  auto starting =
      make_handler<ICoreWebView2NavigationStartingEventHandler, IID_ICoreWebView2NavigationStartingEventHandler>(
          with_window(window,
                      [](const std::shared_ptr<WindowShared>& shared, ICoreWebView2NavigationStartingEventArgs* args) {
                        return on_navigation_starting(shared, args);
                      }));
  if (auto added = check("add_NavigationStarting", view->add_NavigationStarting(starting.Get(), &token)); !added) {
    return added;
  }

  if (window->isolated_document) {
    // Its frames too: nothing but the document itself loads anywhere in it.
    auto frame_starting =
        make_handler<ICoreWebView2NavigationStartingEventHandler, IID_ICoreWebView2NavigationStartingEventHandler>(
            with_window(window, [](const std::shared_ptr<WindowShared>& shared,
                                   ICoreWebView2NavigationStartingEventArgs* args) {
              auto address = read_string([args](LPWSTR* text) { return args->get_Uri(text); });
              if (!address || !web_policy::isolated_may_navigate(*shared->isolated_document, *address)) {
                args->put_Cancel(TRUE);
              }
              return S_OK;
            }));
    if (auto added =
            check("add_FrameNavigationStarting", view->add_FrameNavigationStarting(frame_starting.Get(), &token));
        !added) {
      return added;
    }
  }

  auto new_window =
      make_handler<ICoreWebView2NewWindowRequestedEventHandler, IID_ICoreWebView2NewWindowRequestedEventHandler>(
          with_window(window,
                      [](const std::shared_ptr<WindowShared>& shared, ICoreWebView2NewWindowRequestedEventArgs* args) {
                        return on_new_window_requested(shared, args);
                      }));
  if (auto added = check("add_NewWindowRequested", view->add_NewWindowRequested(new_window.Get(), &token)); !added) {
    return added;
  }

  auto content_loading =
      make_handler<ICoreWebView2ContentLoadingEventHandler, IID_ICoreWebView2ContentLoadingEventHandler>(
          with_window(window, [](const std::shared_ptr<WindowShared>& shared, ICoreWebView2ContentLoadingEventArgs*) {
            begin_top_level_document(*shared);
            mirror_address(*shared);
            return S_OK;
          }));
  if (auto added = check("add_ContentLoading", view->add_ContentLoading(content_loading.Get(), &token)); !added) {
    return added;
  }

  auto source_changed =
      make_handler<ICoreWebView2SourceChangedEventHandler, IID_ICoreWebView2SourceChangedEventHandler>(
          with_window(window, [](const std::shared_ptr<WindowShared>& shared, ICoreWebView2SourceChangedEventArgs*) {
            mirror_address(*shared);
            return S_OK;
          }));
  if (auto added = check("add_SourceChanged", view->add_SourceChanged(source_changed.Get(), &token)); !added) {
    return added;
  }

  auto completed =
      make_handler<ICoreWebView2NavigationCompletedEventHandler, IID_ICoreWebView2NavigationCompletedEventHandler>(
          with_window(window,
                      [](const std::shared_ptr<WindowShared>& shared, ICoreWebView2NavigationCompletedEventArgs* args) {
                        return on_navigation_completed(shared, args);
                      }));
  return check("add_NavigationCompleted", view->add_NavigationCompleted(completed.Get(), &token));
}

}  // namespace corvane::platform::webview2

namespace corvane::platform::webview2 {

namespace {

// Runs before the page's scripts in every document of an isolated window: a
// receipt that calls print() when it loads must not open a dialog on the
// till; the app prints the document itself.
constexpr std::string_view ignore_print_script = R"js((() => {
  const ignore = () => {};
  try { Object.defineProperty(window, 'print', { value: ignore, writable: false, configurable: false }); } catch (e) {}
})();)js";

web_policy::ScriptDialog dialog_of(COREWEBVIEW2_SCRIPT_DIALOG_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM:
      return web_policy::ScriptDialog::confirm;
    case COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT:
      return web_policy::ScriptDialog::prompt;
    case COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD:
      return web_policy::ScriptDialog::before_unload;
    case COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT:
    default:
      return web_policy::ScriptDialog::alert;
  }
}

// A dialog with the default ones off: answered at once, never shown. Not
// accepting is the answer "no" (confirm() false, prompt() null).
HRESULT answer_dialog(ICoreWebView2ScriptDialogOpeningEventArgs* args) {
  COREWEBVIEW2_SCRIPT_DIALOG_KIND kind = COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT;
  if (FAILED(args->get_Kind(&kind))) return S_OK;
  if (web_policy::isolated_dialog_accepted(dialog_of(kind))) args->Accept();
  return S_OK;
}

// A request of the document's for a file: address other than its own, or
// for an address that names a login, gets a refusal of the host's making:
// nothing is read from the disk, and no login is sent.
HRESULT answer_resource_request(const std::shared_ptr<WindowShared>& window,
                                ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.GetAddressOf())) || !request) return S_OK;
  auto address = read_string([&request](LPWSTR* text) { return request->get_Uri(text); });
  if (address && web_policy::isolated_may_request(*window->isolated_document, *address)) return S_OK;
  auto app = window->app.lock();
  ComPtr<ICoreWebView2WebResourceResponse> refusal;
  if (!app || !app->environment ||
      FAILED(app->environment->CreateWebResourceResponse(nullptr, 403, L"Forbidden", L"", refusal.GetAddressOf())) ||
      !refusal) {
    // With no response of ours to give, the request must not go on: an
    // error of the handler's fails it.
    return E_ACCESSDENIED;
  }
  return args->put_Response(refusal.Get());
}

// The receipt carries what customers typed: it signs in nowhere. "If the
// host sets the Cancel property to false but does not provide either
// UserName or Password properties on the Response property, then WebView2
// will show the default authentication challenge dialog prompt to the user"
// (ICoreWebView2_10::add_BasicAuthenticationRequested, which is raised for
// Basic, Digest, NTLM and proxy challenges alike); Cancel set, "Response will
// be ignored" (ICoreWebView2BasicAuthenticationRequestedEventArgs::get_Cancel;
// both on learn.microsoft.com/microsoft-edge/webview2/reference/win32/): no
// dialog, no credentials, and the challenged request ends with its 401 or
// 407, an image or style sheet missing from the print. So no credentials
// reach the document's InPrivate profile, which goes with its controller.
// The runtime floor (guards.cpp) has the interface; a web view without it
// is no print window.
std::expected<void, std::string> refuse_sign_in(ICoreWebView2* view) {
  auto challenged = query<ICoreWebView2_10>(view, IID_ICoreWebView2_10);
  if (!challenged) return std::unexpected("this WebView2 runtime cannot refuse sign-in requests");
  auto refuse = make_handler<ICoreWebView2BasicAuthenticationRequestedEventHandler,
                             IID_ICoreWebView2BasicAuthenticationRequestedEventHandler>(
      [](ICoreWebView2*, ICoreWebView2BasicAuthenticationRequestedEventArgs* args) {
        return args != nullptr ? args->put_Cancel(TRUE) : S_OK;
      });
  EventRegistrationToken token{};
  if (const HRESULT result = challenged->add_BasicAuthenticationRequested(refuse.Get(), &token); FAILED(result)) {
    return std::unexpected(fmt::format("add_BasicAuthenticationRequested: {}", hresult_text(result)));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> attach_isolation(const std::shared_ptr<WindowShared>& window) {
  ICoreWebView2* view = window->view.Get();
  if (view == nullptr) return std::unexpected("the web view is gone");
  auto check = [](std::string_view what, HRESULT result) -> std::expected<void, std::string> {
    if (FAILED(result)) return std::unexpected(fmt::format("{}: {}", what, hresult_text(result)));
    return {};
  };
  EventRegistrationToken token{};

  auto dialogs =
      make_handler<ICoreWebView2ScriptDialogOpeningEventHandler, IID_ICoreWebView2ScriptDialogOpeningEventHandler>(
          [](ICoreWebView2*, ICoreWebView2ScriptDialogOpeningEventArgs* args) {
            return args != nullptr ? answer_dialog(args) : S_OK;
          });
  if (auto added = check("add_ScriptDialogOpening", view->add_ScriptDialogOpening(dialogs.Get(), &token)); !added) {
    return added;
  }

  auto requests =
      make_handler<ICoreWebView2WebResourceRequestedEventHandler, IID_ICoreWebView2WebResourceRequestedEventHandler>(
          [weak = std::weak_ptr<WindowShared>(window)](ICoreWebView2*,
                                                       ICoreWebView2WebResourceRequestedEventArgs* args) {
            auto shared = weak.lock();
            if (!shared || args == nullptr) return E_ACCESSDENIED;
            return answer_resource_request(shared, args);
          });
  if (auto added = check("add_WebResourceRequested", view->add_WebResourceRequested(requests.Get(), &token)); !added) {
    return added;
  }
  // Frames of other origins and workers too, where the runtime can say so.
  // The addresses the handler decides on (web_policy::isolated_may_request):
  // file: ones, and those that may name a login ('@' after "://"). "The uri
  // parameter value is a wildcard string matched against the URI of the web
  // resource request. This is a glob style wildcard string in which a * matches
  // zero or more characters" and "The matching occurs over the URI as a whole
  // string" (ICoreWebView2::AddWebResourceRequestedFilter,
  // learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2):
  // the second also takes an '@' in a path or a query, which the handler lets go.
  const auto sources = query<ICoreWebView2_22>(view, IID_ICoreWebView2_22);
  for (const wchar_t* addresses : {L"file:*", L"*://*@*"}) {
    const HRESULT result =
        sources ? sources->AddWebResourceRequestedFilterWithRequestSourceKinds(
                      addresses, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL)
                : view->AddWebResourceRequestedFilter(addresses, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    if (auto added = check("AddWebResourceRequestedFilter", result); !added) return added;
  }

  if (auto refused = refuse_sign_in(view); !refused) return refused;

  // A document that loaded before it could open the runtime's print UI.
  return add_document_script(window, "the print window's script", ignore_print_script);
}

}  // namespace corvane::platform::webview2
