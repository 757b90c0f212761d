// The run's end, bounded. Once the run's loop has ended, each step of the end
// (the update's install, the updater's transfers, the toolkit, the runtime,
// the process's own exit) has a limit; a step still going at its limit is
// given up on: the process says which on standard error and ends with the
// run's status, as its end would have.
#pragma once

#include <chrono>
#include <string_view>

namespace corvane::shell::run_end {

using Clock = std::chrono::steady_clock;

// Starts the watch (once; later calls only move to the step) and names the
// step now under way, which must be done within `limit`. `step` is a string
// literal: it is read when the limit runs out.
void step(std::string_view step, Clock::duration limit);

// The status the process ends with when a step is given up on.
void set_status(int status);

}  // namespace corvane::shell::run_end
