// The rules every backend applies to a window's page beyond what the app's
// own handlers decide. They are plain functions of addresses and flags, so
// the GTK backend runs them in both of its processes and the WebView2
// backend in its event handlers; platform/window.h says what they mean for
// a window.
//
// Addresses are absolute URLs as the web engine serialises them (lower-case
// scheme; a '#' outside the fragment is percent-encoded).
#pragma once

#include <string_view>

namespace corvane::platform::web_policy {

// `address` without its fragment: the document, whichever part of it is shown.
std::string_view document_of(std::string_view address);

// New windows. A page's request for one (window.open, a link or form with a
// target) reaches the window's new-window handler only when a user's own
// gesture (a click, a key) in the top-level document made it. A script
// acting by itself, and any frame, gesture or not, is refused silently: a
// frame from another site must not drive the desktop's browser.
bool new_window_reaches_handler(bool user_gesture, bool from_top_document);

// Isolated documents (WindowBuilder::isolated_document): a window that shows
// one document the app wrote and nothing else, in an ephemeral web context
// of its own, with its scripts on.
//
// Navigations of any of its frames: only to the document itself (a fragment
// aside). Nothing else is requested or shown.
bool isolated_may_navigate(std::string_view document, std::string_view target);
// Requests for its parts: any but a file: address other than the document's
// own, so no local file can be pulled into the page, and any but an address
// that names a user or a password ("http://user:password@host/"), so no
// login the document carries is sent, or kept by the engine for the
// documents after it.
bool isolated_may_request(std::string_view document, std::string_view resource);

// A script's dialog in an isolated document is answered at once and never
// shown: an alert is dismissed, a before-unload question lets the page go,
// confirm() answers false and prompt() null. window.print() is ignored too:
// the app prints the document itself.
enum class ScriptDialog { alert, confirm, prompt, before_unload };
bool isolated_dialog_accepted(ScriptDialog dialog);

}  // namespace corvane::platform::web_policy
