#include "webview2_fakes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace corvane::webview2_test {

using platform::detail::AppShared;
using platform::detail::WindowShared;

std::vector<std::string>& stub_calls() {
  static std::vector<std::string> calls;
  return calls;
}

void stub_called(const char* method) { stub_calls().emplace_back(method); }

LPWSTR co_string(std::wstring_view text) {
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  std::memcpy(copy, text.data(), text.size() * sizeof(wchar_t));
  copy[text.size()] = L'\0';
  return copy;
}

HRESULT give_string(std::wstring_view text, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = co_string(text);
  return S_OK;
}

HRESULT FakePrintSettings::put_PrinterName(LPCWSTR value) {
  // The bytes as they arrive, so a test sees the UTF-16 itself.
  std::string units;
  for (const wchar_t* unit = value; unit != nullptr && *unit != L'\0'; ++unit) {
    units += fmt::format("{}{:04X}", units.empty() ? "" : " ", static_cast<unsigned>(*unit));
  }
  return put("PrinterName", units);
}

std::string FakePrintSettings::inches(double value) { return fmt::format("{:.4f}", value); }

HRESULT FakePrintSettings::put(std::string property, std::string value) {
  const bool fails = property == failing_property;
  calls.push_back({std::move(property), std::move(value)});
  return fails ? E_INVALIDARG : S_OK;
}

FakeWebView::FakeWebView() : settings(make_com<FakeSettings>()) {}

HRESULT FakeWebView::get_Settings(ICoreWebView2Settings** out) { return give(settings, out); }

HRESULT FakeWebView::Navigate(LPCWSTR uri) {
  navigations.emplace_back(uri);
  return S_OK;
}

HRESULT FakeWebView::NavigateToString(LPCWSTR html) {
  pages_shown.emplace_back(html);
  return navigate_to_string_result;
}

HRESULT FakeWebView::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* completed) {
  document_scripts.emplace_back(script);
  if (completed != nullptr) script_completions.emplace_back(completed);
  return S_OK;
}

void FakeWebView::confirm_scripts(HRESULT result) {
  for (auto& completed : std::exchange(script_completions, {})) {
    completed->Invoke(result, SUCCEEDED(result) ? L"script-id" : nullptr);
  }
  if (!hold_clearing) profile->complete_clears();
}

HRESULT FakeWebView::PostWebMessageAsJson(LPCWSTR json) {
  posted_messages.emplace_back(json);
  return S_OK;
}

HRESULT FakeWebView::ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) {
  executed_scripts.emplace_back(script);
  if (FAILED(script_result)) return script_result;
  script_completed = handler;
  return S_OK;
}

HRESULT FakeWebView::Print(ICoreWebView2PrintSettings* print_settings, ICoreWebView2PrintCompletedHandler* handler) {
  printed_with.push_back(print_settings);
  if (FAILED(print_result)) return print_result;
  // "If Print is called while a Print ... job is in progress, the completed
  // handler is immediately invoked with E_ABORT and printStatus is
  // COREWEBVIEW2_PRINT_STATUS_OTHER_ERROR" (ICoreWebView2_16::Print, the
  // SDK's WebView2.idl); the other failures (E_INVALIDARG for "invalid
  // settings for a given printer") come through the completion the test calls.
  if (print_completed && print_in_progress && handler != nullptr) {
    return handler->Invoke(E_ABORT, COREWEBVIEW2_PRINT_STATUS_OTHER_ERROR);
  }
  // In progress until the test completes it (or lets go of it, as WebView2
  // may): the handler is wrapped to know.
  print_in_progress = handler != nullptr;
  if (handler == nullptr) {
    print_completed = nullptr;
    return S_OK;
  }
  print_completed = platform::webview2::make_handler<ICoreWebView2PrintCompletedHandler,
                                                     IID_ICoreWebView2PrintCompletedHandler>(
      [this, inner = ComPtr<ICoreWebView2PrintCompletedHandler>(handler)](HRESULT error,
                                                                          COREWEBVIEW2_PRINT_STATUS status) {
        print_in_progress = false;
        return inner->Invoke(error, status);
      });
  return S_OK;
}

HRESULT FakeWebView::CallDevToolsProtocolMethod(LPCWSTR method, LPCWSTR parameters,
                                                ICoreWebView2CallDevToolsProtocolMethodCompletedHandler* handler) {
  devtools_calls.emplace_back(method != nullptr ? method : L"", parameters != nullptr ? parameters : L"");
  if (FAILED(devtools_result)) return devtools_result;
  devtools_completed = handler;
  return S_OK;
}

HRESULT FakeWebView::add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                            EventRegistrationToken*) {
  web_message_received = handler;
  return S_OK;
}

