/*
 * Starts a pthread with the requested stack size, passes it a pointer to the callable and joins
 * it, so the caller blocks until the work returns.
 */
#include <pthread.h>

#include <cstring>

#include "runtime/thread.h"

namespace corvane::runtime {
namespace {

void* run_work(void* work) {
  (*static_cast<std::function<void()>*>(work))();
  return nullptr;
}

}  // namespace

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work) {
  pthread_attr_t attributes;
  if (const int error = pthread_attr_init(&attributes); error != 0) return std::unexpected(std::strerror(error));
  // Declared only after the init succeeded, so each later return destroys initialized attributes.
  struct AttributesOwner {
    pthread_attr_t& attributes;
    ~AttributesOwner() { pthread_attr_destroy(&attributes); }
  } owner{attributes};
  if (const int error = pthread_attr_setstacksize(&attributes, stack_bytes); error != 0) {
    return std::unexpected(std::strerror(error));
  }
  pthread_t thread;
  // The thread borrows `work` from this frame; the join below keeps it alive until run_work
  // returns.
  if (const int error = pthread_create(&thread, &attributes, &run_work, &work); error != 0) {
    return std::unexpected(std::strerror(error));
  }
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace corvane::runtime
