// Small fakes of the WebView2 COM objects the backend talks to: each one
// answers the few methods the backend calls and records them; every other
// method is a stub that reports its name (see webview2_stubs.py).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/webview2/app_shared.h"
#include "webview2_stubs.h"

namespace corvane::webview2_test {

using platform::webview2::ComObject;
using platform::webview2::ComPtr;
using platform::webview2::make_com;

// The names of the stub methods called since the last clear.
std::vector<std::string>& stub_calls();

// A string the backend frees with CoTaskMemFree, as WebView2's are.
LPWSTR co_string(std::wstring_view text);
HRESULT give_string(std::wstring_view text, LPWSTR* out);

// Hands out `object` as the interface `Interface` it derives from (ComPtr's
// CopyTo would ask __uuidof, which MinGW's WebView2 interfaces lack).
template <typename Interface, typename T>
HRESULT give(const ComPtr<T>& object, Interface** out) {
  if (out == nullptr) return E_POINTER;
  *out = object.Get();
  if (*out != nullptr) (*out)->AddRef();
  return S_OK;
}

class FakeSettings final : public ComObject<Stub<ICoreWebView2Settings3>, IID_ICoreWebView2Settings,
                                            IID_ICoreWebView2Settings2, IID_ICoreWebView2Settings3> {
 public:
  std::map<std::string, BOOL> values;

  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL value) override {
    return put("AreHostObjectsAllowed", value);
  }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL value) override { return put("IsWebMessageEnabled", value); }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) override { return put("AreDevToolsEnabled", value); }
  HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL value) override {
    return put("AreBrowserAcceleratorKeysEnabled", value);
  }
  HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL value) override {
    return put("IsBuiltInErrorPageEnabled", value);
  }
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL value) override {
    return put("AreDefaultScriptDialogsEnabled", value);
  }

 private:
  HRESULT put(const char* name, BOOL value) {
    values[name] = value;
    return S_OK;
  }
};

// One put_ call on the print settings: the property and its value.
struct SettingsCall {
  std::string property;
  std::string value;
  friend bool operator==(const SettingsCall&, const SettingsCall&) = default;
};

class FakePrintSettings final : public ComObject<Stub<ICoreWebView2PrintSettings2>, IID_ICoreWebView2PrintSettings,
                                                 IID_ICoreWebView2PrintSettings2> {
 public:
  std::vector<SettingsCall> calls;
  std::string failing_property;  // this put_ fails with E_INVALIDARG
  std::vector<IID> missing_interfaces;  // as FakeWebView's
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;

  HRESULT STDMETHODCALLTYPE put_Orientation(COREWEBVIEW2_PRINT_ORIENTATION value) override {
    return put("Orientation", value == COREWEBVIEW2_PRINT_ORIENTATION_LANDSCAPE ? "landscape" : "portrait");
  }
  HRESULT STDMETHODCALLTYPE put_ShouldPrintHeaderAndFooter(BOOL value) override {
    return put("ShouldPrintHeaderAndFooter", value ? "TRUE" : "FALSE");
  }
  HRESULT STDMETHODCALLTYPE put_ShouldPrintBackgrounds(BOOL value) override {
    return put("ShouldPrintBackgrounds", value ? "TRUE" : "FALSE");
  }
  HRESULT STDMETHODCALLTYPE put_ScaleFactor(double value) override { return put("ScaleFactor", inches(value)); }
  HRESULT STDMETHODCALLTYPE put_MarginTop(double value) override { return put("MarginTop", inches(value)); }
  HRESULT STDMETHODCALLTYPE put_MarginBottom(double value) override { return put("MarginBottom", inches(value)); }
  HRESULT STDMETHODCALLTYPE put_MarginLeft(double value) override { return put("MarginLeft", inches(value)); }
  HRESULT STDMETHODCALLTYPE put_MarginRight(double value) override { return put("MarginRight", inches(value)); }
  HRESULT STDMETHODCALLTYPE put_PageWidth(double value) override { return put("PageWidth", inches(value)); }
  HRESULT STDMETHODCALLTYPE put_PageHeight(double value) override { return put("PageHeight", inches(value)); }
  HRESULT STDMETHODCALLTYPE put_MediaSize(COREWEBVIEW2_PRINT_MEDIA_SIZE value) override {
    return put("MediaSize", value == COREWEBVIEW2_PRINT_MEDIA_SIZE_CUSTOM ? "custom" : "default");
  }
  HRESULT STDMETHODCALLTYPE put_PrinterName(LPCWSTR value) override;
  HRESULT STDMETHODCALLTYPE put_Copies(INT32 value) override { return put("Copies", std::to_string(value)); }

 private:
  static std::string inches(double value);
  HRESULT put(std::string property, std::string value);
};

