// When a supervisor starts its UI process again: after a crash only, after
// a short pause, and not without end when it keeps crashing.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace corvane::shell {

struct RestartLimits {
  std::size_t restarts = 5;                        // at most this many restarts...
  std::chrono::steady_clock::duration window = std::chrono::minutes(2);  // ...within this time
  std::chrono::milliseconds backoff{1000};         // the pause before each restart
};

class RestartPolicy {
 public:
  enum class Verdict {
    End,      // the run is over: a normal end, or the session's
    Restart,  // start it again after limits().backoff
    GiveUp,   // crashed once more than the bound allows
  };

  explicit RestartPolicy(RestartLimits limits = {}) : limits_(limits) {}

  // What follows an end of the UI process at `now`. A crash counts toward
  // the bound; an end while the session is ending is never a crash.
  Verdict after_end(bool crashed, bool session_ending, std::chrono::steady_clock::time_point now);

  // The crashes counted within the window at the last end.
  std::size_t recent_crashes() const { return crashes_.size(); }
  const RestartLimits& limits() const { return limits_; }

 private:
  RestartLimits limits_;
  std::deque<std::chrono::steady_clock::time_point> crashes_;
};

}  // namespace corvane::shell
