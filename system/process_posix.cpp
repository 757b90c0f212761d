#include "system/process.h"

#include <unistd.h>

namespace corvane::system {

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace corvane::system
