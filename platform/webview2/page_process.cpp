// When the process behind a window's page ends or hangs, from the web view's
// ProcessFailed event: which failures the app hears of, the time a hung
// page is given, and a new web view once the old one is beyond use.
//
// What the runtime says of each kind (COREWEBVIEW2_PROCESS_FAILED_KIND;
// CoreWebView2ProcessFailedKind, learn.microsoft.com/microsoft-edge/webview2/
// reference/winrt/microsoft_web_webview2_core/corewebview2processfailedkind,
// and "Handling process-related events in WebView2", learn.microsoft.com/
// microsoft-edge/webview2/concepts/process-related-events):
// - BrowserProcessExited: "The WebView automatically moves to the Closed
//   state. The app has to recreate a new WebView to recover from this
//   failure." The window makes one, from a new environment, then reports.
// - RenderProcessExited: "A new render process is created automatically and
//   navigated to an error page." Reported; the app loads its page again.
// - RenderProcessUnresponsive: "The event will continue to be raised as long
//   as the process remains unresponsive", "(for example, every 15 seconds),
//   so you need to decide the threshold for your application to act upon it."
//   The window gives the page hung_renderer_limit to answer a script of its
//   own, then ends the web view ("Alternatively, you can Close and recreate
//   the WebView", of a renderer that exited) and reports it as hung.
// - RenderProcessUnresponsive: the reference's answers are to "keep waiting
//   or reload the page, or navigate away". A reload or a navigation is
//   carried out by the hung renderer itself (the old document's unload
//   handlers run first), so one that never answers again never gets that
//   far; the window closes and recreates the web view instead, whose Close
//   "won't trigger the beforeunload event", the answer the reference gives
//   an exited renderer, and the app loads the page again.
// - FrameRenderProcessExited: "The process exit does not affect the
//   top-level document, only a subset of the subframes within it", which the
//   runtime replaces with an error page; the app "can communicate with the
//   main frame to recover content" (COREWEBVIEW2_PROCESS_FAILED_KIND,
//   learn.microsoft.com/microsoft-edge/webview2/reference/win32/
//   webview2-idl): the panel's page hears it as the DOM event
//   corvaneframeprocessended on `window` (demo/corvane.d.ts), so that it can
//   load a payment frame again.
// - GpuProcessExited "is auto-recoverable", UtilityProcessExited "is not
//   fatal and is auto-recoverable", and the plug-in, sandbox helper and
//   unknown processes' exits "are not fatal and your application does not
//   need to handle recovery for any of them": not reported.
#include <fmt/format.h>

#include "base/json.h"
#include "platform/webview2/app_shared.h"

