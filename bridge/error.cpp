#include "bridge/error.h"

#include <cerrno>

namespace corvane::bridge {

std::string_view code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::no_device: return "no_device";
    case ErrorCode::offline: return "offline";
    case ErrorCode::refused: return "refused";
    case ErrorCode::cancelled: return "cancelled";
    case ErrorCode::unsupported: return "unsupported";
    case ErrorCode::failed: return "failed";
  }
  return "failed";
}

base::Json to_json(const Error& error) {
  base::Json object = base::Json::object();
  object["code"] = code_name(error.code);
  object["message"] = error.message;
  return object;
}

ErrorCode code_for(base::IoKind kind) {
  switch (kind) {
    case base::IoKind::not_found:
      return ErrorCode::no_device;
    case base::IoKind::permission_denied:
      return ErrorCode::refused;
    case base::IoKind::connection_refused:
    case base::IoKind::connection_reset:
    case base::IoKind::connection_aborted:
    case base::IoKind::not_connected:
    case base::IoKind::host_unreachable:
    case base::IoKind::network_unreachable:
    case base::IoKind::network_down:
    case base::IoKind::address_not_available:
    case base::IoKind::broken_pipe:
    case base::IoKind::timed_out:
    case base::IoKind::would_block:
      return ErrorCode::offline;
    case base::IoKind::unsupported:
      return ErrorCode::unsupported;
    default:
      return ErrorCode::failed;
  }
}

Error error_from_io(std::string_view label, const base::IoError& error) {
  std::string message;
  message.reserve(label.size() + 2 + error.text.size());
  message.append(label).append(": ").append(error.text);
  return Error{std::move(message), code_for(error.kind)};
}

}  // namespace corvane::bridge
