// Windows and their web views on Win32 + WebView2: the top-level window, the
// one WebView2 environment, a controller filling each window's client area,
// the web view's settings, and the handles' cross-thread members.
#include "platform/window.h"

#include <fmt/format.h>
// wincrypt.h needs windows.h's types first.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/os_error.h"
#include "platform/paths.h"
#include "platform/webview2/app_shared.h"
#include "platform/webview2/wic.h"

namespace corvane::platform {

using detail::Access;
using detail::AppShared;
using detail::IconHandle;
using detail::WindowShared;

namespace webview2 {
namespace {

constexpr const wchar_t* window_class_name = L"CorvaneWindow";
// What the loader says when no WebView2 runtime is installed.
constexpr HRESULT runtime_not_found = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
// The program's own icon (its resource file's icon group).
constexpr WORD program_icon = 32512;
// The profiles of isolated documents' web views, always InPrivate, are
// named this and a number.
constexpr std::string_view isolated_profile_prefix = "isolated-";
// Icons larger than this are no window icon.
constexpr UINT largest_icon_side = 1024;
// How long an isolated document's web view may take from the controller's
// request to its document scripts' confirmation. A web view is made in well
// under a second; the print job waits 30 s for its document, so a web view
// given up at this limit leaves the next one time to load it.
constexpr UINT web_view_ready_limit_milliseconds = 10'000;
// A window whose web views keep failing to be ready gives up after this
// many: a runtime that makes none would otherwise take a profile name every
// limit for as long as the program runs.
constexpr int web_views_given_up_at_most = 3;

void keep_isolated_window_ready(const std::shared_ptr<AppShared>& app);
std::expected<void, std::string> ensure_environment(const std::shared_ptr<AppShared>& app);
void browser_exited(const std::shared_ptr<AppShared>& app, std::uint64_t generation);

using ModuleHandle = base::PointerHandle<HINSTANCE__, FreeLibrary>;
using GdiObjectHandle = base::PointerHandle<void, DeleteObject>;

std::string last_error_text() { return base::os_error(static_cast<int>(GetLastError())).text; }

UINT window_dpi(HWND window) {
  const UINT dpi = window != nullptr ? GetDpiForWindow(window) : 0;
  return dpi != 0 ? dpi : USER_DEFAULT_SCREEN_DPI;
}

LONG to_physical(double logical, UINT dpi) {
  return static_cast<LONG>(std::lround(logical * dpi / USER_DEFAULT_SCREEN_DPI));
}

// The outer size of a window whose client area is `width` × `height` logical pixels.
SIZE outer_size(HWND window, double width, double height) {
  const UINT dpi = window_dpi(window);
  RECT rect{0, 0, to_physical(width, dpi), to_physical(height, dpi)};
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
  const auto extended = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
  AdjustWindowRectExForDpi(&rect, style, FALSE, extended, dpi);
  return {rect.right - rect.left, rect.bottom - rect.top};
}

void set_inner_size(HWND window, double width, double height) {
  const SIZE size = outer_size(window, width, height);
  SetWindowPos(window, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// The web view fills the client area.
// The recovery notice, centred in the window: the sentence above the button.
void lay_out_recovery_notice(const WindowShared& window) {
  if (window.recovery_text == nullptr || window.window == nullptr) return;
  RECT client{};
  GetClientRect(window.window, &client);
  const int width = client.right - client.left;
  const int height = client.bottom - client.top;
  constexpr int text_width = 520;
  constexpr int text_height = 48;
  constexpr int button_width = 140;
  constexpr int button_height = 36;
  const int top = (height - text_height - 16 - button_height) / 2;
  MoveWindow(window.recovery_text, (width - text_width) / 2, top, text_width, text_height, TRUE);
  MoveWindow(window.try_again_button, (width - button_width) / 2, top + text_height + 16, button_width, button_height,
             TRUE);
}

// Shown while a panel window has no web view, so a till's screen says what
// is going on and lets staff try at once rather than wait out the backoff.
void show_recovery_notice(WindowShared& window) {
  if (window.recovery_text != nullptr || window.window == nullptr) return;
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  window.recovery_text = CreateWindowExW(0, L"STATIC", recovery_sentence, WS_CHILD | WS_VISIBLE | SS_CENTER, 0, 0, 0,
                                         0, window.window, nullptr, instance, nullptr);
  window.try_again_button =
      CreateWindowExW(0, L"BUTTON", try_again_label, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 0, 0,
                      0, window.window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(try_again_button_id)), instance,
                      nullptr);
  // A stock object: never deleted.
  const auto font = reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT));
  for (HWND control : {window.recovery_text, window.try_again_button}) {
    if (control != nullptr) SendMessageW(control, WM_SETFONT, font, TRUE);
  }
  lay_out_recovery_notice(window);
}

void hide_recovery_notice(WindowShared& window) {
  for (HWND* control : {&window.recovery_text, &window.try_again_button}) {
    if (*control != nullptr && IsWindow(*control)) DestroyWindow(*control);
    *control = nullptr;
  }
}

void fit_view(const WindowShared& window) {
  lay_out_recovery_notice(window);
  if (!window.controller || window.window == nullptr) return;
  RECT client{};
  GetClientRect(window.window, &client);
  window.controller->put_Bounds(client);
}

// A PNG, ICO or any image WIC reads, as an icon.
std::expected<IconHandle, std::string> load_icon(const std::filesystem::path& file) {
  auto pixels = decode_image_file(file, {1, largest_icon_side, 1, largest_icon_side});
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = static_cast<LONG>(pixels->width);
  info.bmiHeader.biHeight = -static_cast<LONG>(pixels->height);  // top-down, as WIC copies
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  GdiObjectHandle color(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  GdiObjectHandle mask(
      CreateBitmap(static_cast<int>(pixels->width), static_cast<int>(pixels->height), 1, 1, nullptr));
  if (!color || !mask || bits == nullptr) return std::unexpected(fmt::format("bitmap: {}", last_error_text()));
  std::ranges::copy(pixels->bytes, static_cast<std::uint8_t*>(bits));
  ICONINFO icon_info{};
  icon_info.fIcon = TRUE;
  icon_info.hbmMask = static_cast<HBITMAP>(mask.get());
  icon_info.hbmColor = static_cast<HBITMAP>(color.get());
  IconHandle icon(CreateIconIndirect(&icon_info));  // copies the bitmaps
  if (!icon) return std::unexpected(fmt::format("icon: {}", last_error_text()));
  return icon;
}

// The program's icon at one of the system's sizes; none when the program
// carries no icon group.
IconHandle program_icon_at(int size_metric) {
  const int side = GetSystemMetrics(size_metric);
  return IconHandle(static_cast<HICON>(
      LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(program_icon), IMAGE_ICON, side, side, 0)));
}

// An InPrivate web view is made from the off-the-record profile of the
// regular profile it names, and WebView2 "follows Edge's behavior pattern"
// there (ICoreWebView2Environment10, learn.microsoft.com): every InPrivate
// web view of one profile name open at once shares that one off-the-record
// profile, its cookies and storage. So no two isolated windows open at once
// share a name. A name's profile "will be released in memory when the
// corresponding controller is closed but still remain on disk" (same page),
// so a name is taken again once its window is gone, the lowest free first:
// the folders on disk are as many as the most isolated windows ever open at once.
unsigned take_isolated_profile(WindowShared& window) {
  if (window.isolated_profile) return *window.isolated_profile;
  const auto app = window.app.lock();
  unsigned number = 1;
  if (app) {
    while (app->isolated_profiles_in_use.contains(number)) ++number;
    app->isolated_profiles_in_use.insert(number);
  }
  window.isolated_profile = number;
  return number;
}

void release_isolated_profile(WindowShared& window) {
  const auto number = std::exchange(window.isolated_profile, std::nullopt);
  if (!number) return;
  if (const auto app = window.app.lock()) app->isolated_profiles_in_use.erase(*number);
}

// The window is going: its web view first, then everything that may hold an
// App or this window's handle.
void window_closing(WindowShared& window) {
  {
    // Gone for its handles before the web view closes.
    const std::lock_guard lock(window.mutex);
    window.gone = true;
  }
  auto keep = window.shared_from_this();
  if (window.controller) window.controller->Close();
  window.view.Reset();
  window.controller.Reset();
  release_isolated_profile(window);
  // The last messages (WM_NCDESTROY) find no window of ours: it may be freed
  // once the app forgets it.
  SetWindowLongPtrW(window.window, GWLP_USERDATA, 0);
  window.window = nullptr;
  window.icon.reset();
  window.small_icon.reset();
  window.pending_address.reset();
  window.pending_own_page.reset();
  const auto app = window.app.lock();
  if (app && app->spare_isolated_window.get() == &window) {
    // The window kept ready went unused (its web view failed, or the run
    // ended): it was in no registry. It is made again only once an isolated
    // window has been used, so one that fails is not made over and over.
    app->spare_isolated_window.reset();
    const std::lock_guard lock(window.mutex);
    window.gone = true;
    return;
  }
  detail::window_gone(window);
  // The next is made while none is needed.
  if (app && window.isolated_document) {
    post_to_ui(*app, [weak = std::weak_ptr(app)] {
      if (const auto owner = weak.lock()) keep_isolated_window_ready(owner);
    });
  }
}

WindowShared* window_of(HWND window) {
  return reinterpret_cast<WindowShared*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }
  WindowShared* window = window_of(hwnd);
  if (window == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  switch (message) {
    case WM_SIZE:
      fit_view(*window);
      return 0;
    case WM_MOVE:
      if (window->controller) window->controller->NotifyParentWindowPositionChanged();
      return 0;
    case WM_SETFOCUS:
      if (window->controller) window->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      return 0;
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_GETMINMAXINFO:
      if (window->min_inner_size) {
        const SIZE minimum = outer_size(hwnd, window->min_inner_size->first, window->min_inner_size->second);
        auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
        limits->ptMinTrackSize = POINT{minimum.cx, minimum.cy};
        return 0;
      }
      break;
    case WM_TIMER:
      if (wparam == hung_renderer_timer) {
        hung_renderer_limit_reached(window->shared_from_this());
        return 0;
      }
      if (wparam == web_view_ready_timer) {
        web_view_limit_reached(window->shared_from_this());
        return 0;
      }
      if (wparam == web_view_retry_timer) {
        retry_web_view(window->shared_from_this());
        return 0;
      }
      break;
    case WM_COMMAND:
      if (LOWORD(wparam) == try_again_button_id && HIWORD(wparam) == BN_CLICKED) {
        retry_web_view(window->shared_from_this());
        return 0;
      }
      break;
    case WM_DESTROY:
      // Its child windows go with it.
      window->recovery_text = nullptr;
      window->try_again_button = nullptr;
      window_closing(*window);
      return 0;
    // The session ends (log-off, shut-down, restart): WM_QUERYENDSESSION is
    // left to DefWindowProc, which lets it end; the process may be ended as
    // soon as WM_ENDSESSION returns, so the run ends here, as when its last
    // window closes: the Exit event before the return, told that the session
    // is ending ("the session can end any time after all applications have
    // returned from processing this message", WM_ENDSESSION's reference
    // page), so it starts no installer. A session that does not end after
    // all (wparam FALSE) changes nothing.
    case WM_ENDSESSION:
      if (wparam != FALSE) {
        // Held here: ending the run destroys this window and may free `window`.
        if (const auto app = window->app.lock()) {
          detail::end_with_session(*app);
          detail::end_run(app);
        }
      }
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

std::expected<void, std::string> register_window_class() {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // Painted only while no web view covers the window (a system colour brush,
  // never deleted).
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  window_class.lpszClassName = window_class_name;
  if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return std::unexpected(fmt::format("window class: {}", last_error_text()));
  }
  return {};
}

void navigate_now(WindowShared& window, const std::string& href) {
  window.app_chosen_address = document_address(href);
  // The address parsed; a failure here leaves the page as it is.
  window.view->Navigate(to_utf16(href).c_str());
}

// "The htmlContent parameter may not be larger than 2 MB (2 * 1024 * 1024
// bytes) in total size" (CoreWebView2.NavigateToString, learn.microsoft.com/
// dotnet/api/microsoft.web.webview2.core.corewebview2.navigatetostring): a
// larger page is refused by the call, and the current page stays.
void show_own_page_now(WindowShared& window, const std::string& html) {
  window.own_page_requested = true;
  if (const HRESULT result = window.view->NavigateToString(to_utf16(html).c_str()); FAILED(result)) {
    window.own_page_requested = false;
    std::fprintf(stderr, "window %s: the app's own page: %s\n", window.label.c_str(), hresult_text(result).c_str());
  }
}

// What the app asked the window to show before its web view could: the last
// address or page of its own.
void load_pending(WindowShared& window) {
  if (auto address = std::exchange(window.pending_address, std::nullopt)) navigate_now(window, *address);
  if (auto html = std::exchange(window.pending_own_page, std::nullopt)) show_own_page_now(window, *html);
}

// The web view is made and its scripts are in place: its limit is over, and
// what waited for it loads.
void web_view_ready(WindowShared& window) {
  if (window.window != nullptr) KillTimer(window.window, web_view_ready_timer);
  window.web_views_given_up = 0;
  window.recovery_tries = 0;
  hide_recovery_notice(window);
  if (const auto app = window.app.lock(); app && window.visible && !window.isolated_document) app->started = true;
  load_pending(window);
}

// What the reference asks of an app whose controller could not be made:
// "The app should retry CreateCoreWebView2Controller upon failure, unless
// the error code is HRESULT_FROM_WIN32(ERROR_INVALID_STATE)", where "it is
// recommended that the app restarts from creating a new WebView2
// Environment" (ICoreWebView2Environment::CreateCoreWebView2Controller,
// learn.microsoft.com/microsoft-edge/webview2/reference/win32/
// icorewebview2environment). A till mid-shift never quits for it: a panel
// window asks again while it lives, each try waiting twice as long as the
// last, up to half a minute (the runtime may be updating, or out of memory).
constexpr UINT first_retry_milliseconds = 1'000;
constexpr UINT last_retry_milliseconds = 30'000;
constexpr HRESULT invalid_state = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

void retry_later(WindowShared& window, std::string_view error, HRESULT code) {
  if (code == invalid_state) window.recover_in_new_environment = true;
  const UINT delay =
      std::min(last_retry_milliseconds, first_retry_milliseconds << std::min(window.recovery_tries, 5));
  ++window.recovery_tries;
  show_recovery_notice(window);
  std::fprintf(stderr, "window %s: no web view (%.*s); asking again in %u ms\n", window.label.c_str(),
               static_cast<int>(error.size()), error.data(), delay);
  SetTimer(window.window, web_view_retry_timer, delay, nullptr);
}

// The web view of `window` cannot be made. At the start a visible window was
// the point of the run, which ends as a failed start does; a hidden one just
// closes, and whoever waits for its page hears that it closed. After the
// start a panel window asks again later (retry_later).
void web_view_failed(const std::shared_ptr<WindowShared>& window, std::string_view error, HRESULT code = S_OK) {
  auto app = window->app.lock();
  if (app && app->started && !window->isolated_document && window->window != nullptr) {
    retry_later(*window, error, code);
    return;
  }
  if (app && window->visible) detail::fail_run(*app, fmt::format("window {}: {}", window->label, error));
  if (window->window != nullptr) DestroyWindow(window->window);
}

// "This is applied asynchronously and you must wait for the returned
// IAsyncOperation to complete before you can be sure that the script is ready
// to execute on future navigations" (CoreWebView2.AddScriptToExecuteOnDocument-
// CreatedAsync, WebView2 reference; the Win32 call completes through its
// handler): the first address waits for the last confirmation.
void script_confirmed(const std::shared_ptr<WindowShared>& window, std::string_view what, HRESULT result) {
  window->scripts_pending -= 1;
  if (FAILED(result)) {
    window->pending_address.reset();
    window->pending_own_page.reset();
    web_view_failed(window, fmt::format("{}: {}", what, hresult_text(result)));
    return;
  }
  if (window->scripts_pending > 0 || !window->view) return;
  web_view_ready(*window);
}

using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// WebView2Loader.dll from the executable's folder (never the current one),
// which finds the installed WebView2 runtime. Loaded once and kept for the
// process: a creation still under way may call into it after an app is gone.
std::expected<detail::EnvironmentFactory, std::string> loader_factory() {
  static const ModuleHandle module(LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR));
  static const std::string load_error = module ? std::string() : last_error_text();
  if (!module) return std::unexpected(fmt::format("WebView2Loader.dll: {}", load_error));
  // Through void(*)(): the one function type a cast between others may pass.
  const auto create = reinterpret_cast<CreateEnvironment>(
      reinterpret_cast<void (*)()>(GetProcAddress(module.get(), "CreateCoreWebView2EnvironmentWithOptions")));
  if (create == nullptr) return std::unexpected(fmt::format("WebView2Loader.dll: {}", last_error_text()));
  return [create](const std::filesystem::path& user_data,
                  ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* completed) {
    return create(nullptr, user_data.c_str(), nullptr, completed);
  };
}

void create_controller(const std::shared_ptr<WindowShared>& window, ICoreWebView2Environment* environment) {
  if (const auto app = window->app.lock()) window->environment_generation = app->environment_generation;
  const std::uint64_t request = ++window->web_view_requests;
  auto completed = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      [weak = std::weak_ptr<WindowShared>(window), request](HRESULT result, ICoreWebView2Controller* controller) {
        auto shared = weak.lock();
        // The window went meanwhile, or gave this request up.
        if (!shared || shared->window == nullptr || shared->web_view_requests != request) {
          if (controller != nullptr) controller->Close();
          return;
        }
        if (FAILED(result) || controller == nullptr) {
          web_view_failed(shared, fmt::format("WebView2: {}", hresult_text(FAILED(result) ? result : E_POINTER)),
                          result);
          return;
        }
        if (auto attached = attach_web_view(shared, controller); !attached) web_view_failed(shared, attached.error());
      });
  if (!window->isolated_document) {
    if (const HRESULT result = environment->CreateCoreWebView2Controller(window->window, completed.Get());
        FAILED(result)) {
      web_view_failed(window, fmt::format("WebView2: {}", hresult_text(result)), result);
    }
    return;
  }
  // A print job, or the next one, waits behind this web view: it is given a
  // limit (web_view_limit_reached). A panel window has nothing else to do.
  SetTimer(window->window, web_view_ready_timer, web_view_ready_limit_milliseconds, nullptr);
  // An isolated document keeps nothing and shares nothing: an InPrivate
  // profile of its own, apart from the panel's cookies and storage and from
  // every other isolated window's.
  auto with_options = query<ICoreWebView2Environment10>(environment, IID_ICoreWebView2Environment10);
  if (!with_options) {
    web_view_failed(window, "the WebView2 runtime has no private profiles");
    return;
  }
  ComPtr<ICoreWebView2ControllerOptions> options;
  HRESULT result = with_options->CreateCoreWebView2ControllerOptions(options.GetAddressOf());
  if (SUCCEEDED(result) && !options) result = E_POINTER;
  // A web view made anew for the same window (its page's process ended) keeps the window's name.
  const std::wstring profile = to_utf16(fmt::format("{}{}", isolated_profile_prefix, take_isolated_profile(*window)));
  if (SUCCEEDED(result)) result = options->put_ProfileName(profile.c_str());
  if (SUCCEEDED(result)) result = options->put_IsInPrivateModeEnabled(TRUE);
  if (SUCCEEDED(result)) {
    result = with_options->CreateCoreWebView2ControllerWithOptions(window->window, options.Get(), completed.Get());
  }
  if (FAILED(result)) web_view_failed(window, fmt::format("WebView2 private profile: {}", hresult_text(result)));
}

void environment_created(const std::weak_ptr<AppShared>& weak_app, HRESULT result,
                         ICoreWebView2Environment* environment) {
  auto app = weak_app.lock();
  // A run that is over takes nothing more on; one not yet started will.
  if (!app || (app->ran && !app->running) || app->environment_state != AppShared::EnvironmentState::creating) return;
  auto waiting = std::exchange(app->awaiting_environment, {});
  // After the start no environment's failure is final: each window waiting
  // for it asks again later.
  auto failed = [&app, &waiting](std::string error) {
    if (!app->started) {
      app->environment_state = AppShared::EnvironmentState::failed;
      app->environment_error = std::move(error);
      detail::fail_run(*app, app->environment_error);
      return;
    }
    app->environment_state = AppShared::EnvironmentState::not_started;
    for (const auto& weak_window : waiting) {
      if (auto window = weak_window.lock(); window && window->window != nullptr) web_view_failed(window, error);
    }
  };
  if (FAILED(result) || environment == nullptr) {
    app->runtime_missing = result == runtime_not_found;
    failed(fmt::format("WebView2 runtime: {}", hresult_text(FAILED(result) ? result : E_POINTER)));
    return;
  }
  if (auto complete = check_runtime(environment); !complete) {
    failed(std::move(complete.error()));
    return;
  }
  app->environment_state = AppShared::EnvironmentState::ready;
  app->environment = environment;
  const std::uint64_t generation = ++app->environment_generation;
  app->environment_reports_exit = false;
  // "Raised when the collection of WebView2 Runtime processes for the
  // browser process of this environment terminate due to browser process
  // failure or normal shutdown ..., after all resources have been released
  // (including the user data folder)" (ICoreWebView2Environment5::
  // add_BrowserProcessExited, learn.microsoft.com/microsoft-edge/webview2/
  // reference/win32/icorewebview2environment5): the next environment, of
  // the same user data folder, waits for it (replace_web_view).
  if (auto exits = query<ICoreWebView2Environment5>(environment, IID_ICoreWebView2Environment5)) {
    auto exited = make_handler<ICoreWebView2BrowserProcessExitedEventHandler,
                               IID_ICoreWebView2BrowserProcessExitedEventHandler>(
        [weak_app, generation](ICoreWebView2Environment*, ICoreWebView2BrowserProcessExitedEventArgs*) {
          if (auto owner = weak_app.lock()) browser_exited(owner, generation);
          return S_OK;
        });
    EventRegistrationToken token{};
    app->environment_reports_exit = SUCCEEDED(exits->add_BrowserProcessExited(exited.Get(), &token));
  }
  for (const auto& weak_window : waiting) {
    if (auto window = weak_window.lock(); window && window->window != nullptr) {
      create_controller(window, app->environment.Get());
    }
  }
}

// The browser process of environment `generation` has exited and let go of
// the user data folder: a new environment may be made now, for the windows
// waiting for one.
void browser_exited(const std::shared_ptr<AppShared>& app, std::uint64_t generation) {
  app->browser_exited_generation = std::max(app->browser_exited_generation, generation);
  using State = AppShared::EnvironmentState;
  if (app->environment_state != State::awaiting_browser_exit || app->environment_generation != generation) return;
  app->exiting_environment.Reset();
  app->environment_state = State::not_started;
  if (auto made = ensure_environment(app); !made) {
    for (const auto& weak_window : std::exchange(app->awaiting_environment, {})) {
      if (auto window = weak_window.lock(); window && window->window != nullptr) {
        web_view_failed(window, made.error());
      }
    }
  }
}

// Starts making the app's one WebView2 environment if nobody has. An error
// means no web view can ever be made: a missing runtime says so at once.
std::expected<void, std::string> ensure_environment(const std::shared_ptr<AppShared>& app) {
  using State = AppShared::EnvironmentState;
  if (app->environment_state == State::failed) return std::unexpected(app->environment_error);
  if (app->environment_state != State::not_started) return {};
  auto fail = [&app](std::string error) -> std::unexpected<std::string> {
    // After the start the next window to ask tries again.
    app->environment_state = app->started ? State::not_started : State::failed;
    app->environment_error = error;
    return std::unexpected(std::move(error));
  };
  if (!app->create_environment) {
    auto factory = loader_factory();
    if (!factory) return fail(std::move(factory.error()));
    app->create_environment = std::move(*factory);
  }
  // Cookies and storage in the app's own folder (WebView2 adds a subfolder).
  auto user_data = data_dir(app->identifier);
  if (!user_data) return fail(fmt::format("WebView2 user data: {}", user_data.error()));
  auto completed = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [weak_app = std::weak_ptr<AppShared>(app)](HRESULT result, ICoreWebView2Environment* environment) {
        environment_created(weak_app, result, environment);
      });
  app->environment_state = State::creating;
  if (const HRESULT result = app->create_environment(*user_data, completed.Get()); FAILED(result)) {
    app->runtime_missing = result == runtime_not_found;
    return fail(fmt::format("WebView2 runtime: {}", hresult_text(result)));
  }
  return {};
}

