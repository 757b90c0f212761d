// The web process half of the command channel and of the windows' page
// policy (corvane-webext.so, loaded by WebKit into every web process of the
// app).
//
// Channel: it gives the top-level document of each page one global,
// `window.__CORVANE__`, whose invoke(command, args) sends a user message to
// the UI process and returns a promise for the reply. Subframes never get the
// object, whatever their origin; the UI process checks each call again
// (top-level frame, origin, window, command). Replies are data: JSON text
// parsed by the engine's JSON parser, or a string.
//
// Policy (policy_protocol.h): the top-level document's requests leave only
// with the UI process's allowing answer for their address; each user's input
// tells the UI process whether the top-level document got it. In an isolated
// documents' web context the extension does nothing else than keep other
// file: addresses out of each page.
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/channel_refusals.h"
#include "platform/gtk/channel_protocol.h"
#include "platform/gtk/glib_handle.h"
#include "platform/gtk/policy_protocol.h"
#include "platform/web_policy.h"

namespace {

using namespace corvane::platform::gtk;
using corvane::platform::max_body_bytes;
using corvane::platform::refusal_expects_json;
using corvane::platform::refusal_too_large;
namespace protocol = corvane::platform::gtk::channel_protocol;
namespace policy = corvane::platform::gtk::policy_protocol;
namespace web_policy = corvane::platform::web_policy;

WebKitWebExtension* the_extension = nullptr;  // lives as long as the web process

// What one document's invoke function needs when it is called. The frame is
// held weakly: the function belongs to the page's JS heap and must not keep
// the frame alive.
struct InvokeTarget {
  InvokeTarget(guint64 page, WebKitFrame* top_frame) : page_id(page) { g_weak_ref_init(&frame, top_frame); }
  ~InvokeTarget() { g_weak_ref_clear(&frame); }
  InvokeTarget(const InvokeTarget&) = delete;
  InvokeTarget& operator=(const InvokeTarget&) = delete;

  guint64 page_id;
  GWeakRef frame;
};

// One call waiting for its reply: the promise's resolve and reject.
struct PendingCall {
  GObjectPtr<JSCValue> resolve;
  GObjectPtr<JSCValue> reject;
};

void call_with(JSCValue* function, JSCValue* argument) {
  GObjectPtr<JSCValue> ignored(jsc_value_function_call(function, JSC_TYPE_VALUE, argument, G_TYPE_NONE));
}

void reject_with_text(const PendingCall& call, const std::string& text) {
  JSCContext* context = jsc_value_get_context(call.reject.get());
  GObjectPtr<JSCValue> reason(jsc_value_new_string(context, text.c_str()));
  call_with(call.reject.get(), reason.get());
}

// Settles the promise with a JSON reply; the text is parsed, never evaluated.
void settle_with_json(const PendingCall& call, JSCValue* settle, const char* json_text) {
  JSCContext* context = jsc_value_get_context(settle);
  GObjectPtr<JSCValue> value(jsc_value_new_from_json(context, json_text));
  if (!value) {
    jsc_context_clear_exception(context);
    reject_with_text(call, "the command's reply is not JSON");
    return;
  }
  call_with(settle, value.get());
}

void on_reply(GObject* page, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  GErrorPtr error;
  GObjectPtr<WebKitUserMessage> reply(
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, &error.reset()));
  if (!reply) {
    const bool unanswered =
        error && g_error_matches(error.get(), WEBKIT_USER_MESSAGE_ERROR, WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE);
    reject_with_text(*call, unanswered
                                ? "the command ended without a reply"
                                : std::string("the command channel failed: ") + (error ? error->message : "no reply"));
    return;
  }
  GVariant* parameters = webkit_user_message_get_parameters(reply.get());
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::reply_parameters_type))) {
    reject_with_text(*call, "the command channel sent a malformed reply");
    return;
  }
  guint32 outcome = 0;
  const char* text = nullptr;
  g_variant_get(parameters, "(u&s)", &outcome, &text);
  switch (static_cast<protocol::Outcome>(outcome)) {
    case protocol::Outcome::resolved:
      settle_with_json(*call, call->resolve.get(), text);
      return;
    case protocol::Outcome::rejected:
      settle_with_json(*call, call->reject.get(), text);
      return;
    case protocol::Outcome::refused:
      reject_with_text(*call, text);
      return;
  }
  reject_with_text(*call, "the command channel sent a malformed reply");
}

