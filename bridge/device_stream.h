// Device streams: devices that speak first (a barcode scanner, a scale in
// continuous mode, a caller-ID box). A stream holds a serial port or a
// network connection open; what the device sends is cut into frames as the
// stream's framing says and waits in the stream's queue until the page reads
// it. The registry owns every stream, each one belongs to the document that
// opened it, and one reactor thread reads them all (device_stream.cpp, with
// the platform's wait in device_stream_posix.cpp or device_stream_win32.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "bridge/args.h"
#include "bridge/error.h"
#include "bridge/network.h"
#include "bridge/serial.h"

namespace corvane::bridge {

// The bounds a page cannot move.
inline constexpr std::size_t MAX_OPEN_STREAMS = 8;
inline constexpr std::size_t MAX_QUEUED_FRAMES = 1024;
inline constexpr std::size_t MAX_QUEUED_BYTES = std::size_t{1024} * 1024;
inline constexpr std::size_t MAX_FRAME_BYTES = 65536;
inline constexpr std::size_t DEFAULT_FRAME_BYTES = 4096;
inline constexpr std::chrono::milliseconds MIN_IDLE_GAP{5};
inline constexpr std::chrono::milliseconds MAX_IDLE_GAP{10000};
inline constexpr std::chrono::milliseconds MAX_READ_WAIT{60000};
inline constexpr std::chrono::milliseconds DEFAULT_READ_WAIT{30000};

using Frame = std::vector<std::uint8_t>;
using StreamClock = std::chrono::steady_clock;

// Who a stream belongs to: the platform's number of the document that opened
// it (platform::DocumentId). The companion, which has no documents, uses 0.
using StreamOwner = std::uint64_t;

// Where one frame ends. At most one of `until`, `length` and `idle`; none of
// them: a frame is what one read of the device gave.
struct Framing {
  std::vector<std::uint8_t> until{};       // kept at the frame's end
  std::size_t length = 0;                  // 0: not framed by length
  std::chrono::milliseconds idle{0};       // 0: not framed by silence
  std::size_t max = DEFAULT_FRAME_BYTES;   // a longer frame is cut here
  friend bool operator==(const Framing&, const Framing&) = default;
};

// The argument "framing" (absent: the default framing): {"until": base64 of
// at least one byte, "length": 1..65536, "idleMs": 5..10000, "max":
// 1..65536}. A "length" above "max" is refused: every frame would be cut.
Result<Framing> parse_framing(const RawArg& value);

// Cuts a device's bytes into frames. Pure: the caller says what arrived and
// what time it is; nothing here reads a clock or a device.
class FrameReader {
 public:
  explicit FrameReader(Framing framing);

  // Takes the bytes of one read at `now`; every frame they complete is
  // appended to `frames`. Without a framing, the read is one frame (in
  // pieces of `max`).
  void take(std::span<const std::uint8_t> bytes, StreamClock::time_point now, std::vector<Frame>& frames);
  // The frame under way ends by silence at this time; nothing when no
  // frame is under way or the framing is not by silence.
  [[nodiscard]] std::optional<StreamClock::time_point> idle_deadline() const;
  // Ends the frame under way if its silence has lasted long enough.
  void tick(StreamClock::time_point now, std::vector<Frame>& frames);
  // The device ended: the bytes of a frame under way are its last frame.
  void finish(std::vector<Frame>& frames);
  // Frames ended at `max` before their framing ended them, since the last call.
  [[nodiscard]] std::uint64_t take_cut_count() { return std::exchange(cut_, 0); }

 private:
  void end_frame(std::vector<Frame>& frames);

  Framing framing_;
  std::vector<std::size_t> fallback_;  // as AnswerCollector's (Knuth-Morris-Pratt)
  std::size_t matched_ = 0;
  Frame current_;
  StreamClock::time_point last_byte_{};
  std::uint64_t cut_ = 0;
};

// The frames waiting for the page: the newest kept, at most
// MAX_QUEUED_FRAMES and MAX_QUEUED_BYTES, the oldest dropped and counted.
class FrameQueue {
 public:
  void push(Frame frame);
  [[nodiscard]] bool empty() const { return frames_.empty(); }
  [[nodiscard]] std::size_t size() const { return frames_.size(); }
  [[nodiscard]] std::size_t bytes() const { return bytes_; }
  // Every frame, oldest first, and the count dropped since the last take.
  std::vector<Frame> take_all();
  [[nodiscard]] std::uint64_t take_dropped() { return std::exchange(dropped_, 0); }

 private:
  std::deque<Frame> frames_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
};

// One read's answer.
struct StreamRead {
  std::vector<Frame> frames;
  std::uint64_t dropped = 0;  // frames lost to the queue's bounds since the last read
  std::uint64_t cut = 0;      // frames cut at "max" since the last read
  bool open = true;
  std::optional<Error> error;  // what ended the stream
};

// {"frames": [base64...], "dropped": n, "cut": n, "open": bool, "error": null | {code, message}}
base::Json to_json(const StreamRead& read);

// The argument "timeoutMs" of device_read: 0..60000, 30000 when absent.
Result<std::chrono::milliseconds> parse_read_wait(const RawArg& value);

// The streams of one process, and the thread that reads them. Every member
// may be called from any thread; none holds the registry's lock across
// device work. `open` and `write` do device work (a connection, a write
// within its time limit): call them where blocking is allowed. `read` and
// `close` never block.
struct DeviceStreamOptions {
  SerialOptions serial = panel_serial_options();
  NetworkOptions network{};
};

class DeviceStreams {
 public:
  using ReadCompletion = std::move_only_function<void(Result<StreamRead>)>;

  explicit DeviceStreams(DeviceStreamOptions options = {});
  ~DeviceStreams();  // closes every stream and ends the reactor
  DeviceStreams(const DeviceStreams&) = delete;
  DeviceStreams& operator=(const DeviceStreams&) = delete;

  // Opens a stream on a serial or network target for `owner`: its id, 32
  // hexadecimal digits from the system's random source. A printer queue is
  // `unsupported`; past MAX_OPEN_STREAMS, `refused`.
  Result<std::string> open(StreamOwner owner, const OutputTarget& target, const Framing& framing);
  // Answers once at least one frame waits, the stream has ended, or `wait`
  // has passed: inside this call when it can, otherwise on the reactor's
  // thread. A second read while one waits is refused.
  void read(StreamOwner owner, std::string_view id, std::chrono::milliseconds wait, ReadCompletion done);
  Result<void> write(StreamOwner owner, std::string_view id, std::span<const std::uint8_t> bytes);
  Result<void> close(StreamOwner owner, std::string_view id);
  // Closes every stream of `owner` (its document is gone): their devices are
  // freed and a read waiting on them answers with `open` false. An open of
  // its still under way lets its device go as it ends (`cancelled`).
  void close_owned_by(StreamOwner owner);

  // `refused` "`{path}` is open as a device stream" while a stream holds
  // the serial port that `target` names; other targets pass. A port whose
  // stream has just closed is waited for until it is free (a moment).
  Result<void> ensure_not_streaming(const OutputTarget& target) const;

  [[nodiscard]] std::size_t open_count() const;

  struct State;  // shared with the reactor thread

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::bridge