HRESULT FakeWebView::add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                            EventRegistrationToken*) {
  navigation_starting = handler;
  return S_OK;
}

HRESULT FakeWebView::add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                            EventRegistrationToken*) {
  new_window_requested = handler;
  return S_OK;
}

HRESULT FakeWebView::add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* handler, EventRegistrationToken*) {
  content_loading = handler;
  return S_OK;
}

HRESULT FakeWebView::add_SourceChanged(ICoreWebView2SourceChangedEventHandler* handler, EventRegistrationToken*) {
  source_changed = handler;
  return S_OK;
}

HRESULT FakeWebView::add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                             EventRegistrationToken*) {
  navigation_completed = handler;
  return S_OK;
}

namespace {
// A collection "of FrameInfos" and its iterator: HasCurrent, GetCurrent and
// MoveNext, which "returns FALSE if there are no more" (ICoreWebView2FrameInfoCollectionIterator).
class FakeFrameInfos final
    : public ComObject<Stub<ICoreWebView2FrameInfoCollectionIterator>, IID_ICoreWebView2FrameInfoCollectionIterator> {
 public:
  explicit FakeFrameInfos(const std::vector<std::pair<std::wstring, std::wstring>>& frames) {
    for (const auto& [name, source] : frames) frames_.push_back(make_com<FakeFrameInfo>(source, name));
  }
  HRESULT STDMETHODCALLTYPE get_HasCurrent(BOOL* out) override {
    *out = next_ < frames_.size() ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetCurrent(ICoreWebView2FrameInfo** out) override {
    if (next_ >= frames_.size()) return E_FAIL;
    return give(frames_[next_], out);
  }
  HRESULT STDMETHODCALLTYPE MoveNext(BOOL* out) override {
    if (next_ < frames_.size()) ++next_;
    *out = next_ < frames_.size() ? TRUE : FALSE;
    return S_OK;
  }

 private:
  std::vector<ComPtr<FakeFrameInfo>> frames_;
  std::size_t next_ = 0;
};

class FakeFrameInfoCollection final
    : public ComObject<Stub<ICoreWebView2FrameInfoCollection>, IID_ICoreWebView2FrameInfoCollection> {
 public:
  explicit FakeFrameInfoCollection(std::vector<std::pair<std::wstring, std::wstring>> frames)
      : frames_(std::move(frames)) {}
  HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2FrameInfoCollectionIterator** out) override {
    return give(make_com<FakeFrameInfos>(frames_), out);
  }

 private:
  std::vector<std::pair<std::wstring, std::wstring>> frames_;
};
}  // namespace

FakeProcessFailed::FakeProcessFailed(COREWEBVIEW2_PROCESS_FAILED_KIND kind,
                                     std::optional<COREWEBVIEW2_PROCESS_FAILED_REASON> reason,
                                     std::vector<std::pair<std::wstring, std::wstring>> frames)
    : kind_(kind), reason_(reason), frames_(std::move(frames)) {
  const bool reason_fixed_by_kind = kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED ||
                                    kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE;
  const auto fixed = kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED
                         ? COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED
                         : COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE;
  if (reason_fixed_by_kind && reason && *reason != fixed) {
    std::fprintf(stderr, "FakeProcessFailed: kind %d always has the reason %d, not %d\n", static_cast<int>(kind),
                 static_cast<int>(fixed), static_cast<int>(*reason));
    std::abort();
  }
}

HRESULT FakeProcessFailed::get_FrameInfosForFailedProcess(ICoreWebView2FrameInfoCollection** out) {
  return give(make_com<FakeFrameInfoCollection>(frames_), out);
}

HRESULT FakeProcessFailed::QueryInterface(REFIID iid, void** object) {
  if (iid == IID_ICoreWebView2ProcessFailedEventArgs2 && !reason_) {
    if (object != nullptr) *object = nullptr;
    return E_NOINTERFACE;
  }
  return ComObject::QueryInterface(iid, object);
}

HRESULT FakeProcessFailed::get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) {
  if (out == nullptr) return E_POINTER;
  *out = kind_;
  return S_OK;
}

HRESULT FakeProcessFailed::get_Reason(COREWEBVIEW2_PROCESS_FAILED_REASON* out) {
  if (out == nullptr || !reason_) return E_POINTER;
  *out = *reason_;
  return S_OK;
}

HRESULT FakeController::get_CoreWebView2(ICoreWebView2** out) { return give(view_, out); }

HRESULT FakeController::Close() {
  ++closed;
  if (auto* fake = dynamic_cast<FakeWebView*>(view_.Get())) fake->close();
  return S_OK;
}

