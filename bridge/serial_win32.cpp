#include <windows.h>
// initguid.h makes devguid.h define GUID_DEVCLASS_PORTS here rather than only declare it.
#include <initguid.h>
#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <array>
#include <cwctype>
#include <mutex>
#include <optional>
#include <string>

#include "base/handle.h"
#include "bridge/serial.h"
#include "bridge/stream_device.h"
#include "bridge/serial_listing.h"
#include "base/utf16.h"
#include "base/win32_file.h"

namespace corvane::bridge {

namespace {

using File = base::Win32File;

using DeviceList = base::InvalidValueHandle<SetupDiDestroyDeviceInfoList>;
using RegistryKey = base::PointerHandle<HKEY__, RegCloseKey>;

bool is_space(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

// The system's message for an error number, without the line break it ends in.
std::string system_message(DWORD number) {
  wchar_t buffer[512] = {};
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, number, 0,
                                      buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  std::wstring_view message(buffer, length);
  while (!message.empty() && is_space(message.front())) message.remove_prefix(1);
  while (!message.empty() && is_space(message.back())) message.remove_suffix(1);
  if (message.empty()) return "Windows error " + std::to_string(number);
  return base::utf16_to_utf8(message);
}

Error open_error(std::string_view path, DWORD number) {
  // File or path not found, or access denied (the port is open elsewhere): no such port to use.
  const bool missing_or_held = number == ERROR_FILE_NOT_FOUND || number == ERROR_PATH_NOT_FOUND ||
                               number == ERROR_ACCESS_DENIED;
  return error_from_serial(
      path, SerialError{missing_or_held ? SerialErrorKind::no_device : SerialErrorKind::io, base::IoKind::other,
                        system_message(number)});
}

Error not_a_serial_port(std::string_view path) {
  return error_from_serial(path, SerialError{SerialErrorKind::invalid_input, base::IoKind::other, "not a serial port"});
}

Error last_io_error(std::string_view path) { return error_from_io(path, base::os_error(static_cast<int>(GetLastError()))); }

// "COM10" and above open only through the device namespace, so every bare name gets "\\.\".
std::wstring device_name(std::string_view path) {
  std::wstring name = base::utf8_to_utf16<wchar_t>(path);
  if (!path.starts_with('\\')) name.insert(0, L"\\\\.\\");
  return name;
}

// 8N1, binary, no flow control of either kind, DTR and RTS held low.
bool apply_line_settings(HANDLE port, std::uint32_t baud, std::chrono::milliseconds write_timeout) {
  DCB settings{};
  settings.DCBlength = sizeof settings;
  if (!GetCommState(port, &settings)) return false;
  settings.BaudRate = baud;
  settings.ByteSize = 8;
  settings.Parity = NOPARITY;
  settings.StopBits = ONESTOPBIT;
  settings.fBinary = TRUE;
  settings.fParity = FALSE;
  settings.fOutxCtsFlow = FALSE;
  settings.fOutxDsrFlow = FALSE;
  settings.fDsrSensitivity = FALSE;
  settings.fDtrControl = DTR_CONTROL_DISABLE;
  settings.fRtsControl = RTS_CONTROL_DISABLE;
  settings.fOutX = FALSE;
  settings.fInX = FALSE;
  if (!SetCommState(port, &settings)) return false;
  const auto milliseconds =
      static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(write_timeout.count(), 1, MAXDWORD - 1));
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = 0;
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = milliseconds;
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = milliseconds;
  return SetCommTimeouts(port, &timeouts) != 0;
}

// Reads return what has arrived at once, wait for the first byte when nothing
// has, and give up after `timeout` (the comm functions' documented "MAXDWORD,
// MAXDWORD, constant" case).
bool set_read_timeout(HANDLE port, std::chrono::milliseconds timeout) {
  COMMTIMEOUTS timeouts{};
  if (!GetCommTimeouts(port, &timeouts)) return false;
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
  timeouts.ReadTotalTimeoutConstant =
      static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 1, MAXDWORD - 1));
  return SetCommTimeouts(port, &timeouts) != 0;
}