// Gives `window` its web view now, or once the environment is there.
void request_web_view(AppShared& app, const std::shared_ptr<WindowShared>& window) {
  if (app.environment_state == AppShared::EnvironmentState::ready) {
    create_controller(window, app.environment.Get());
  } else {
    app.awaiting_environment.push_back(window);
  }
}

// An isolated document's window made ahead of need, so that the next one
// built finds its web view made, or on its way, in the InPrivate profile it
// keeps. It has no document until a window takes it: it loads nothing, and
// its page may request no file.
void keep_isolated_window_ready(const std::shared_ptr<AppShared>& app) {
  if (!app->keep_isolated_window_ready || app->spare_isolated_window || app->run_ended) return;
  // Failing, the next isolated window is made when it is built, and says why.
  if (!ensure_environment(app) || !register_window_class()) return;
  auto spare = std::make_shared<WindowShared>();
  spare->app = app;
  spare->isolated_document = std::string();
  spare->visible = false;
  spare->focused = false;
  HWND window =
      CreateWindowExW(WS_EX_TOOLWINDOW, window_class_name, L"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                      CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, GetModuleHandleW(nullptr), spare.get());
  if (window == nullptr) return;
  spare->window = window;
  if (const auto size = app->isolated_window_size) set_inner_size(window, size->first, size->second);
  app->spare_isolated_window = spare;
  request_web_view(*app, spare);
}

// The window kept ready, unless it is gone.
std::shared_ptr<WindowShared> take_isolated_spare(AppShared& app) {
  auto spare = std::exchange(app.spare_isolated_window, nullptr);
  if (spare && spare->window != nullptr) return spare;
  return nullptr;
}

// Test builds: a server presenting exactly one of the app's trusted test
// certificates is let through; any other certificate error stands.
std::expected<void, std::string> trust_test_certificates(const std::shared_ptr<WindowShared>& window,
                                                         const AppShared& app) {
  if (app.trusted_certificate_der.empty()) return {};
  auto view = query<ICoreWebView2_14>(window->view.Get(), IID_ICoreWebView2_14);
  if (!view) return std::unexpected("this WebView2 runtime cannot trust a test certificate");
  auto detected = make_handler<ICoreWebView2ServerCertificateErrorDetectedEventHandler,
                               IID_ICoreWebView2ServerCertificateErrorDetectedEventHandler>(
      [trusted = app.trusted_certificate_der](ICoreWebView2*,
                                              ICoreWebView2ServerCertificateErrorDetectedEventArgs* args) {
        if (args == nullptr) return S_OK;
        ComPtr<ICoreWebView2Certificate> certificate;
        if (FAILED(args->get_ServerCertificate(certificate.GetAddressOf())) || !certificate) return S_OK;
        auto pem = read_string([&certificate](LPWSTR* text) { return certificate->ToPemEncoding(text); });
        auto der = pem ? certificate_der(*pem) : std::unexpected(pem.error());
        if (der && std::ranges::find(trusted, *der) != trusted.end()) {
          args->put_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_ALWAYS_ALLOW);
        }
        return S_OK;
      });
  EventRegistrationToken token{};
  if (const HRESULT result = view->add_ServerCertificateErrorDetected(detected.Get(), &token); FAILED(result)) {
    return std::unexpected(fmt::format("add_ServerCertificateErrorDetected: {}", hresult_text(result)));
  }
  return {};
}

}  // namespace