// A web view's profile. ClearBrowsingDataAll "clears the entirety of the data
// associated with the profile it is called on" and completes through its
// handler (ICoreWebView2Profile2, learn.microsoft.com/microsoft-edge/webview2/
// reference/win32/icorewebview2profile2): held here until complete_clears().
class FakeProfile final
    : public ComObject<Stub<ICoreWebView2Profile2>, IID_ICoreWebView2Profile, IID_ICoreWebView2Profile2> {
 public:
  std::vector<ComPtr<ICoreWebView2ClearBrowsingDataCompletedHandler>> clears;
  int cleared = 0;
  HRESULT STDMETHODCALLTYPE ClearBrowsingDataAll(ICoreWebView2ClearBrowsingDataCompletedHandler* handler) override {
    clears.emplace_back(handler);
    return S_OK;
  }
  void complete_clears(HRESULT result = S_OK) {
    for (auto& completed : std::exchange(clears, {})) {
      if (SUCCEEDED(result)) ++cleared;
      completed->Invoke(result);
    }
  }
};

class FakeWebView final : public ComObject<Stub<ICoreWebView2_18>, IID_ICoreWebView2, IID_ICoreWebView2_4,
                                           IID_ICoreWebView2_10, IID_ICoreWebView2_13, IID_ICoreWebView2_14,
                                           IID_ICoreWebView2_16, IID_ICoreWebView2_18> {
 public:
  FakeWebView();

  // Its controller closed it: its event handlers are let go of (FakeController::Close).
  bool closed = false;
  void close();

  // ICoreWebView2_13's profile. confirm_scripts() completes its clearing
  // too, unless `hold_clearing` keeps it for the test to complete.
  ComPtr<FakeProfile> profile = make_com<FakeProfile>();
  bool hold_clearing = false;
  HRESULT STDMETHODCALLTYPE get_Profile(ICoreWebView2Profile** out) override { return give(profile, out); }

  // Sign-in challenges (ICoreWebView2_10): the test raises them.
  ComPtr<ICoreWebView2BasicAuthenticationRequestedEventHandler> basic_authentication_requested;
  HRESULT STDMETHODCALLTYPE add_BasicAuthenticationRequested(
      ICoreWebView2BasicAuthenticationRequestedEventHandler* handler, EventRegistrationToken*) override {
    basic_authentication_requested = handler;
    return S_OK;
  }

  // Answered E_NOINTERFACE, as by an older runtime.
  std::vector<IID> missing_interfaces;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ComPtr<ICoreWebView2DownloadStartingEventHandler> download_starting;
  ComPtr<ICoreWebView2LaunchingExternalUriSchemeEventHandler> launching_external_uri_scheme;
  HRESULT STDMETHODCALLTYPE add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler* handler,
                                                 EventRegistrationToken*) override {
    download_starting = handler;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_LaunchingExternalUriScheme(ICoreWebView2LaunchingExternalUriSchemeEventHandler* handler,
                                                           EventRegistrationToken*) override {
    launching_external_uri_scheme = handler;
    return S_OK;
  }

  std::wstring source = L"about:blank";
  std::vector<std::wstring> document_scripts;
  // A script is "applied asynchronously" (AddScriptToExecuteOnDocumentCreated,
  // WebView2 reference): its completion waits here until confirm_scripts(),
  // which completes the profile's clearing as well (unless held).
  std::vector<ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>> script_completions;
  void confirm_scripts(HRESULT result = S_OK);
  std::vector<std::wstring> posted_messages;
  std::vector<std::wstring> navigations;
  std::vector<std::wstring> executed_scripts;
  std::vector<ICoreWebView2PrintSettings*> printed_with;
  HRESULT print_result = S_OK;
  bool print_in_progress = false;  // a Print whose completion has not been called
  HRESULT script_result = S_OK;  // what ExecuteScript returns; a failure keeps no handler
  ComPtr<FakeSettings> settings;

  std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> resource_filters;

  ComPtr<ICoreWebView2WebMessageReceivedEventHandler> web_message_received;
  ComPtr<ICoreWebView2NavigationStartingEventHandler> navigation_starting;
  ComPtr<ICoreWebView2NavigationStartingEventHandler> frame_navigation_starting;
  ComPtr<ICoreWebView2ScriptDialogOpeningEventHandler> script_dialog_opening;
  ComPtr<ICoreWebView2WebResourceRequestedEventHandler> web_resource_requested;
  ComPtr<ICoreWebView2ServerCertificateErrorDetectedEventHandler> certificate_error_detected;
  ComPtr<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested;
  ComPtr<ICoreWebView2ContentLoadingEventHandler> content_loading;
  ComPtr<ICoreWebView2SourceChangedEventHandler> source_changed;
  ComPtr<ICoreWebView2NavigationCompletedEventHandler> navigation_completed;
  ComPtr<ICoreWebView2ExecuteScriptCompletedHandler> script_completed;
  ComPtr<ICoreWebView2PrintCompletedHandler> print_completed;
  ComPtr<ICoreWebView2ProcessFailedEventHandler> process_failed;

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return give_string(source, out); }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
  // Records the page. "Initiates a navigation to htmlContent as source HTML
  // of a new document" (CoreWebView2.NavigateToString, learn.microsoft.com/
  // dotnet/api/microsoft.web.webview2.core.corewebview2.navigatetostring):
  // its events come later, as for Navigate, and the test raises them. "The
  // origin of the new page is about:blank"; which address its
  // NavigationStarting and Source report, the reference does not say, so
  // the tests raise both about:blank and a data: address.
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override;
  std::vector<std::wstring> pages_shown;
  HRESULT navigate_to_string_result = S_OK;  // "may not be larger than 2 MB": a failure to give
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override;
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE Print(ICoreWebView2PrintSettings* print_settings,
                                  ICoreWebView2PrintCompletedHandler* handler) override;
  // Records the method and its parameters and keeps the handler for the test
  // to answer: the call "Runs an asynchronous DevToolsProtocol method" and
  // "will return the method's return object as a JSON string"
  // (CoreWebView2.CallDevToolsProtocolMethodAsync, learn.microsoft.com/dotnet/
  // api/microsoft.web.webview2.core.corewebview2.calldevtoolsprotocolmethodasync).
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(
      LPCWSTR method, LPCWSTR parameters, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler* handler) override;
  std::vector<std::pair<std::wstring, std::wstring>> devtools_calls;  // method, parameters
  HRESULT devtools_result = S_OK;  // what CallDevToolsProtocolMethod returns; a failure keeps no handler
  ComPtr<ICoreWebView2CallDevToolsProtocolMethodCompletedHandler> devtools_completed;
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                   EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                   EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                   EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* handler,
                                               EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler* handler,
                                              EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                    EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                              EventRegistrationToken*) override {
    process_failed = handler;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                        EventRegistrationToken*) override {
    frame_navigation_starting = handler;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler* handler,
                                                    EventRegistrationToken*) override {
    script_dialog_opening = handler;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                     EventRegistrationToken*) override {
    web_resource_requested = handler;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_ServerCertificateErrorDetected(
      ICoreWebView2ServerCertificateErrorDetectedEventHandler* handler, EventRegistrationToken*) override {
    certificate_error_detected = handler;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                          COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    resource_filters.emplace_back(uri, context);
    return S_OK;
  }
};

