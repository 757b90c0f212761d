// The reactor's wait on POSIX: poll() on every stream's descriptor and on a
// pipe that wakes it. One thread for all streams, as many as the registry
// allows (MAX_OPEN_STREAMS), rather than a pool thread held per stream: the
// pool stays free for device work that ends, and poll needs nothing beyond
// what the serial and socket code already use (Asio's reactor would add a
// second event loop over descriptors Asio does not own).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "base/fd.h"
#include "base/os_error.h"
#include "bridge/stream_device.h"

namespace corvane::bridge {
namespace {

class PollWait final : public ReadinessWait {
 public:
  PollWait(base::Fd wake_reader, base::Fd wake_writer)
      : wake_reader_(std::move(wake_reader)), wake_writer_(std::move(wake_writer)) {}

  void wake() override {
    const char byte = 1;
    // A full pipe already holds a wake-up: nothing is lost when this fails.
    while (::write(wake_writer_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
  }

  void wait(std::span<StreamDevice* const> devices, std::span<bool> readable,
            std::optional<std::chrono::milliseconds> limit) override {
    entries_.assign(1, pollfd{wake_reader_.get(), POLLIN, 0});
    for (StreamDevice* device : devices) entries_.push_back(pollfd{static_cast<int>(device->waitable()), POLLIN, 0});
    const int timeout = limit ? static_cast<int>(std::min<std::chrono::milliseconds::rep>(limit->count(), INT_MAX)) : -1;
    const int ready = poll(entries_.data(), entries_.size(), timeout);
    if (ready <= 0) return;  // the time is up, or a signal: the caller looks again
    if (entries_[0].revents != 0) drain_wake_ups();
    for (std::size_t i = 0; i < devices.size(); ++i) {
      readable[i] = (entries_[i + 1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
  }

 private:
  void drain_wake_ups() {
    char bytes[64];
    while (::read(wake_reader_.get(), bytes, sizeof bytes) > 0) {
    }
  }

  base::Fd wake_reader_;
  base::Fd wake_writer_;
  std::vector<pollfd> entries_;
};

}  // namespace

Result<std::unique_ptr<ReadinessWait>> ReadinessWait::create() {
  int ends[2] = {-1, -1};
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(error_from_io("device streams", base::os_error(errno)));
  }
  return std::make_unique<PollWait>(base::Fd(ends[0]), base::Fd(ends[1]));
}

}  // namespace corvane::bridge
