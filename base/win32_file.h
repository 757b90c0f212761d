// A Win32 file handle's owner (CreateFileW's, invalid as INVALID_HANDLE_VALUE).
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

}  // namespace corvane::base
