#include "shell/restart_policy.h"

namespace corvane::shell {

RestartPolicy::Verdict RestartPolicy::after_end(bool crashed, bool session_ending,
                                                std::chrono::steady_clock::time_point now) {
  if (!crashed || session_ending) return Verdict::End;
  crashes_.push_back(now);
  while (!crashes_.empty() && now - crashes_.front() >= limits_.window) crashes_.pop_front();
  // The first crash in the window leaves `restarts` more to go.
  return crashes_.size() > limits_.restarts ? Verdict::GiveUp : Verdict::Restart;
}

}  // namespace corvane::shell
