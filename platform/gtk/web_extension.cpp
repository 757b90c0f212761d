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
// documents' web context the extension does nothing else than keep each
// page's requests to what web_policy::isolated_may_request allows (no other
// file: address, no address with a login).
#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <expected>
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

// ---------------------------------------------------------------- the channel
//
// Written against JavaScriptCore's C API, not its GLib one: each call then
// costs no GObject wrapper per value, no closure marshalled through libffi and
// no wrapper table of the context, which made up most of the channel's cost in
// the web process.

// Owns one JSStringRef.
struct ReleaseJSString {
  void operator()(OpaqueJSString* string) const { JSStringRelease(string); }
};
using JSStringPtr = std::unique_ptr<OpaqueJSString, ReleaseJSString>;

JSStringPtr js_string(const char* utf8) { return JSStringPtr(JSStringCreateWithUTF8CString(utf8)); }

// A JS string as UTF-8, a lone surrogate read as U+FFFD (so such a name
// matches no command, and the text stays valid UTF-8 for GVariant).
GCharPtr utf8_of(JSStringRef string) {
  const auto* units = reinterpret_cast<const gunichar2*>(JSStringGetCharactersPtr(string));
  const auto length = static_cast<glong>(JSStringGetLength(string));
  if (length == 0) return GCharPtr(g_strdup(""));
  GCharPtr text(g_utf16_to_utf8(units, length, nullptr, nullptr, nullptr));
  if (text) return text;
  std::u16string mended(reinterpret_cast<const char16_t*>(units), static_cast<std::size_t>(length));
  for (std::size_t at = 0; at < mended.size(); ++at) {
    const bool high = mended[at] >= 0xD800 && mended[at] <= 0xDBFF;
    const bool low_next = at + 1 < mended.size() && mended[at + 1] >= 0xDC00 && mended[at + 1] <= 0xDFFF;
    if (high && low_next) {
      ++at;
    } else if (mended[at] >= 0xD800 && mended[at] <= 0xDFFF) {
      mended[at] = u'\uFFFD';
    }
  }
  return GCharPtr(
      g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(mended.data()), length, nullptr, nullptr, nullptr));
}

// What one document's invoke function needs when it is called: the
// function's private data, deleted with it. The frame is held weakly: the
// function belongs to the page's JS heap and must not keep the frame alive.
struct InvokeTarget {
  InvokeTarget(guint64 page, WebKitFrame* top_frame, JSObjectRef typed_array_set)
      : page_id(page), copy_bytes(typed_array_set) {
    g_weak_ref_init(&frame, top_frame);
  }
  ~InvokeTarget() { g_weak_ref_clear(&frame); }
  InvokeTarget(const InvokeTarget&) = delete;
  InvokeTarget& operator=(const InvokeTarget&) = delete;

  guint64 page_id;
  GWeakRef frame;
  // %TypedArray%.prototype.set as the document began with it (a page script
  // may replace the one it can reach); none if the document had none. The
  // invoke function holds it in a property of its own, so it lives as long
  // as this target.
  JSObjectRef copy_bytes;
};

// One call waiting for its reply: its promise's resolve and reject, kept from
// the collector until the call is settled. They keep their realm's global
// object alive, and with it the context they are called in.
class PendingCall {
 public:
  PendingCall(JSContextRef context, JSObjectRef resolve, JSObjectRef reject)
      : context_(JSContextGetGlobalContext(context)), resolve_(resolve), reject_(reject) {
    JSValueProtect(context_, resolve_);
    JSValueProtect(context_, reject_);
  }
  ~PendingCall() {
    JSValueUnprotect(context_, resolve_);
    JSValueUnprotect(context_, reject_);
  }
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  void reject_with_text(const char* text) const {
    JSStringPtr reason = js_string(text);
    settle(reject_, JSValueMakeString(context_, reason.get()));
  }
  void reject_with_text(const std::string& text) const { reject_with_text(text.c_str()); }

  // Settles the promise with a JSON reply; the text is parsed, never evaluated.
  void settle_with_json(bool resolved, const char* json_text) const {
    JSStringPtr text = js_string(json_text);
    JSValueRef value = JSValueMakeFromJSONString(context_, text.get());
    if (value == nullptr) {
      reject_with_text("the command's reply is not JSON");
      return;
    }
    settle(resolved ? resolve_ : reject_, value);
  }

 private:
  void settle(JSObjectRef function, JSValueRef value) const {
    JSObjectCallAsFunction(context_, function, nullptr, 1, &value, nullptr);
  }

  JSGlobalContextRef context_;
  JSObjectRef resolve_;
  JSObjectRef reject_;
};

