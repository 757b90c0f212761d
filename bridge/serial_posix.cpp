#include <fcntl.h>
#include <grp.h>
#include <libudev.h>
#include <linux/major.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <string>
#include <thread>
#include <utility>

#include "base/fd.h"
#include "base/handle.h"
#include "bridge/serial.h"
#include "bridge/serial_listing.h"
#include "bridge/serial_termios2.h"
#include "bridge/stream_device.h"

namespace corvane::bridge {

namespace {

using base::Fd;

using Udev = base::PointerHandle<udev, udev_unref>;
using UdevEnumerate = base::PointerHandle<udev_enumerate, udev_enumerate_unref>;
using UdevDevice = base::PointerHandle<udev_device, udev_device_unref>;

using Clock = std::chrono::steady_clock;

template <typename T>
using IoResult = std::expected<T, base::IoError>;

// --- what udev says of a tty (the listing and the opening both ask) ---------

std::string text_or_empty(const char* text) { return text == nullptr ? std::string() : std::string(text); }

TtyRecord read_record(udev_device* device) {
  TtyRecord record;
  record.devnode = text_or_empty(udev_device_get_devnode(device));
  // Parents belong to the child device: not referenced, not released.
  for (udev_device* parent = udev_device_get_parent(device); parent != nullptr;
       parent = udev_device_get_parent(parent)) {
    record.ancestors.push_back(
        TtyAncestor{text_or_empty(udev_device_get_subsystem(parent)), text_or_empty(udev_device_get_sysname(parent))});
  }
  for (udev_list_entry* entry = udev_device_get_properties_list_entry(device); entry != nullptr;
       entry = udev_list_entry_get_next(entry)) {
    record.properties.emplace(text_or_empty(udev_list_entry_get_name(entry)),
                              text_or_empty(udev_list_entry_get_value(entry)));
  }
  record.uart_type = text_or_empty(udev_device_get_sysattr_value(device, "type"));
  if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device")) {
    record.usb_product = text_or_empty(udev_device_get_sysattr_value(usb, "product"));
    record.usb_manufacturer = text_or_empty(udev_device_get_sysattr_value(usb, "manufacturer"));
  }
  return record;
}

// --- opening: refuse anything but a serial port, then hold it exclusively ---

Error serial_error(std::string_view path, SerialErrorKind kind, std::string description,
                   base::IoKind io_kind = base::IoKind::other) {
  return error_from_serial(path, SerialError{kind, io_kind, std::move(description)});
}

Error not_a_serial_port(std::string_view path) {
  return serial_error(path, SerialErrorKind::invalid_input, "not a serial port");
}

// Missing and busy ports are "no device", as on Windows; the rest keep their kind.
Error open_error(std::string_view path, int number) {
  const base::IoError error = base::os_error(number);
  if (number == ENOENT || number == ENODEV || number == ENXIO || number == EBUSY) {
    return serial_error(path, SerialErrorKind::no_device, error.text);
  }
  return serial_error(path, SerialErrorKind::io, error.text, error.kind);
}

// A port this user may not open: the system's words, then what would fix it.
// Serial devices belong to a group (dialout on Debian and Ubuntu) that a
// desktop user is not in by default.
Error no_permission(std::string_view path, int number, gid_t port_group) {
  const base::IoError error = base::os_error(number);
  std::string group = "dialout";
  std::array<char, 1024> buffer{};
  struct group entry {};
  struct group* found = nullptr;
  if (getgrgid_r(port_group, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->gr_name != nullptr) {
    group = found->gr_name;
  }
  return serial_error(path, SerialErrorKind::io,
                      error.text + "; this user may not use the port: an administrator can add the user to the " +
                          "group " + group + " (then log in again), or install Corvane's udev rule for USB serial " +
                          "adapters (the .deb package has it)",
                      error.kind);
}

Error held_elsewhere(std::string_view path) {
  return serial_error(path, SerialErrorKind::no_device, base::os_error(EBUSY).text);
}

// The port stays ours alone while this lives: flock keeps out programs that
// lock (most serial tools do) and TIOCEXCL makes every other open fail with
// EBUSY. On release, TIOCNXCL lets the next caller in, and output still queued
// after a failure is discarded so close() does not wait for it.
class ExclusivePort {
 public:
  explicit ExclusivePort(Fd fd) : fd_(std::move(fd)) {}
  // The moved-from owner no longer holds the port, nor its exclusive use.
  ExclusivePort(ExclusivePort&& other) noexcept
      : fd_(std::move(other.fd_)), exclusive_(std::exchange(other.exclusive_, false)), finished_(other.finished_) {}
  ExclusivePort& operator=(ExclusivePort&&) = delete;
  ExclusivePort(const ExclusivePort&) = delete;
  ExclusivePort& operator=(const ExclusivePort&) = delete;
  ~ExclusivePort() {
    if (!exclusive_) return;  // someone else's port: leave its queue and its flag alone
    if (!finished_) tcflush(fd_.get(), TCOFLUSH);
    ioctl(fd_.get(), TIOCNXCL);
  }
  [[nodiscard]] int fd() const { return fd_.get(); }
  void mark_exclusive() { exclusive_ = true; }
  void mark_finished() { finished_ = true; }

 private:
  Fd fd_;
  bool exclusive_ = false;
  bool finished_ = false;
};

// Unix 98 pseudo-terminals (/dev/pts/N) have majors 136 to 143.
bool is_pseudo_terminal(dev_t device) {
  const auto number = major(device);
  return number >= UNIX98_PTY_SLAVE_MAJOR && number < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT;
}

// The port listing's own test, asked of this device: a page may name any
// terminal, and only serial ports may be put into raw mode and written to.
bool is_listed_port(dev_t device) {
  Udev context(udev_new());
  if (!context) return false;
  UdevDevice tty(udev_device_new_from_devnum(context.get(), 'c', device));
  if (!tty) return false;
  const char* subsystem = udev_device_get_subsystem(tty.get());
  return subsystem != nullptr && std::string_view(subsystem) == "tty" && is_serial_port(read_record(tty.get()));
}

bool may_write_to(dev_t device, const SerialOptions& options) {
  return (options.accept_pseudo_terminals && is_pseudo_terminal(device)) || is_listed_port(device);
}

Result<Fd> open_tty(const std::string& path, const SerialOptions& options) {
  // Looked at before opening: opening some devices has effects of its own,
  // and this path comes from a web page.
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::unexpected(open_error(path, errno));
  if (!S_ISCHR(status.st_mode) || !may_write_to(status.st_rdev, options)) {
    return std::unexpected(not_a_serial_port(path));
  }
  const dev_t checked = status.st_rdev;
  // O_NONBLOCK: a port without carrier must not block the open; O_NOCTTY: it must
  // not become our controlling terminal.
  Fd fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    if (error == EACCES || error == EPERM) return std::unexpected(no_permission(path, error, status.st_gid));
    return std::unexpected(open_error(path, error));
  }
  // Checked again on what was opened, in case the path changed in between.
  if (fstat(fd.get(), &status) != 0) return std::unexpected(open_error(path, errno));
  termios settings{};
  if (!S_ISCHR(status.st_mode) || status.st_rdev != checked || tcgetattr(fd.get(), &settings) != 0) {
    return std::unexpected(not_a_serial_port(path));
  }
  return fd;
}

Result<void> take_exclusively(std::string_view path, ExclusivePort& port) {
  if (flock(port.fd(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) return std::unexpected(held_elsewhere(path));
    return std::unexpected(error_from_io(path, base::os_error(error)));
  }
  if (ioctl(port.fd(), TIOCEXCL) != 0) return std::unexpected(error_from_io(path, base::os_error(errno)));
  port.mark_exclusive();
  return {};
}

// --- line settings ----------------------------------------------------------

struct StandardSpeed {
  std::uint32_t baud;
  speed_t constant;
};
constexpr std::array standard_speeds{
    StandardSpeed{50, B50},           StandardSpeed{75, B75},           StandardSpeed{110, B110},
    StandardSpeed{134, B134},         StandardSpeed{150, B150},         StandardSpeed{200, B200},
    StandardSpeed{300, B300},         StandardSpeed{600, B600},         StandardSpeed{1200, B1200},
    StandardSpeed{1800, B1800},       StandardSpeed{2400, B2400},       StandardSpeed{4800, B4800},
    StandardSpeed{9600, B9600},       StandardSpeed{19200, B19200},     StandardSpeed{38400, B38400},
    StandardSpeed{57600, B57600},     StandardSpeed{115200, B115200},   StandardSpeed{230400, B230400},
    StandardSpeed{460800, B460800},   StandardSpeed{500000, B500000},   StandardSpeed{576000, B576000},
    StandardSpeed{921600, B921600},   StandardSpeed{1000000, B1000000}, StandardSpeed{1152000, B1152000},
    StandardSpeed{1500000, B1500000}, StandardSpeed{2000000, B2000000}, StandardSpeed{2500000, B2500000},
    StandardSpeed{3000000, B3000000}, StandardSpeed{3500000, B3500000}, StandardSpeed{4000000, B4000000},
};

// 8N1, raw, no flow control of either kind, receiver on, modem lines ignored.
IoResult<void> apply_line_settings(int fd, std::uint32_t baud) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return std::unexpected(base::os_error(errno));
  cfmakeraw(&settings);
  settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  settings.c_cflag |= CS8 | CLOCAL | CREAD;
  settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  const auto standard = std::ranges::find(standard_speeds, baud, &StandardSpeed::baud);
  if (standard != standard_speeds.end()) {
    cfsetispeed(&settings, standard->constant);
    cfsetospeed(&settings, standard->constant);
  }
  if (tcsetattr(fd, TCSANOW, &settings) != 0) return std::unexpected(base::os_error(errno));
  if (standard == standard_speeds.end()) return termios2_io::set_any_baud(fd, baud);
  return {};
}

IoResult<void> lower_dtr_and_rts(int fd) {
  int lines = TIOCM_DTR | TIOCM_RTS;
  if (ioctl(fd, TIOCMBIC, &lines) == 0) return {};
  // Pseudo-terminals have no modem lines (EINVAL or ENOTTY); nothing to lower there.
  if (errno == EINVAL || errno == ENOTTY) return {};
  return std::unexpected(base::os_error(errno));
}

// --- writing ----------------------------------------------------------------

int poll_milliseconds(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left, 0, INT_MAX));
}

