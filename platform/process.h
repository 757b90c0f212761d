// This process as the operating system knows it.
#pragma once

#include <cstdint>

namespace corvane::platform {

// The process identifier.
std::uint32_t process_id();

}  // namespace corvane::platform
