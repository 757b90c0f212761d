// The command channel on WebView2. A script added to every document gives
// the top-level document `window.__CORVANE__`, whose invoke() posts a web
// message and waits for the reply message with the same id. A call is a
// string message: one line of JSON saying who and what, then the arguments
// as the page wrote them (JSON text, or base64 for raw bytes), which the
// host hands on unread; the command's task reads them, off the UI thread.
//
// The host listens only on the web view's own WebMessageReceived, which
// carries messages from the top-level document; no frame handler is ever
// attached, so a frame's postMessage reaches nothing. A call is admitted when
// it comes from the origin the view shows now, one a capability grants to
// this window. Replies go back with PostWebMessageAsJson, as data, and only
// while the view still shows the document that asked: the same document
// count (ContentLoading) and the same origin. The address alone cannot tell
// documents apart: a panel that routes with history.pushState changes it
// without a new document. Each document also names itself with a random
// token in its calls, echoed in the replies, and takes only its own: ids
// start again at 1 in every document.
#include "platform/channel.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <span>
#include <vector>

#include "base/base64.h"
#include "platform/app.h"
#include "platform/webview2/app_shared.h"

namespace corvane::platform {

using detail::Access;
using detail::WindowShared;

namespace webview2 {
namespace {

// Runs before the page's own scripts, in every document; only the top-level
// one keeps it. Messages: {corvane:"hello", document} once, then
// {corvane:"invoke", id, document, command, kind} and the body to the host;
// {corvane:"reply", id, document, resolved, value} back.
constexpr std::string_view channel_script = R"js((() => {
  if (window !== window.top || !window.chrome || !window.chrome.webview) return;
  const webview = window.chrome.webview;
  const pending = new Map();
  let nextId = 1;
  const documentToken = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(16).padStart(8, '0')).join('');
  // Before any call: the host learns the token while this document is the one shown.
  // Its time origin orders it after every document shown before it in this view.
  webview.postMessage(JSON.stringify({ corvane: 'hello', document: documentToken, began: performance.timeOrigin }) + '\n');
  webview.addEventListener('message', (event) => {
    const reply = event.data;
    if (!reply || reply.corvane !== 'reply' || reply.document !== documentToken || !pending.has(reply.id)) return;
    const call = pending.get(reply.id);
    pending.delete(reply.id);
    (reply.resolved ? call.resolve : call.reject)(reply.value);
  });
  const base64 = (bytes) => {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text).replace(/=+$/, '');
  };
  const invoke = (command, args) => new Promise((resolve, reject) => {
    if (typeof command !== 'string') { reject('invoke needs a command name (a string)'); return; }
    const id = nextId++;
    let kind = 'json';
    let body;
    if (args instanceof ArrayBuffer) {
      kind = 'bytes';
      body = base64(new Uint8Array(args));
    } else if (ArrayBuffer.isView(args)) {
      kind = 'bytes';
      body = base64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    } else {
      try { body = args === undefined ? '{}' : JSON.stringify(args); } catch (error) { body = undefined; }
      if (typeof body !== 'string') { reject(`command ${command} expects JSON arguments`); return; }
    }
    pending.set(id, { resolve, reject });
    webview.postMessage(JSON.stringify({ corvane: 'invoke', id, document: documentToken, command, kind }) + '\n' + body);
  });
  Object.defineProperty(window, '__CORVANE__', { value: Object.freeze({ invoke }) });
})();)js";

// Ids are counted by the page from 1; anything JavaScript cannot count to
// exactly is no id.
constexpr std::uint64_t largest_id = (std::uint64_t{1} << 53) - 1;
// A call's first line names its id and command: a page's own command name
// may be long, but not this long.
constexpr std::size_t largest_header = 4096;
// The document's token: 32 hexadecimal digits from the script above.
constexpr std::size_t largest_document_token = 64;
// Base64 text of more than this decodes to more than max_body_bytes.
constexpr std::size_t largest_base64_body = (max_body_bytes + 2) / 3 * 4;