GVariantPtr bytes_body(const void* bytes, gsize size) {
  static const guint8 nothing = 0;
  return sink_variant(g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, size != 0 ? bytes : &nothing, size, 1));
}

// The call's arguments as the body of the message: raw bytes for an
// ArrayBuffer or a typed array (the bytes it views), otherwise JSON text
// ("{}" when absent). nullptr when they are neither bytes nor JSON.
GVariantPtr arguments_body(JSCContext* context, JSCValue* arguments) {
  if (arguments == nullptr || jsc_value_is_undefined(arguments)) return sink_variant(g_variant_new_string("{}"));
  if (jsc_value_is_typed_array(arguments)) {
    // The size first: the data pointer is only good until the next JSC call.
    const gsize size = jsc_value_typed_array_get_size(arguments);
    return bytes_body(jsc_value_typed_array_get_data(arguments, nullptr), size);
  }
  if (jsc_value_is_array_buffer(arguments)) {
    gsize size = 0;
    const void* bytes = jsc_value_array_buffer_get_data(arguments, &size);
    return bytes_body(bytes, size);
  }
  GCharPtr json(jsc_value_to_json(arguments, 0));
  if (!json) {
    jsc_context_clear_exception(context);  // cyclic, BigInt, a function...
    return {};
  }
  return sink_variant(g_variant_new_take_string(json.release()));  // taken, not copied: it can be large
}

// window.__CORVANE__.invoke(command, args) -> Promise.
JSCValue* invoke(GPtrArray* arguments, gpointer data) {
  auto* target = static_cast<InvokeTarget*>(data);
  JSCContext* context = jsc_context_get_current();
  auto argument = [arguments](guint index) -> JSCValue* {
    return index < arguments->len ? static_cast<JSCValue*>(g_ptr_array_index(arguments, index)) : nullptr;
  };

  auto call = std::make_unique<PendingCall>();
  auto* capture = +[](JSCValue* resolve, JSCValue* reject, gpointer pending) {
    auto* into = static_cast<PendingCall*>(pending);
    into->resolve = ref_object(resolve);
    into->reject = ref_object(reject);
  };
  GObjectPtr<JSCValue> promise(jsc_value_new_promise(context, capture, call.get()));
  if (!call->resolve || !call->reject) return promise.release();

  JSCValue* command_value = argument(0);
  if (command_value == nullptr || !jsc_value_is_string(command_value)) {
    reject_with_text(*call, "invoke needs a command name (a string)");
    return promise.release();
  }
  GCharPtr command(jsc_value_to_string(command_value));
  GVariantPtr body = arguments_body(context, argument(1));
  if (!body) {
    reject_with_text(*call, refusal_expects_json(command.get()));
    return promise.release();
  }
  // The UI process refuses it too; this spares sending it there.
  if (protocol::body_size(body.get()) > max_body_bytes) {
    reject_with_text(*call, refusal_too_large(command.get()));
    return promise.release();
  }

  GObjectPtr<WebKitFrame> frame(static_cast<WebKitFrame*>(g_weak_ref_get(&target->frame)));
  WebKitWebPage* page = webkit_web_extension_get_page(the_extension, target->page_id);
  if (!frame || page == nullptr) {
    reject_with_text(*call, "the page is gone");
    return promise.release();
  }
  const char* frame_address = webkit_frame_get_uri(frame.get());
  auto message = sink_object(webkit_user_message_new(
      protocol::invoke_message,
      g_variant_new(protocol::invoke_parameters_type, command.get(), frame_address != nullptr ? frame_address : "",
                    webkit_frame_is_main_frame(frame.get()), body.get())));
  // The reply callback owns the pending call; GIO calls it exactly once,
  // also when the page goes away (with an error).
  webkit_web_page_send_message_to_view(page, message.get(), nullptr, on_reply, call.release());
  return promise.release();
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  // The channel belongs to the top-level document: a subframe of any origin
  // gets nothing to call.
  if (!webkit_frame_is_main_frame(frame)) return;

  GObjectPtr<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, world));
  auto* free_target = +[](gpointer target) { delete static_cast<InvokeTarget*>(target); };
  GObjectPtr<JSCValue> invoke_function(jsc_value_new_function_variadic(
      context.get(), "invoke", as_gcallback(&invoke), new InvokeTarget(webkit_web_page_get_id(page), frame),
      free_target, JSC_TYPE_VALUE));
  GObjectPtr<JSCValue> channel(jsc_value_new_object(context.get(), nullptr, nullptr));
  // Neither writable nor configurable: page scripts cannot swap the function.
  jsc_value_object_define_property_data(channel.get(), "invoke", JSC_VALUE_PROPERTY_ENUMERABLE, invoke_function.get());
  GObjectPtr<JSCValue> global(jsc_context_get_global_object(context.get()));
  jsc_value_object_define_property_data(global.get(), "__CORVANE__", JSCValuePropertyFlags{}, channel.get());
}