// Only names of the kind the listing gives, opened for this caller alone, at
// 8N1 with DTR and RTS low.
// `flags`: FILE_FLAG_OVERLAPPED for a stream's port, whose reads stay under way.
Result<File> open_port(std::string_view path, std::uint32_t baud, const SerialOptions& options,
                       DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  // A page must not reach other devices, pipes or files through the port's name.
  if (!is_com_port_name(path)) return std::unexpected(not_a_serial_port(path));
  // Share mode 0: the port is ours alone until closed; a port open elsewhere fails with access denied.
  File port(CreateFileW(device_name(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags,
                        nullptr));
  if (!port) return std::unexpected(open_error(path, GetLastError()));
  // GetCommState fails on anything that is not a comm device (a file, a pipe): nothing is written to those.
  if (!apply_line_settings(port.get(), baud, options.write_timeout)) {
    const DWORD number = GetLastError();
    DCB probe{};
    probe.DCBlength = sizeof probe;
    if (!GetCommState(port.get(), &probe)) return std::unexpected(not_a_serial_port(path));
    return std::unexpected(error_from_io(path, base::os_error(static_cast<int>(number))));
  }
  return port;
}

// One write on a port opened overlapped, which takes no call without an
// OVERLAPPED: waited for here, within the port's write time-out.
bool write_overlapped(HANDLE port, HANDLE event, std::span<const std::uint8_t> chunk, DWORD& written) {
  OVERLAPPED request{};
  request.hEvent = event;
  if (!WriteFile(port, chunk.data(), static_cast<DWORD>(chunk.size()), nullptr, &request) &&
      GetLastError() != ERROR_IO_PENDING) {
    return false;
  }
  return GetOverlappedResult(port, &request, &written, TRUE) != 0;
}

// Writes all of `data` and waits until it has left. `overlapped_event`: the
// event of a port opened overlapped (a stream's).
Result<void> send_request(std::string_view path, const File& port, std::span<const std::uint8_t> data,
                          HANDLE overlapped_event = nullptr) {
  while (!data.empty()) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), MAXDWORD));
    DWORD written = 0;
    const bool wrote = overlapped_event != nullptr
                           ? write_overlapped(port.get(), overlapped_event, data.first(chunk), written)
                           : WriteFile(port.get(), data.data(), chunk, &written, nullptr) != 0;
    if (!wrote) return std::unexpected(last_io_error(path));
    // The total write time-out ran out with nothing taken.
    if (written == 0) return std::unexpected(error_from_io(path, base::write_zero_error()));
    data = data.subspan(written);
  }
  if (!FlushFileBuffers(port.get())) return std::unexpected(last_io_error(path));
  return {};
}

// --- listing ------------------------------------------------------------------

std::wstring registry_text(HKEY key, const wchar_t* value_name) {
  wchar_t buffer[256] = {};
  DWORD type = 0;
  DWORD size = sizeof buffer - sizeof(wchar_t);  // room for a terminator the registry may not store
  if (RegQueryValueExW(key, value_name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return {};
  }
  return std::wstring(buffer);
}

// REG_SZ and REG_MULTI_SZ device properties; for a multi-string, its first entry.
std::wstring device_text(HDEVINFO list, SP_DEVINFO_DATA& device, DWORD property) {
  wchar_t buffer[512] = {};
  DWORD type = 0;
  if (!SetupDiGetDeviceRegistryPropertyW(list, &device, property, &type, reinterpret_cast<BYTE*>(buffer),
                                         sizeof buffer - 2 * sizeof(wchar_t), nullptr)) {
    return {};
  }
  if (type != REG_SZ && type != REG_MULTI_SZ) return {};
  return std::wstring(buffer);
}

bool starts_with_ignoring_case(std::wstring_view text, std::wstring_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](wchar_t a, wchar_t b) { return towupper(a) == towupper(b); });
}

bool is_usb_device(HDEVINFO list, SP_DEVINFO_DATA& device) {
  const std::wstring enumerator = device_text(list, device, SPDRP_ENUMERATOR_NAME);
  if (starts_with_ignoring_case(enumerator, L"USB") || starts_with_ignoring_case(enumerator, L"FTDIBUS")) return true;
  return starts_with_ignoring_case(device_text(list, device, SPDRP_HARDWAREID), L"USB\\");
}

// A port held open for a stream, opened overlapped. A one-byte read stays
// under way, and its event is what the reactor waits on: a read of one byte
// ends at the first byte on Windows and under Wine alike (Wine's comm reads
// return early only in the "MAXDWORD, 0, 0" case, which never waits). The
// bytes queued behind it (ClearCommError's count) are then read at once.
// Reads are issued on the reactor's thread only (the first when it first
// looks: the event starts set), since Windows cancels a thread's I/O when
// the thread exits, and the blocking pool's threads leave when idle.
class SerialStream final : public StreamDevice {
 public:
  SerialStream(std::string path, File port, base::Win32Event arrived, base::Win32Event rest_read,
               base::Win32Event written)
      : path_(std::move(path)),
        port_(std::move(port)),
        arrived_(std::move(arrived)),
        rest_read_(std::move(rest_read)),
        written_(std::move(written)) {
    pending_.hEvent = arrived_.get();
  }

