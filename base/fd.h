// A POSIX file descriptor's owner. Only POSIX sources include this; Windows
// files have theirs in base/win32_file.h.
#pragma once

#include <unistd.h>

#include "base/handle.h"

namespace corvane::base {

struct FdTraits {
  using type = int;
  static type invalid() noexcept { return -1; }
  static void release(type fd) noexcept { ::close(fd); }
};
using Fd = Handle<FdTraits>;

}  // namespace corvane::base
