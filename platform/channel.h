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
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/url.h"
#include "platform/channel_refusals.h"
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

// The arguments of a call as the page sent them: JSON text ("{}" when it
// passed none), or raw bytes when it passed an ArrayBuffer or a typed array
// (the bytes it views); never more than max_body_bytes. The channel hands on
// the message's own buffer, unread and uncopied, so a large body is read
// where it is used, off the UI thread (in the command's task). Copies share
// the buffer; any thread may hold, read or drop them.
class CommandBody {
 public:
  CommandBody();
  // Each view stays valid while `owner` lives; the last copy lets it go, on
  // whichever thread that is.
  static CommandBody json_text(std::shared_ptr<const void> owner, std::string_view text);
  static CommandBody raw_bytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes);

  bool is_raw_bytes() const noexcept { return raw_; }
  // Reads the JSON text now, on the calling thread. The error: the reader's
  // description, or that the body is raw bytes.
  std::expected<base::Json, std::string> json() const;
  // The raw bytes; empty for a JSON body.
  std::span<const std::uint8_t> bytes() const noexcept;

 private:
  CommandBody(std::shared_ptr<const void> owner, std::string_view data, bool raw)
      : owner_(std::move(owner)), data_(data), raw_(raw) {}

  std::shared_ptr<const void> owner_;
  std::string_view data_;
  bool raw_ = false;
};

}  // namespace corvane::platform
