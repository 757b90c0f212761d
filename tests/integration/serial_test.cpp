#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include "bridge/serial.h"
#include "bridge/serial_termios2.h"

namespace corvane::bridge {
namespace {

using namespace std::chrono_literals;

struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int value) : fd(value) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// A pseudo-terminal pair: the bridge writes to the port, the test reads the other end.
struct Pty {
  Descriptor reader;
  Descriptor port;  // kept open so the line settings outlive the bridge's own open
  std::string path;

  Pty() {
    int reader_fd = -1;
    int port_fd = -1;
    if (openpty(&reader_fd, &port_fd, nullptr, nullptr, nullptr) != 0) return;
    reader.fd = reader_fd;
    port.fd = port_fd;
    path = ttyname(port_fd);
  }

  // Reads until `count` bytes came or nothing more arrives for a long while.
  std::vector<std::uint8_t> read(std::size_t count) const {
    std::vector<std::uint8_t> received;
    std::uint8_t buffer[4096];
    while (received.size() < count) {
      pollfd entry{reader.fd, POLLIN, 0};
      if (poll(&entry, 1, 10'000) != 1) break;
      const ssize_t got = ::read(reader.fd, buffer, sizeof buffer);
      if (got <= 0) break;
      received.insert(received.end(), buffer, buffer + got);
    }
    return received;
  }
};

std::vector<std::uint8_t> every_byte_value(std::size_t repeats) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t r = 0; r < repeats; ++r) {
    for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return bytes;
}

// The pseudo-terminal fixtures stand in for ports only when the caller says so.
const SerialOptions pty_ports{.write_timeout = std::chrono::seconds(15), .accept_pseudo_terminals = true};

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-serial-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

TEST(Serial, BytesArriveIntactWithTheLineSettings) {
  // Standard rates, one that needs an arbitrary-rate setting, and the extremes.
  const std::uint32_t rates[] = {9600, 115200, 250000, 50, 4'000'000};
  const auto data = every_byte_value(64);  // 16 KiB: more than a pty holds unread
  for (const std::uint32_t baud : rates) {
    SCOPED_TRACE(baud);
    const Pty pty;
    ASSERT_FALSE(pty.path.empty());
    auto received = std::async(std::launch::async, [&] { return pty.read(data.size()); });
    const auto written = write_serial(pty.path, baud, data, pty_ports);
    EXPECT_TRUE(written) << written.error().message;
    // Raw output: "\n" stays "\n" and every other byte value passes untouched.
    EXPECT_EQ(received.get(), data);

    termios settings{};
    ASSERT_EQ(tcgetattr(pty.port.fd, &settings), 0);
    EXPECT_EQ(settings.c_cflag & CSIZE, tcflag_t{CS8});
    EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(settings.c_cflag & (CLOCAL | CREAD), tcflag_t{CLOCAL | CREAD});
    EXPECT_EQ(settings.c_iflag & (IXON | IXOFF | IXANY), 0u);
    EXPECT_EQ(settings.c_oflag & OPOST, 0u);
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(termios2_io::output_baud(pty.port.fd), baud);
  }
}

TEST(Serial, MissingPortIsNoDevice) {
  const TempDir dir;
  const std::string path = (dir.path / "ttyGone0").string();
  const auto written = write_serial(path, 9600, every_byte_value(1));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), (Error{path + ": No such file or directory (os error 2)", ErrorCode::no_device}));
}

TEST(Serial, PortHeldElsewhereIsNoDevice) {
  const Pty pty;
  ASSERT_FALSE(pty.path.empty());
  const Descriptor other(open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_EQ(flock(other.fd, LOCK_EX | LOCK_NB), 0);
  const auto written = write_serial(pty.path, 9600, every_byte_value(1), pty_ports);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), (Error{pty.path + ": Device or resource busy (os error 16)", ErrorCode::no_device}));
}

// What a till's user meets and root never does: runs `write_serial` in a
// child process that has dropped to the user nobody, and reports its error.
std::optional<Error> write_as_nobody(const std::string& path) {
  int channel[2];
  if (pipe(channel) != 0) return Error{"pipe", ErrorCode::failed};
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    std::string report = "ok";
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
      report = "cannot become nobody";
    } else if (const auto written = write_serial(path, 9600, every_byte_value(1), pty_ports); !written) {
      report = std::to_string(static_cast<int>(written.error().code)) + "\n" + written.error().message;
    }
    (void)!write(channel[1], report.data(), report.size());
    _exit(0);
  }
  close(channel[1]);
  std::string report;
  char buffer[1024];
  for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(got));
  close(channel[0]);
  waitpid(child, nullptr, 0);
  if (report == "ok") return std::nullopt;
  const auto line_end = report.find('\n');
  if (line_end == std::string::npos) return Error{report, ErrorCode::failed};
  return Error{report.substr(line_end + 1), static_cast<ErrorCode>(std::stoi(report.substr(0, line_end)))};
}

