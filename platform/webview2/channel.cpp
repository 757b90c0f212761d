// The command channel on WebView2. A script added to every document gives
// the top-level document `window.__CORVANE__`, whose invoke() posts a web
// message and waits for the reply message with the same id.
//
// The host listens only on the web view's own WebMessageReceived, which
// carries messages from the top-level document; no frame handler is ever
// attached, so a frame's postMessage reaches nothing. A call is admitted when
// it comes from the document the view shows now, at an origin a capability
// grants to this window. Replies go back with PostWebMessageAsJson, as data,
// and only while the view still shows the document that asked.
#include "platform/channel.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <limits>

#include "base/base64.h"
#include "platform/app.h"
#include "platform/webview2/app_shared.h"

namespace corvane::platform {

using detail::Access;
using detail::WindowShared;

namespace webview2 {
namespace {

// Runs before the page's own scripts, in every document; only the top-level
// one keeps it. Messages: {corvane:"invoke", id, command, json | bytes} to the
// host, {corvane:"reply", id, resolved, value} back.
constexpr std::string_view channel_script = R"js((() => {
  if (window !== window.top || !window.chrome || !window.chrome.webview) return;
  const webview = window.chrome.webview;
  const pending = new Map();
  let nextId = 1;
  webview.addEventListener('message', (event) => {
    const reply = event.data;
    if (!reply || reply.corvane !== 'reply' || !pending.has(reply.id)) return;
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
    const message = { corvane: 'invoke', id: nextId++, command };
    if (args instanceof ArrayBuffer) {
      message.bytes = base64(new Uint8Array(args));
    } else if (ArrayBuffer.isView(args)) {
      message.bytes = base64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    } else {
      let json;
      try { json = args === undefined ? '{}' : JSON.stringify(args); } catch (error) { json = undefined; }
      if (typeof json !== 'string') { reject(`command ${command} expects JSON arguments`); return; }
      message.json = json;
    }
    pending.set(message.id, { resolve, reject });
    webview.postMessage(message);
  });
  Object.defineProperty(window, '__CORVANE__', { value: Object.freeze({ invoke }) });
})();)js";

// Ids are counted by the page from 1; anything JavaScript cannot count to
// exactly is no id.
constexpr std::uint64_t largest_id = (std::uint64_t{1} << 53) - 1;

struct Call {
  std::uint64_t id = 0;
  std::string command;
  CommandBody body;
  bool body_ok = false;
};

// The page's message, or nothing when it is not one of ours.
std::optional<Call> read_call(std::string_view message_json) {
  auto message = base::parse_json(message_json);
  if (!message || !message->is_object()) return std::nullopt;
  const auto kind = message->find("corvane");
  const auto id = message->find("id");
  const auto command = message->find("command");
  if (kind == message->end() || *kind != "invoke" || id == message->end() || !id->is_number_unsigned() ||
      command == message->end() || !command->is_string()) {
    return std::nullopt;
  }
  Call call;
  call.id = id->get<std::uint64_t>();
  if (call.id == 0 || call.id > largest_id) return std::nullopt;
  call.command = command->get<std::string>();
  if (const auto json = message->find("json"); json != message->end() && json->is_string()) {
    if (auto arguments = base::parse_json(json->get_ref<const std::string&>())) {
      call.body = std::move(*arguments);
      call.body_ok = true;
    }
  } else if (const auto bytes = message->find("bytes"); bytes != message->end() && bytes->is_string()) {
    if (auto decoded = base::decode_base64_unpadded(bytes->get_ref<const std::string&>())) {
      call.body = std::move(*decoded);
      call.body_ok = true;
    }
  }
  return call;
}

bool admitted(const detail::AppShared& app, const WindowShared& window, std::string_view command,
              const base::Url& document) {
  for (const auto& capability : app.capabilities) {
    if (capability_admits(capability, command, window.label, document)) return true;
  }
  return false;
}

std::expected<std::string, std::string> view_source(ICoreWebView2* view) {
  return read_string([view](LPWSTR* text) { return view->get_Source(text); });
}

}  // namespace

}  // namespace webview2

