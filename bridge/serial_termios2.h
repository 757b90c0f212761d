// Any baud rate on Linux through termios2 (BOTHER). Kept apart because the
// kernel's <asm/termbits.h> redefines struct termios and clashes with <termios.h>.
#pragma once

#include <cstdint>
#include <expected>

#include "bridge/error.h"

namespace corvane::bridge::termios2_io {

// Sets input and output speed of the open tty to exactly `baud`; other settings stay.
std::expected<void, base::IoError> set_any_baud(int fd, std::uint32_t baud);

// The tty's output speed in bits per second, whether set as a Bxxx constant or BOTHER.
std::expected<std::uint32_t, base::IoError> output_baud(int fd);

}  // namespace corvane::bridge::termios2_io
