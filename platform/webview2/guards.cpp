// What a web view is never let do on the till, whatever its page asks: hand
// an address to another program through the runtime's "open this app?"
// prompt, or save a download. And the runtime check made once at start: every
// interface beyond the first that the backend needs, so an old runtime fails
// the start with the version to install, not later with a misleading error
// ("the print window closed").
#include <fmt/format.h>

#include <span>
#include <utility>

#include "platform/webview2/app_shared.h"

namespace corvane::platform::webview2 {

using detail::WindowShared;

namespace {

// The runtime that has every interface below: "For full API compatibility,
// this Release version of the WebView2 SDK requires WebView2 Runtime
// 114.0.1823.32 (Jun. 5, 2023) or later" (Release notes for WebView2 SDK
// 1.0.1823.32, learn.microsoft.com/microsoft-edge/webview2/release-notes/sdk/
// 1-0-1823-32), the SDK that introduced ICoreWebView2_18, the newest of them.
constexpr std::string_view minimum_runtime = "114.0.1823.32";
constexpr std::string_view newest_required = "ICoreWebView2_18";

struct RequiredInterface {
  std::string_view name;
  const IID& iid;
  std::string_view needed_for;
};

// "Introduced" in the WebView2 Win32 reference (SDK versions) beside each
// where it was looked up; none is newer than ICoreWebView2_18.
// Interfaces the backend can do without are not here: ICoreWebView2Settings3
// (accelerator keys), ICoreWebView2_22 (file requests of workers, with a
// fallback), ICoreWebView2NewWindowRequestedEventArgs3 (a request with no
// frame counts as a stranger's), ICoreWebView2_14 (test certificates, test
// builds only, which say so themselves).
constexpr RequiredInterface environment_interfaces[] = {
    {"ICoreWebView2Environment6", IID_ICoreWebView2Environment6, "print settings"},  // 1.0.1020.30
    {"ICoreWebView2Environment10", IID_ICoreWebView2Environment10, "the print window's profile"},
};
constexpr RequiredInterface print_settings_interfaces[] = {
    {"ICoreWebView2PrintSettings2", IID_ICoreWebView2PrintSettings2, "the printer's name and copies"},  // 1.0.1518.46
};
constexpr RequiredInterface web_view_interfaces[] = {
    {"ICoreWebView2_4", IID_ICoreWebView2_4, "refusing downloads"},           // 1.0.902.49
    {"ICoreWebView2_10", IID_ICoreWebView2_10, "refusing sign-in requests"},  // 1.0.1150.38
    {"ICoreWebView2_16", IID_ICoreWebView2_16, "printing"},
    {"ICoreWebView2_18", IID_ICoreWebView2_18, "refusing other programs' protocols"},  // 1.0.1823.32
};

std::expected<void, std::string> too_old(const RequiredInterface& missing) {
  return std::unexpected(
      fmt::format("this WebView2 Runtime is too old: it lacks {} ({}). Install WebView2 Runtime {} or later "
                  "(the first with {}, the newest interface this program needs).",
                  missing.name, missing.needed_for, minimum_runtime, newest_required));
}

std::expected<void, std::string> check_interfaces(IUnknown* object, std::span<const RequiredInterface> required) {
  for (const auto& wanted : required) {
    if (!query<IUnknown>(object, wanted.iid)) return too_old(wanted);
  }
  return {};
}

// "If canceled, the download save dialog is not displayed regardless of the
// Handled property" (get_Cancel), and Handled as well, for nothing of the
// runtime's own download UI to show: "The host may set this flag to TRUE to
// hide the default download dialog for this download" (get_Handled; both on
// learn.microsoft.com/microsoft-edge/webview2/reference/win32/
// icorewebview2downloadstartingeventargs). The till saves nothing a page
// sends, in any window.
HRESULT refuse_download(ICoreWebView2DownloadStartingEventArgs* args) {
  args->put_Handled(TRUE);
  return args->put_Cancel(TRUE);
}

// "If set to TRUE, the external URI scheme will not be launched, and the
// default dialog is not displayed" (get_Cancel, .../reference/win32/
// icorewebview2launchingexternalurischemeeventargs). Every launch is refused
// here: a top-level navigation to mailto:, tel: or any other scheme has
// already been put to the window's navigation handler, as "The
// NavigationStarting and NavigationCompleted events will be raised,
// regardless of whether the Cancel" property of this event is set
// (add_LaunchingExternalUriScheme, .../reference/win32/icorewebview2_18); the
// shell's handler refuses it there and opens it through the opener
// (platform/opener.h). A frame's launch reaches no handler: a frame's
// navigations are not the window's to decide, and these args cannot tell a
// frame from the top-level document (Uri, InitiatingOrigin, IsUserInitiated).
HRESULT refuse_launch(ICoreWebView2LaunchingExternalUriSchemeEventArgs* args) { return args->put_Cancel(TRUE); }

}  // namespace

std::expected<void, std::string> check_runtime(ICoreWebView2Environment* environment) {
  if (environment == nullptr) return std::unexpected("WebView2 runtime: no environment");
  if (auto checked = check_interfaces(environment, environment_interfaces); !checked) return checked;
  // Print settings are made by the environment: made once here to be asked.
  auto factory = query<ICoreWebView2Environment6>(environment, IID_ICoreWebView2Environment6);
  ComPtr<ICoreWebView2PrintSettings> settings;
  if (const HRESULT result = factory->CreatePrintSettings(settings.GetAddressOf()); FAILED(result) || !settings) {
    return std::unexpected(
        fmt::format("WebView2 print settings: {}", hresult_text(FAILED(result) ? result : E_POINTER)));
  }
  return check_interfaces(settings.Get(), print_settings_interfaces);
}

std::expected<void, std::string> check_runtime(ICoreWebView2* view) {
  if (view == nullptr) return std::unexpected("WebView2 runtime: no web view");
  return check_interfaces(view, web_view_interfaces);
}

std::expected<void, std::string> attach_guards(const std::shared_ptr<WindowShared>& window) {
  ICoreWebView2* view = window->view.Get();
  if (view == nullptr) return std::unexpected("the web view is gone");
  if (auto app = window->app.lock(); app && !std::exchange(app->web_view_checked, true)) {
    if (auto checked = check_runtime(view); !checked) return checked;
  }
  auto check = [](std::string_view what, HRESULT result) -> std::expected<void, std::string> {
    if (FAILED(result)) return std::unexpected(fmt::format("{}: {}", what, hresult_text(result)));
    return {};
  };
  EventRegistrationToken token{};

  auto with_downloads = query<ICoreWebView2_4>(view, IID_ICoreWebView2_4);
  auto with_launches = query<ICoreWebView2_18>(view, IID_ICoreWebView2_18);
  if (!with_downloads || !with_launches) return check_runtime(view);

  auto downloads =
      make_handler<ICoreWebView2DownloadStartingEventHandler, IID_ICoreWebView2DownloadStartingEventHandler>(
          [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
            return args != nullptr ? refuse_download(args) : S_OK;
          });
  if (auto added = check("add_DownloadStarting", with_downloads->add_DownloadStarting(downloads.Get(), &token));
      !added) {
    return added;
  }
  auto launches = make_handler<ICoreWebView2LaunchingExternalUriSchemeEventHandler,
                               IID_ICoreWebView2LaunchingExternalUriSchemeEventHandler>(
      [](ICoreWebView2*, ICoreWebView2LaunchingExternalUriSchemeEventArgs* args) {
        return args != nullptr ? refuse_launch(args) : S_OK;
      });
  return check("add_LaunchingExternalUriScheme", with_launches->add_LaunchingExternalUriScheme(launches.Get(), &token));
}

}  // namespace corvane::platform::webview2
