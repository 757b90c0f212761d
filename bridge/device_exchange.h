// device_exchange: write to a network or serial device, then read its answer
// until a terminator, a byte count or a time limit ends it (a scale's weight,
// a customer display's handshake, a receipt printer's real-time status).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/json.h"
#include "bridge/args.h"
#include "bridge/error.h"

namespace corvane::bridge {

// The bounds of "read": no answer is held longer or kept larger than these.
inline constexpr std::size_t MAX_ANSWER_BYTES = 65536;
inline constexpr std::chrono::milliseconds MAX_ANSWER_WAIT{10000};

struct ReadLimit {
  std::size_t max = 1;                      // 1..65536
  std::vector<std::uint8_t> until;          // empty: no terminator
  std::chrono::milliseconds timeout{2000};  // 1..10000 ms
  friend bool operator==(const ReadLimit&, const ReadLimit&) = default;
};

struct Exchanged {
  std::vector<std::uint8_t> data;
  bool complete = false;  // ended on the terminator or on max
  friend bool operator==(const Exchanged&, const Exchanged&) = default;
};

// {"data": base64 of the answer, "complete": bool}
base::Json to_json(const Exchanged& answer);

// The argument "read": {"max": 1..65536, "until": base64 of at least one byte
// (optional), "timeoutMs": 1..10000 (2000 when absent)}. Other members are
// ignored, as every argument reader ignores members it does not name.
Result<ReadLimit> parse_read_limit(const RawArg& value);

// Gathers a device's answer one read at a time, as a limit bounds it. The
// time counts from the collector's making, which is when the request has
// been written. The terminator is found even when it arrives split across
// reads; bytes that came after it in the same read are dropped, and the
// answer ends with it.
class AnswerCollector {
 public:
  explicit AnswerCollector(const ReadLimit& limit);

  // How many bytes the next read may take: never more than `max` leaves.
  [[nodiscard]] std::size_t room() const { return max_ - answer_.data.size(); }
  // The time left to wait for more, zero once it ran out.
  [[nodiscard]] std::chrono::milliseconds time_left() const;
  // Takes what one read gave (at most `room()` bytes); true once complete.
  bool take(std::span<const std::uint8_t> bytes);
  [[nodiscard]] bool complete() const { return answer_.complete; }
  [[nodiscard]] Exchanged finish() && { return std::move(answer_); }

 private:
  std::size_t max_;
  std::vector<std::uint8_t> until_;
  // For each prefix of `until_`, the length of its longest proper prefix that
  // is also its suffix: after a mismatch the match goes on from there, so no
  // byte is looked at twice (Knuth-Morris-Pratt).
  std::vector<std::size_t> fallback_;
  std::size_t matched_ = 0;  // how much of `until_` the answer ends with
  std::chrono::steady_clock::time_point deadline_;
  Exchanged answer_;
};

// Writes `data` to a network or serial target, then reads as `limit` says. A
// printer queue cannot answer: its target is refused with `unsupported`.
// Nothing read within the limit, or a peer that closed without answering, is
// no error: the answer is empty and not complete.
Result<Exchanged> exchange_with_device(const OutputTarget& target, std::span<const std::uint8_t> data,
                                       const ReadLimit& limit);

// The command: checks "target" (as print_raw does), "data" (base64, may be
// empty) and "read", then runs the exchange. {"data": base64, "complete": bool}
Result<base::Json> device_exchange(const RawArg& target, const RawArg& data, const RawArg& read);

}  // namespace corvane::bridge
