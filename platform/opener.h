// Opens addresses with the desktop's default application for their scheme
// (the browser for https:, the mail client for mailto:). Never a command
// line: the handler is found and started through the desktop's own registry.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/app.h"

namespace corvane::platform {

// Quick (a lookup and a process start); callable from any thread. Errors:
// an address that does not parse, no application for the scheme, a failed
// start.
std::expected<void, std::string> open_url(std::string_view url);

// The opener as a plugin, so the app's state registry hands it out:
// `app.state<UrlOpener>()->open(url)`.
class UrlOpener final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  std::expected<void, std::string> open(std::string_view url) const { return open_url(url); }
};

}  // namespace corvane::platform
