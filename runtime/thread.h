// A thread with a stack of a chosen size, for work whose stack needs must not
// depend on the platform's default.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace corvane::runtime {

// Runs `work` on a new thread with a `stack_bytes` stack and waits for it.
// Fails only when the thread cannot be created.
std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work);

}  // namespace corvane::runtime
