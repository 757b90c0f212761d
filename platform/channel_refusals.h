// The command channel's own refusals, as the page receives them (a string),
// and the bound on a call's body. Plain strings only: the GTK web process
// extension refuses some calls before they leave the page, with these texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::platform {

// The largest call body the channel takes: the arguments' JSON text, or the
// raw bytes. Generous for a receipt with its logos inline; past it, a page
// could make the shell hold and read any amount.
inline constexpr std::size_t max_body_bytes = std::size_t{32} * 1024 * 1024;

namespace detail {
inline std::string command_refusal(std::string_view command, std::string_view why) {
  std::string text = "command ";
  text.append(command).append(" ").append(why);
  return text;
}
}  // namespace detail

// "command X not found"
inline std::string refusal_not_found(std::string_view command) { return detail::command_refusal(command, "not found"); }
// "command X not allowed"
inline std::string refusal_not_allowed(std::string_view command) {
  return detail::command_refusal(command, "not allowed");
}
// "command X expects JSON arguments"
inline std::string refusal_expects_json(std::string_view command) {
  return detail::command_refusal(command, "expects JSON arguments");
}
// "command X arguments exceed 32 MiB"
inline std::string refusal_too_large(std::string_view command) {
  return detail::command_refusal(command, "arguments exceed 32 MiB");
}
static_assert(max_body_bytes == 32 * 1024 * 1024, "refusal_too_large names the limit");

inline constexpr std::string_view refusal_no_reply = "the command ended without a reply";

}  // namespace corvane::platform