enum class BodyFault : std::uint8_t { none, not_json_or_bytes, too_large };

struct Call {
  bool greeting = false;  // the document's hello: no id, command or body
  std::optional<double> began;  // the greeting's time origin, when it has one
  std::uint64_t id = 0;
  std::string document;  // the asking document's token
  std::string command;
  CommandBody body;
  BodyFault fault = BodyFault::none;
};

// The arguments after the first line: handed on as they are, in the
// message's own buffer; only raw bytes are decoded here, once their size is
// known to be within bounds.
void take_body(Call& call, std::string_view kind, std::shared_ptr<const std::string> message, std::size_t offset) {
  const std::string_view body = std::string_view(*message).substr(offset);
  if (kind == "json") {
    if (body.size() > max_body_bytes) {
      call.fault = BodyFault::too_large;
      return;
    }
    call.body = CommandBody::json_text(std::move(message), body);
    return;
  }
  if (kind != "bytes") {
    call.fault = BodyFault::not_json_or_bytes;
    return;
  }
  if (body.size() > largest_base64_body) {
    call.fault = BodyFault::too_large;
    return;
  }
  auto decoded = base::decode_base64_unpadded(body);
  if (!decoded) {
    call.fault = BodyFault::not_json_or_bytes;
    return;
  }
  if (decoded->size() > max_body_bytes) {
    call.fault = BodyFault::too_large;
    return;
  }
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*decoded));
  const std::span<const std::uint8_t> view(*bytes);
  call.body = CommandBody::raw_bytes(std::move(bytes), view);
}

// The page's message, or nothing when it is not one of ours.
std::optional<Call> read_call(std::shared_ptr<const std::string> message) {
  const std::size_t line_end = message->find('\n');
  if (line_end == std::string::npos || line_end > largest_header) return std::nullopt;
  auto header = base::parse_json(std::string_view(*message).substr(0, line_end));
  if (!header || !header->is_object()) return std::nullopt;
  const auto kind = header->find("corvane");
  const auto id = header->find("id");
  const auto document = header->find("document");
  const auto command = header->find("command");
  const auto body_kind = header->find("kind");
  if (kind == header->end() || document == header->end() || !document->is_string()) return std::nullopt;
  Call call;
  call.document = document->get<std::string>();
  if (call.document.empty() || call.document.size() > largest_document_token) return std::nullopt;
  if (*kind == "hello") {
    call.greeting = true;
    if (const auto began = header->find("began"); began != header->end() && began->is_number()) {
      call.began = began->get<double>();
    }
    return call;
  }
  if (*kind != "invoke" || id == header->end() || !id->is_number_unsigned() || command == header->end() ||
      !command->is_string()) {
    return std::nullopt;
  }
  call.id = id->get<std::uint64_t>();
  if (call.id == 0 || call.id > largest_id) return std::nullopt;
  call.command = command->get<std::string>();
  if (body_kind == header->end() || !body_kind->is_string()) {
    call.fault = BodyFault::not_json_or_bytes;
    return call;
  }
  take_body(call, body_kind->get_ref<const std::string&>(), std::move(message), line_end + 1);
  return call;
}

bool admitted(const detail::AppShared& app, const WindowShared& window, std::string_view command,
              const base::Url& document) {
  for (const auto& capability : app.capabilities) {
    if (capability_admits(capability, command, window.label, document)) return true;
  }
  return false;
}

// The origin of the document the view shows; none for an address without one.
std::optional<std::string> shown_origin(ICoreWebView2* view) {
  auto source = read_string([view](LPWSTR* text) { return view->get_Source(text); });
  if (!source) return std::nullopt;
  auto address = base::Url::parse(*source);
  return address ? address->tuple_origin() : std::nullopt;
}

}  // namespace

}  // namespace webview2

