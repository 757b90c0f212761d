// The channel's permission rule and the call body; the same on every backend.
#include "platform/channel.h"

#include <algorithm>

#include <fmt/format.h>

namespace corvane::platform {

namespace {
bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}
}  // namespace

bool capability_admits(const Capability& capability, std::string_view command, std::string_view window_label,
                       const base::Url& page_address) {
  if (capability.window_label != window_label || !contains(capability.commands, command)) return false;
  // An opaque origin has no serialisation to compare: it matches nothing.
  const auto origin = page_address.tuple_origin();
  return origin.has_value() && contains(capability.origins, *origin);
}

std::string capability_fault(const Capability& capability) {
  for (const auto& origin : capability.origins) {
    auto parsed = base::Url::parse(origin);
    const auto serialised = parsed ? parsed->tuple_origin() : std::nullopt;
    if (!serialised) return fmt::format("capability origin `{}` is not a scheme://host[:port] origin", origin);
    // A trailing slash or an upper-case host would never match a page.
    if (*serialised != origin) {
      return fmt::format("capability origin `{}` must be written as `{}`", origin, *serialised);
    }
  }
  return {};
}

CommandBody::CommandBody() : CommandBody(nullptr, "{}", false) {}

CommandBody CommandBody::json_text(std::shared_ptr<const void> owner, std::string_view text) {
  return CommandBody(std::move(owner), text, false);
}

CommandBody CommandBody::raw_bytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes) {
  return CommandBody(std::move(owner), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                     true);
}

std::expected<base::Json, std::string> CommandBody::json() const {
  if (raw_) return std::unexpected("the arguments are raw bytes, not JSON");
  return base::parse_json(data_);
}

std::span<const std::uint8_t> CommandBody::bytes() const noexcept {
  if (!raw_) return {};
  return {reinterpret_cast<const std::uint8_t*>(data_.data()), data_.size()};
}

}  // namespace corvane::platform
