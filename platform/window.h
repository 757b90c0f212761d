// Windows, each showing one web view.
//
// Navigation: the top-level frame's navigations are decided before their
// request leaves, so a refused address is never contacted (no cookies, no
// form body). The navigation handler is asked about each address the frame
// is about to request, every redirect's target included, except the address
// the window was built with or sent to by Window::navigate (the app chose
// those); it is asked again when a document's response arrives, as a
// backstop. A refused navigation leaves the current page in place, and the
// refused-navigation handler hears of it once.
//
// The navigation handler only decides: it may be asked more than once about
// one navigation, and about addresses a subframe loads, where its answer has
// no effect (WebKitGTK cannot tell which frame navigates before the request;
// subframes are not governed). Whatever follows a refusal, such as handing
// the address to the browser, belongs in the refused-navigation handler.
//
// New windows: a page never opens a second window. window.open() and links
// with a target such as _blank reach the new-window handler only when a
// user's gesture in the top-level document made them (web_policy.h); the
// handler's answer is to refuse or to hand the address to the desktop's
// browser. Every other request is refused without asking.
//
// Failed loads and ended page processes: a window given a load-failed
// handler shows no error page of the web engine's when a top-level load of a
// web address fails; the handler hears why, and the app shows a page of its
// own (Window::show_own_page) or loads something else. A window given a
// process-ended handler hears when the process behind its page ended or hung
// (the page is gone, or would never answer again): the app then loads a page
// again; until it does, the view shows nothing useful.
//
// Isolated documents: see WindowBuilder::isolated_document.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "platform/app.h"
#include "platform/webview.h"

namespace corvane::platform {

enum class NewWindowResponse {
  Deny,
  OpenInBrowser,  // App::open_url(address); no window of ours opens
};

// On the UI thread. True lets the top-level frame load `address`.
using NavigationHandler = std::function<bool(const base::Url& address)>;
// On the UI thread, once for each top-level navigation that was refused,
// after it was stopped.
using RefusedNavigationHandler = std::function<void(const base::Url& address)>;
using NewWindowHandler = std::function<NewWindowResponse(const base::Url& address)>;
using PageLoadHandler = std::function<void(WebView, PageLoadEvent)>;

// Why a top-level load of a web address failed, as far as the web engine says.
enum class LoadFailure {
  Offline,       // no network, or the host cannot be reached
  NameNotFound,  // the host's name does not resolve
  Refused,       // the connection was refused or reset
  TimedOut,
  NotPrivate,    // the certificate or the TLS handshake failed; never bypassed
  Other,
};
// On the UI thread, once per failed top-level load of an http(s) address,
// after the load ended; `address` is the one that failed.
using LoadFailedHandler = std::function<void(const base::Url& address, LoadFailure why)>;

// Why the process behind a window's page went away.
enum class PageProcessEnd {
  Crashed,
  OutOfMemory,
  // It stopped answering and did not answer again within the time the
  // window gives it; the window ended it.
  Unresponsive,
  // Ended from outside (a signal, the task manager) or for a reason the
  // engine does not tell.
  Ended,
};
// On the UI thread, once per ended process, after the page is gone.
using PageProcessHandler = std::function<void(PageProcessEnd why)>;
// Ctrl+Shift+F12 pressed in the window: the support report's key.
using SupportKeyHandler = std::function<void()>;

// The address a page shown by Window::show_own_page is reported under.
inline constexpr std::string_view own_page_address = "about:blank";

class Window;
namespace detail {
struct WindowCore;
}  // namespace detail

class WindowBuilder {
 public:
  WindowBuilder(App app, std::string label, std::string url);

