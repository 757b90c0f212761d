#include "shell/run_end.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>

namespace corvane::shell::run_end {
namespace {

// Made once and never destroyed: the watch runs on through the process's
// exit (its static destructors and exit handlers are a step too), on a
// detached thread that must never find its state gone.
struct Watch {
  std::mutex mutex;
  std::condition_variable moved;
  std::string_view step;  // guarded by mutex
  Clock::time_point deadline = Clock::time_point::max();
  Clock::duration limit{};
  int status = 0;
  bool started = false;
};

Watch& watch() {
  static Watch* const state = new Watch;  // never deleted: see Watch
  return *state;
}

void give_up_by_ending(std::string_view line, int status) {
  const std::string text = fmt::format("{}\n", line);
  // Straight to the descriptor, past stdio: a thread stuck inside stdio
  // holds its locks, and must not hold this up too.
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  std::_Exit(status);
}

void keep_watch(Watch& state) {
  std::unique_lock lock(state.mutex);
  // Each step moves the deadline, later or sooner: read again at every wake-up.
  while (Clock::now() < state.deadline) state.moved.wait_until(lock, state.deadline);
  const auto line = fmt::format("the run's end gave up waiting for {} after {} ms", state.step,
                                std::chrono::duration_cast<std::chrono::milliseconds>(state.limit).count());
  const int status = state.status;
  lock.unlock();
  give_up_by_ending(line, status);
}

Clock::time_point deadline_after(Clock::duration limit) {
  const auto now = Clock::now();
  return limit >= Clock::time_point::max() - now ? Clock::time_point::max() : now + limit;
}

}  // namespace

void step(std::string_view step, Clock::duration limit) {
  Watch& state = watch();
  std::lock_guard lock(state.mutex);
  state.step = step;
  state.limit = limit;
  state.deadline = deadline_after(limit);
  state.moved.notify_all();
  if (std::exchange(state.started, true)) return;
  try {
    std::thread(keep_watch, std::ref(state)).detach();
  } catch (const std::system_error& error) {
    state.started = false;
    std::fputs(fmt::format("the run's end is not watched: {}\n", error.what()).c_str(), stderr);
  }
}

void set_status(int status) {
  Watch& state = watch();
  std::lock_guard lock(state.mutex);
  state.status = status;
}

}  // namespace corvane::shell::run_end
