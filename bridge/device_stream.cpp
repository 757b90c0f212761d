#include "bridge/device_stream.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "base/base64.h"
#include "bridge/stream_device.h"

namespace corvane::bridge {

// --- framing ----------------------------------------------------------------

Result<Framing> parse_framing(const RawArg& value) {
  Framing framing;
  if (!value) return framing;
  if (!value->is_object()) return std::unexpected(argument_error("framing", "must be an object"));
  int ends = 0;
  if (const auto until = member(value, "until")) {
    auto terminator = decode_base64_argument("framing.until", until);
    if (!terminator) return std::unexpected(std::move(terminator.error()));
    if (terminator->empty()) return std::unexpected(argument_error("framing.until", "is empty"));
    framing.until = std::move(*terminator);
    ++ends;
  }
  if (const auto length = member(value, "length")) {
    const auto checked = require_whole_number("framing.length", length, 1, MAX_FRAME_BYTES);
    if (!checked) return std::unexpected(checked.error());
    framing.length = static_cast<std::size_t>(*checked);
    ++ends;
  }
  if (const auto idle = member(value, "idleMs")) {
    const auto checked = require_whole_number("framing.idleMs", idle, static_cast<std::uint64_t>(MIN_IDLE_GAP.count()),
                                              static_cast<std::uint64_t>(MAX_IDLE_GAP.count()));
    if (!checked) return std::unexpected(checked.error());
    framing.idle = std::chrono::milliseconds(*checked);
    ++ends;
  }
  if (ends > 1) return std::unexpected(argument_error("framing", "takes at most one of `until`, `length` and `idleMs`"));
  if (const auto max = member(value, "max")) {
    const auto checked = require_whole_number("framing.max", max, 1, MAX_FRAME_BYTES);
    if (!checked) return std::unexpected(checked.error());
    framing.max = static_cast<std::size_t>(*checked);
    if (framing.length > framing.max) {
      return std::unexpected(argument_error(
          "framing.max", fmt::format("must be at least framing.length ({}), got {}", framing.length, framing.max)));
    }
  } else {
    // A fixed length alone says how long a frame is.
    framing.max = std::max(framing.max, framing.length);
  }
  return framing;
}

FrameReader::FrameReader(Framing framing) : framing_(std::move(framing)), fallback_(framing_.until.size(), 0) {
  const auto& until = framing_.until;
  for (std::size_t i = 1, length = 0; i < until.size(); ++i) {
    while (length > 0 && until[i] != until[length]) length = fallback_[length - 1];
    if (until[i] == until[length]) ++length;
    fallback_[i] = length;
  }
}

void FrameReader::end_frame(std::vector<Frame>& frames) {
  frames.push_back(std::move(current_));
  current_ = Frame();
  matched_ = 0;
}

void FrameReader::take(std::span<const std::uint8_t> bytes, StreamClock::time_point now, std::vector<Frame>& frames) {
  if (bytes.empty()) return;
  // The reactor may not have looked at the clock since the silence ran out.
  tick(now, frames);
  last_byte_ = now;
  const auto& until = framing_.until;
  if (until.empty() && framing_.length == 0 && framing_.idle.count() == 0) {
    // One read, one frame: in pieces of `max` when longer, each piece but
    // the last counted as cut.
    for (std::size_t at = 0; at < bytes.size(); at += framing_.max) {
      const auto piece = bytes.subspan(at, std::min(framing_.max, bytes.size() - at));
      frames.emplace_back(piece.begin(), piece.end());
      if (at + piece.size() < bytes.size()) ++cut_;
    }
    return;
  }
  for (const std::uint8_t byte : bytes) {
    current_.push_back(byte);
    if (!until.empty()) {
      while (matched_ > 0 && until[matched_] != byte) matched_ = fallback_[matched_ - 1];
      if (until[matched_] == byte) ++matched_;
      if (matched_ == until.size()) {
        end_frame(frames);
        continue;
      }
    }
    if (framing_.length != 0 && current_.size() == framing_.length) {
      end_frame(frames);
      continue;
    }
    if (current_.size() == framing_.max) {
      ++cut_;
      end_frame(frames);
    }
  }
}

std::optional<StreamClock::time_point> FrameReader::idle_deadline() const {
  if (framing_.idle.count() == 0 || current_.empty()) return std::nullopt;
  return last_byte_ + framing_.idle;
}

void FrameReader::tick(StreamClock::time_point now, std::vector<Frame>& frames) {
  const auto deadline = idle_deadline();
  if (deadline && now >= *deadline) end_frame(frames);
}

void FrameReader::finish(std::vector<Frame>& frames) {
  if (!current_.empty()) end_frame(frames);
}

// --- the queue --------------------------------------------------------------

void FrameQueue::push(Frame frame) {
  bytes_ += frame.size();
  frames_.push_back(std::move(frame));
  // A frame is never larger than MAX_FRAME_BYTES, far below the byte bound:
  // the newest always stays.
  while (frames_.size() > MAX_QUEUED_FRAMES || bytes_ > MAX_QUEUED_BYTES) {
    bytes_ -= frames_.front().size();
    frames_.pop_front();
    ++dropped_;
  }
}

std::vector<Frame> FrameQueue::take_all() {
  std::vector<Frame> frames(std::make_move_iterator(frames_.begin()), std::make_move_iterator(frames_.end()));
  frames_.clear();
  bytes_ = 0;
  return frames;
}

base::Json to_json(const StreamRead& read) {
  base::Json frames = base::Json::array();
  for (const auto& frame : read.frames) frames.push_back(base::encode_base64(frame));
  base::Json object = base::Json::object();
  object["frames"] = std::move(frames);
  object["dropped"] = read.dropped;
  object["cut"] = read.cut;
  object["open"] = read.open;
  object["error"] = read.error ? to_json(*read.error) : base::Json(nullptr);
  return object;
}

Result<std::chrono::milliseconds> parse_read_wait(const RawArg& value) {
  if (!value) return DEFAULT_READ_WAIT;
  const auto checked = require_whole_number("timeoutMs", value, 0, static_cast<std::uint64_t>(MAX_READ_WAIT.count()));
  if (!checked) return std::unexpected(checked.error());
  return std::chrono::milliseconds(*checked);
}

// --- the registry and its reactor --------------------------------------------

namespace {

// Ids the page gets back; one it makes up is refused quoted, but never at length.
constexpr std::size_t longest_quoted_id = 64;

struct Waiting {
  DeviceStreams::ReadCompletion done;
  StreamClock::time_point deadline;
};

struct Stream {
  Stream(std::string stream_id, StreamOwner stream_owner, std::optional<std::string> key,
         std::shared_ptr<StreamDevice> opened, const Framing& framing)
      : id(std::move(stream_id)),
        owner(stream_owner),
        serial_key(std::move(key)),
        device(std::move(opened)),
        reader(framing) {}

