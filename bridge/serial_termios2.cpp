#include "bridge/serial_termios2.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace corvane::bridge::termios2_io {

std::expected<void, base::IoError> set_any_baud(int fd, std::uint32_t baud) {
  termios2 settings{};
  if (ioctl(fd, TCGETS2, &settings) != 0) return std::unexpected(base::os_error(errno));
  // Clear both the output (CBAUD) and the input (CIBAUD) speed fields before BOTHER.
  settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  settings.c_ispeed = baud;
  settings.c_ospeed = baud;
  if (ioctl(fd, TCSETS2, &settings) != 0) return std::unexpected(base::os_error(errno));
  return {};
}

std::expected<std::uint32_t, base::IoError> output_baud(int fd) {
  termios2 settings{};
  if (ioctl(fd, TCGETS2, &settings) != 0) return std::unexpected(base::os_error(errno));
  return settings.c_ospeed;
}

}  // namespace corvane::bridge::termios2_io