void on_reply(GObject* page, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  GErrorPtr error;
  GObjectPtr<WebKitUserMessage> reply(
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, &error.reset()));
  if (!reply) {
    const bool unanswered =
        error && g_error_matches(error.get(), WEBKIT_USER_MESSAGE_ERROR, WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE);
    call->reject_with_text(unanswered
                               ? "the command ended without a reply"
                               : std::string("the command channel failed: ") + (error ? error->message : "no reply"));
    return;
  }
  GVariant* parameters = webkit_user_message_get_parameters(reply.get());
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::reply_parameters_type))) {
    call->reject_with_text("the command channel sent a malformed reply");
    return;
  }
  GVariantPtr outcome(g_variant_get_child_value(parameters, 0));
  GVariantPtr text(g_variant_get_child_value(parameters, 1));
  const char* reply_text = g_variant_get_string(text.get(), nullptr);
  switch (static_cast<protocol::Outcome>(g_variant_get_uint32(outcome.get()))) {
    case protocol::Outcome::resolved:
      call->settle_with_json(true, reply_text);
      return;
    case protocol::Outcome::rejected:
      call->settle_with_json(false, reply_text);
      return;
    case protocol::Outcome::refused:
      call->reject_with_text(reply_text);
      return;
  }
  call->reject_with_text("the command channel sent a malformed reply");
}

GVariantPtr bytes_body(const void* bytes, gsize size) {
  static const guint8 nothing = 0;
  return sink_variant(g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, size != 0 && bytes != nullptr ? bytes : &nothing,
                                                bytes != nullptr ? size : 0, 1));
}

enum class BodyFault : std::uint8_t { not_json_or_bytes, too_large };

// `size` bytes of `buffer` (an ArrayBuffer) from `offset`, read without
// pinning it. JavaScriptCore's calls for a buffer's bytes
// (JSObjectGetArrayBufferBytesPtr, JSObjectGetTypedArrayBytesPtr) pin and
// lock it for good, and a locked buffer can never be transferred or detached
// by the page again. So the built-in set() (which runs no page code for a
// typed array source) copies them, through a view of the call's own, into an
// array of the call's own that no page script can reach, and that one is
// read. (Memory of ours wrapped as the array's buffer would spare the copy,
// but WebKit's web process aborts on a buffer outside the engine's heap.)
std::expected<GVariantPtr, BodyFault> copied_bytes(JSContextRef context, JSObjectRef copy_bytes, JSObjectRef buffer,
                                                   std::size_t offset, std::size_t size) {
  if (size == 0) return bytes_body(nullptr, 0);
  if (size > max_body_bytes) return std::unexpected(BodyFault::too_large);
  if (copy_bytes == nullptr) return std::unexpected(BodyFault::not_json_or_bytes);
  JSValueRef exception = nullptr;
  JSObjectRef into = JSObjectMakeTypedArray(context, kJSTypedArrayTypeUint8Array, size, &exception);
  JSObjectRef from = into != nullptr && exception == nullptr
                         ? JSObjectMakeTypedArrayWithArrayBufferAndOffset(context, kJSTypedArrayTypeUint8Array, buffer,
                                                                          offset, size, &exception)
                         : nullptr;
  if (from == nullptr || exception != nullptr) return std::unexpected(BodyFault::not_json_or_bytes);
  JSValueRef source = from;
  JSObjectCallAsFunction(context, copy_bytes, into, 1, &source, &exception);
  if (exception != nullptr) return std::unexpected(BodyFault::not_json_or_bytes);
  // The data pointer is only good until the next call into the engine.
  return bytes_body(JSObjectGetTypedArrayBytesPtr(context, into, nullptr), size);
}

// The call's arguments as the body of the message: raw bytes for an
// ArrayBuffer or a typed array (the bytes it views), otherwise JSON text
// ("{}" when absent).
std::expected<GVariantPtr, BodyFault> arguments_body(JSContextRef context, JSObjectRef copy_bytes,
                                                     JSValueRef arguments) {
  if (arguments == nullptr || JSValueIsUndefined(context, arguments)) return sink_variant(g_variant_new_string("{}"));
  const JSTypedArrayType type = JSValueGetTypedArrayType(context, arguments, nullptr);
  if (type != kJSTypedArrayTypeNone) {
    JSObjectRef object = JSValueToObject(context, arguments, nullptr);
    if (type == kJSTypedArrayTypeArrayBuffer) {
      return copied_bytes(context, copy_bytes, object, 0, JSObjectGetArrayBufferByteLength(context, object, nullptr));
    }
    // A view begins at its offset in its buffer.
    return copied_bytes(context, copy_bytes, JSObjectGetTypedArrayBuffer(context, object, nullptr),
                        JSObjectGetTypedArrayByteOffset(context, object, nullptr),
                        JSObjectGetTypedArrayByteLength(context, object, nullptr));
  }
  // Cyclic, BigInt, a function...: no JSON text, and the exception is dropped.
  JSStringPtr json(JSValueCreateJSONString(context, arguments, 0, nullptr));
  if (!json) return std::unexpected(BodyFault::not_json_or_bytes);
  // Its UTF-8 is at least as long as its UTF-16: past the bound, it is not
  // converted at all.
  if (JSStringGetLength(json.get()) > max_body_bytes) return std::unexpected(BodyFault::too_large);
  GCharPtr text = utf8_of(json.get());
  if (!text) return std::unexpected(BodyFault::not_json_or_bytes);
  return sink_variant(g_variant_new_take_string(text.release()));  // taken, not copied: it can be large
}