  const std::string id;
  const StreamOwner owner;
  std::optional<std::string> serial_key;  // the port it holds, while it holds it
  std::shared_ptr<StreamDevice> device;   // none once it has ended
  FrameReader reader;
  FrameQueue queue;
  std::uint64_t cut = 0;
  std::optional<Error> end;  // what ended it
  std::optional<Waiting> waiting;
};

// 128 bits from the system's random source (getrandom on Linux, rand_s on
// MinGW), as hexadecimal: a page cannot guess another's stream.
std::string random_id() {
  std::random_device source;
  std::string id;
  for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", static_cast<std::uint32_t>(source()));
  return id;
}

Error no_open_stream(std::string_view id) {
  if (id.size() > longest_quoted_id) return Error{"no open stream (an id far too long)", ErrorCode::failed};
  return Error{fmt::format("no open stream `{}`", id), ErrorCode::failed};
}

StreamRead take_read(Stream& stream) {
  StreamRead read;
  read.frames = stream.queue.take_all();
  read.dropped = stream.queue.take_dropped();
  read.cut = std::exchange(stream.cut, 0);
  read.open = !stream.end;
  read.error = stream.end;
  return read;
}

using Completion = std::pair<DeviceStreams::ReadCompletion, Result<StreamRead>>;

}  // namespace

struct DeviceStreams::State {
  explicit State(DeviceStreamOptions device_options) : options(std::move(device_options)) {}