// A web view of a runtime older than the print API.
class FakeOldWebView final : public ComObject<Stub<ICoreWebView2_16>, IID_ICoreWebView2> {};

class FakeController final : public ComObject<Stub<ICoreWebView2Controller>, IID_ICoreWebView2Controller> {
 public:
  explicit FakeController(ComPtr<ICoreWebView2> view) : view_(std::move(view)) {}

  int closed = 0;
  int focus_moves = 0;
  RECT bounds{};

  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override;
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override {
    bounds = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
    ++focus_moves;
    return S_OK;
  }
  // "After running Close, most methods will fail and event handlers stop
  // running" (ICoreWebView2Controller::Close, learn.microsoft.com/
  // microsoft-edge/webview2/reference/win32/icorewebview2controller): the
  // web view lets go of its event handlers, and a test finds them gone.
  HRESULT STDMETHODCALLTYPE Close() override;

 private:
  ComPtr<ICoreWebView2> view_;
};

class FakeControllerOptions final
    : public ComObject<Stub<ICoreWebView2ControllerOptions>, IID_ICoreWebView2ControllerOptions> {
 public:
  std::wstring profile;
  std::optional<BOOL> in_private;
  HRESULT STDMETHODCALLTYPE put_ProfileName(LPCWSTR value) override {
    profile = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsInPrivateModeEnabled(BOOL value) override {
    in_private = value;
    return S_OK;
  }
};

class FakeWebResourceResponse final
    : public ComObject<Stub<ICoreWebView2WebResourceResponse>, IID_ICoreWebView2WebResourceResponse> {
 public:
  explicit FakeWebResourceResponse(int status) : status_code(status) {}
  const int status_code;
};

class FakeEnvironment final
    : public ComObject<Stub<ICoreWebView2Environment10>, IID_ICoreWebView2Environment, IID_ICoreWebView2Environment5,
                       IID_ICoreWebView2Environment6, IID_ICoreWebView2Environment10> {
 public:
  // BrowserProcessExited: "raised when the collection of WebView2 Runtime
  // processes for the browser process of this environment terminate due to
  // browser process failure or normal shutdown ..., after all resources have
  // been released (including the user data folder)", and a handler "is called
  // until removed" (ICoreWebView2Environment5, learn.microsoft.com/
  // microsoft-edge/webview2/reference/win32/icorewebview2environment5). The
  // test raises it (browser_exits), before or after the web views'
  // ProcessFailed: the reference does not say which comes first.
  std::vector<ComPtr<ICoreWebView2BrowserProcessExitedEventHandler>> browser_process_exited;
  HRESULT STDMETHODCALLTYPE add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler* handler,
                                                     EventRegistrationToken*) override {
    browser_process_exited.emplace_back(handler);
    return S_OK;
  }
  void browser_exits();

  std::vector<ComPtr<FakePrintSettings>> made;
  std::vector<ComPtr<FakeControllerOptions>> options_made;
  // The options each controller was asked for with (null: none).
  std::vector<ComPtr<ICoreWebView2ControllerOptions>> controller_options;
  // As FakeWebView's, for the environment and the print settings it makes.
  std::vector<IID> missing_interfaces;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;

  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream*, int status, LPCWSTR, LPCWSTR,
                                                      ICoreWebView2WebResourceResponse** out) override {
    return give(make_com<FakeWebResourceResponse>(status), out);
  }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2ControllerOptions(ICoreWebView2ControllerOptions** out) override {
    options_made.push_back(make_com<FakeControllerOptions>());
    return give(options_made.back(), out);
  }
  HRESULT STDMETHODCALLTYPE
  CreateCoreWebView2ControllerWithOptions(HWND parent, ICoreWebView2ControllerOptions* options,
                                          ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    controllers.emplace_back(parent, handler);
    controller_options.emplace_back(options);
    return S_OK;
  }
  // Controllers asked for, by parent window, with the completion to call.
  std::vector<std::pair<HWND, ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>>> controllers;

  HRESULT STDMETHODCALLTYPE CreatePrintSettings(ICoreWebView2PrintSettings** out) override;

  // "The browser version info of the current ICoreWebView2Environment,
  // including channel name if it is not the WebView2 Runtime"
  // (ICoreWebView2Environment::get_BrowserVersionString, learn.microsoft.com/
  // microsoft-edge/webview2/reference/win32/icorewebview2environment).
  std::wstring browser_version = L"131.0.2903.112";
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* out) override { return give_string(browser_version, out); }

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    controllers.emplace_back(parent, handler);
    controller_options.emplace_back(nullptr);
    return S_OK;
  }
};