bool is_isolated_spare(const WindowShared& window) {
  const auto app = window.app.lock();
  return app && app->spare_isolated_window.get() == &window;
}

// The runtime neither made the web view nor confirmed its scripts in time,
// and says nothing of why, nor of whether another web view of the same
// profile name would wait as long (a page of that name may still be ending).
// The late controller, if it ever comes, is closed at once (create_controller);
// the window asks for a new web view at once, in a profile of a name never
// used again in this run: its number stays taken. The browser process is
// the panel's too, and the reference offers no way to end one web view's
// renderer alone: closing its controller is what the app can do.
void web_view_limit_reached(const std::shared_ptr<WindowShared>& window) {
  if (window->window == nullptr) return;
  KillTimer(window->window, web_view_ready_timer);
  // Ready meanwhile: a tick posted before the timer was killed.
  if (window->view && window->scripts_pending == 0) return;
  window->isolated_profile.reset();
  const bool again = ++window->web_views_given_up < web_views_given_up_at_most;
  std::fprintf(stderr, "window %s: its web view was not ready in time%s\n", window->label.c_str(),
               again ? "; asking for another" : ", again: the window closes");
  if (again) {
    replace_web_view(window, false);
  } else {
    // A hidden window closes: its job hears that it closed.
    web_view_failed(window, "no web view was ready in time");
  }
}