  const DeviceStreamOptions options;
  mutable std::mutex mutex;  // guards everything below
  std::map<std::string, std::shared_ptr<Stream>, std::less<>> streams;
  std::size_t opening = 0;                 // slots taken by opens under way
  // Opens under way by owner, and the owners whose document ended meanwhile:
  // what those opens bring is let go at once, not left to hold a device
  // for a page that is gone.
  std::map<StreamOwner, std::size_t> opening_by_owner;
  std::set<StreamOwner> owners_gone;
  std::set<std::string, std::less<>> held_ports;  // serial ports held or being opened
  // Devices let go of, destroyed on the reactor's thread: it may be waiting
  // on their descriptors, which must not be closed and reused under it. A
  // serial port stays in `releasing` until its device is gone, and an open
  // of it waits for that (a reloaded page opens its scanner again at once).
  std::vector<std::shared_ptr<StreamDevice>> retired;
  std::multiset<std::string, std::less<>> releasing;
  std::vector<std::string> releasing_with_retired;  // the keys of `retired`'s ports
  std::condition_variable released;
  std::unique_ptr<ReadinessWait> wait;
  std::thread reactor;
  bool stopping = false;

  void wake() {
    if (wait) wait->wake();
  }

  void retire_locked(Stream& stream) {
    if (stream.device) retired.push_back(std::move(stream.device));
    if (!stream.serial_key) return;
    std::string key = *std::exchange(stream.serial_key, std::nullopt);
    held_ports.erase(key);
    releasing.insert(key);
    releasing_with_retired.push_back(std::move(key));
  }

  // Waits (a short while: the reactor destroys what it is given at once)
  // until no device of this port is on its way out.
  void await_released(std::unique_lock<std::mutex>& lock, const std::string& key) {
    released.wait_for(lock, std::chrono::seconds(5), [&] { return !releasing.contains(key); });
  }

  // The stream ends: its device is let go, its port freed, its frames kept.
  void end_stream_locked(Stream& stream, Error why) {
    std::vector<Frame> last;
    stream.reader.finish(last);
    for (auto& frame : last) stream.queue.push(std::move(frame));
    stream.cut += stream.reader.take_cut_count();
    stream.end = std::move(why);
    retire_locked(stream);
  }

  // The stream leaves the registry (closed by its page, or its document gone).
  std::optional<Completion> remove_locked(const std::shared_ptr<Stream>& stream) {
    streams.erase(stream->id);
    retire_locked(*stream);
    if (!stream->waiting) return std::nullopt;
    auto done = std::move(stream->waiting->done);
    stream->waiting.reset();
    StreamRead read = take_read(*stream);
    read.open = false;
    return Completion{std::move(done), std::move(read)};
  }

  // A stream of `owner` by its id, or the error that names the id.
  Result<std::shared_ptr<Stream>> find_locked(StreamOwner owner, std::string_view id) const {
    const auto found = streams.find(id);
    // Another document's stream is no stream to this one, in the same words.
    if (found == streams.end() || found->second->owner != owner) return std::unexpected(no_open_stream(id));
    return found->second;
  }

  void run_reactor();
};

namespace {

void complete(std::vector<Completion>& completions) {
  for (auto& [done, result] : completions) done(std::move(result));
  completions.clear();
}

}  // namespace

// One thread reads every stream: it waits on all their devices at once
// (poll on POSIX), reads each that spoke without waiting, frames what came
// and answers the reads that wait. No device work happens under the lock.
void DeviceStreams::State::run_reactor() {
  std::array<std::uint8_t, 64 * 1024> buffer{};
  std::vector<std::shared_ptr<Stream>> watched;
  std::vector<std::shared_ptr<StreamDevice>> devices;
  std::vector<StreamDevice*> pointers;
  std::vector<Completion> completions;
  for (;;) {
    // Last round's snapshot lets go first, so what was retired since is
    // destroyed below: its descriptors close here, outside the wait.
    watched.clear();
    devices.clear();
    std::optional<StreamClock::time_point> next;
    std::vector<std::shared_ptr<StreamDevice>> to_destroy;
    std::vector<std::string> ports_released;
    {
      const std::lock_guard lock(mutex);
      if (stopping) return;
      to_destroy.swap(retired);
      ports_released.swap(releasing_with_retired);
      for (const auto& [id, stream] : streams) {
        if (stream->waiting) next = std::min(next.value_or(stream->waiting->deadline), stream->waiting->deadline);
        if (const auto idle = stream->reader.idle_deadline()) next = std::min(next.value_or(*idle), *idle);
        if (!stream->device) continue;
        watched.push_back(stream);
        devices.push_back(stream->device);
      }
    }
    to_destroy.clear();
    if (!ports_released.empty()) {
      const std::lock_guard lock(mutex);
      for (const auto& key : ports_released) releasing.erase(releasing.find(key));
      released.notify_all();
    }
    pointers.clear();
    for (const auto& device : devices) pointers.push_back(device.get());
    const auto readable = std::make_unique<bool[]>(devices.size() + 1);
    std::optional<std::chrono::milliseconds> limit;
    if (next) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - StreamClock::now());
      limit = std::max(left, std::chrono::milliseconds(0));
    }
    wait->wait(pointers, std::span(readable.get(), devices.size()), limit);