  ~SerialStream() override {
    // The read under way writes into this object: it must be over first.
    if (!under_way_) return;
    CancelIoEx(port_.get(), &pending_);
    DWORD ignored = 0;
    GetOverlappedResult(port_.get(), &pending_, &ignored, TRUE);
  }

  SerialStream(const SerialStream&) = delete;
  SerialStream& operator=(const SerialStream&) = delete;

  [[nodiscard]] std::intptr_t waitable() const override { return reinterpret_cast<std::intptr_t>(arrived_.get()); }

  Result<std::size_t> read_now(std::span<std::uint8_t> buffer) override {
    if (failure_) return std::unexpected(*failure_);
    if (!under_way_) {
      if (auto issued = issue(); !issued) return std::unexpected(std::move(issued.error()));
    }
    DWORD got = 0;
    if (!GetOverlappedResult(port_.get(), &pending_, &got, FALSE)) {
      if (GetLastError() == ERROR_IO_INCOMPLETE) return 0;
      under_way_ = false;
      return std::unexpected(read_error());
    }
    under_way_ = false;
    std::size_t count = 0;
    if (got == 1 && !buffer.empty()) {
      buffer[0] = first_byte_;
      auto rest = read_queued(buffer.subspan(1));
      if (!rest) return remember(std::move(rest.error()), 1);
      count = 1 + *rest;
    }
    if (auto issued = issue(); !issued) return remember(std::move(issued.error()), count);
    return count;
  }

  Result<void> write(std::span<const std::uint8_t> bytes) override {
    // One writer at a time on the write's event; reads go on beside it.
    const std::lock_guard lock(write_mutex_);
    return send_request(path_, port_, bytes, written_.get());
  }

 private:
  // The device went away (a USB adapter pulled, Wine's pseudo-terminal whose
  // other end closed) rather than failing.
  Error read_error() const {
    const DWORD number = GetLastError();
    switch (number) {
      case ERROR_ACCESS_DENIED:
      case ERROR_BAD_COMMAND:
      case ERROR_DEVICE_REMOVED:
      case ERROR_DEV_NOT_EXIST:
      case ERROR_GEN_FAILURE:
      case ERROR_OPERATION_ABORTED:
      case ERROR_HANDLE_EOF:
      case ERROR_BROKEN_PIPE:
        return error_from_serial(path_, SerialError{SerialErrorKind::no_device, base::IoKind::other,
                                                    "the device is gone"});
      default:
        return error_from_io(path_, base::os_error(static_cast<int>(number)));
    }
  }

  // The next one-byte read. Its event is set when it ends, at once or later.
  Result<void> issue() {
    if (!ReadFile(port_.get(), &first_byte_, 1, nullptr, &pending_) && GetLastError() != ERROR_IO_PENDING) {
      return std::unexpected(read_error());
    }
    under_way_ = true;
    return {};
  }

  // What waits in the port's queue, up to the buffer's room; those bytes are
  // there, so the read ends at once (bounded all the same).
  Result<std::size_t> read_queued(std::span<std::uint8_t> room) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(port_.get(), &errors, &status)) return std::unexpected(read_error());
    const auto wanted = static_cast<DWORD>(std::min<std::size_t>(room.size(), status.cbInQue));
    if (wanted == 0) return 0;
    OVERLAPPED request{};
    request.hEvent = rest_read_.get();
    if (!ReadFile(port_.get(), room.data(), wanted, nullptr, &request) && GetLastError() != ERROR_IO_PENDING) {
      return std::unexpected(read_error());
    }
    if (WaitForSingleObject(rest_read_.get(), 1000) != WAIT_OBJECT_0) CancelIoEx(port_.get(), &request);
    DWORD got = 0;
    if (!GetOverlappedResult(port_.get(), &request, &got, TRUE) && GetLastError() != ERROR_OPERATION_ABORTED) {
      return std::unexpected(read_error());
    }
    return static_cast<std::size_t>(got);
  }

  // Bytes came before the failure: they are this read's, the failure the
  // next one's (the event stays set so the reactor comes back for it).
  Result<std::size_t> remember(Error failure, std::size_t count) {
    failure_ = std::move(failure);
    SetEvent(arrived_.get());
    if (count == 0) return std::unexpected(*failure_);
    return count;
  }

  std::string path_;
  File port_;
  base::Win32Event arrived_;    // the one-byte read's
  base::Win32Event rest_read_;  // the read of what is queued behind it
  base::Win32Event written_;
  std::mutex write_mutex_;
  OVERLAPPED pending_{};
  std::uint8_t first_byte_ = 0;
  bool under_way_ = false;
  std::optional<Error> failure_;
};

}  // namespace

