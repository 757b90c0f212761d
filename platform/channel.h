// The command channel: pages call `window.__CORVANE__.invoke(command, args)`
// and get a promise. Before any handler sees a call, the channel checks it
// against the app's capabilities; calls it refuses reject with a string.
//
// Admitted calls reach the app's command handler as a CommandRequest
// (platform/app.h).
//
// Only a window's top-level document has `__CORVANE__`: subframes, of any
// origin, never get it, and the UI process checks again that each call came
// from the top-level document at the page's current origin.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/url.h"
#include "platform/webview.h"

namespace corvane::platform {

// Grants `commands` to the top-level document of the window labelled
// `window_label` while that document's origin is one of `origins`. An origin
// is written as the web serialises it: "https://panel.corvane.io" (scheme and
// host in lower case, no default port, no path, no trailing slash).
struct Capability {
  std::vector<std::string> commands;
  std::string window_label;
  std::vector<std::string> origins;
};

// True when `capability` grants `command` to a page at `page_address` in the
// window labelled `window_label`. An opaque origin (about:, data:, file:)
// matches nothing.
bool capability_admits(const Capability& capability, std::string_view command, std::string_view window_label,
                       const base::Url& page_address);

// Why a capability cannot work: an origin that does not serialise to itself.
// Empty when it is sound.
std::string capability_fault(const Capability& capability);

// The channel's own refusals, as the page receives them.
std::string refusal_not_found(std::string_view command);     // "command X not found"
std::string refusal_not_allowed(std::string_view command);   // "command X not allowed"
std::string refusal_expects_json(std::string_view command);  // "command X expects JSON arguments"
inline constexpr std::string_view refusal_no_reply = "the command ended without a reply";

namespace detail {
struct ReplyState;
}

// The one reply to one call, from any thread. The first of resolve, reject
// or refuse_raw_body is delivered (queued to the UI thread, never inside the
// caller); later ones return false and are dropped. Copies share the call;
// when the last copy goes away unanswered the page gets the rejection
// refusal_no_reply instead of waiting forever.
class Reply {
 public:
  // The promise resolves with `result`.
  bool resolve(base::Json result) const;
  // The promise rejects with `error` (the command's own JSON error).
  bool reject(base::Json error) const;
  // The promise rejects with refusal_expects_json: for a handler that takes
  // only JSON arguments and was given raw bytes.
  bool refuse_raw_body() const;

 private:
  friend struct detail::Access;
  explicit Reply(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ReplyState> state_;
};

// The arguments of a call: JSON, or raw bytes when the page passed an
// ArrayBuffer or a typed array (the bytes it views). A missing argument is
// the empty JSON object.
using CommandBody = std::variant<base::Json, std::vector<std::uint8_t>>;

}  // namespace corvane::platform