    // The reads, outside the lock: each device that spoke is read once.
    std::vector<std::variant<std::monostate, std::vector<std::uint8_t>, Error>> outcomes(devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (!readable[i]) continue;
      auto got = devices[i]->read_now(buffer);
      if (!got) outcomes[i] = std::move(got.error());
      else if (*got > 0) outcomes[i] = std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    const auto now = StreamClock::now();
    {
      const std::lock_guard lock(mutex);
      for (std::size_t i = 0; i < watched.size(); ++i) {
        Stream& stream = *watched[i];
        // Closed or ended since the wait began: what was read is no longer its.
        if (stream.device != devices[i]) continue;
        std::vector<Frame> frames;
        if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&outcomes[i])) stream.reader.take(*bytes, now, frames);
        for (auto& frame : frames) stream.queue.push(std::move(frame));
        stream.cut += stream.reader.take_cut_count();
        if (auto* error = std::get_if<Error>(&outcomes[i])) end_stream_locked(stream, std::move(*error));
      }
      for (const auto& [id, stream] : streams) {
        std::vector<Frame> frames;
        stream->reader.tick(now, frames);
        for (auto& frame : frames) stream->queue.push(std::move(frame));
        if (!stream->waiting) continue;
        if (stream->queue.empty() && !stream->end && now < stream->waiting->deadline) continue;
        auto done = std::move(stream->waiting->done);
        stream->waiting.reset();
        completions.emplace_back(std::move(done), take_read(*stream));
      }
    }
    complete(completions);
  }
}

DeviceStreams::DeviceStreams(DeviceStreamOptions options) : state_(std::make_shared<State>(std::move(options))) {}

DeviceStreams::~DeviceStreams() {
  std::vector<Completion> completions;
  {
    const std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    for (auto it = state_->streams.begin(); it != state_->streams.end();) {
      auto stream = (it++)->second;
      if (auto completion = state_->remove_locked(stream)) completions.push_back(std::move(*completion));
    }
    state_->wake();
  }
  if (state_->reactor.joinable()) state_->reactor.join();
  complete(completions);
}

Result<std::string> DeviceStreams::open(StreamOwner owner, const OutputTarget& target, const Framing& framing) {
  if (const auto* printer = std::get_if<PrinterTarget>(&target)) {
    return std::unexpected(Error{
        fmt::format("printer `{}`: a printer queue sends nothing; open a stream on a network or serial target",
                    printer->id),
        ErrorCode::unsupported});
  }
  const auto* serial = std::get_if<SerialTarget>(&target);
  std::optional<std::string> key;
  if (serial) key = serial_port_key(serial->path);
  {
    std::unique_lock lock(state_->mutex);
    if (key) state_->await_released(lock, *key);
    if (state_->streams.size() + state_->opening >= MAX_OPEN_STREAMS) {
      return std::unexpected(Error{"too many open device streams", ErrorCode::refused});
    }
    if (key && state_->held_ports.contains(*key)) {
      return std::unexpected(Error{fmt::format("`{}` is open as a device stream", serial->path), ErrorCode::refused});
    }
    if (!state_->wait) {
      auto wait = ReadinessWait::create();
      if (!wait) return std::unexpected(std::move(wait.error()));
      state_->wait = std::move(*wait);
    }
    if (!state_->reactor.joinable()) {
      state_->reactor = std::thread([state = state_] { state->run_reactor(); });
    }
    ++state_->opening;
    ++state_->opening_by_owner[owner];
    if (key) state_->held_ports.insert(*key);
  }
  // The device work, with the slot and the port taken but the lock free.
  Result<std::unique_ptr<StreamDevice>> device =
      serial ? open_serial_stream(serial->path, serial->baud, state_->options.serial)
             : open_network_stream(std::get<NetworkTarget>(target).host, std::get<NetworkTarget>(target).port,
                                   state_->options.network);
  const std::lock_guard lock(state_->mutex);
  --state_->opening;
  const bool owner_gone = state_->owners_gone.contains(owner);
  if (--state_->opening_by_owner[owner] == 0) {
    state_->opening_by_owner.erase(owner);
    state_->owners_gone.erase(owner);
  }
  if (!device) {
    if (key) state_->held_ports.erase(*key);
    return std::unexpected(std::move(device.error()));
  }
  std::string id = random_id();
  while (state_->streams.contains(id)) id = random_id();
  auto stream = std::make_shared<Stream>(id, owner, key, std::move(*device), framing);
  if (state_->stopping || owner_gone) {
    state_->retire_locked(*stream);
    state_->wake();
    return std::unexpected(Error{state_->stopping ? "the device streams are closing" : "the page that opened it is gone",
                                 ErrorCode::cancelled});
  }
  state_->streams.emplace(id, std::move(stream));
  state_->wake();
  return id;
}