Result<void> write_serial(std::string_view path, std::uint32_t baud, std::span<const std::uint8_t> data,
                          const SerialOptions& options) {
  const auto port = open_port(path, baud, options);
  if (!port) return std::unexpected(port.error());
  return send_request(path, *port, data);
}

Result<Exchanged> exchange_serial(std::string_view path, std::uint32_t baud, std::span<const std::uint8_t> data,
                                  const ReadLimit& limit, const SerialOptions& options) {
  const auto port = open_port(path, baud, options);
  if (!port) return std::unexpected(port.error());
  // What the device sent before (a scale that reports on its own) is no answer to this request.
  if (!PurgeComm(port->get(), PURGE_RXCLEAR)) return std::unexpected(last_io_error(path));
  if (auto written = send_request(path, *port, data); !written) return std::unexpected(std::move(written.error()));
  AnswerCollector answer(limit);
  std::array<std::uint8_t, 4096> buffer{};
  while (!answer.complete()) {
    const auto left = answer.time_left();
    if (left.count() == 0) break;
    // Each read returns as soon as bytes are there, or when the time left runs out.
    if (!set_read_timeout(port->get(), left)) return std::unexpected(last_io_error(path));
    // Never more than `max` leaves, so nothing past it is taken from the port.
    const auto room = static_cast<DWORD>(std::min(buffer.size(), answer.room()));
    DWORD count = 0;
    if (!ReadFile(port->get(), buffer.data(), room, &count, nullptr)) return std::unexpected(last_io_error(path));
    if (count == 0) break;
    answer.take(std::span(buffer).first(count));
  }
  return std::move(answer).finish();
}

Result<std::unique_ptr<StreamDevice>> open_serial_stream(std::string_view path, std::uint32_t baud,
                                                         const SerialOptions& options) {
  auto port = open_port(path, baud, options, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED);
  if (!port) return std::unexpected(std::move(port.error()));
  // Reads wait for as many bytes as they ask, with no time-out: the stream's
  // one-byte read waits for the device to speak, and the read of what is
  // queued behind that byte returns at once.
  COMMTIMEOUTS timeouts{};
  if (!GetCommTimeouts(port->get(), &timeouts)) return std::unexpected(last_io_error(path));
  timeouts.ReadIntervalTimeout = 0;
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = 0;
  if (!SetCommTimeouts(port->get(), &timeouts)) return std::unexpected(last_io_error(path));
  // What the device sent before the stream began is no frame of it.
  if (!PurgeComm(port->get(), PURGE_RXCLEAR)) return std::unexpected(last_io_error(path));
  base::Win32Event arrived(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  base::Win32Event rest_read(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  base::Win32Event written(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!arrived || !rest_read || !written) return std::unexpected(last_io_error(path));
  return std::make_unique<SerialStream>(std::string(path), std::move(*port), std::move(arrived), std::move(rest_read),
                                        std::move(written));
}

// Port names are case-insensitive and may come with the device namespace.
std::string serial_port_key(std::string_view path) {
  std::string name(path);
  if (name.starts_with("\\\\.\\")) name.erase(0, 4);
  for (char& letter : name) {
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  }
  return name;
}

Result<std::vector<SerialPortEntry>> list_serial_ports() {
  DeviceList list(SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT));
  if (!list) return std::unexpected(error_from_io("serial ports", base::os_error(static_cast<int>(GetLastError()))));
  std::vector<SerialPortEntry> ports;
  for (DWORD index = 0;; ++index) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!SetupDiEnumDeviceInfo(list.get(), index, &device)) break;  // ERROR_NO_MORE_ITEMS
    const HKEY opened = SetupDiOpenDevRegKey(list.get(), &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (opened == INVALID_HANDLE_VALUE) continue;
    const RegistryKey key(opened);
    const std::wstring port_name = registry_text(key.get(), L"PortName");
    // Printer ports (LPT1) share the class; only COM ports take serial writes.
    if (!starts_with_ignoring_case(port_name, L"COM")) continue;
    std::wstring name = port_name;
    if (is_usb_device(list.get(), device)) {
      for (const DWORD property : {DWORD{SPDRP_FRIENDLYNAME}, DWORD{SPDRP_MFG}}) {
        if (auto text = device_text(list.get(), device, property); !text.empty()) {
          name = std::move(text);
          break;
        }
      }
    }
    ports.push_back(
        SerialPortEntry{base::utf16_to_utf8(std::wstring_view(port_name)), base::utf16_to_utf8(std::wstring_view(name))});
  }
  return ports;
}

}  // namespace corvane::bridge
