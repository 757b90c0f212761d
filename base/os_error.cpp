/*
 * Sorts raw error numbers into IoKind with two stateless switches, one for errno values and one
 * for Windows system and socket numbers. The platform's os_error passes its number to the matching
 * switch and pairs the kind with the system's message. The two number spaces overlap, so a number
 * must go to its own switch: 5 is EIO on Linux and gives io_error, while 5 in the Windows switch
 * gives permission_denied.
 */
#include "base/os_error.h"

#include <cerrno>

namespace corvane::base {

IoKind io_kind_from_errno(int number) {
  switch (number) {
    case ENOENT: return IoKind::not_found;
    case EACCES:
    case EPERM: return IoKind::permission_denied;
    case ECONNREFUSED: return IoKind::connection_refused;
    case ECONNRESET: return IoKind::connection_reset;
    case ECONNABORTED: return IoKind::connection_aborted;
    case ENOTCONN: return IoKind::not_connected;
    case EHOSTUNREACH: return IoKind::host_unreachable;
    case ENETUNREACH: return IoKind::network_unreachable;
    case ENETDOWN: return IoKind::network_down;
    case EADDRNOTAVAIL: return IoKind::address_not_available;
    case EPIPE: return IoKind::broken_pipe;
    case ETIMEDOUT: return IoKind::timed_out;
    case EAGAIN: return IoKind::would_block;
#if EWOULDBLOCK != EAGAIN
    // Where both names share one value, as on Linux, this label would repeat the EAGAIN case and
    // fail to compile, hence the guard.
    case EWOULDBLOCK: return IoKind::would_block;
#endif
    case ENOSYS:
    case ENOTSUP: return IoKind::unsupported;
    case EADDRINUSE: return IoKind::address_in_use;
    case EEXIST: return IoKind::already_exists;
    case EINVAL: return IoKind::invalid_input;
    case EINTR: return IoKind::interrupted;
    case EBUSY: return IoKind::resource_busy;
    case ENOMEM: return IoKind::out_of_memory;
    case EMFILE:
    case ENFILE: return IoKind::too_many_open_files;
    case EIO: return IoKind::io_error;
    // Zero and unlisted numbers end here, not at IoKind::other, which is the default kind of an
    // IoError.
    default: return IoKind::uncategorized;
  }
}

IoKind io_kind_from_windows_error(std::uint32_t number) {
  // Plain literals keep this switch free of windows.h, so it builds on every platform.
  switch (number) {
    case 2: case 3: case 15: case 53: case 67:
      return IoKind::not_found;
    case 5: case 10013:
      return IoKind::permission_denied;
    case 10061: return IoKind::connection_refused;
    case 10054: return IoKind::connection_reset;
    case 10053: return IoKind::connection_aborted;
    case 10057: return IoKind::not_connected;
    case 1232: case 10065:
      return IoKind::host_unreachable;
    case 1231: case 10051:
      return IoKind::network_unreachable;
    case 10050: return IoKind::network_down;
    case 10049: return IoKind::address_not_available;
    case 109: case 232: case 10058:
      return IoKind::broken_pipe;
    case 10035: return IoKind::would_block;
    // Many numbers share this kind, so it cannot be turned back into a number; 1460 and 10060 both
    // give timed_out.
    case 121: case 258: case 594: case 995: case 1053: case 1121: case 1460: case 5910:
    case 7012: case 7040: case 8014: case 8226: case 9705: case 10060: case 13805:
    case 15402: case 15403:
      return IoKind::timed_out;
    case 120: return IoKind::unsupported;
    case 10048: return IoKind::address_in_use;
    case 80: case 183:
      return IoKind::already_exists;
    case 87: case 131: case 10022:
      return IoKind::invalid_input;
    case 4: case 10024:
      return IoKind::too_many_open_files;
    case 8: case 14:
      return IoKind::out_of_memory;
    case 1117: return IoKind::io_error;
    default: return IoKind::uncategorized;
  }
}

// No system number lies behind this error, so the text has no "(os error n)" suffix.
IoError write_zero_error() { return IoError{IoKind::write_zero, "failed to write whole buffer"}; }

}  // namespace corvane::base