namespace corvane::platform::webview2 {

using detail::WindowShared;

namespace {

// As long as the GTK backend waits for a web process that stopped answering.
constexpr UINT hung_renderer_limit_milliseconds = 10'000;

// Answers at once in any document that runs scripts at all.
constexpr const wchar_t* probe_script = L"0";

// The frames the page hears of, and the length of a name or address it is
// told: a page of many frames gets the first of them.
constexpr std::size_t frames_told_at_most = 32;
constexpr std::size_t frame_text_at_most = 2048;

std::string_view reason_name(std::optional<COREWEBVIEW2_PROCESS_FAILED_REASON> reason) {
  switch (reason.value_or(COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED)) {
    case COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED: return "crashed";
    case COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY: return "out-of-memory";
    case COREWEBVIEW2_PROCESS_FAILED_REASON_TERMINATED: return "terminated";
    default: return "ended";
  }
}

std::string bounded(std::expected<std::string, std::string> text) {
  if (!text) return {};
  if (text->size() > frame_text_at_most) text->resize(frame_text_at_most);
  // A cut in the middle of a UTF-8 sequence is dropped with it.
  while (!text->empty() && (static_cast<unsigned char>(text->back()) & 0xC0) == 0x80) text->pop_back();
  if (!text->empty() && static_cast<unsigned char>(text->back()) >= 0xC0) text->pop_back();
  return std::move(*text);
}

// "The collection of FrameInfos for frames in the ICoreWebView2 that were
// being rendered by the failed process" (ICoreWebView2ProcessFailedEventArgs2::
// get_FrameInfosForFailedProcess): each one's name and address.
base::Json failed_frames(ICoreWebView2ProcessFailedEventArgs2* detailed) {
  base::Json frames = base::Json::array();
  ComPtr<ICoreWebView2FrameInfoCollection> collection;
  ComPtr<ICoreWebView2FrameInfoCollectionIterator> iterator;
  if (detailed == nullptr || FAILED(detailed->get_FrameInfosForFailedProcess(collection.GetAddressOf())) ||
      !collection || FAILED(collection->GetIterator(iterator.GetAddressOf())) || !iterator) {
    return frames;
  }
  BOOL has_current = FALSE;
  while (frames.size() < frames_told_at_most && SUCCEEDED(iterator->get_HasCurrent(&has_current)) && has_current) {
    ComPtr<ICoreWebView2FrameInfo> frame;
    if (SUCCEEDED(iterator->GetCurrent(frame.GetAddressOf())) && frame) {
      frames.push_back({{"name", bounded(read_string([&frame](LPWSTR* text) { return frame->get_Name(text); }))},
                        {"source", bounded(read_string([&frame](LPWSTR* text) { return frame->get_Source(text); }))}});
    }
    BOOL moved = FALSE;
    if (FAILED(iterator->MoveNext(&moved)) || !moved) break;
  }
  return frames;
}

// Tells the panel's page that frames of it lost their renderer. Its page
// only: no isolated document (it has no one to tell) and no page of the
// app's own.
void tell_page_of_frames(WindowShared& window, std::optional<COREWEBVIEW2_PROCESS_FAILED_REASON> reason,
                         ICoreWebView2ProcessFailedEventArgs2* detailed) {
  if (window.isolated_document || window.showing_own_page || !window.view) return;
  const base::Json detail = {{"reason", reason_name(reason)}, {"frames", failed_frames(detailed)}};
  const std::string script =
      fmt::format("window.dispatchEvent(new CustomEvent(\"corvaneframeprocessended\", {{detail: {}}}));",
                  base::to_json_text(detail));
  // A page that cannot be told now keeps its error pages; nothing else is lost.
  auto done = make_handler<ICoreWebView2ExecuteScriptCompletedHandler, IID_ICoreWebView2ExecuteScriptCompletedHandler>(
      [](HRESULT, LPCWSTR) {});
  (void)window.view->ExecuteScript(to_utf16(script).c_str(), done.Get());
}

void report_end(WindowShared& window, PageProcessEnd why) {
  if (window.on_page_process_ended) window.on_page_process_ended(why);
}

void stop_hang_timing(WindowShared& window) {
  window.hang_probe.reset();
  if (window.window != nullptr) KillTimer(window.window, hung_renderer_timer);
}

// The page's renderer stopped answering: a script is sent that it answers
// as soon as it is itself again; a limit counts from now. Repeats of the
// event while the limit runs change nothing. A window whose app would not
// hear of it, as on GTK, leaves the page to the runtime.
void renderer_unresponsive(const std::shared_ptr<WindowShared>& window) {
  if (window->hang_probe || window->window == nullptr || !window->on_page_process_ended) return;
  const std::uint64_t probe = ++window->hang_probes;
  auto answered = make_handler<ICoreWebView2ExecuteScriptCompletedHandler, IID_ICoreWebView2ExecuteScriptCompletedHandler>(
      [weak = std::weak_ptr<WindowShared>(window), probe](HRESULT result, LPCWSTR) {
        auto shared = weak.lock();
        // A failed script is no answer: the renderer may have gone with it.
        if (shared && SUCCEEDED(result) && shared->hang_probe == probe) stop_hang_timing(*shared);
      });
  window->hang_probe = probe;
  // A probe that cannot be sent leaves the limit to decide.
  (void)window->view->ExecuteScript(probe_script, answered.Get());
  SetTimer(window->window, hung_renderer_timer, hung_renderer_limit_milliseconds, nullptr);
}

// The window kept ready has no page of the app's yet, and no one to tell: a
// renderer that exited or stopped answering, or a browser that exited, gets
// it a new web view now, not when the next job would find it beyond use
// (a renderer made anew shows "an error page", and a hung one may never
// load the document). Not inside the failed web view's own handler.
void replace_waiting_spare(const std::shared_ptr<WindowShared>& window, COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED &&
      kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED &&
      kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
    return;
  }
  post_to_ui(*window, [weak = std::weak_ptr<WindowShared>(window), failed = window->view,
                       browser_gone = kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED] {
    auto shared = weak.lock();
    // Replaced already: the event came again.
    if (!shared || shared->window == nullptr || shared->view != failed) return;
    // Taken meanwhile: its document may be loading in the renderer made
    // anew, whose error page fails the job's load. A browser that exited
    // is beyond use for anyone: the load under way ends as failed.
    if (!is_isolated_spare(*shared) && !browser_gone) return;
    replace_web_view(shared, browser_gone);
  });
}

HRESULT process_failed(const std::shared_ptr<WindowShared>& window, ICoreWebView2* sender,
                       ICoreWebView2ProcessFailedEventArgs* args) {
  // A web view the window has let go of (it hung, or its browser went): its
  // end was reported when it was let go.
  if (!window->view || sender != window->view.Get()) return S_OK;
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
  if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
  if (is_isolated_spare(*window)) {
    replace_waiting_spare(window, kind);
    return S_OK;
  }
  if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
    renderer_unresponsive(window);
    return S_OK;
  }
  std::optional<COREWEBVIEW2_PROCESS_FAILED_REASON> reason;
  auto detailed = query<ICoreWebView2ProcessFailedEventArgs2>(args, IID_ICoreWebView2ProcessFailedEventArgs2);
  if (detailed) {
    COREWEBVIEW2_PROCESS_FAILED_REASON given = COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED;
    if (SUCCEEDED(detailed->get_Reason(&given))) reason = given;
  }
  if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED) {
    tell_page_of_frames(*window, reason, detailed.Get());
    return S_OK;
  }
  const auto why = page_process_end_of(kind, reason);
  if (!why) return S_OK;
  // The page's renderer is gone either way: a limit running for it is over,
  // and its document has ended now, not when a page is shown again (a
  // renderer made anew shows "an error page"; a browser's exit waits for a
  // new web view): its device streams let their devices go at once.
  stop_hang_timing(*window);
  begin_top_level_document(*window);
  if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
    report_end(*window, *why);
    return S_OK;
  }
  // Not inside the closed web view's own handler: after it has returned.
  post_to_ui(*window, [weak = std::weak_ptr<WindowShared>(window), why = *why] {
    auto shared = weak.lock();
    if (!shared || shared->window == nullptr) return;
    replace_web_view(shared, true);
    report_end(*shared, why);
  });
  return S_OK;
}

}  // namespace