namespace detail {

// One call's reply: delivered at most once, on the UI thread, to the
// document that asked.
struct ReplyState {
  ReplyState(std::weak_ptr<WindowShared> call_window, std::uint64_t call_id, std::string call_command,
             std::uint64_t call_document_serial, std::string call_document)
      : command(std::move(call_command)),
        window(std::move(call_window)),
        id(call_id),
        document_serial(call_document_serial),
        document(std::move(call_document)) {}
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
    reply["resolved"] = resolved;
    reply["value"] = std::move(value);
    webview2::post_to_ui(*target, [target, serial = document_serial, asker = document,
                                   text = webview2::to_utf16(base::to_json_text(reply))] {
      if (!target->view || target->document_serial != serial) return;  // the document that asked is gone
      auto shown = webview2::view_source(target->view.Get());
      if (!shown || webview2::document_address(*shown) != asker) return;
      target->view->PostWebMessageAsJson(text.c_str());
    });
  }

  std::atomic<bool> replied{false};
  std::weak_ptr<WindowShared> window;
  const std::uint64_t id;
  const std::uint64_t document_serial;
  const std::string document;  // without its fragment
};

}  // namespace detail

bool Reply::resolve(base::Json result) const { return state_ && state_->deliver(true, std::move(result)); }

bool Reply::reject(base::Json error) const { return state_ && state_->deliver(false, std::move(error)); }

bool Reply::refuse_raw_body() const {
  return state_ && state_->deliver(false, base::Json(refusal_expects_json(state_->command)));
}

namespace webview2 {
namespace {

HRESULT receive_call(const std::weak_ptr<WindowShared>& weak_window, ICoreWebView2WebMessageReceivedEventArgs* args) {
  auto window = weak_window.lock();
  if (!window || !window->view || args == nullptr) return S_OK;
  auto app = window->app.lock();
  if (!app) return S_OK;

  auto sender = read_string([args](LPWSTR* text) { return args->get_Source(text); });
  auto message = read_string([args](LPWSTR* text) { return args->get_WebMessageAsJson(text); });
  auto shown = view_source(window->view.Get());
  if (!sender || !message || !shown) return S_OK;
  auto call = read_call(*message);
  if (!call) return S_OK;  // not a call: nobody to answer
  // A document that is no longer shown would have its reply delivered to the
  // one that replaced it: it gets none.
  const std::string document = document_address(*sender);
  if (document != document_address(*shown)) return S_OK;

  auto reply = std::make_shared<detail::ReplyState>(window, call->id, call->command, window->document_serial, document);
  auto sender_url = base::Url::parse(*sender);
  if (!sender_url || !admitted(*app, *window, call->command, *sender_url)) {
    reply->deliver(false, base::Json(refusal_not_allowed(call->command)));
    return S_OK;
  }
  if (!call->body_ok) {
    reply->deliver(false, base::Json(refusal_expects_json(call->command)));
    return S_OK;
  }
  const bool handled = app->command_handler && app->command_handler(CommandRequest{
                                                   call->command, std::move(call->body), Access::webview(window),
                                                   window->label, Access::reply(reply), Access::app(app)});
  if (!handled) reply->deliver(false, base::Json(refusal_not_found(call->command)));
  return S_OK;
}

}  // namespace

std::expected<void, std::string> attach_channel(const std::shared_ptr<WindowShared>& window) {
  ICoreWebView2* view = window->view.Get();
  if (view == nullptr) return std::unexpected("the web view is gone");
  const std::wstring script = to_utf16(channel_script);
  auto added = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                            IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      [label = window->label](HRESULT result, LPCWSTR) {
        // Pages of this view then have no channel: their calls never arrive.
        if (FAILED(result)) {
          std::fprintf(stderr, "window %s: the command channel is missing: %s\n", label.c_str(),
                       hresult_text(result).c_str());
        }
      });
  if (const HRESULT result = view->AddScriptToExecuteOnDocumentCreated(script.c_str(), added.Get()); FAILED(result)) {
    return std::unexpected(fmt::format("AddScriptToExecuteOnDocumentCreated: {}", hresult_text(result)));
  }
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
