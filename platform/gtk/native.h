// Native access for Linux-only layers (the HTML print job): the WebKitWebView
// behind a WebView handle.
#pragma once

#include <functional>

#include "platform/webview.h"

typedef struct _WebKitWebView WebKitWebView;  // NOLINT: WebKit's own declaration

namespace corvane::platform::gtk {

// Queues `task` to the UI thread and runs it there with the native view,
// or with nullptr when the view is gone by then (so a waiting caller always
// hears back). From any thread.
void with_native(const WebView& webview, std::move_only_function<void(WebKitWebView*)> task);

}  // namespace corvane::platform::gtk
