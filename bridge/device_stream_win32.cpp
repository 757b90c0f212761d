// The reactor's wait on Windows is not built yet: opening a stream says so.
// The road it will take: overlapped reads (ReadFile on the port opened with
// FILE_FLAG_OVERLAPPED, WSARecv on the socket) whose events one thread waits
// on with WaitForMultipleObjects, beside an event that wakes it.
#include "bridge/stream_device.h"

namespace corvane::bridge {

Result<std::unique_ptr<ReadinessWait>> ReadinessWait::create() {
  return std::unexpected(Error{"device streams are not available on Windows yet", ErrorCode::unsupported});
}

}  // namespace corvane::bridge