// ---------------------------------------------------------------- top-level requests

// What the UI process told one page.
struct PageState {
  static constexpr std::size_t kept_verdicts = 64;

  bool policed = false;  // a verdict has come: top-level requests need one
  std::deque<std::pair<std::string, bool>> verdicts;  // (document, allowed), newest first
  std::optional<bool> activation_sent;                // the last activation report
};

PageState& page_state(WebKitWebPage* page) {
  static constexpr const char* key = "corvane-page-state";
  if (auto* state = static_cast<PageState*>(g_object_get_data(G_OBJECT(page), key))) return *state;
  auto* state = new PageState();
  g_object_set_data_full(G_OBJECT(page), key, state, +[](gpointer data) { delete static_cast<PageState*>(data); });
  return *state;
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), policy::verdict_message) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(policy::verdict_parameters_type))) {
    return FALSE;
  }
  const char* address = nullptr;
  gboolean allowed = FALSE;
  g_variant_get(parameters, "(&sb)", &address, &allowed);
  PageState& state = page_state(page);
  state.policed = true;
  state.verdicts.emplace_front(web_policy::document_of(address), allowed != FALSE);
  if (state.verdicts.size() > PageState::kept_verdicts) state.verdicts.pop_back();
  return TRUE;
}

// Whether `request` loads the page's top-level document. WebKit marks such a
// request exactly ("Sec-Fetch-Dest: document") when its address is
// potentially trustworthy; for any other, it is the request for the address
// the top-level frame started to load, or a redirect away from it.
bool is_top_level_document(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirect) {
  if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
    if (const char* destination = soup_message_headers_get_one(headers, "Sec-Fetch-Dest")) {
      return std::strcmp(destination, "document") == 0;
    }
  }
  const char* page_address = webkit_web_page_get_uri(page);
  const char* loading = redirect != nullptr ? webkit_uri_response_get_uri(redirect) : webkit_uri_request_get_uri(request);
  return page_address != nullptr && loading != nullptr && std::strcmp(page_address, loading) == 0;
}

void send_to_view(WebKitWebPage* page, const char* name, GVariant* parameters) {
  auto message = sink_object(webkit_user_message_new(name, parameters));
  webkit_web_page_send_message_to_view(page, message.get(), nullptr, nullptr, nullptr);
}

// A top-level request leaves with an allowing verdict for its address, or not
// at all; the UI process hears of each one stopped. (A request that needs a
// verdict and has none is stopped too: failing closed.)
gboolean hold_top_level_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirect,
                                gpointer) {
  const PageState& state = page_state(page);
  if (!state.policed || !is_top_level_document(page, request, redirect)) return FALSE;
  const char* address = webkit_uri_request_get_uri(request);
  const std::string_view document = web_policy::document_of(address != nullptr ? address : "");
  for (const auto& [known, allowed] : state.verdicts) {
    if (known == document) {
      if (allowed) return FALSE;
      break;
    }
  }
  send_to_view(page, policy::stopped_message, g_variant_new(policy::stopped_parameters_type, address));
  webkit_uri_request_set_uri(request, policy::stopped_request_address);
  return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
  g_signal_connect(page, "send-request", G_CALLBACK(hold_top_level_request), nullptr);
}

// ---------------------------------------------------------------- user input

// Where one document's input listeners report to.
struct InputSource {
  guint64 page_id;
  bool top_level;
};

void report_input(GPtrArray*, gpointer data) {
  const auto& source = *static_cast<InputSource*>(data);
  WebKitWebPage* page = webkit_web_extension_get_page(the_extension, source.page_id);
  if (page == nullptr) return;
  PageState& state = page_state(page);
  if (state.activation_sent == source.top_level) return;
  state.activation_sent = source.top_level;
  send_to_view(page, policy::activation_message, g_variant_new(policy::activation_parameters_type, source.top_level));
}

