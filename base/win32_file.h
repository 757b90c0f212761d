// Owners of Win32 handles: a file handle (CreateFileW's, invalid as
// INVALID_HANDLE_VALUE), and the other handles invalid as that value; the
// kinds invalid as null are base::PointerHandle's (HKEY, HMODULE, HANDLE...).
// Only Windows sources include this.
#pragma once

#include <windows.h>

#include "base/handle.h"

namespace corvane::base {

// A handle released by `Release` whose invalid value is INVALID_HANDLE_VALUE
// (a cast, which cannot be a template argument).
template <auto Release>
struct InvalidValueHandleTraits {
  using type = HANDLE;
  static type invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void release(type handle) noexcept { Release(handle); }
};
template <auto Release>
using InvalidValueHandle = Handle<InvalidValueHandleTraits<Release>>;

using Win32File = InvalidValueHandle<CloseHandle>;
// A kernel object's handle that is null when there is none (a process, a
// token, an event).
using KernelHandle = PointerHandle<void, CloseHandle>;

// CreateEventW's.
using Win32Event = KernelHandle;

}  // namespace corvane::base