namespace detail {

// One call's reply: delivered at most once, on the UI thread, to the
// document that asked.
struct ReplyState {
  ReplyState(std::weak_ptr<WindowShared> call_window, std::uint64_t call_id, std::string call_document_token,
             std::string call_command, std::uint64_t call_document_serial, std::optional<std::string> call_origin)
      : command(std::move(call_command)),
        window(std::move(call_window)),
        id(call_id),
        document_token(std::move(call_document_token)),
        document_serial(call_document_serial),
        origin(std::move(call_origin)) {}
  ReplyState(const ReplyState&) = delete;
  ReplyState& operator=(const ReplyState&) = delete;

  ~ReplyState() {
    if (!replied.exchange(true)) send(false, base::Json(std::string(refusal_no_reply)));
  }

  // False when the call was answered already.
  bool deliver(bool resolved, base::Json value) {
    if (replied.exchange(true)) return false;
    send(resolved, std::move(value));
    return true;
  }

  const std::string command;

 private:
  void send(bool resolved, base::Json value) {
    auto target = window.lock();
    if (!target) return;
    base::Json reply = base::Json::object();
    reply["corvane"] = "reply";
    reply["id"] = id;
    reply["document"] = document_token;
    reply["resolved"] = resolved;
    reply["value"] = std::move(value);
    webview2::post_to_ui(*target, [target, serial = document_serial, asker = origin,
                                   text = webview2::to_utf16(base::to_json_text(reply))] {
      if (!target->view || target->document_serial != serial) return;  // the document that asked is gone
      if (webview2::shown_origin(target->view.Get()) != asker) return;
      target->view->PostWebMessageAsJson(text.c_str());
    });
  }

  std::atomic<bool> replied{false};
  std::weak_ptr<WindowShared> window;
  const std::uint64_t id;
  const std::string document_token;
  const std::uint64_t document_serial;
  const std::optional<std::string> origin;  // none for an address without one (about:blank)
};

}  // namespace detail

bool Reply::resolve(base::Json result) const { return state_ && state_->deliver(true, std::move(result)); }

bool Reply::reject(base::Json error) const { return state_ && state_->deliver(false, std::move(error)); }

bool Reply::refuse_raw_body() const {
  return state_ && state_->deliver(false, base::Json(refusal_expects_json(state_->command)));
}