  WindowBuilder& title(std::string title);
  // Sizes in logical pixels. The minimum is declared to the window manager.
  WindowBuilder& inner_size(double width, double height);
  WindowBuilder& min_inner_size(double width, double height);
  // A window that is not visible is never shown, but its page is laid out
  // at the inner size all the same (a print window measures its page).
  WindowBuilder& visible(bool visible);
  WindowBuilder& focused(bool focused);
  WindowBuilder& skip_taskbar(bool skip);
  WindowBuilder& icon(std::filesystem::path image);
  WindowBuilder& on_navigation(NavigationHandler handler);
  WindowBuilder& on_navigation_refused(RefusedNavigationHandler handler);
  WindowBuilder& on_new_window(NewWindowHandler handler);
  WindowBuilder& on_page_load(PageLoadHandler handler);
  // See the top of this file. An isolated document's window takes the
  // process-ended handler (its job fails at once) but not the load-failed one.
  WindowBuilder& on_load_failed(LoadFailedHandler handler);
  WindowBuilder& on_page_process_ended(PageProcessHandler handler);
  // Hears Ctrl+Shift+F12, which the page then never sees (GTK; not yet
  // WebView2). Not for an isolated document's window.
  WindowBuilder& on_support_key(SupportKeyHandler handler);
  // The window shows the document at its address and nothing else
  // (web_policy.h): any other navigation of any of its frames is refused
  // before its request, as are new windows and the document's requests for
  // other file: addresses; script dialogs are answered without being shown
  // and window.print() is ignored. Its page shares no cookies, storage or
  // cache with any other window's, before, during or after it (a web process
  // kept warm may show one such document after another, with what each left
  // cleared before the next), and gets no command channel. Script stays on. Window::navigate cannot move it
  // elsewhere. Its navigation and new-window handlers are not consulted.
  // Its page is laid out at the window's inner size in CSS pixels whatever
  // the desktop's font scale (a print window's width is its paper's).
  WindowBuilder& isolated_document(bool isolated);

  // On the UI thread only (in setup, or in a task given to App::run_on_ui).
  // Errors: another thread, a label in use, an address that does not parse,
  // an icon that cannot be read.
  std::expected<Window, std::string> build();

 private:
  // What build() begins with on every backend: the UI thread, a label, one
  // not in use, an address that parses (returned).
  std::expected<base::Url, std::string> checked_address() const;
  // Gives the window being built its label, app, handlers and, for an
  // isolated document's window, its document.
  void hand_over(detail::WindowCore& window, const base::Url& address);

  App app_;
  std::string label_;
  std::string url_;
  std::string title_;
  std::optional<std::pair<double, double>> inner_size_;
  std::optional<std::pair<double, double>> min_inner_size_;
  bool visible_ = true;
  bool focused_ = true;
  bool skip_taskbar_ = false;
  std::optional<std::filesystem::path> icon_;
  bool isolated_document_ = false;
  NavigationHandler on_navigation_;
  RefusedNavigationHandler on_navigation_refused_;
  NewWindowHandler on_new_window_;
  PageLoadHandler on_page_load_;
  LoadFailedHandler on_load_failed_;
  PageProcessHandler on_page_process_ended_;
  SupportKeyHandler on_support_key_;
};

// A cheap handle to a window; copies share it. Usable from any thread.
class Window {
 public:
  const std::string& label() const;
  // Loads `url` in the web view (queued to the UI thread). Not put to the
  // navigation handler: the app chose it (an isolated document's window
  // still refuses any other address). Error when `url` does not parse.
  std::expected<void, std::string> navigate(std::string_view url) const;
  // Shows `html`, a page of the app's own, in place of the current page
  // (queued to the UI thread). Its document has no site's address (it is
  // about:blank), so the channel admits none of its calls, and showing it is
  // not put to the navigation handler; where its links and scripts go is, as
  // for any page. Its page loads are reported with the address
  // `own_page_address`. Not for an isolated document's window.
  void show_own_page(std::string html) const;
  // The window's title from now on (queued to the UI thread).
  void set_title(std::string title) const;
  // Closes the window (queued to the UI thread); a no-op once it is gone.
  void destroy() const;
  WebView webview() const;

 private:
  friend struct detail::Access;
  explicit Window(std::shared_ptr<detail::WindowShared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<detail::WindowShared> shared_;
};

}  // namespace corvane::platform