// window.__CORVANE__.invoke(command, args) -> Promise.
JSValueRef invoke(JSContextRef context, JSObjectRef function, JSObjectRef, size_t count, const JSValueRef arguments[],
                  JSValueRef* exception) {
  auto* target = static_cast<InvokeTarget*>(JSObjectGetPrivate(function));
  JSObjectRef resolve = nullptr;
  JSObjectRef reject = nullptr;
  JSObjectRef promise = JSObjectMakeDeferredPromise(context, &resolve, &reject, exception);
  if (promise == nullptr) return nullptr;  // thrown: the exception is set
  auto call = std::make_unique<PendingCall>(context, resolve, reject);
  if (target == nullptr) {
    call->reject_with_text("the page is gone");
    return promise;
  }

  if (count < 1 || !JSValueIsString(context, arguments[0])) {
    call->reject_with_text("invoke needs a command name (a string)");
    return promise;
  }
  JSStringPtr command_string(JSValueToStringCopy(context, arguments[0], nullptr));
  GCharPtr command = command_string ? utf8_of(command_string.get()) : GCharPtr();
  if (!command) {
    call->reject_with_text("invoke needs a command name (a string)");
    return promise;
  }
  auto body = arguments_body(context, target->copy_bytes, count >= 2 ? arguments[1] : nullptr);
  if (!body) {
    call->reject_with_text(body.error() == BodyFault::too_large ? refusal_too_large(command.get())
                                                                : refusal_expects_json(command.get()));
    return promise;
  }
  // The UI process refuses it too; this spares sending it there.
  if (protocol::body_size(body->get()) > max_body_bytes) {
    call->reject_with_text(refusal_too_large(command.get()));
    return promise;
  }

  GObjectPtr<WebKitFrame> frame(static_cast<WebKitFrame*>(g_weak_ref_get(&target->frame)));
  WebKitWebPage* page = webkit_web_extension_get_page(the_extension, target->page_id);
  if (!frame || page == nullptr) {
    call->reject_with_text("the page is gone");
    return promise;
  }
  const char* frame_address = webkit_frame_get_uri(frame.get());
  // Built from its parts, not from a format string: the format's parsing was
  // a good share of a call's cost.
  GVariant* parts[] = {
      g_variant_new_string(command.get()), g_variant_new_string(frame_address != nullptr ? frame_address : ""),
      g_variant_new_boolean(webkit_frame_is_main_frame(frame.get())), g_variant_new_variant(body->get())};
  auto message = sink_object(webkit_user_message_new(protocol::invoke_message, g_variant_new_tuple(parts, 4)));
  // The reply callback owns the pending call; GIO calls it exactly once,
  // also when the page goes away (with an error).
  webkit_web_page_send_message_to_view(page, message.get(), nullptr, on_reply, call.release());
  return promise;
}

// A class for the invoke functions: callable, with the target as private data
// that lives and dies with the function.
JSClassRef invoke_class() {
  static JSClassRef the_class = [] {
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.attributes = kJSClassAttributeNoAutomaticPrototype;
    definition.className = "invoke";
    definition.callAsFunction = &invoke;
    definition.finalize =
        +[](JSObjectRef function) { delete static_cast<InvokeTarget*>(JSObjectGetPrivate(function)); };
    return JSClassCreate(&definition);
  }();
  return the_class;
}

JSObjectRef object_property(JSContextRef context, JSObjectRef object, const char* name) {
  JSStringPtr key = js_string(name);
  JSValueRef value = JSObjectGetProperty(context, object, key.get(), nullptr);
  return value != nullptr && JSValueIsObject(context, value) ? JSValueToObject(context, value, nullptr) : nullptr;
}