void release_isolated_spare(AppShared& app) {
  app.keep_isolated_window_ready = false;
  // Its closing lets go of it.
  if (const auto spare = app.spare_isolated_window; spare && spare->window != nullptr) DestroyWindow(spare->window);
  app.spare_isolated_window.reset();
}

std::expected<std::vector<BYTE>, std::string> certificate_der(std::string_view pem) {
  if (pem.size() > std::numeric_limits<DWORD>::max()) return std::unexpected("too large");
  DWORD size = 0;
  const auto length = static_cast<DWORD>(pem.size());
  if (!CryptStringToBinaryA(pem.data(), length, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
    return std::unexpected(fmt::format("not a PEM certificate: {}", last_error_text()));
  }
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem.data(), length, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) {
    return std::unexpected(fmt::format("not a PEM certificate: {}", last_error_text()));
  }
  der.resize(size);
  return der;
}

std::expected<void, std::string> apply_settings(ICoreWebView2Settings* settings, bool developer_tools, bool isolated,
                                                bool own_error_pages) {
  auto check = [](std::string_view what, HRESULT result) -> std::expected<void, std::string> {
    if (FAILED(result)) return std::unexpected(fmt::format("settings: {}: {}", what, hresult_text(result)));
    return {};
  };
  if (settings == nullptr) return std::unexpected("settings: none");
  // Pages reach the host through the command channel only.
  if (auto done = check("host objects", settings->put_AreHostObjectsAllowed(FALSE)); !done) return done;
  if (auto done = check("web messages", settings->put_IsWebMessageEnabled(TRUE)); !done) return done;
  if (auto done = check("dev tools", settings->put_AreDevToolsEnabled(developer_tools ? TRUE : FALSE)); !done) {
    return done;
  }
  // "When disabled, blank page is displayed when related error happens"
  // (CoreWebView2Settings.IsBuiltInErrorPageEnabled, learn.microsoft.com/
  // dotnet/api/microsoft.web.webview2.core.corewebview2settings.
  // isbuiltinerrorpageenabled): the app shows its own instead.
  if (own_error_pages) {
    if (auto done = check("error pages", settings->put_IsBuiltInErrorPageEnabled(FALSE)); !done) return done;
  }
  // ScriptDialogOpening answers them instead (attach_isolation).
  if (isolated) {
    if (auto done = check("script dialogs", settings->put_AreDefaultScriptDialogsEnabled(FALSE)); !done) return done;
  }
  // A runtime without the setting has no way to turn the keys off.
  if (auto keys = query<ICoreWebView2Settings3>(settings, IID_ICoreWebView2Settings3)) {
    return check("accelerator keys", keys->put_AreBrowserAcceleratorKeysEnabled(developer_tools ? TRUE : FALSE));
  }
  return {};
}