class FakeWebMessage final
    : public ComObject<Stub<ICoreWebView2WebMessageReceivedEventArgs>, IID_ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  // A string message; with `is_string` false, `text` is a message of any
  // other JSON value (an object, a number...).
  FakeWebMessage(std::wstring sender, std::wstring text, bool is_string = true)
      : sender_(std::move(sender)), text_(std::move(text)), is_string_(is_string) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return give_string(sender_, out); }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    if (!is_string_) {
      *out = nullptr;
      return E_INVALIDARG;  // as WebView2 answers for a message that is no string
    }
    return give_string(text_, out);
  }

 private:
  std::wstring sender_;
  std::wstring text_;
  bool is_string_;
};

class FakeNavigationStarting final
    : public ComObject<Stub<ICoreWebView2NavigationStartingEventArgs>, IID_ICoreWebView2NavigationStartingEventArgs> {
 public:
  FakeNavigationStarting(std::wstring uri, UINT64 id, bool redirected)
      : uri_(std::move(uri)), id_(id), redirected_(redirected) {}
  std::optional<BOOL> cancel;

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give_string(uri_, out); }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* out) override {
    *out = redirected_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override {
    *out = id_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value;
    return S_OK;
  }

 private:
  std::wstring uri_;
  UINT64 id_;
  bool redirected_;
};

