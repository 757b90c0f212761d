// A device's bytes cut into frames: whatever framing and whatever reads,
// no byte is lost, added or reordered, no frame passes its bound, and every
// frame ends where its framing says (or is counted as cut).
#include <algorithm>
#include <chrono>
#include <span>
#include <vector>

#include "bridge/device_stream.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  using namespace std::chrono_literals;
  if (size < 4) return 0;
  // The first bytes choose the framing: its kind, a terminator of 1 to 4
  // bytes, a length or a gap, and the bound.
  const std::uint8_t kind = data[0] % 4;
  const std::size_t max = 1 + data[1] % 64;
  bridge::Framing framing{.max = max};
  std::size_t at = 3;
  if (kind == 1) {
    const std::size_t terminator = 1 + data[2] % 4;
    if (size < at + terminator) return 0;
    framing.until.assign(data + at, data + at + terminator);
    at += terminator;
  } else if (kind == 2) {
    framing.length = 1 + data[2] % max;
  } else if (kind == 3) {
    framing.idle = std::chrono::milliseconds(5 + data[2] % 20);
  }
  // Then reads: a length byte (its low bits) and a pause byte, then the bytes.
  bridge::FrameReader reader(framing);
  std::vector<bridge::Frame> frames;
  std::vector<std::uint8_t> sent;
  auto now = bridge::StreamClock::time_point{};
  while (at + 2 <= size) {
    const std::size_t count = std::min<std::size_t>(data[at] % 32, size - at - 2);
    now += std::chrono::milliseconds(data[at + 1] % 40);
    at += 2;
    const std::span<const std::uint8_t> read(data + at, count);
    sent.insert(sent.end(), read.begin(), read.end());
    reader.take(read, now, frames);
    at += count;
    reader.tick(now + 1ms, frames);
    if (const auto deadline = reader.idle_deadline()) {
      fuzz::expect(kind == 3 && *deadline > now + 1ms, "only a silence not yet over waits");
    }
  }
  const std::uint64_t cut = reader.take_cut_count();
  const std::size_t before_end = frames.size();
  reader.finish(frames);
  fuzz::expect(frames.size() <= before_end + 1, "the end adds at most the frame under way");

  std::vector<std::uint8_t> joined;
  std::uint64_t ended_at_max = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& frame = frames[i];
    fuzz::expect(!frame.empty(), "no frame is empty");
    fuzz::expect(frame.size() <= max, "no frame passes max");
    joined.insert(joined.end(), frame.begin(), frame.end());
    const bool last = i + 1 == frames.size();
    const bool by_terminator = kind == 1 && frame.size() >= framing.until.size() &&
                               std::equal(framing.until.begin(), framing.until.end(),
                                          frame.end() - static_cast<std::ptrdiff_t>(framing.until.size()));
    if (kind == 2) fuzz::expect(frame.size() == framing.length || (last && i >= before_end), "a length is a length");
    if (kind == 1 && !by_terminator && frame.size() == max) ++ended_at_max;
    if (kind == 1 && !by_terminator && !last) fuzz::expect(frame.size() == max, "a frame ends on its terminator or max");
    if (kind == 1) {
      // The first terminator in a frame ends it: none ends before its last byte.
      const auto inner = std::span(frame).first(frame.size() - 1);
      fuzz::expect(std::search(inner.begin(), inner.end(), framing.until.begin(), framing.until.end()) == inner.end(),
                   "the first terminator ends the frame");
    }
  }
  fuzz::expect(joined == sent, "the frames are the bytes, in order, all of them");
  if (kind == 1) fuzz::expect(cut == ended_at_max, "exactly the frames ended at max are counted as cut");
  if (kind == 2) fuzz::expect(cut == 0, "a length no larger than max cuts nothing");
  return 0;
}
