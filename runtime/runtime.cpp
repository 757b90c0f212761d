#include "runtime/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <system_error>

namespace corvane::runtime {
namespace detail {

// Open while the io_context can take posts. Threads outside the context (pool
// threads, the UI thread) post only while holding it open, so none posts into
// a context that is being destroyed.
struct ContextGate {
  std::mutex mutex;
  bool open = true;
};

namespace {

// One gate per io_context; the context's shutdown closes it before it tears
// down its queues.
class GateService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit GateService(asio::execution_context& context)
      : asio::execution_context::service(context), gate_(std::make_shared<ContextGate>()) {}

  std::shared_ptr<ContextGate> gate() const { return gate_; }

 private:
  void shutdown() override {
    std::lock_guard lock(gate_->mutex);
    gate_->open = false;
  }

  std::shared_ptr<ContextGate> gate_;
};

asio::execution_context::id GateService::id;

std::shared_ptr<ContextGate> gate_of(const asio::any_io_executor& executor) {
  return asio::use_service<GateService>(asio::query(executor, asio::execution::context)).gate();
}

// A limit so long that the clock would overflow means no limit.
Clock::time_point deadline_after(Clock::duration limit) {
  const auto now = Clock::now();
  if (limit <= Clock::duration::zero()) return now;
  if (limit >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + limit;
}

}  // namespace

// A task waiting on a one-shot parks on this timer: it fires at the limit, and
// a wake-up cancels it. The timer keeps the parked task inside the io_context,
// which destroys it properly at shutdown.
struct AsyncWaiter {
  asio::steady_timer timer;
  asio::any_io_executor executor;
  std::shared_ptr<ContextGate> gate;
  std::shared_ptr<OneShotCore> core;
};

void OneShotCore::sender_gone() {
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::open) return;
  phase_ = Phase::closed;
  wake_waiters_locked();
}

void OneShotCore::receiver_gone() {
  std::lock_guard lock(mutex_);
  // A value already here stays until the last owner of the state drops it.
  if (phase_ == Phase::open || phase_ == Phase::sent) phase_ = Phase::given_up;
}

void OneShotCore::wake_waiters_locked() {
  blocking_waiters_.notify_all();
  if (async_waiter_ == nullptr) return;
  std::lock_guard gate_lock(async_waiter_->gate->mutex);
  // A closed gate means the context is going away and takes the waiting task with it.
  if (!async_waiter_->gate->open) return;
  asio::post(async_waiter_->executor, [core = async_waiter_->core] { core->cancel_async_wait(); });
}

void OneShotCore::cancel_async_wait() {
  std::lock_guard lock(mutex_);
  // Gone already when the wait ended by its limit in the meantime.
  if (async_waiter_ != nullptr) async_waiter_->timer.cancel();
}

asio::awaitable<void> OneShotCore::wait_async(std::shared_ptr<OneShotCore> core, std::optional<Clock::duration> limit) {
  bool open = false;
  {
    std::lock_guard lock(core->mutex_);
    open = core->phase_ == Phase::open;
  }
  if (!open) co_return;

  const auto executor = co_await asio::this_coro::executor;
  AsyncWaiter waiter{asio::steady_timer(executor, limit ? deadline_after(*limit) : Clock::time_point::max()), executor,
                     gate_of(executor), core};

  // Unregisters however the wait ends, including when the context destroys the suspended task.
  struct Registration {
    Registration(OneShotCore& registered_core, AsyncWaiter& registered_waiter)
        : core(registered_core), waiter(registered_waiter) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() {
      std::lock_guard lock(core.mutex_);
      if (core.async_waiter_ == &waiter) core.async_waiter_ = nullptr;
    }
    OneShotCore& core;
    AsyncWaiter& waiter;
  } registration{*core, waiter};

  // Registering inside the initiation, under the lock, means a wake-up can
  // only touch the timer once the wait is under way, and never concurrently
  // with this task.
  auto park = [&](auto handler) {
    std::lock_guard lock(core->mutex_);
    waiter.timer.async_wait(std::move(handler));
    if (core->phase_ == Phase::open) {
      core->async_waiter_ = &waiter;
    } else {
      waiter.timer.cancel();  // settled since the first look; the completion still goes through the queue
    }
  };
  std::error_code ignored;  // cancelled or expired: the phase tells which outcome it is
  auto token = asio::redirect_error(asio::use_awaitable, ignored);
  // `park` is named, not written inside the co_await: see run_blocking about g++ 12.
  co_await asio::async_initiate<decltype(token), void(std::error_code)>(park, token);
}

void OneShotCore::wait_blocking(Clock::duration limit) {
  std::unique_lock lock(mutex_);
  blocking_waiters_.wait_until(lock, deadline_after(limit), [this] { return phase_ != Phase::open; });
}

std::string describe_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace detail

struct BlockingPool::State {
  explicit State(Clock::duration linger) : idle_linger(linger) {}

  std::mutex mutex;
  std::condition_variable work_arrived;
  std::deque<Job> handed_over;  // each one promised to a distinct idle thread that has not woken yet
  std::size_t idle = 0;
  std::size_t live = 0;
  bool stopping = false;
  const Clock::duration idle_linger;
};

BlockingPool::BlockingPool(Clock::duration idle_linger) : state_(std::make_shared<State>(idle_linger)) {}

BlockingPool::~BlockingPool() { shut_down(); }

std::expected<void, JobFailure> BlockingPool::execute(Job job) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) return std::unexpected(JobFailure{"the runtime is shutting down"});
  if (state_->handed_over.size() < state_->idle) {
    state_->handed_over.push_back(std::move(job));
    state_->work_arrived.notify_one();
    return {};
  }
  ++state_->live;
  lock.unlock();
  try {
    std::thread(&BlockingPool::serve, state_, std::move(job)).detach();
  } catch (const std::system_error& error) {
    lock.lock();
    --state_->live;
    return std::unexpected(JobFailure{fmt::format("no thread for the job: {}", error.what())});
  }
  return {};
}