class FakeNavigationCompleted final
    : public ComObject<Stub<ICoreWebView2NavigationCompletedEventArgs>, IID_ICoreWebView2NavigationCompletedEventArgs> {
 public:
  FakeNavigationCompleted(UINT64 id, bool success, COREWEBVIEW2_WEB_ERROR_STATUS status)
      : id_(id), success_(success), status_(status) {}
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override {
    *out = id_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* out) override {
    *out = success_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* out) override {
    *out = status_;
    return S_OK;
  }

 private:
  UINT64 id_;
  bool success_;
  COREWEBVIEW2_WEB_ERROR_STATUS status_;
};

// ProcessFailed's arguments. A runtime that says why the process failed
// answers for ICoreWebView2ProcessFailedEventArgs2 (get_Reason: "Specifies
// the process failure reason used in CoreWebView2ProcessFailedEventArgs",
// CoreWebView2ProcessFailedReason, learn.microsoft.com/dotnet/api/
// microsoft.web.webview2.core.corewebview2processfailedreason); an older
// one, given no reason here, does not.
//
// "The following ProcessFailedKind values always return the indicated reason
// value: BrowserProcessExited | Unexpected; RenderProcessUnresponsive |
// Unresponsive" (CoreWebView2ProcessFailedEventArgs.Reason, learn.microsoft.com/
// dotnet/api/microsoft.web.webview2.core.corewebview2processfailedeventargs.
// reason): a test that asks for another of these kinds is wrong, and ends.
// `frames`: "the collection of FrameInfos for frames in the ICoreWebView2
// that were being rendered by the failed process" (get_FrameInfosForFailedProcess),
// as name and address.
class FakeProcessFailed final
    : public ComObject<Stub<ICoreWebView2ProcessFailedEventArgs2>, IID_ICoreWebView2ProcessFailedEventArgs,
                       IID_ICoreWebView2ProcessFailedEventArgs2> {
 public:
  FakeProcessFailed(COREWEBVIEW2_PROCESS_FAILED_KIND kind, std::optional<COREWEBVIEW2_PROCESS_FAILED_REASON> reason,
                    std::vector<std::pair<std::wstring, std::wstring>> frames = {});
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) override;
  HRESULT STDMETHODCALLTYPE get_Reason(COREWEBVIEW2_PROCESS_FAILED_REASON* out) override;
  HRESULT STDMETHODCALLTYPE get_FrameInfosForFailedProcess(ICoreWebView2FrameInfoCollection** out) override;

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
  std::optional<COREWEBVIEW2_PROCESS_FAILED_REASON> reason_;
  std::vector<std::pair<std::wstring, std::wstring>> frames_;
};

class FakeContentLoading final
    : public ComObject<Stub<ICoreWebView2ContentLoadingEventArgs>, IID_ICoreWebView2ContentLoadingEventArgs> {};