// Every write must make progress within the time-out; a port that stops
// taking bytes is the short write of a stream. A pty whose reader stopped
// can report POLLOUT while write() says EAGAIN, so the deadline counts from
// the last progress and EAGAIN waits a moment rather than spinning.
IoResult<void> write_all(int fd, std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!data.empty()) {
    pollfd entry{fd, POLLOUT, 0};
    const int ready = poll(&entry, 1, poll_milliseconds(deadline));
    if (ready == 0) return std::unexpected(base::write_zero_error());
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::os_error(errno));
    }
    const ssize_t written = write(fd, data.data(), data.size());
    if (written > 0) {
      data = data.subspan(static_cast<std::size_t>(written));
      deadline = Clock::now() + timeout;
      continue;
    }
    if (written == 0) return std::unexpected(base::write_zero_error());
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(base::os_error(errno));
    const auto now = Clock::now();
    if (now >= deadline) return std::unexpected(base::write_zero_error());
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(5), deadline - now));
  }
  return {};
}

// tcdrain alone may wait for ever (a stalled UART, a pty nobody reads) and
// cannot be given a deadline. So wait while the output queue (TIOCOUTQ) keeps
// shrinking, giving up when it stands still for the time-out; then tcdrain
// only waits for the last bytes in the UART itself.
IoResult<void> drain(int fd, std::chrono::milliseconds timeout) {
  int previous = INT_MAX;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0) return std::unexpected(base::os_error(errno));
    if (queued == 0) break;
    const auto now = Clock::now();
    if (queued < previous) {
      previous = queued;
      deadline = now + timeout;
    } else if (now >= deadline) {
      return std::unexpected(base::write_zero_error());
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(10), deadline - now));
  }
  while (tcdrain(fd) != 0) {
    if (errno != EINTR) return std::unexpected(base::os_error(errno));
  }
  return {};
}