void BlockingPool::serve(std::shared_ptr<State> state, Job first_job) {
  Job job = std::move(first_job);
  for (;;) {
    try {
      job();
    } catch (...) {
      // run_blocking's jobs catch their own; this keeps the thread alive for anything else.
      fmt::print(stderr, "blocking job failed: {}\n", detail::describe_failure(std::current_exception()));
    }
    job = nullptr;  // its captures go now, not when the next job arrives

    std::unique_lock lock(state->mutex);
    bool has_job = false;
    if (!state->stopping) {
      ++state->idle;
      has_job = state->work_arrived.wait_until(lock, detail::deadline_after(state->idle_linger),
                                               [&] { return state->stopping || !state->handed_over.empty(); });
      --state->idle;
    }
    if (!has_job || state->stopping) {
      --state->live;
      return;
    }
    job = std::move(state->handed_over.front());
    state->handed_over.pop_front();
    // Defensive: make sure every job still handed over has a thread awake for it.
    if (!state->handed_over.empty()) state->work_arrived.notify_one();
  }
}

void BlockingPool::shut_down() {
  std::deque<Job> never_started;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    never_started.swap(state_->handed_over);
  }
  state_->work_arrived.notify_all();
}

std::size_t BlockingPool::live_threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->live;
}

Runtime::Runtime(RuntimeOptions options)
    : core_(std::make_unique<Core>()),
      stop_limit_(options.stop_limit),
      keep_running_(asio::make_work_guard(core_->io)),
      pool_(options.idle_thread_linger) {
  core_->failure_log = std::move(options.failure_log);
  const auto count = std::max<std::size_t>(options.worker_threads, 1);
  workers_.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    {
      std::lock_guard lock(core_->mutex);
      ++core_->workers_running;
    }
    try {
      workers_.emplace_back([core = core_.get()] { core->serve(); });
    } catch (const std::system_error& error) {
      {
        std::lock_guard lock(core_->mutex);
        --core_->workers_running;
      }
      fmt::print(stderr, "runtime: could not start a worker thread: {}\n", error.what());
      break;
    }
  }
}

void Runtime::Core::serve() noexcept {
  // run() lets an exception from a handler through; report it and carry on serving.
  for (;;) {
    try {
      io.run();
      break;
    } catch (...) {
      report_task_failure(std::current_exception());
    }
  }
  std::lock_guard lock(mutex);
  --workers_running;
  worker_left.notify_all();
}

bool Runtime::stop_workers() {
  keep_running_.reset();
  core_->io.stop();
  std::unique_lock lock(core_->mutex);
  if (core_->worker_left.wait_for(lock, stop_limit_, [this] { return core_->workers_running == 0; })) {
    lock.unlock();
    for (auto& worker : workers_) worker.join();
    return true;
  }
  const std::size_t busy = core_->workers_running;
  lock.unlock();
  core_->log(fmt::format("runtime: gave up waiting for {} worker{} still in a handler after {} ms", busy,
                         busy == 1 ? "" : "s",
                         std::chrono::duration_cast<std::chrono::milliseconds>(stop_limit_).count()));
  for (auto& worker : workers_) worker.detach();
  return false;
}

Runtime::~Runtime() {
  const auto self = std::this_thread::get_id();
  if (std::ranges::any_of(workers_, [self](const std::thread& worker) { return worker.get_id() == self; })) {
    // A thread cannot join itself; say why the process ends here.
    std::fputs("runtime: destroyed on one of its own workers (a task owned it)\n", stderr);
    std::abort();
  }
  const bool stopped = stop_workers();
  pool_.shut_down();
  // The io_context goes last: its shutdown closes the gate, then destroys the
  // tasks still suspended. Not under a worker still inside it: that worker
  // keeps it, and the tasks, until the process ends.
  if (!stopped) keep_until_the_end(std::move(core_));
}

void Runtime::keep_until_the_end(std::unique_ptr<Core> core) {
  // Never destroyed, and reachable to the end: what is kept here is no leak.
  static auto* const kept = new std::vector<std::unique_ptr<Core>>;
  static std::mutex kept_mutex;
  std::lock_guard lock(kept_mutex);
  kept->push_back(std::move(core));
}

void Runtime::spawn(asio::awaitable<void> task) {
  // Posted, so that even from a worker the task does not start inside this call.
  asio::post(core_->io, [core = core_.get(), task = std::move(task)]() mutable {
    asio::co_spawn(core->io, std::move(task), [core](std::exception_ptr failure) {
      if (failure) core->report_task_failure(failure);
    });
  });
}

void Runtime::Core::log(std::string_view line) noexcept {
  try {
    if (failure_log) {
      failure_log(line);
    } else {
      fmt::print(stderr, "{}\n", line);
    }
  } catch (...) {
    // Reporting must not take the worker down; nothing more can be said.
  }
}

void Runtime::Core::report_task_failure(std::exception_ptr failure) noexcept {
  try {
    log(fmt::format("task failed: {}", detail::describe_failure(failure)));
  } catch (...) {
    // As above: formatting the line failed, and nothing more can be said.
  }
}

}  // namespace corvane::runtime