// The frame a new-window request came from, as NewWindowRequested gives it.
// "FrameKind will only be populated when obtained calling
// CoreWebView2ProcessExtendedInfo.AssociatedFrameInfos", and the same for
// ParentFrameInfo (CoreWebView2FrameInfo Class, learn.microsoft.com/
// microsoft-edge/webview2/reference/winrt/microsoft_web_webview2_core/
// corewebview2frameinfo): here the kind is unknown and there is no parent.
// What it does carry: "Source: The URI of the document in the frame", and
// OriginalSourceFrameInfo "is a snapshot of frame information at the time
// when the new window was requested" (ICoreWebView2NewWindowRequestedEventArgs3).
class FakeFrameInfo final
    : public ComObject<Stub<ICoreWebView2FrameInfo2>, IID_ICoreWebView2FrameInfo, IID_ICoreWebView2FrameInfo2> {
 public:
  explicit FakeFrameInfo(std::wstring source, std::wstring name = {})
      : source_(std::move(source)), name_(std::move(name)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return give_string(source_, out); }
  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* out) override { return give_string(name_, out); }
  HRESULT STDMETHODCALLTYPE get_FrameKind(COREWEBVIEW2_FRAME_KIND* out) override {
    *out = COREWEBVIEW2_FRAME_KIND_UNKNOWN;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ParentFrameInfo(ICoreWebView2FrameInfo** out) override {
    *out = nullptr;
    return S_OK;
  }

 private:
  std::wstring source_;
  std::wstring name_;
};

class FakeNewWindowRequest final
    : public ComObject<Stub<ICoreWebView2NewWindowRequestedEventArgs3>, IID_ICoreWebView2NewWindowRequestedEventArgs,
                       IID_ICoreWebView2NewWindowRequestedEventArgs2, IID_ICoreWebView2NewWindowRequestedEventArgs3> {
 public:
  // `source_frame`: the address of the document that asked.
  FakeNewWindowRequest(std::wstring uri, bool user_initiated, std::wstring source_frame)
      : uri_(std::move(uri)), user_initiated_(user_initiated), frame_(make_com<FakeFrameInfo>(std::move(source_frame))) {}
  std::optional<BOOL> handled;
  int new_windows_given = 0;

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give_string(uri_, out); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
    *out = user_initiated_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) override {
    ++new_windows_given;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_OriginalSourceFrameInfo(ICoreWebView2FrameInfo** out) override {
    return give(frame_, out);
  }

 private:
  std::wstring uri_;
  bool user_initiated_;
  ComPtr<FakeFrameInfo> frame_;
};

class FakeScriptDialog final
    : public ComObject<Stub<ICoreWebView2ScriptDialogOpeningEventArgs>, IID_ICoreWebView2ScriptDialogOpeningEventArgs> {
 public:
  explicit FakeScriptDialog(COREWEBVIEW2_SCRIPT_DIALOG_KIND kind) : kind_(kind) {}
  int accepted = 0;
  HRESULT STDMETHODCALLTYPE get_Kind(COREWEBVIEW2_SCRIPT_DIALOG_KIND* out) override {
    *out = kind_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Accept() override {
    ++accepted;
    return S_OK;
  }

 private:
  COREWEBVIEW2_SCRIPT_DIALOG_KIND kind_;
};

class FakeWebResourceRequest final
    : public ComObject<Stub<ICoreWebView2WebResourceRequest>, IID_ICoreWebView2WebResourceRequest> {
 public:
  explicit FakeWebResourceRequest(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give_string(uri_, out); }

 private:
  std::wstring uri_;
};

class FakeWebResourceRequested final : public ComObject<Stub<ICoreWebView2WebResourceRequestedEventArgs>,
                                                        IID_ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit FakeWebResourceRequested(std::wstring uri) : request_(make_com<FakeWebResourceRequest>(std::move(uri))) {}
  ComPtr<ICoreWebView2WebResourceResponse> response;  // what the host answered, if it did
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override { return give(request_, out); }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
    response = value;
    return S_OK;
  }

 private:
  ComPtr<FakeWebResourceRequest> request_;
};

class FakeCertificate final : public ComObject<Stub<ICoreWebView2Certificate>, IID_ICoreWebView2Certificate> {
 public:
  explicit FakeCertificate(std::wstring pem) : pem_(std::move(pem)) {}
  HRESULT STDMETHODCALLTYPE ToPemEncoding(LPWSTR* out) override { return give_string(pem_, out); }