// Refuses what is no serial port, then holds the port exclusively at 8N1 with
// DTR and RTS low.
Result<ExclusivePort> open_port(std::string_view path, std::uint32_t baud, const SerialOptions& options) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(not_a_serial_port(path));
  if (baud < 50 || baud > 4'000'000) {
    return std::unexpected(serial_error(path, SerialErrorKind::invalid_input, "unsupported baud rate"));
  }
  const std::string node(path);
  auto opened = open_tty(node, options);
  if (!opened) return std::unexpected(opened.error());
  ExclusivePort port(std::move(*opened));
  if (auto taken = take_exclusively(path, port); !taken) return std::unexpected(std::move(taken.error()));
  if (auto set = apply_line_settings(port.fd(), baud); !set) return std::unexpected(error_from_io(path, set.error()));
  if (auto lowered = lower_dtr_and_rts(port.fd()); !lowered) {
    return std::unexpected(error_from_io(path, lowered.error()));
  }
  return port;
}

// Writes all of `data` and waits until it has left.
Result<void> send_request(std::string_view path, const ExclusivePort& port, std::span<const std::uint8_t> data,
                          const SerialOptions& options) {
  if (auto written = write_all(port.fd(), data, options.write_timeout); !written) {
    return std::unexpected(error_from_io(path, written.error()));
  }
  if (auto drained = drain(port.fd(), options.write_timeout); !drained) {
    return std::unexpected(error_from_io(path, drained.error()));
  }
  return {};
}