namespace webview2 {
namespace {

// How many ended documents' tokens are remembered: a late message comes
// from the document just before, not from one many loads ago.
constexpr std::size_t remembered_ended_tokens = 8;

void remember_ended_token(WindowShared& window, std::string token) {
  window.ended_document_tokens.push_back(std::move(token));
  if (window.ended_document_tokens.size() > remembered_ended_tokens) window.ended_document_tokens.pop_front();
}

void end_document_token(WindowShared& window) {
  window.document_began.reset();
  if (window.document_token.empty()) return;
  remember_ended_token(window, std::exchange(window.document_token, std::string()));
}

// Whether a message with this token is the shown document's. The reference
// orders one page's messages ("If the same page calls postMessage multiple
// times, the corresponding WebMessageReceived events are guaranteed to be
// fired in the same order") but not a page's messages against navigation
// ("not guaranteed to be sequenced with events caused by DOM APIs";
// CoreWebView2.WebMessageReceived Event, learn.microsoft.com/dotnet/api/
// microsoft.web.webview2.core.corewebview2.webmessagereceived). So an ended
// document's token is not the shown one's. The first token after a new
// document began is taken as its own. A later, unknown one is either the
// shown document (the first was an earlier one's, whose greeting came after
// the load began) or an earlier one's late greeting: the greetings' time
// origins tell which (a document's navigation starts after the one before
// it). An earlier one's token ends; if that was the one taken, what was
// counted to it ends as a document of its own, and the shown one gets a
// number of its own.
bool is_shown_document(WindowShared& window, const Call& call) {
  const std::string& token = call.document;
  if (std::ranges::find(window.ended_document_tokens, token) != window.ended_document_tokens.end()) return false;
  if (window.document_token.empty()) {
    window.document_token = token;
    window.document_began = call.began;
    return true;
  }
  if (window.document_token == token) return true;
  if (call.began && window.document_began && *call.began < *window.document_began) {
    remember_ended_token(window, token);
    return false;
  }
  // The replies to the earlier document's calls name its token, which the
  // shown page's script ignores.
  end_document_token(window);
  detail::begin_document(window);
  window.document_token = token;
  window.document_began = call.began;
  return true;
}

HRESULT receive_call(const std::weak_ptr<WindowShared>& weak_window, ICoreWebView2WebMessageReceivedEventArgs* args) {
  auto window = weak_window.lock();
  if (!window || !window->view || args == nullptr) return S_OK;
  auto app = window->app.lock();
  if (!app) return S_OK;

  auto sender = read_string([args](LPWSTR* text) { return args->get_Source(text); });
  // A call is a string; any other message is not ours.
  auto message = read_string([args](LPWSTR* text) { return args->TryGetWebMessageAsString(text); });
  if (!sender || !message) return S_OK;
  auto call = read_call(std::make_shared<const std::string>(std::move(*message)));
  if (!call) return S_OK;  // not a call: nobody to answer
  // A document of another origin than the one shown now is gone: its call
  // is not run, and there is nobody left to answer. Within the origin the
  // address may have moved on by pushState, before or after the message.
  auto sender_url = base::Url::parse(*sender);
  const auto sender_origin = sender_url ? sender_url->tuple_origin() : std::nullopt;
  const auto origin_shown = shown_origin(window->view.Get());
  if (sender_origin != origin_shown) return S_OK;
  // An ended document's call is not run: its page is gone, nobody to answer.
  if (!is_shown_document(*window, *call) || call->greeting) return S_OK;

  auto reply = std::make_shared<detail::ReplyState>(window, call->id, std::move(call->document), call->command,
                                                    window->document_serial, sender_origin);
  if (!sender_url || !sender_origin || !admitted(*app, *window, call->command, *sender_url)) {
    reply->deliver(false, base::Json(refusal_not_allowed(call->command)));
    return S_OK;
  }
  if (call->fault != BodyFault::none) {
    reply->deliver(false, base::Json(call->fault == BodyFault::too_large ? refusal_too_large(call->command)
                                                                         : refusal_expects_json(call->command)));
    return S_OK;
  }
  const auto& names = app->command_names;
  if (!app->command_handler || std::ranges::find(names, call->command) == names.end()) {
    reply->deliver(false, base::Json(refusal_not_found(call->command)));
    return S_OK;
  }
  app->command_handler(CommandRequest{call->command, std::move(call->body), Access::webview(window), window->label,
                                      Access::reply(reply), Access::app(app), window->document});
  return S_OK;
}

}  // namespace

void begin_top_level_document(WindowShared& window) {
  ++window.document_serial;
  end_document_token(window);
  detail::begin_document(window);
}

std::expected<void, std::string> attach_channel(const std::shared_ptr<WindowShared>& window) {
  ICoreWebView2* view = window->view.Get();
  if (view == nullptr) return std::unexpected("the web view is gone");
  // A panel page that loaded without it would have no bridge.
  if (auto added = add_document_script(window, "the command channel", channel_script); !added) return added;
  auto received =
      make_handler<ICoreWebView2WebMessageReceivedEventHandler, IID_ICoreWebView2WebMessageReceivedEventHandler>(
          [weak = std::weak_ptr<WindowShared>(window)](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            return receive_call(weak, args);
          });
  EventRegistrationToken token{};
  if (const HRESULT result = view->add_WebMessageReceived(received.Get(), &token); FAILED(result)) {
    return std::unexpected(fmt::format("add_WebMessageReceived: {}", hresult_text(result)));
  }
  return {};
}

}  // namespace webview2

}  // namespace corvane::platform