namespace {

// An InPrivate web view's profile is named, and a name is taken again once
// its window is gone; "the profile ... will be released in memory when the
// corresponding controller is closed but still remain on disk"
// (ICoreWebView2Environment10), and nothing says a new controller of that
// name starts empty. ClearBrowsingDataAll "clears the entirety of the data
// associated with the profile it is called on" (ICoreWebView2Profile2,
// learn.microsoft.com/microsoft-edge/webview2/reference/win32/
// icorewebview2profile2): every isolated document's web view has it called,
// and loads nothing before its completion, counted with the document
// scripts' confirmations (a failure fails the web view as a script's does).
std::expected<void, std::string> clear_isolated_profile(const std::shared_ptr<WindowShared>& window) {
  auto with_profile = query<ICoreWebView2_13>(window->view.Get(), IID_ICoreWebView2_13);
  ComPtr<ICoreWebView2Profile> profile;
  if (!with_profile || FAILED(with_profile->get_Profile(profile.GetAddressOf())) || !profile) {
    return std::unexpected("the print window's profile: none");
  }
  auto clearing = query<ICoreWebView2Profile2>(profile.Get(), IID_ICoreWebView2Profile2);
  if (!clearing) return std::unexpected("the print window's profile cannot be cleared");
  auto cleared = make_handler<ICoreWebView2ClearBrowsingDataCompletedHandler,
                              IID_ICoreWebView2ClearBrowsingDataCompletedHandler>(
      [weak = std::weak_ptr<WindowShared>(window), view = window->web_views](HRESULT result) {
        if (auto shared = weak.lock(); shared && shared->web_views == view) {
          script_confirmed(shared, "clearing the print window's profile", result);
        }
      });
  window->scripts_pending += 1;
  if (const HRESULT result = clearing->ClearBrowsingDataAll(cleared.Get()); FAILED(result)) {
    window->scripts_pending -= 1;
    return std::unexpected(fmt::format("clearing the print window's profile: {}", hresult_text(result)));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> attach_web_view(const std::shared_ptr<WindowShared>& window,
                                                 ComPtr<ICoreWebView2Controller> controller) {
  if (!controller) return std::unexpected("WebView2: no controller");
  ComPtr<ICoreWebView2> view;
  if (const HRESULT result = controller->get_CoreWebView2(view.GetAddressOf()); FAILED(result) || !view) {
    return std::unexpected(fmt::format("CoreWebView2: {}", hresult_text(FAILED(result) ? result : E_POINTER)));
  }
  ComPtr<ICoreWebView2Settings> settings;
  if (const HRESULT result = view->get_Settings(settings.GetAddressOf()); FAILED(result)) {
    return std::unexpected(fmt::format("settings: {}", hresult_text(result)));
  }
  const auto app = window->app.lock();
  const bool isolated = window->isolated_document.has_value();
  if (auto applied =
          apply_settings(settings.Get(), app && app->developer_tools, isolated, window->on_load_failed != nullptr);
      !applied) {
    return applied;
  }
  window->controller = std::move(controller);
  window->view = std::move(view);
  ++window->web_views;
  // An isolated document's page gets no command channel.
  if (auto attached = isolated ? attach_isolation(window) : attach_channel(window); !attached) return attached;
  if (app) {
    if (auto trusted = trust_test_certificates(window, *app); !trusted) return trusted;
  }
  if (auto attached = attach_navigation(window); !attached) return attached;
  if (auto attached = attach_process_watch(window); !attached) return attached;
  if (auto guarded = attach_guards(window); !guarded) return guarded;
  if (isolated) {
    if (auto cleared = clear_isolated_profile(window); !cleared) return cleared;
  }
  fit_view(*window);
  if (window->visible && window->focused) window->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  if (window->scripts_pending > 0) return {};  // the last confirmation navigates
  web_view_ready(*window);
  return {};
}

void replace_web_view(const std::shared_ptr<WindowShared>& window, bool browser_gone) {
  if (window->started_navigation) {
    window->started_navigation.reset();
    if (window->on_page_load) {
      window->on_page_load(Access::webview(window),
                           {PageLoadEvent::Kind::Finished, window->started_address, "the page's process ended"});
    }
  }
  if (window->window != nullptr) {
    KillTimer(window->window, hung_renderer_timer);
    KillTimer(window->window, web_view_ready_timer);  // asked again for the new one
    KillTimer(window->window, web_view_retry_timer);
  }
  window->hang_probe.reset();
  if (window->controller) window->controller->Close();
  window->view.Reset();
  window->controller.Reset();
  // Confirmations still on their way are for the old view's scripts.
  window->scripts_pending = 0;
  window->own_page_requested = false;
  window->showing_own_page = false;
  window->started_refused = false;
  begin_top_level_document(*window);
  auto app = window->app.lock();
  if (!app || window->window == nullptr) return;
  // The first window to hear of its browser's exit drops the environment;
  // the others find the new one made or on its way. The new one waits for
  // the old browser's BrowserProcessExited where the runtime tells of it,
  // unless it came first (the reference does not say which comes first).
  // A controller refused with ERROR_INVALID_STATE asks a new environment
  // of a browser still running: nothing to wait for.
  const bool new_environment = std::exchange(window->recover_in_new_environment, false);
  if ((browser_gone || new_environment) && app->environment_state == AppShared::EnvironmentState::ready &&
      app->environment_generation == window->environment_generation) {
    const bool wait_for_exit = browser_gone && app->environment_reports_exit &&
                               app->browser_exited_generation < app->environment_generation;
    app->exiting_environment = std::move(app->environment);
    app->environment_state = wait_for_exit ? AppShared::EnvironmentState::awaiting_browser_exit
                                           : AppShared::EnvironmentState::not_started;
    if (!wait_for_exit) app->exiting_environment.Reset();
  }
  if (auto environment = ensure_environment(app); !environment) {
    web_view_failed(window, environment.error());
    return;
  }
  request_web_view(*app, window);
}

void retry_web_view(const std::shared_ptr<WindowShared>& window) {
  if (window->window == nullptr) return;
  KillTimer(window->window, web_view_retry_timer);
  replace_web_view(window, false);
}

std::expected<void, std::string> add_document_script(const std::shared_ptr<WindowShared>& window, std::string_view what,
                                                     std::string_view script) {
  if (!window->view) return std::unexpected("the web view is gone");
  auto confirmed = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                                IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      [weak = std::weak_ptr<WindowShared>(window), what = std::string(what), view = window->web_views](HRESULT result,
                                                                                                       LPCWSTR) {
        // A web view the window has let go of confirms for nothing.
        if (auto shared = weak.lock(); shared && shared->web_views == view) script_confirmed(shared, what, result);
      });
  window->scripts_pending += 1;
  if (const HRESULT result =
          window->view->AddScriptToExecuteOnDocumentCreated(to_utf16(script).c_str(), confirmed.Get());
      FAILED(result)) {
    window->scripts_pending -= 1;
    return std::unexpected(fmt::format("{}: {}", what, hresult_text(result)));
  }
  return {};
}

}  // namespace webview2

std::expected<Window, std::string> WindowBuilder::build() {
  const auto& app = Access::shared(app_);
  auto address = checked_address();
  if (!address) return std::unexpected(std::move(address.error()));
  // The program's own icon where it has one, as Windows shows it for the
  // program everywhere else; the image file only for a program without.
  detail::IconHandle icon = webview2::program_icon_at(SM_CXICON);
  detail::IconHandle small_icon = webview2::program_icon_at(SM_CXSMICON);
  if (!icon && icon_) {
    auto loaded = webview2::load_icon(*icon_);
    if (!loaded) return std::unexpected(fmt::format("window {}: icon {}: {}", label_, icon_->string(), loaded.error()));
    icon = std::move(*loaded);
  }
  // Before any window exists: a missing WebView2 runtime fails the build here.
  if (auto environment = webview2::ensure_environment(app); !environment) {
    return std::unexpected(fmt::format("window {}: {}", label_, environment.error()));
  }
  if (auto registered = webview2::register_window_class(); !registered) {
    return std::unexpected(fmt::format("window {}: {}", label_, registered.error()));
  }

  // An isolated document's window is the one kept ready, where there is one:
  // no handle of it exists yet, and its document is told it now.
  auto shared = isolated_document_ ? webview2::take_isolated_spare(*app) : nullptr;
  const bool kept_ready = shared != nullptr;
  if (!shared) shared = std::make_shared<WindowShared>();
  if (isolated_document_ && inner_size_) app->isolated_window_size = *inner_size_;
  hand_over(*shared, *address);
  shared->visible = visible_;
  shared->focused = focused_;
  shared->min_inner_size = min_inner_size_;
  shared->pending_address = address->href();
  shared->current_address = address->href();

  // A tool window has no taskbar button.
  const DWORD extended_style = skip_taskbar_ ? WS_EX_TOOLWINDOW : 0;
  const std::wstring title = webview2::to_utf16(title_);
  HWND window = shared->window;
  if (kept_ready) {
    SetWindowTextW(window, title.c_str());
    SetWindowLongPtrW(window, GWL_EXSTYLE, static_cast<LONG_PTR>(extended_style));
    SetWindowPos(window, nullptr, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  } else {
    window = CreateWindowExW(extended_style, webview2::window_class_name, title.c_str(), WS_OVERLAPPEDWINDOW,
                             CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                             GetModuleHandleW(nullptr), shared.get());
    if (window == nullptr) return std::unexpected(fmt::format("window {}: {}", label_, webview2::last_error_text()));
    shared->window = window;
  }
  detail::add_window(*app, shared);
  if (icon) {
    SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon.get()));
    SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon ? small_icon.get() : icon.get()));
    shared->icon = std::move(icon);
    shared->small_icon = std::move(small_icon);
  }
  // Physical pixels follow the monitor the window is on.
  if (inner_size_) webview2::set_inner_size(window, inner_size_->first, inner_size_->second);

  if (!kept_ready) {
    webview2::request_web_view(*app, shared);
  } else if (shared->view && shared->scripts_pending == 0) {
    webview2::load_pending(*shared);
  }  // else the web view loads it once it is ready
  if (visible_) {
    ShowWindow(window, focused_ ? SW_SHOWNORMAL : SW_SHOWNOACTIVATE);
    UpdateWindow(window);
  }
  return Access::window(std::move(shared));
}

