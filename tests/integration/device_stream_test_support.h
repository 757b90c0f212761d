// What the device stream tests of both platforms read streams with.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "bridge/device_stream.h"

namespace corvane::bridge::stream_test {

using namespace std::chrono_literals;

// A read waited for on this thread.
inline Result<StreamRead> read_now(DeviceStreams& streams, StreamOwner owner, const std::string& id,
                                   std::chrono::milliseconds wait = 10s) {
  std::promise<Result<StreamRead>> answer;
  auto answered = answer.get_future();
  streams.read(owner, id, wait, [&answer](Result<StreamRead> read) { answer.set_value(std::move(read)); });
  return answered.get();
}

inline std::vector<std::string> texts_of(const std::vector<Frame>& frames) {
  std::vector<std::string> texts;
  for (const auto& frame : frames) texts.emplace_back(frame.begin(), frame.end());
  return texts;
}

// Reads until `count` frames came or the stream ended: the frames, and the
// last read (which says whether it ended, and why).
struct Collected {
  std::vector<std::string> frames;
  std::optional<StreamRead> last;
};
inline Collected collect(DeviceStreams& streams, StreamOwner owner, const std::string& id, std::size_t count) {
  Collected collected;
  while (collected.frames.size() < count) {
    auto read = read_now(streams, owner, id);
    if (!read) break;
    for (auto& text : texts_of(read->frames)) collected.frames.push_back(std::move(text));
    const bool ended = !read->open || read->frames.empty();
    collected.last = std::move(*read);
    if (ended) break;
  }
  return collected;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace corvane::bridge::stream_test