TEST(Serial, AUserWhoMayNotOpenThePortIsToldWhatWouldFixIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const Pty pty;
  ASSERT_FALSE(pty.path.empty());
  // A port of the group dialout, closed to others, as serial devices are.
  struct group* dialout = getgrnam("dialout");
  ASSERT_NE(dialout, nullptr);
  ASSERT_EQ(chown(pty.path.c_str(), 0, dialout->gr_gid), 0);
  ASSERT_EQ(chmod(pty.path.c_str(), 0660), 0);
  const auto error = write_as_nobody(pty.path);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, ErrorCode::refused);
  EXPECT_EQ(error->message, pty.path + ": Permission denied (os error 13); this user may not use the port: an "
                                       "administrator can add the user to the group dialout (then log in again), or "
                                       "install Corvane's udev rule for USB serial adapters (the .deb package has it)");
}

TEST(Serial, APortAnotherProgramHoldsIsNoDeviceForAUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const Pty pty;
  ASSERT_FALSE(pty.path.empty());
  ASSERT_EQ(chmod(pty.path.c_str(), 0666), 0);
  // Held the way a serial program holds a port: exclusive use, which root's
  // own opens pass through but a user's never do.
  const Descriptor other(open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_EQ(ioctl(other.fd, TIOCEXCL), 0);
  const auto error = write_as_nobody(pty.path);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, (Error{pty.path + ": Device or resource busy (os error 16)", ErrorCode::no_device}));
  // Once it lets go, the user's write goes through.
  ASSERT_EQ(ioctl(other.fd, TIOCNXCL), 0);
  auto received = std::async(std::launch::async, [&] { return pty.read(256); });
  EXPECT_EQ(write_as_nobody(pty.path), std::nullopt);
  EXPECT_EQ(received.get(), every_byte_value(1));
}

TEST(Serial, RefusesWhatIsNotASerialPort) {
  const TempDir dir;
  const auto file = dir.path / "receipt.txt";
  std::ofstream(file) << "keep me";
  const auto directory = dir.path / "folder";
  std::filesystem::create_directory(directory);
  const auto fifo = dir.path / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  // /dev/null is a character device but no terminal.
  for (const std::string& path : {file.string(), directory.string(), fifo.string(), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    const auto written = write_serial(path, 9600, every_byte_value(1));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), (Error{path + ": not a serial port", ErrorCode::failed}));
    const auto exchanged = exchange_serial(path, 9600, every_byte_value(1), {.max = 1, .until = {}, .timeout = 10ms});
    ASSERT_FALSE(exchanged);
    EXPECT_EQ(exchanged.error(), written.error());
  }
  EXPECT_EQ(std::filesystem::file_size(file), 7u) << "the file was written to";
}

// A page may name any terminal: only devices the port listing would show take
// bytes, so no other terminal is put into raw mode or written into.
TEST(Serial, RefusesTerminalsThatAreNoSerialPort) {
  const Pty pty;
  ASSERT_FALSE(pty.path.empty());
  termios before{};
  ASSERT_EQ(tcgetattr(pty.port.fd, &before), 0);
  const auto written = write_serial(pty.path, 9600, every_byte_value(1));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), (Error{pty.path + ": not a serial port", ErrorCode::failed}));
  termios after{};
  ASSERT_EQ(tcgetattr(pty.port.fd, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag) << "the terminal's settings were changed";
  pollfd entry{pty.reader.fd, POLLIN, 0};
  EXPECT_EQ(poll(&entry, 1, 0), 0) << "bytes reached the terminal";

  // The controlling terminal, the pseudo-terminal multiplexer, consoles and
  // legacy ports without a UART stay refused where pseudo-terminals are let in.
  const auto listed = list_serial_ports();
  ASSERT_TRUE(listed) << listed.error().message;
  std::vector<std::string> others = {"/dev/tty", "/dev/ptmx"};
  for (const char* path : {"/dev/console", "/dev/tty0", "/dev/tty1", "/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS3"}) {
    const bool is_listed = std::ranges::any_of(*listed, [&](const SerialPortEntry& port) { return port.path == path; });
    if (std::filesystem::exists(path) && !is_listed) others.emplace_back(path);
  }
  for (const auto& path : others) {
    SCOPED_TRACE(path);
    const auto refused = write_serial(path, 9600, every_byte_value(1), pty_ports);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (Error{path + ": not a serial port", ErrorCode::failed}));
  }
}

