// Win32 handle owners: a file's (CreateFileW's, invalid as
// INVALID_HANDLE_VALUE) and an event's (CreateEventW's, invalid as null).
// Only Windows sources include this.
#pragma once

#include <windows.h>

#include "base/handle.h"

namespace corvane::base {

struct Win32FileTraits {
  using type = HANDLE;
  static type invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void release(type handle) noexcept { CloseHandle(handle); }
};
using Win32File = Handle<Win32FileTraits>;

struct Win32EventTraits {
  using type = HANDLE;
  static type invalid() noexcept { return nullptr; }
  static void release(type handle) noexcept { CloseHandle(handle); }
};
using Win32Event = Handle<Win32EventTraits>;

}  // namespace corvane::base