 private:
  std::wstring pem_;
};

class FakeCertificateError final : public ComObject<Stub<ICoreWebView2ServerCertificateErrorDetectedEventArgs>,
                                                    IID_ICoreWebView2ServerCertificateErrorDetectedEventArgs> {
 public:
  explicit FakeCertificateError(std::wstring pem) : certificate_(make_com<FakeCertificate>(std::move(pem))) {}
  std::optional<COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION> action;
  HRESULT STDMETHODCALLTYPE get_ServerCertificate(ICoreWebView2Certificate** out) override {
    return give(certificate_, out);
  }
  HRESULT STDMETHODCALLTYPE put_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION value) override {
    action = value;
    return S_OK;
  }

 private:
  ComPtr<FakeCertificate> certificate_;
};

// BasicAuthenticationRequested's arguments: what the host set. "If the host
// sets the Cancel property to false but does not provide either UserName or
// Password properties on the Response property, then WebView2 will show the
// default authentication challenge dialog prompt to the user", and with
// Cancel set "Response will be ignored" (ICoreWebView2_10 and
// ICoreWebView2BasicAuthenticationRequestedEventArgs, learn.microsoft.com/
// microsoft-edge/webview2/reference/win32/): `shows_dialog` says which the
// runtime would do. The Response object is not faked: a host asking for it
// fails, as a host that would type credentials should.
class FakeBasicAuthenticationRequested final
    : public ComObject<Stub<ICoreWebView2BasicAuthenticationRequestedEventArgs>,
                       IID_ICoreWebView2BasicAuthenticationRequestedEventArgs> {
 public:
  explicit FakeBasicAuthenticationRequested(std::wstring uri) : uri_(std::move(uri)) {}
  std::optional<BOOL> cancel;
  int responses_asked = 0;
  bool shows_dialog() const { return cancel.value_or(FALSE) == FALSE; }

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give_string(uri_, out); }
  HRESULT STDMETHODCALLTYPE get_Challenge(LPWSTR* out) override { return give_string(L"Basic realm=\"till\"", out); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override {
    if (out == nullptr) return E_POINTER;
    *out = cancel.value_or(FALSE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2BasicAuthenticationResponse** out) override {
    ++responses_asked;
    if (out != nullptr) *out = nullptr;
    return E_NOTIMPL;
  }

 private:
  std::wstring uri_;
};

// A native window for a window of FakeApp's, which has none, where the
// backend wants one to exist: a message-only window of a system class, so
// none of its messages reach the backend.
class StandInWindow {
 public:
  StandInWindow()
      : window_(CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr)) {}
  ~StandInWindow() { DestroyWindow(window_); }
  StandInWindow(const StandInWindow&) = delete;
  StandInWindow& operator=(const StandInWindow&) = delete;
  HWND get() const { return window_; }

 private:
  HWND window_;
};

// Runs the UI thread's queued tasks (the test thread is the UI thread).
void pump_ui();

// An app whose UI thread is the test's, with a capability granting
// `commands` to the window "main" at the test panel origins, and no run.
struct FakeApp {
  FakeApp();
  ~FakeApp();
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  // A window labelled `label` whose web view is `view`, attached as the
  // backend attaches a real one. Its pending address, if any, is loaded.
  std::shared_ptr<platform::detail::WindowShared> window(const std::string& label, ComPtr<FakeWebView> view,
                                                         std::optional<std::string> pending_address = std::nullopt,
                                                         std::optional<std::string> isolated_document = std::nullopt);
  // The window of an isolated document at `document`, as the print job
  // builds it, with the app's environment `environment`.
  std::shared_ptr<platform::detail::WindowShared> isolated_window(const std::string& label, ComPtr<FakeWebView> view,
                                                                  const std::string& document,
                                                                  ComPtr<FakeEnvironment> environment);

  std::shared_ptr<platform::detail::AppShared> shared;
  std::vector<std::shared_ptr<platform::detail::WindowShared>> windows;
};

inline constexpr const char* panel_origin = "https://panel.test";
inline constexpr const char* staging_origin = "https://staging.panel.test";

}  // namespace corvane::webview2_test