void DeviceStreams::read(StreamOwner owner, std::string_view id, std::chrono::milliseconds wait, ReadCompletion done) {
  std::optional<Result<StreamRead>> answer;
  {
    const std::lock_guard lock(state_->mutex);
    auto stream = state_->find_locked(owner, id);
    if (!stream) {
      answer.emplace(std::unexpected(std::move(stream.error())));
    } else if ((*stream)->waiting) {
      answer.emplace(failed("a read is already waiting on this stream"));
    } else if (!(*stream)->queue.empty() || (*stream)->end || wait.count() == 0) {
      answer.emplace(take_read(**stream));
    } else {
      (*stream)->waiting = Waiting{std::move(done), StreamClock::now() + wait};
      state_->wake();  // its deadline may come before the reactor's
    }
  }
  if (answer) done(std::move(*answer));
}

Result<void> DeviceStreams::write(StreamOwner owner, std::string_view id, std::span<const std::uint8_t> bytes) {
  std::shared_ptr<StreamDevice> device;
  {
    const std::lock_guard lock(state_->mutex);
    auto stream = state_->find_locked(owner, id);
    if (!stream) return std::unexpected(std::move(stream.error()));
    if ((*stream)->end) return std::unexpected(*(*stream)->end);
    device = (*stream)->device;
  }
  // Should the stream end meanwhile, the device closes when this lets go.
  return device->write(bytes);
}

Result<void> DeviceStreams::close(StreamOwner owner, std::string_view id) {
  std::optional<Completion> completion;
  {
    const std::lock_guard lock(state_->mutex);
    auto stream = state_->find_locked(owner, id);
    if (!stream) return std::unexpected(std::move(stream.error()));
    completion = state_->remove_locked(*stream);
    state_->wake();
  }
  if (completion) completion->first(std::move(completion->second));
  return {};
}

void DeviceStreams::close_owned_by(StreamOwner owner) {
  std::vector<Completion> completions;
  {
    const std::lock_guard lock(state_->mutex);
    std::vector<std::shared_ptr<Stream>> owned;
    for (const auto& [id, stream] : state_->streams) {
      if (stream->owner == owner) owned.push_back(stream);
    }
    if (state_->opening_by_owner.contains(owner)) state_->owners_gone.insert(owner);
    if (owned.empty()) return;
    for (const auto& stream : owned) {
      if (auto completion = state_->remove_locked(stream)) completions.push_back(std::move(*completion));
    }
    state_->wake();
  }
  complete(completions);
}

Result<void> DeviceStreams::ensure_not_streaming(const OutputTarget& target) const {
  const auto* serial = std::get_if<SerialTarget>(&target);
  if (serial == nullptr) return {};
  const std::string key = serial_port_key(serial->path);
  std::unique_lock lock(state_->mutex);
  state_->await_released(lock, key);
  if (!state_->held_ports.contains(key)) return {};
  return std::unexpected(Error{fmt::format("`{}` is open as a device stream", serial->path), ErrorCode::refused});
}

std::size_t DeviceStreams::open_count() const {
  const std::lock_guard lock(state_->mutex);
  return state_->streams.size();
}

}  // namespace corvane::bridge
