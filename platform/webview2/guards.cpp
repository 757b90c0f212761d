// What a web view is never let do on the till, whatever its page asks: hand
// an address to another program through the runtime's "open this app?"
// prompt, or save a download. And the runtime check made once at start: every
// interface beyond the first that the backend needs, so an old runtime fails
// the start with the version to install, not later with a misleading error
// ("the print window closed").
#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <utility>

#include "platform/webview2/app_shared.h"

namespace corvane::platform::webview2 {

using detail::WindowShared;

namespace {

// The build and patch of a WebView2 SDK release ("1.0.BUILD.PATCH").
struct SdkVersion {
  unsigned build;
  unsigned patch;
  friend constexpr auto operator<=>(const SdkVersion&, const SdkVersion&) = default;
};

// Where the start asks for an interface: of the environment, of the print
// settings it makes, of the first web view; or nowhere before it is used
// (an event's arguments, a test build's), which the runtime's version covers.
enum class CheckedOn { environment, print_settings, web_view, in_use };

struct RuntimeInterface {
  std::string_view name;
  const IID& iid;
  SdkVersion introduced;
  std::string_view needed_for;
  CheckedOn checked_on;
};

// Every WebView2 interface beyond the first that the backend asks a runtime
// for, with the SDK version its page in the WebView2 Win32 reference
// (learn.microsoft.com/microsoft-edge/webview2/reference/win32/<name in
// lower case>, "Applies to: Product | Introduced | WebView2 Win32") gives;
// the SDK's header does not carry it. The runtime floor is the newest of
// them, so a use of a newer interface raises it: tests/wine/
// runtime_floor_test.py fails for an interface queried in platform/webview2/
// that is not a row here.
constexpr RuntimeInterface runtime_interfaces[] = {
    {"ICoreWebView2_4", IID_ICoreWebView2_4, {902, 49}, "refusing downloads", CheckedOn::web_view},
    {"ICoreWebView2_10", IID_ICoreWebView2_10, {1150, 38}, "refusing sign-in requests", CheckedOn::web_view},
    {"ICoreWebView2_13", IID_ICoreWebView2_13, {1245, 22}, "the print window's profile", CheckedOn::web_view},
    {"ICoreWebView2_14", IID_ICoreWebView2_14, {1245, 22}, "test certificates (test builds)", CheckedOn::in_use},
    {"ICoreWebView2_16", IID_ICoreWebView2_16, {1418, 22}, "printing", CheckedOn::web_view},
    {"ICoreWebView2_18", IID_ICoreWebView2_18, {1823, 32}, "refusing other programs' protocols",
     CheckedOn::web_view},
    {"ICoreWebView2_22", IID_ICoreWebView2_22, {2365, 46}, "file requests of workers and frames",
     CheckedOn::in_use},
    {"ICoreWebView2Environment5", IID_ICoreWebView2Environment5, {992, 28}, "waiting for an ended browser's exit",
     CheckedOn::in_use},
    {"ICoreWebView2Environment6", IID_ICoreWebView2Environment6, {1020, 30}, "print settings",
     CheckedOn::environment},
    {"ICoreWebView2Environment10", IID_ICoreWebView2Environment10, {1245, 22}, "the print window's profile",
     CheckedOn::environment},
    {"ICoreWebView2PrintSettings2", IID_ICoreWebView2PrintSettings2, {1518, 46}, "the printer's name and copies",
     CheckedOn::print_settings},
    {"ICoreWebView2Profile2", IID_ICoreWebView2Profile2, {1245, 22}, "clearing the print window's profile",
     CheckedOn::in_use},
    {"ICoreWebView2Settings3", IID_ICoreWebView2Settings3, {864, 35}, "turning the browser's keys off",
     CheckedOn::in_use},
    // "Introduced WebView2 Win32 1.0.2151.40": below it every window.open
    // of the panel is dropped (a request with no frame is a stranger's).
    {"ICoreWebView2NewWindowRequestedEventArgs3", IID_ICoreWebView2NewWindowRequestedEventArgs3, {2151, 40},
     "the panel's new windows", CheckedOn::in_use},
    {"ICoreWebView2ProcessFailedEventArgs2", IID_ICoreWebView2ProcessFailedEventArgs2, {992, 28},
     "why a page's process ended", CheckedOn::in_use},
};

constexpr const RuntimeInterface& newest_interface() {
  const RuntimeInterface* newest = &runtime_interfaces[0];
  for (const auto& row : runtime_interfaces) {
    if (row.introduced > newest->introduced) newest = &row;
  }
  return *newest;
}

// A runtime's version is its major number, 0, and a build and patch that
// count on with the SDK releases': "this Release version of the WebView2
// SDK requires WebView2 Runtime 114.0.1823.32" (release notes for SDK
// 1.0.1823.32, learn.microsoft.com/microsoft-edge/webview2/release-notes/sdk/
// 1-0-1823-32). The build numbers count up across major versions, so a
// runtime's build and patch below an SDK's is a runtime older than it.
constexpr SdkVersion runtime_floor = newest_interface().introduced;

std::string floor_text() {
  return fmt::format("Install WebView2 Runtime build {}.{} or later (a version ending .{}.{}; the first with {}, "
                     "the newest interface this program uses)",
                     runtime_floor.build, runtime_floor.patch, runtime_floor.build, runtime_floor.patch,
                     newest_interface().name);
}

std::expected<void, std::string> too_old(const RuntimeInterface& missing) {
  return std::unexpected(fmt::format("this WebView2 Runtime is too old: it lacks {} ({}). {}.", missing.name,
                                     missing.needed_for, floor_text()));
}

std::expected<void, std::string> check_interfaces(IUnknown* object, CheckedOn where) {
  for (const auto& wanted : runtime_interfaces) {
    if (wanted.checked_on == where && !query<IUnknown>(object, wanted.iid)) return too_old(wanted);
  }
  return {};
}

// The build and patch of a runtime version ("131.0.2903.112", and a channel
// name after it for a browser that is no WebView2 Runtime); none when the
// text is no such version.
std::optional<SdkVersion> runtime_build(std::string_view version) {
  unsigned numbers[4] = {};
  const char* position = version.data();
  const char* const end = version.data() + version.size();
  for (int index = 0; index < 4; ++index) {
    if (index > 0) {
      if (position == end || *position != '.') return std::nullopt;
      ++position;
    }
    const auto [next, error] = std::from_chars(position, end, numbers[index]);
    if (error != std::errc()) return std::nullopt;
    position = next;
  }
  if (position != end && *position != ' ') return std::nullopt;
  return SdkVersion{numbers[2], numbers[3]};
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
  // The interfaces only an event or a test build asks for are checked by
  // the runtime's version. A version the runtime does not give, or one not
  // read, leaves the interfaces asked below to decide.
  if (auto version = read_string([environment](LPWSTR* text) { return environment->get_BrowserVersionString(text); })) {
    if (const auto build = runtime_build(*version); build && *build < runtime_floor) {
      return std::unexpected(fmt::format("this WebView2 Runtime ({}) is too old. {}.", *version, floor_text()));
    }
  }
  if (auto checked = check_interfaces(environment, CheckedOn::environment); !checked) return checked;
  // Print settings are made by the environment: made once here to be asked.
  auto factory = query<ICoreWebView2Environment6>(environment, IID_ICoreWebView2Environment6);
  ComPtr<ICoreWebView2PrintSettings> settings;
  if (const HRESULT result = factory->CreatePrintSettings(settings.GetAddressOf()); FAILED(result) || !settings) {
    return std::unexpected(
        fmt::format("WebView2 print settings: {}", hresult_text(FAILED(result) ? result : E_POINTER)));
  }
  return check_interfaces(settings.Get(), CheckedOn::print_settings);
}

std::expected<void, std::string> check_runtime(ICoreWebView2* view) {
  if (view == nullptr) return std::unexpected("WebView2 runtime: no web view");
  return check_interfaces(view, CheckedOn::web_view);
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
