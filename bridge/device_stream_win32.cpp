// The reactor's wait on Windows: WaitForMultipleObjects on every stream's
// event and on an event that wakes it. Each device gives a manual-reset
// event that stays signalled while it has something to say: a serial port
// the event of its overlapped ReadFile (serial_win32.cpp), a socket the event
// WSAEventSelect sets for FD_READ and FD_CLOSE (network_win32.cpp). One
// thread for all streams, as on POSIX, rather than a pool thread blocked in
// a read per stream; and no completion port, whose completions would need
// buffers and a thread of their own beside this loop.
#include <windows.h>

#include <algorithm>
#include <vector>

#include "base/os_error.h"
#include "base/win32_file.h"
#include "bridge/device_stream.h"
#include "bridge/stream_device.h"

namespace corvane::bridge {
namespace {

// One wait takes at most MAXIMUM_WAIT_OBJECTS (64) handles: every stream and
// the wake-up event fit in one.
static_assert(MAX_OPEN_STREAMS + 1 <= MAXIMUM_WAIT_OBJECTS);

using Event = base::Win32Event;

class EventWait final : public ReadinessWait {
 public:
  explicit EventWait(Event wake_up) : wake_up_(std::move(wake_up)) {}

  void wake() override { SetEvent(wake_up_.get()); }

  void wait(std::span<StreamDevice* const> devices, std::span<bool> readable,
            std::optional<std::chrono::milliseconds> limit) override {
    handles_.assign(1, wake_up_.get());
    for (StreamDevice* device : devices) handles_.push_back(reinterpret_cast<HANDLE>(device->waitable()));
    const DWORD timeout =
        limit ? static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(limit->count(), 0, INFINITE - 1))
              : INFINITE;
    // The wake-up event is first, so a wake-up is always seen (and, being
    // auto-reset, taken) when it is set.
    const DWORD woken = WaitForMultipleObjects(static_cast<DWORD>(handles_.size()), handles_.data(), FALSE, timeout);
    if (woken == WAIT_TIMEOUT || woken == WAIT_FAILED) return;  // the caller looks again
    // The wait names only the first signalled handle: ask each device's own
    // (manual-reset, so asking leaves it as it is).
    for (std::size_t i = 0; i < devices.size(); ++i) {
      readable[i] = WaitForSingleObject(handles_[i + 1], 0) == WAIT_OBJECT_0;
    }
  }

 private:
  Event wake_up_;
  std::vector<HANDLE> handles_;
};

}  // namespace

Result<std::unique_ptr<ReadinessWait>> ReadinessWait::create() {
  Event wake_up(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!wake_up) {
    return std::unexpected(error_from_io("device streams", base::os_error(static_cast<int>(GetLastError()))));
  }
  return std::make_unique<EventWait>(std::move(wake_up));
}

}  // namespace corvane::bridge
