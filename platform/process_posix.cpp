#include "platform/process.h"

#include <unistd.h>

namespace corvane::platform {

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace corvane::platform