TEST(Serial, StalledPeerFailsAfterTheWriteTimeout) {
  const Pty pty;  // nobody reads the other end
  ASSERT_FALSE(pty.path.empty());
  const std::vector<std::uint8_t> data(1024 * 1024, 0x55);
  const auto written = write_serial(pty.path, 115200, data, {.write_timeout = 200ms, .accept_pseudo_terminals = true});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), (Error{pty.path + ": failed to write whole buffer", ErrorCode::failed}));
}

TEST(Serial, ListingSucceeds) {
  // Virtual machines often have no real port: an empty list is a fine answer.
  const auto ports = list_serial_ports();
  ASSERT_TRUE(ports) << ports.error().message;
  for (const auto& port : *ports) {
    EXPECT_TRUE(port.path.starts_with("/dev/")) << port.path;
    EXPECT_FALSE(port.name.empty());
  }
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A scale on the other end of `pty`: reads until the weight request "W" and
// answers it with `reply`. What it read, up to the request.
std::future<std::vector<std::uint8_t>> scale(const Pty& pty, std::string_view reply) {
  return std::async(std::launch::async, [&pty, reply] {
    std::vector<std::uint8_t> received;
    while (std::ranges::find(received, 'W') == received.end()) {
      const auto more = pty.read(1);
      if (more.empty()) return received;
      received.insert(received.end(), more.begin(), more.end());
    }
    (void)!write(pty.reader.fd, reply.data(), reply.size());
    return received;
  });
}

// A scale asked for its weight: the line up to "\r\n" and nothing after it;
// what it sent before the request is no answer to it; a scale that stays
// silent gives an empty answer once the time is up, and no error.
TEST(SerialExchange, AScaleAnswersItsWeight) {
  const ReadLimit line{.max = 64, .until = bytes_of("\r\n"), .timeout = 2000ms};
  const auto weight = bytes_of("  1.234 kg\r\n");
  {
    SCOPED_TRACE("answers");
    const Pty pty;
    ASSERT_FALSE(pty.path.empty());
    auto peer = scale(pty, "  1.234 kg\r\n  1.235 kg\r\n");
    const auto answer = exchange_serial(pty.path, 9600, bytes_of("W"), line, pty_ports);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, (Exchanged{weight, true}));
    EXPECT_EQ(peer.get(), bytes_of("W"));
  }
  {
    SCOPED_TRACE("reported a weight before it was asked");
    const Pty pty;
    ASSERT_FALSE(pty.path.empty());
    ASSERT_EQ(write(pty.reader.fd, "  9.999 kg\r\n", 12), 12);
    auto peer = scale(pty, "  1.234 kg\r\n");
    const auto answer = exchange_serial(pty.path, 9600, bytes_of("W"), line, pty_ports);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, (Exchanged{weight, true}));
    peer.get();
  }
  {
    SCOPED_TRACE("stays silent");
    const Pty pty;
    ASSERT_FALSE(pty.path.empty());
    const ReadLimit short_wait{.max = 64, .until = bytes_of("\r\n"), .timeout = 100ms};
    const auto answer = exchange_serial(pty.path, 9600, bytes_of("W"), short_wait, pty_ports);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, Exchanged{});
    EXPECT_EQ(pty.read(1), bytes_of("W"));
  }
}

// A printer's real-time status: one byte asked for, one taken, the rest left.
TEST(SerialExchange, NeverMoreThanMax) {
  const Pty pty;
  ASSERT_FALSE(pty.path.empty());
  auto peer = std::async(std::launch::async, [&] {
    const auto request = pty.read(3);
    (void)!write(pty.reader.fd, "\x12\x13\x14", 3);
    return request;
  });
  const std::vector<std::uint8_t> status_request{0x10, 0x04, 0x01};
  const auto answer =
      exchange_serial(pty.path, 9600, status_request, {.max = 1, .until = {}, .timeout = 2000ms}, pty_ports);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, (Exchanged{{0x12}, true}));
  EXPECT_EQ(peer.get(), status_request);
  // The port is still open here: what the bridge did not take waits in it.
  std::vector<std::uint8_t> left;
  std::uint8_t buffer[16];
  while (left.size() < 2) {
    pollfd entry{pty.port.fd, POLLIN, 0};
    if (poll(&entry, 1, 10'000) != 1) break;
    const ssize_t got = read(pty.port.fd, buffer, sizeof buffer);
    if (got <= 0) break;
    left.insert(left.end(), buffer, buffer + got);
  }
  EXPECT_EQ(left, (std::vector<std::uint8_t>{0x13, 0x14}));
}

}  // namespace
}  // namespace corvane::bridge
