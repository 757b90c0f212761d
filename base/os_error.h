// Operating-system and stream errors as values: the kind decides how callers
// classify a failure, the text is what a person reads.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::base {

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

// POSIX errno numbers, classified. Pure, so it is tested on every platform.
IoKind io_kind_from_errno(int number);
// Windows system and socket error numbers, classified. Pure, so it is tested on every platform.
IoKind io_kind_from_windows_error(std::uint32_t number);

// The current platform's error number (errno here, GetLastError/WSAGetLastError
// numbers on Windows) with the system's message for it.
IoError os_error(int number);

// A stream that stopped accepting bytes before all were written.
IoError write_zero_error();

}  // namespace corvane::base