void define_constant(JSContextRef context, JSObjectRef object, const char* name, JSValueRef value,
                     JSPropertyAttributes attributes) {
  JSStringPtr key = js_string(name);
  JSObjectSetProperty(context, object, key.get(), value,
                      attributes | kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontDelete, nullptr);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  // The channel belongs to the top-level document: a subframe of any origin
  // gets nothing to call.
  if (!webkit_frame_is_main_frame(frame)) return;

  // The C API's context of the frame: WebKitGTK 4.1 gives it only through
  // this call, which it marks deprecated in favour of the GLib API's.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSGlobalContextRef context = webkit_frame_get_javascript_context_for_script_world(frame, world);
  G_GNUC_END_IGNORE_DEPRECATIONS
  JSObjectRef global = JSContextGetGlobalObject(context);
  // The frame's built-ins are untouched yet, no page script having run.
  JSObjectRef typed_array_set = nullptr;
  if (JSObjectRef uint8_array = object_property(context, global, "Uint8Array")) {
    if (JSObjectRef prototype = object_property(context, uint8_array, "prototype")) {
      const JSValueRef typed_array_prototype = JSObjectGetPrototype(context, prototype);
      if (JSValueIsObject(context, typed_array_prototype)) {
        typed_array_set =
            object_property(context, JSValueToObject(context, typed_array_prototype, nullptr), "set");
      }
    }
  }
  JSObjectRef invoke_function =
      JSObjectMake(context, invoke_class(), new InvokeTarget(webkit_web_page_get_id(page), frame, typed_array_set));
  if (typed_array_set != nullptr) {
    // Under a symbol of its own: it keeps the function alive. A script that
    // finds it gets a built-in it could reach anyway.
    JSStringPtr description = js_string("corvane copy");
    JSObjectSetPropertyForKey(context, invoke_function, JSValueMakeSymbol(context, description.get()),
                              typed_array_set,
                              kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontEnum |
                                  kJSPropertyAttributeDontDelete,
                              nullptr);
  }
  // A function like any other to the page: call, apply and bind work on it.
  if (JSObjectRef function_constructor = object_property(context, global, "Function")) {
    if (JSObjectRef function_prototype = object_property(context, function_constructor, "prototype")) {
      JSObjectSetPrototype(context, invoke_function, function_prototype);
    }
  }
  JSObjectRef channel = JSObjectMake(context, nullptr, nullptr);
  // Neither writable nor configurable: page scripts cannot swap the function.
  define_constant(context, channel, "invoke", invoke_function, kJSPropertyAttributeNone);
  define_constant(context, global, "__CORVANE__", channel, kJSPropertyAttributeDontEnum);
}

// ---------------------------------------------------------------- top-level requests

// What the UI process told one page.
struct PageState {
  static constexpr std::size_t kept_verdicts = 64;

  bool policed = false;                               // a verdict has come: top-level requests need one
  std::deque<std::pair<std::string, bool>> verdicts;  // (document, allowed), newest first
  std::optional<bool> activation_sent;                // the last activation report
};

PageState& page_state(WebKitWebPage* page) {
  static constexpr const char* key = "corvane-page-state";
  if (auto* state = static_cast<PageState*>(g_object_get_data(G_OBJECT(page), key))) return *state;
  auto* state = new PageState();
  g_object_set_data_full(
      G_OBJECT(page), key, state, +[](gpointer data) { delete static_cast<PageState*>(data); });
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
  const char* loading =
      redirect != nullptr ? webkit_uri_response_get_uri(redirect) : webkit_uri_request_get_uri(request);
  return page_address != nullptr && loading != nullptr && std::strcmp(page_address, loading) == 0;
}

void send_to_view(WebKitWebPage* page, const char* name, GVariant* parameters) {
  auto message = sink_object(webkit_user_message_new(name, parameters));
  webkit_web_page_send_message_to_view(page, message.get(), nullptr, nullptr, nullptr);
}

// A top-level request leaves with an allowing verdict for its address, or not
// at all; the UI process hears of each one stopped. (A request that needs a
// verdict and has none is stopped too: failing closed.)
gboolean hold_top_level_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirect, gpointer) {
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

// Returning TRUE cancels the request: it never reaches the network process,
// which would otherwise answer a challenge with the address's login itself
// and keep it for the requests after it.
gboolean keep_requests_allowed(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  const char* address = webkit_uri_request_get_uri(request);
  return web_policy::isolated_may_request(isolated_document_of(page), address != nullptr ? address : "") ? FALSE : TRUE;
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
  auto reply = sink_object(webkit_user_message_new(
      policy::isolated_document_message, g_variant_new(policy::isolated_document_parameters_type, taken.c_str())));
  webkit_user_message_send_reply(message, reply.get());
  return TRUE;
}

void on_isolated_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(keep_requests_allowed), nullptr);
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