std::optional<PageProcessEnd> page_process_end_of(COREWEBVIEW2_PROCESS_FAILED_KIND kind,
                                                  std::optional<COREWEBVIEW2_PROCESS_FAILED_REASON> reason) {
  if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED &&
      kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
    return std::nullopt;
  }
  // "The following ProcessFailedKind values always return the indicated
  // reason value: BrowserProcessExited | Unexpected"
  // (CoreWebView2ProcessFailedEventArgs.Reason, learn.microsoft.com/dotnet/
  // api/microsoft.web.webview2.core.corewebview2processfailedeventargs.reason):
  // the browser's exit says nothing of why.
  if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) return PageProcessEnd::Ended;
  // COREWEBVIEW2_PROCESS_FAILED_REASON, from ICoreWebView2ProcessFailedEventArgs2;
  // an older runtime says nothing of why.
  switch (reason.value_or(COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED)) {
    case COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED:  // "The process crashed."
      return PageProcessEnd::Crashed;
    case COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY:  // "...died due to running out of memory."
      return PageProcessEnd::OutOfMemory;
    // "The process became unresponsive. This only applies to the main
    // frame's render process": the runtime ended it for hanging.
    case COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE:
      return PageProcessEnd::Unresponsive;
    // "The process was terminated. For example, from Task Manager", and the
    // ends the runtime tells no more of (unexpected, failed to launch, a
    // normal or abnormal exit, a code integrity failure).
    default:
      return PageProcessEnd::Ended;
  }
}

std::expected<void, std::string> attach_process_watch(const std::shared_ptr<WindowShared>& window) {
  ICoreWebView2* view = window->view.Get();
  if (view == nullptr) return std::unexpected("the web view is gone");
  auto failed = make_handler<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler>(
      [weak = std::weak_ptr<WindowShared>(window)](ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) {
        auto shared = weak.lock();
        if (!shared || args == nullptr) return S_OK;
        return process_failed(shared, sender, args);
      });
  EventRegistrationToken token{};
  if (const HRESULT result = view->add_ProcessFailed(failed.Get(), &token); FAILED(result)) {
    return std::unexpected(fmt::format("add_ProcessFailed: {}", hresult_text(result)));
  }
  return {};
}

void hung_renderer_limit_reached(const std::shared_ptr<WindowShared>& window) {
  if (window->window != nullptr) KillTimer(window->window, hung_renderer_timer);
  // It answered, or its end was reported, meanwhile.
  if (!std::exchange(window->hang_probe, std::nullopt)) return;
  replace_web_view(window, false);
  report_end(*window, PageProcessEnd::Unresponsive);
}

}  // namespace corvane::platform::webview2
