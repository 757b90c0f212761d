// The one error value of every command and device operation.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/os_error.h"

namespace corvane::bridge {

// The order is the code's index, which callers may rely on.
enum class ErrorCode : std::uint8_t { no_device, offline, refused, cancelled, unsupported, failed };

struct Error {
  std::string message;
  ErrorCode code = ErrorCode::failed;

  friend bool operator==(const Error&, const Error&) = default;
};

template <typename T>
using Result = std::expected<T, Error>;

// A failure with the code `failed`, for any Result.
inline std::unexpected<Error> failed(std::string message) {
  return std::unexpected(Error{std::move(message), ErrorCode::failed});
}

std::string_view code_name(ErrorCode code);

// {"code": ..., "message": ...}, exactly these two members in this order.
base::Json to_json(const Error& error);

ErrorCode code_for(base::IoKind kind);

// "{label}: {error text}" with the code the error's kind calls for.
Error error_from_io(std::string_view label, const base::IoError& error);

}  // namespace corvane::bridge