// Reads until the answer is complete or its time is up. A hang-up (the
// device gone, a pseudo-terminal's other end closed) is an error.
IoResult<Exchanged> read_answer(int fd, const ReadLimit& limit) {
  AnswerCollector answer(limit);
  std::array<std::uint8_t, 4096> buffer{};
  while (!answer.complete()) {
    const auto left = answer.time_left();
    if (left.count() == 0) break;
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left.count()));
    if (ready == 0) break;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::os_error(errno));
    }
    // Never more than `max` leaves, so nothing past it is taken from the port.
    const auto room = std::span(buffer).first(std::min(buffer.size(), answer.room()));
    const ssize_t count = read(fd, room.data(), room.size());
    if (count > 0) {
      answer.take(room.first(static_cast<std::size_t>(count)));
      continue;
    }
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return std::unexpected(count == 0 ? base::os_error(EIO) : base::os_error(errno));
  }
  return std::move(answer).finish();
}

// A port held open for a stream. The descriptor stays non-blocking: the
// reactor reads it only when poll says it may, and writes wait in poll.
class SerialStream final : public StreamDevice {
 public:
  SerialStream(std::string path, ExclusivePort port, SerialOptions options)
      : path_(std::move(path)), port_(std::move(port)), options_(options) {}

  [[nodiscard]] std::intptr_t waitable() const override { return port_.fd(); }

