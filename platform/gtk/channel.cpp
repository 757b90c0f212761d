// The UI process half of the command channel: receives the extension's
// invoke messages, admits or refuses them, hands admitted calls to the app's
// command handler, and sends each call's one reply.
#include "platform/channel.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <span>

#include "platform/app.h"
#include "platform/gtk/app_shared.h"
#include "platform/gtk/channel_protocol.h"

namespace corvane::platform {

namespace protocol = gtk::channel_protocol;
using detail::Access;
using detail::WindowShared;

namespace detail {

// One call's reply. The message is only released on the UI thread: the one
// delivery moves it into a queued task, and so does the destructor of an
// unanswered call.
struct ReplyState {
  ReplyState(gtk::GObjectPtr<WebKitUserMessage> call_message, std::string call_command)
      : command(std::move(call_command)), message(std::move(call_message)) {}
  ReplyState(const ReplyState&) = delete;
  ReplyState& operator=(const ReplyState&) = delete;

  ~ReplyState() {
    if (!replied.exchange(true)) send_later(protocol::Outcome::refused, std::string(refusal_no_reply));
  }

  // False when the call was answered already. On the UI thread (a command
  // answered as it arrives) the reply goes at once, not a turn of the main
  // loop later.
  bool deliver(protocol::Outcome outcome, std::string text) {
    if (replied.exchange(true)) return false;
    if (g_main_context_is_owner(g_main_context_default())) {
      send(message.get(), outcome, text);
      message.reset();
    } else {
      send_later(outcome, std::move(text));
    }
    return true;
  }

  const std::string command;

 private:
  static void send(WebKitUserMessage* call, protocol::Outcome outcome, const std::string& text) {
    auto reply = gtk::sink_object(webkit_user_message_new(
        protocol::reply_message,
        g_variant_new(protocol::reply_parameters_type, static_cast<guint32>(outcome), text.c_str())));
    webkit_user_message_send_reply(call, reply.get());
  }

  void send_later(protocol::Outcome outcome, std::string text) {
    gtk::post_to_ui(
        [message = std::move(message), outcome, text = std::move(text)] { send(message.get(), outcome, text); });
  }

  std::atomic<bool> replied{false};
  gtk::GObjectPtr<WebKitUserMessage> message;  // moved out by the one send
};

}  // namespace detail

bool Reply::resolve(base::Json result) const {
  return state_ && state_->deliver(protocol::Outcome::resolved, base::to_json_text(result));
}

bool Reply::reject(base::Json error) const {
  return state_ && state_->deliver(protocol::Outcome::rejected, base::to_json_text(error));
}

bool Reply::refuse_raw_body() const {
  return state_ && state_->deliver(protocol::Outcome::refused, refusal_expects_json(state_->command));
}

namespace gtk {

namespace {

// The call came from the top-level document of this window, that document
// is at the page's current origin, and a capability grants the command there.
bool admitted(const detail::AppShared& app, const WindowShared& window, std::string_view command,
              const char* frame_address, bool from_top_frame) {
  if (!from_top_frame || window.view == nullptr) return false;
  const char* page_text = webkit_web_view_get_uri(window.view);
  auto page = base::Url::parse(page_text != nullptr ? page_text : "");
  auto frame = base::Url::parse(frame_address);
  if (!page || !frame) return false;
  // During a navigation the view may already report the next document's
  // address while the old one still runs: the sender must match it too.
  const auto page_origin = page->tuple_origin();
  if (!page_origin || page_origin != frame->tuple_origin()) return false;
  for (const auto& capability : app.capabilities) {
    if (capability_admits(capability, command, window.label, *frame)) return true;
  }
  return false;
}

enum class BodyFault : std::uint8_t { not_json_or_bytes, too_large };

// The message's body as the call's arguments: its own buffer, not a copy.
// Nothing here reads it (that would be work for the UI thread, also GLib's
// UTF-8 check of a string): the size decides first, the JSON reader later.
std::expected<CommandBody, BodyFault> command_body(GVariantPtr body) {
  const bool is_text = g_variant_is_of_type(body.get(), G_VARIANT_TYPE_STRING);
  if (!is_text && !g_variant_is_of_type(body.get(), G_VARIANT_TYPE_BYTESTRING)) {
    return std::unexpected(BodyFault::not_json_or_bytes);
  }
  if (protocol::body_size(body.get()) > max_body_bytes) return std::unexpected(BodyFault::too_large);
  // A string's serialised form is its bytes and a closing NUL; a byte
  // string's, its bytes.
  const gsize size = g_variant_get_size(body.get());
  const auto* data = static_cast<const char*>(g_variant_get_data(body.get()));
  if (is_text && (size == 0 || data[size - 1] != '\0')) return std::unexpected(BodyFault::not_json_or_bytes);
  const std::string_view contents(data != nullptr ? data : "", is_text ? size - 1 : size);
  // GVariant is immutable and counts its references atomically: the buffer
  // may be read and let go on any thread.
  std::shared_ptr<const void> owner(body.release(), &g_variant_unref);
  if (is_text) return CommandBody::json_text(std::move(owner), contents);
  return CommandBody::raw_bytes(std::move(owner),
                                std::span(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size()));
}

gboolean receive_call(const std::shared_ptr<WindowShared>& window, WebKitUserMessage* message) {
  if (g_strcmp0(webkit_user_message_get_name(message), protocol::invoke_message) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::invoke_parameters_type))) {
    return FALSE;  // WebKit answers it as unhandled
  }
  const char* command = nullptr;
  const char* frame_address = nullptr;
  gboolean from_top_frame = FALSE;
  GVariantPtr body;
  g_variant_get(parameters, "(&s&sbv)", &command, &frame_address, &from_top_frame, &body.reset());

  auto reply = std::make_shared<detail::ReplyState>(ref_object(message), command);
  auto app = window->app.lock();
  if (!app) return TRUE;  // the unanswered reply rejects
  if (!admitted(*app, *window, command, frame_address, from_top_frame != FALSE)) {
    reply->deliver(protocol::Outcome::refused, refusal_not_allowed(command));
    return TRUE;
  }

  auto arguments = command_body(std::move(body));
  if (!arguments) {
    reply->deliver(protocol::Outcome::refused, arguments.error() == BodyFault::too_large
                                                   ? refusal_too_large(command)
                                                   : refusal_expects_json(command));
    return TRUE;
  }

  const auto& names = app->command_names;
  if (!app->command_handler || std::ranges::find(names, std::string_view(command)) == names.end()) {
    reply->deliver(protocol::Outcome::refused, refusal_not_found(command));
    return TRUE;
  }
  app->command_handler(CommandRequest{command, std::move(*arguments), Access::webview(window), window->label,
                                      Access::reply(reply), Access::app(app), window->document});
  return TRUE;
}

}  // namespace

void attach_channel(const std::shared_ptr<WindowShared>& window) {
  connect_signal(window->view, "user-message-received",
                 std::function<gboolean(WebKitWebView*, WebKitUserMessage*)>(
                     [window](WebKitWebView*, WebKitUserMessage* message) { return receive_call(window, message); }));
}

}  // namespace gtk

}  // namespace corvane::platform
