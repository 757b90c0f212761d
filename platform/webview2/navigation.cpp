// Where a WebView2 web view may go: every top-level navigation and each of
// its redirects is put to the window's navigation handler in
// NavigationStarting, before the request leaves; new-window requests never
// open a window; the page-load events come from NavigationStarting and
// NavigationCompleted, and the document count from ContentLoading.
#include <fmt/format.h>

#include <cstdio>

#include "platform/opener.h"
#include "platform/webview2/app_shared.h"

namespace corvane::platform::webview2 {

using detail::Access;
using detail::WindowShared;

namespace {

// Navigations the app chose (the window's address, Window::navigate) go on
// unasked; every other one, and every redirect, is the handler's to decide.
bool permit_navigation(WindowShared& window, std::string_view address, bool redirected) {
  if (auto chosen = std::exchange(window.app_chosen_address, std::nullopt);
      chosen && !redirected && *chosen == document_address(address)) {
    return true;
  }
  if (!window.on_navigation) return true;
  auto parsed = base::Url::parse(address);
  return parsed && window.on_navigation(*parsed);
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
  if (!readable || !permit_navigation(*window, *address, redirected != FALSE)) {
    args->put_Cancel(TRUE);
    return S_OK;
  }
  // A redirect continues the load already reported.
  if (redirected == FALSE || window->started_navigation != navigation) {
    // A load still open was replaced by this one: it ends first.
    if (window->started_navigation) {
      window->started_navigation.reset();
      report_load(window, {PageLoadEvent::Kind::Finished, window->started_address, "the load was replaced"});
    }
    window->started_navigation = navigation;
    window->started_address = *address;
    report_load(window, {PageLoadEvent::Kind::Started, *address, std::nullopt});
  } else {
    window->started_address = *address;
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
    report_load(window, {PageLoadEvent::Kind::Finished, std::move(shown), std::nullopt});
    return S_OK;
  }
  if (FAILED(args->get_WebErrorStatus(&status))) status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  report_load(window, {PageLoadEvent::Kind::Finished, window->started_address, web_error_text(status)});
  return S_OK;
}

// Only a request the person made, from the top-level document, may reach
// the new-window handler; scripts and frames get nothing at all.
bool from_person_in_top_document(ICoreWebView2NewWindowRequestedEventArgs* args) {
  BOOL user_initiated = FALSE;
  if (FAILED(args->get_IsUserInitiated(&user_initiated)) || user_initiated == FALSE) return false;
  auto with_frame =
      query<ICoreWebView2NewWindowRequestedEventArgs3>(args, IID_ICoreWebView2NewWindowRequestedEventArgs3);
  ComPtr<ICoreWebView2FrameInfo> frame;
  if (!with_frame || FAILED(with_frame->get_OriginalSourceFrameInfo(frame.GetAddressOf()))) return false;
  auto frame_kind = query<ICoreWebView2FrameInfo2>(frame.Get(), IID_ICoreWebView2FrameInfo2);
  COREWEBVIEW2_FRAME_KIND kind = COREWEBVIEW2_FRAME_KIND_UNKNOWN;
  return frame_kind && SUCCEEDED(frame_kind->get_FrameKind(&kind)) && kind == COREWEBVIEW2_FRAME_KIND_MAIN_FRAME;
}

HRESULT on_new_window_requested(const std::shared_ptr<WindowShared>& window,
                                ICoreWebView2NewWindowRequestedEventArgs* args) {
  // Handled, with no new window given: WebView2 opens none.
  args->put_Handled(TRUE);
  if (!window->on_new_window || !from_person_in_top_document(args)) return S_OK;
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

void mirror_address(WindowShared& window) {
  if (!window.view) return;
  auto source = read_string([&window](LPWSTR* text) { return window.view->get_Source(text); });
  if (!source) return;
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
            // A new top-level document: replies to the one before are dropped.
            ++shared->document_serial;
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

std::string document_address(std::string_view address) {
  auto parsed = base::Url::parse(address);
  if (!parsed) return std::string(address);
  std::string href = parsed->href();
  if (const auto hash = href.find('#'); hash != std::string::npos) href.erase(hash);
  return href;
}

}  // namespace corvane::platform::webview2