// Listens, in a script world of its own that page scripts cannot reach, to
// every document's trusted presses, keys and touches. Registered as the
// document's window is made, so they run before any listener of the page.
void on_input_world_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  GObjectPtr<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, world));
  auto* free_source = +[](gpointer source) { delete static_cast<InputSource*>(source); };
  GObjectPtr<JSCValue> report(jsc_value_new_function_variadic(
      context.get(), nullptr, as_gcallback(&report_input),
      new InputSource{webkit_web_page_get_id(page), webkit_frame_is_main_frame(frame) != FALSE}, free_source,
      G_TYPE_NONE));
  static constexpr const char* listen = R"js((report) => {
  for (const type of ['pointerdown', 'mousedown', 'touchstart', 'keydown', 'click']) {
    addEventListener(type, (event) => { if (event.isTrusted) report(); }, { capture: true });
  }
})js";
  GObjectPtr<JSCValue> install(jsc_context_evaluate(context.get(), listen, -1));
  GObjectPtr<JSCValue> ignored(jsc_value_function_call(install.get(), JSC_TYPE_VALUE, report.get(), G_TYPE_NONE));
  jsc_context_clear_exception(context.get());
}

// ---------------------------------------------------------------- isolated documents

// Each page's one document, set once by the UI process. One process serves
// one page's document after another (a warm context's pages share it), so
// the document belongs to the page, never to the process. None until then,
// which lets no file through.
constexpr const char* isolated_document_key = "corvane-isolated-document";

std::string_view isolated_document_of(WebKitWebPage* page) {
  const auto* document = static_cast<const char*>(g_object_get_data(G_OBJECT(page), isolated_document_key));
  return document != nullptr ? document : "";
}

gboolean keep_other_files_out(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  const char* address = webkit_uri_request_get_uri(request);
  return web_policy::isolated_may_request(isolated_document_of(page), address != nullptr ? address : "") ? FALSE
                                                                                                        : TRUE;
}

gboolean take_isolated_document(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), policy::isolated_barrier_message) == 0) {
    auto reply = sink_object(webkit_user_message_new(policy::isolated_barrier_message, nullptr));
    webkit_user_message_send_reply(message, reply.get());
    return TRUE;
  }
  if (std::strcmp(webkit_user_message_get_name(message), policy::isolated_document_message) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters != nullptr &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE(policy::isolated_document_parameters_type)) &&
      isolated_document_of(page).empty()) {
    const char* document = nullptr;
    g_variant_get(parameters, "(&s)", &document);
    g_object_set_data_full(G_OBJECT(page), isolated_document_key, g_strdup(document), g_free);
  }
  const std::string taken(isolated_document_of(page));
  auto reply = sink_object(
      webkit_user_message_new(policy::isolated_document_message,
                              g_variant_new(policy::isolated_document_parameters_type, taken.c_str())));
  webkit_user_message_send_reply(message, reply.get());
  return TRUE;
}

void on_isolated_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(keep_other_files_out), nullptr);
  g_signal_connect(page, "user-message-received", G_CALLBACK(take_isolated_document), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* user_data) {
  // GLib's accessors take a non-const GVariant; they do not modify it.
  auto* data = const_cast<GVariant*>(user_data);
  if (data != nullptr && g_variant_is_of_type(data, G_VARIANT_TYPE(policy::isolated_initialisation_type))) {
    const char* version = nullptr;
    g_variant_get(data, "(&s)", &version);
    if (std::strcmp(version, protocol::version) == 0) {
      the_extension = extension;
      g_signal_connect(extension, "page-created", G_CALLBACK(on_isolated_page_created), nullptr);
      return;
    }
  }
  if (data == nullptr || !g_variant_is_of_type(data, G_VARIANT_TYPE_STRING) ||
      std::strcmp(g_variant_get_string(data, nullptr), protocol::version) != 0) {
    g_warning("corvane-webext: the UI process speaks another channel protocol; no __CORVANE__ in this process");
    return;
  }
  the_extension = extension;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  // Lives as long as the web process.
  WebKitScriptWorld* input_world = webkit_script_world_new_with_name("corvane-input");
  g_signal_connect(input_world, "window-object-cleared", G_CALLBACK(on_input_world_cleared), nullptr);
}