  Result<std::size_t> read_now(std::span<std::uint8_t> buffer) override {
    for (;;) {
      const ssize_t count = ::read(port_.fd(), buffer.data(), buffer.size());
      if (count > 0) return static_cast<std::size_t>(count);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
      // End of file or EIO: the adapter was pulled, or a pseudo-terminal's
      // other end closed; the port is gone rather than failing.
      if (count == 0 || errno == EIO || errno == ENXIO || errno == ENODEV) {
        return std::unexpected(serial_error(path_, SerialErrorKind::no_device, "the device is gone"));
      }
      return std::unexpected(error_from_io(path_, base::os_error(errno)));
    }
  }

  Result<void> write(std::span<const std::uint8_t> bytes) override {
    return send_request(path_, port_, bytes, options_);
  }

 private:
  std::string path_;
  ExclusivePort port_;
  SerialOptions options_;
};

Error listing_error(int number) { return error_from_io("serial ports", base::os_error(number)); }

}  // namespace

Result<void> write_serial(std::string_view path, std::uint32_t baud, std::span<const std::uint8_t> data,
                          const SerialOptions& options) {
  auto port = open_port(path, baud, options);
  if (!port) return std::unexpected(std::move(port.error()));
  if (auto written = send_request(path, *port, data, options); !written) return written;
  port->mark_finished();
  return {};
}

Result<Exchanged> exchange_serial(std::string_view path, std::uint32_t baud, std::span<const std::uint8_t> data,
                                  const ReadLimit& limit, const SerialOptions& options) {
  auto port = open_port(path, baud, options);
  if (!port) return std::unexpected(std::move(port.error()));
  // What the device sent before (a scale that reports on its own) is no answer to this request.
  if (tcflush(port->fd(), TCIFLUSH) != 0) return std::unexpected(error_from_io(path, base::os_error(errno)));
  if (auto written = send_request(path, *port, data, options); !written) {
    return std::unexpected(std::move(written.error()));
  }
  port->mark_finished();
  auto answer = read_answer(port->fd(), limit);
  if (!answer) return std::unexpected(error_from_io(path, answer.error()));
  return std::move(*answer);
}

Result<std::unique_ptr<StreamDevice>> open_serial_stream(std::string_view path, std::uint32_t baud,
                                                         const SerialOptions& options) {
  auto port = open_port(path, baud, options);
  if (!port) return std::unexpected(std::move(port.error()));
  // What the device sent before the stream began is no frame of it.
  if (tcflush(port->fd(), TCIFLUSH) != 0) return std::unexpected(error_from_io(path, base::os_error(errno)));
  return std::make_unique<SerialStream>(std::string(path), std::move(*port), options);
}

std::string serial_port_key(std::string_view path) {
  struct stat status {};
  const std::string node(path);
  if (path.find('\0') == std::string_view::npos && stat(node.c_str(), &status) == 0 && S_ISCHR(status.st_mode)) {
    return "device " + std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev));
  }
  return "path " + node;
}

Result<std::vector<SerialPortEntry>> list_serial_ports() {
  Udev context(udev_new());
  if (!context) return std::unexpected(listing_error(errno != 0 ? errno : ENOMEM));
  UdevEnumerate enumeration(udev_enumerate_new(context.get()));
  if (!enumeration) return std::unexpected(listing_error(errno != 0 ? errno : ENOMEM));
  if (const int result = udev_enumerate_add_match_subsystem(enumeration.get(), "tty"); result < 0) {
    return std::unexpected(listing_error(-result));
  }
  if (const int result = udev_enumerate_scan_devices(enumeration.get()); result < 0) {
    return std::unexpected(listing_error(-result));
  }
  std::vector<TtyRecord> records;
  for (udev_list_entry* entry = udev_enumerate_get_list_entry(enumeration.get()); entry != nullptr;
       entry = udev_list_entry_get_next(entry)) {
    // A device that vanished since the scan is simply not listed.
    UdevDevice device(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
    if (device) records.push_back(read_record(device.get()));
  }
  return serial_ports_from_records(records);
}

}  // namespace corvane::bridge