void FakeWebView::close() {
  closed = true;
  basic_authentication_requested.Reset();
  download_starting.Reset();
  launching_external_uri_scheme.Reset();
  web_message_received.Reset();
  navigation_starting.Reset();
  frame_navigation_starting.Reset();
  script_dialog_opening.Reset();
  web_resource_requested.Reset();
  certificate_error_detected.Reset();
  new_window_requested.Reset();
  content_loading.Reset();
  source_changed.Reset();
  navigation_completed.Reset();
  process_failed.Reset();
}

namespace {

bool refused(const std::vector<IID>& missing, REFIID iid, void** object) {
  if (std::ranges::find(missing, iid) == missing.end()) return false;
  if (object != nullptr) *object = nullptr;
  return true;
}

}  // namespace

HRESULT FakeWebView::QueryInterface(REFIID iid, void** object) {
  return refused(missing_interfaces, iid, object) ? E_NOINTERFACE : ComObject::QueryInterface(iid, object);
}

HRESULT FakePrintSettings::QueryInterface(REFIID iid, void** object) {
  return refused(missing_interfaces, iid, object) ? E_NOINTERFACE : ComObject::QueryInterface(iid, object);
}

HRESULT FakeEnvironment::QueryInterface(REFIID iid, void** object) {
  return refused(missing_interfaces, iid, object) ? E_NOINTERFACE : ComObject::QueryInterface(iid, object);
}

namespace {
class FakeBrowserExited final : public ComObject<Stub<ICoreWebView2BrowserProcessExitedEventArgs>,
                                                 IID_ICoreWebView2BrowserProcessExitedEventArgs> {
 public:
  HRESULT STDMETHODCALLTYPE get_BrowserProcessExitKind(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND* out) override {
    *out = COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED;
    return S_OK;
  }
};
}  // namespace

void FakeEnvironment::browser_exits() {
  auto args = make_com<FakeBrowserExited>();
  for (const auto& handler : browser_process_exited) handler->Invoke(this, args.Get());
}

HRESULT FakeEnvironment::CreatePrintSettings(ICoreWebView2PrintSettings** out) {
  made.push_back(make_com<FakePrintSettings>());
  made.back()->missing_interfaces = missing_interfaces;
  return give(made.back(), out);
}

void pump_ui() {
  MSG message{};
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

FakeApp::FakeApp() : shared(std::make_shared<AppShared>()) {
  shared->identifier = "io.corvane.test";
  shared->capabilities.push_back({{"bridge_info", "print_raw", "print_html"}, "main", {panel_origin, staging_origin}});
  if (auto opened = platform::webview2::open_ui_queue(*shared); !opened) {
    std::fprintf(stderr, "the UI queue: %s\n", opened.error().c_str());
    std::abort();
  }
}

FakeApp::~FakeApp() {
  pump_ui();
  for (const auto& window : windows) {
    window->view.Reset();
    window->controller.Reset();
    window->on_navigation = nullptr;
    window->on_navigation_refused = nullptr;
    window->on_new_window = nullptr;
    window->on_page_load = nullptr;
    window->on_load_failed = nullptr;
    window->on_page_process_ended = nullptr;
  }
  shared->command_handler = nullptr;
  shared->environment.Reset();
  platform::webview2::close_ui_queue(*shared);
}

std::shared_ptr<WindowShared> FakeApp::isolated_window(const std::string& label, ComPtr<FakeWebView> view,
                                                       const std::string& document,
                                                       ComPtr<FakeEnvironment> environment) {
  shared->environment = ComPtr<ICoreWebView2Environment>(environment.Get());
  return window(label, std::move(view), std::nullopt, document);
}

std::shared_ptr<WindowShared> FakeApp::window(const std::string& label, ComPtr<FakeWebView> view,
                                              std::optional<std::string> pending_address,
                                              std::optional<std::string> isolated_document) {
  auto window = std::make_shared<WindowShared>();
  window->label = label;
  window->app = shared;
  window->pending_address = std::move(pending_address);
  window->isolated_document = std::move(isolated_document);
  {
    const std::lock_guard lock(shared->windows_mutex);
    shared->windows.emplace(label, window);
  }
  windows.push_back(window);
  auto controller = make_com<FakeController>(ComPtr<ICoreWebView2>(view.Get()));
  if (auto attached = platform::webview2::attach_web_view(window, controller); !attached) {
    std::fprintf(stderr, "attach_web_view: %s\n", attached.error().c_str());
    std::abort();
  }
  view->confirm_scripts();  // as the runtime does soon after
  platform::webview2::mirror_address(*window);  // as the view's first SourceChanged would
  return window;
}

}  // namespace corvane::webview2_test