std::expected<void, std::string> Window::navigate(std::string_view url) const {
  auto address = base::Url::parse(url);
  if (!address) return std::unexpected(fmt::format("address `{}`: {}", url, address.error()));
  webview2::post_to_ui(*shared_, [shared = shared_, href = address->href()] {
    if (shared->window == nullptr) return;
    if (!shared->view || shared->scripts_pending > 0) {
      shared->pending_address = href;  // the web view or its scripts are on their way
      shared->pending_own_page.reset();
      return;
    }
    webview2::navigate_now(*shared, href);
  });
  return {};
}

void Window::show_own_page(std::string html) const {
  webview2::post_to_ui(*shared_, [shared = shared_, html = std::move(html)] {
    if (shared->window == nullptr || shared->isolated_document) return;
    if (!shared->view || shared->scripts_pending > 0) {
      shared->pending_own_page = std::move(html);
      shared->pending_address.reset();
      return;
    }
    webview2::show_own_page_now(*shared, html);
  });
}

void Window::set_title(std::string title) const {
  webview2::post_to_ui(*shared_, [shared = shared_, title = std::move(title)] {
    if (shared->window != nullptr) SetWindowTextW(shared->window, webview2::to_utf16(title).c_str());
  });
}

void Window::destroy() const {
  webview2::post_to_ui(*shared_, [shared = shared_] {
    if (shared->window != nullptr) DestroyWindow(shared->window);
  });
}

void App::prepare_isolated_windows(double inner_width, double inner_height) const {
  webview2::post_to_ui(*shared_, [app = std::weak_ptr(shared_), size = std::pair(inner_width, inner_height)] {
    if (const auto owner = app.lock()) {
      owner->keep_isolated_window_ready = true;
      owner->isolated_window_size = size;
      webview2::keep_isolated_window_ready(owner);
    }
  });
}

}  // namespace corvane::platform
