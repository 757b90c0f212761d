// The one error value of every command and device operation.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "bridge/json.h"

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

std::string_view code_name(ErrorCode code);

// {"code": ..., "message": ...}, exactly these two members in this order.
Json to_json(const Error& error);

// The kind of an operating-system or stream error; it decides the ErrorCode.
enum class IoKind : std::uint8_t {
  not_found,
  permission_denied,
  connection_refused,
  connection_reset,
  connection_aborted,
  not_connected,
  host_unreachable,
  network_unreachable,
  network_down,
  address_not_available,
  broken_pipe,
  timed_out,
  would_block,
  unsupported,
  address_in_use,
  already_exists,
  invalid_input,
  invalid_data,
  write_zero,
  interrupted,
  resource_busy,
  out_of_memory,
  too_many_open_files,
  io_error,
  other,
  uncategorized,
};

struct IoError {
  IoKind kind = IoKind::other;
  std::string text;  // "{system message} (os error {n})", or the stream's own message
};

ErrorCode code_for(IoKind kind);

// "{label}: {error text}" with the code the error's kind calls for.
Error error_from_io(std::string_view label, const IoError& error);

// POSIX errno numbers, classified. Pure, so it is tested on every platform.
IoKind io_kind_from_errno(int number);
// Windows system and socket error numbers, classified. Pure, so it is tested on every platform.
IoKind io_kind_from_windows_error(std::uint32_t number);

// The current platform's error number (errno here, GetLastError/WSAGetLastError
// numbers on Windows) with the system's message for it.
IoError os_error(int number);

// A stream that stopped accepting bytes before all were written.
IoError write_zero_error();

}  // namespace corvane::bridge
