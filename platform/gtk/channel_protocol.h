// The messages between the web process extension (corvane-webext.so, which
// gives top-level documents `window.__CORVANE__`) and the UI process. Both
// sides include this header; the extension refuses to start when the UI
// process speaks another protocol version.
#pragma once

#include <glib.h>

#include <cstdint>

namespace corvane::platform::gtk::channel_protocol {

// The extension's file; its folder holds nothing else, since WebKit loads
// every module it finds there.
inline constexpr const char* extension_file_name = "corvane-webext.so";

// Passed as the extension's initialisation data (a GVariant string).
inline constexpr const char* version = "corvane-channel-1";

// Page -> UI process, one per invoke() call:
//   (s command, s frame address, b sent from the top-level frame, v body)
// where the body holds "s" (the arguments as JSON text) or "ay" (raw bytes).
inline constexpr const char* invoke_message = "corvane.invoke";
inline constexpr const char* invoke_parameters_type = "(ssbv)";

// A body's size as max_body_bytes counts it, without reading it: the JSON
// text's bytes (a string's serialised form adds a closing NUL) or the raw bytes.
inline gsize body_size(GVariant* body) {
  const gsize size = g_variant_get_size(body);
  return g_variant_is_of_type(body, G_VARIANT_TYPE_STRING) && size > 0 ? size - 1 : size;
}

// UI process -> page, the reply to one invoke message: (u outcome, s text).
inline constexpr const char* reply_message = "corvane.reply";
inline constexpr const char* reply_parameters_type = "(us)";

enum class Outcome : std::uint32_t {
  resolved = 0,  // text: the result as JSON
  rejected = 1,  // text: the command's error as JSON
  refused = 2,   // text: the channel's own refusal, delivered as a JS string
};

}  // namespace corvane::platform::gtk::channel_protocol
