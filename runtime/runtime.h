// The async runtime: an io_context run by a few worker threads, a blocking
// pool for device work, and one-shot channels that carry an outcome from any
// thread (a pool thread, the UI thread) back to a task on the runtime.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane::runtime {

// Every time limit of the runtime is measured on this clock.
using Clock = std::chrono::steady_clock;

// A blocking job that ended without a value: it threw, it was dropped, or the
// runtime could not run it.
struct JobFailure {
  std::string description;

  friend bool operator==(const JobFailure&, const JobFailure&) = default;
};

// Why a one-shot receiver got no value. `closed`: the sender went away without
// sending (or the value was already taken). `timed_out`: the limit elapsed.
enum class ReceiveError : std::uint8_t { closed, timed_out };

template <typename T>
class OneShotSender;
template <typename T>
class OneShotReceiver;
template <typename T>
struct OneShotChannel;
template <typename T>
OneShotChannel<T> make_one_shot();

namespace detail {

struct AsyncWaiter;

// What a one-shot channel does regardless of its value type: one mutex orders
// send, sender drop, time-out and receiver drop, so whichever comes first wins
// and the sender's `send()` result always agrees with what the receiver saw.
//
// Not Asio's experimental::concurrent_channel (1.22 has it): its state lives
// in a service of the io_context, so it must not outlive the runtime, while a
// sender in a blocking job stuck in a device call can; it has no blocking
// receive; and with `||` against a steady_timer, a value that arrives as the
// timer fires is dropped although try_send reported it taken.
class OneShotCore {
 public:
  OneShotCore() = default;
  OneShotCore(const OneShotCore&) = delete;
  OneShotCore& operator=(const OneShotCore&) = delete;

  void sender_gone();
  void receiver_gone();

  // Returns once the channel is no longer open or `limit` has elapsed
  // (no limit: waits until then). The wake-up is always queued on the
  // awaiting task's executor, never run inside the sender's call.
  static asio::awaitable<void> wait_async(std::shared_ptr<OneShotCore> core, std::optional<Clock::duration> limit);
  // Blocks the calling thread the same way.
  void wait_blocking(Clock::duration limit);

 protected:
  ~OneShotCore() = default;

  // given_up: the receiver timed out or went away; nothing is accepted after that.
  enum class Phase : std::uint8_t { open, sent, taken, closed, given_up };

  void wake_waiters_locked();

  std::mutex mutex_;
  Phase phase_ = Phase::open;

 private:
  void cancel_async_wait();

  std::condition_variable blocking_waiters_;
  AsyncWaiter* async_waiter_ = nullptr;  // lives in the awaiting task's frame
};

template <typename T>
class OneShotState final : public OneShotCore {
 public:
  bool send(T&& value) {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::open) return false;
    value_.emplace(std::move(value));
    phase_ = Phase::sent;
    wake_waiters_locked();
    return true;
  }

  // Ends one wait: the value if it came, otherwise why not. A wait that ends
  // with the channel still open ran out of time, and the receiver gives up.
  std::expected<T, ReceiveError> take() {
    std::lock_guard lock(mutex_);
    switch (phase_) {
      case Phase::sent: {
        phase_ = Phase::taken;
        std::expected<T, ReceiveError> outcome(std::in_place, std::move(*value_));
        value_.reset();
        return outcome;
      }
      case Phase::open:
        phase_ = Phase::given_up;
        return std::unexpected(ReceiveError::timed_out);
      case Phase::given_up:
        return std::unexpected(ReceiveError::timed_out);
      case Phase::taken:
      case Phase::closed:
        break;
    }
    return std::unexpected(ReceiveError::closed);
  }

 private:
  std::optional<T> value_;
};

// The exception's what() text, or "unknown exception".
std::string describe_failure(std::exception_ptr failure);

}  // namespace detail

// The sending half: delivers at most one value, from any thread. Move-only;
// dropping it without sending closes the channel.
template <typename T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { close(); }

  // False when a value was already sent, or the receiver timed out or went
  // away; the value is then dropped here. Either way the sender is spent.
  bool send(T value) {
    const auto state = std::move(state_);
    return state && state->send(std::move(value));
  }

 private:
  friend OneShotChannel<T> make_one_shot<T>();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (const auto state = std::move(state_)) state->sender_gone();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

// The receiving half. One wait at a time. After a time-out the receiver has
// given up: a later send returns false and every later wait reports
// `timed_out` again.
template <typename T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      give_up();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { give_up(); }

  // Awaits the value on the awaiting task's executor without blocking it.
  // The receiver must outlive the returned awaitable.
  asio::awaitable<std::expected<T, ReceiveError>> receive(std::optional<Clock::duration> limit = std::nullopt) {
    const auto state = state_;
    if (!state) co_return std::unexpected(ReceiveError::closed);
    co_await detail::OneShotCore::wait_async(state, limit);
    co_return state->take();
  }

  // Blocks the calling thread. For tests and the command-line tool only: never
  // on a runtime worker (it would stall every task sharing it) nor on the UI
  // thread (a sender there could never run).
  std::expected<T, ReceiveError> wait_for(Clock::duration limit) {
    if (!state_) return std::unexpected(ReceiveError::closed);
    state_->wait_blocking(limit);
    return state_->take();
  }

 private:
  friend OneShotChannel<T> make_one_shot<T>();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  void give_up() {
    if (const auto state = std::move(state_)) state->receiver_gone();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
struct OneShotChannel {
  OneShotSender<T> sender;
  OneShotReceiver<T> receiver;
};

template <typename T>
OneShotChannel<T> make_one_shot() {
  static_assert(std::is_object_v<T> && std::is_move_constructible_v<T>, "a one-shot carries a movable value");
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(std::move(state))};
}

// `co_await receive(receiver, limit)`; the receiver must outlive the wait.
template <typename T>
asio::awaitable<std::expected<T, ReceiveError>> receive(OneShotReceiver<T>& receiver,
                                                        std::optional<Clock::duration> limit = std::nullopt) {
  return receiver.receive(limit);
}

// A job is called once, as an rvalue, with its arguments moved in; its value
// (or void) is the outcome.
template <typename F, typename... Args>
using JobValue = std::invoke_result_t<F, Args...>;
template <typename F, typename... Args>
using JobOutcome = std::expected<JobValue<F, Args...>, JobFailure>;

namespace detail {

// Runs a job and turns whatever it throws into a JobFailure.
template <typename F, typename... Args>
JobOutcome<F, Args...> run_job(F& job, Args&... args) {
  try {
    if constexpr (std::is_void_v<JobValue<F, Args...>>) {
      std::invoke(std::move(job), std::move(args)...);
      return {};
    } else {
      return JobOutcome<F, Args...>(std::in_place, std::invoke(std::move(job), std::move(args)...));
    }
  } catch (const std::exception& error) {
    return std::unexpected(JobFailure{error.what()});
  } catch (...) {
    return std::unexpected(JobFailure{"unknown exception"});
  }
}

}  // namespace detail

// Threads for blocking work. A job never waits for another: when no idle
// thread is free a new one starts, and an idle thread leaves after
// `idle_linger`. Threads are detached and share the pool's state, so a job
// stuck in a device call can outlive the pool without anything dangling.
class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit BlockingPool(Clock::duration idle_linger);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Hands the job to a thread; fails when shut down or no thread could start
  // (the job is then dropped).
  std::expected<void, JobFailure> execute(Job job);

  // Refuses new jobs and drops those not yet started; idle threads leave,
  // busy ones leave after their job. Waits for none of them.
  void shut_down();

  std::size_t live_threads() const;

 private:
  struct State;
  static void serve(std::shared_ptr<State> state, Job first_job);

  std::shared_ptr<State> state_;
};

struct RuntimeOptions {
  std::size_t worker_threads = 2;
  Clock::duration idle_thread_linger = std::chrono::seconds(30);
  // Takes one line per failed task, on a worker, possibly from several at
  // once. Empty: the line goes to stderr. (The `{}` keeps g++ 12 quiet when a
  // designated initializer leaves it out.)
  std::function<void(std::string_view line)> failure_log{};
  // How long the destructor waits for the workers to leave the handlers they
  // are in. A worker still in one then is abandoned with a line on the
  // failure log (a handler that blocks is a fault; the run's end must not
  // wait on it).
  Clock::duration stop_limit = std::chrono::seconds(3);
};

// Created once by the program, before the UI starts posting to it, and
// destroyed after the UI has stopped, on the main thread: tasks borrow it and
// never own it, as one of its workers cannot join itself. The destructor stops
// the workers and joins them, destroys the tasks still suspended, and leaves
// running blocking jobs to finish on their detached threads: their outcomes
// are then dropped, so a stuck device call cannot hold up process exit. A
// worker that has not left its handler within `stop_limit` is abandoned too,
// with a line on the failure log; its io_context and the tasks in it are then
// left to the process's end instead of being destroyed under it.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() noexcept { return core_->io; }
  asio::any_io_executor executor() noexcept { return core_->io.get_executor(); }

  // Fewer than asked when the system refused a thread; the application checks it at start-up.
  std::size_t worker_count() const noexcept { return workers_.size(); }
  std::size_t blocking_threads() const { return pool_.live_threads(); }

  // Starts a detached task. It never starts inside this call; an exception
  // escaping it is reported ("task failed: {what}") and goes no further.
  void spawn(asio::awaitable<void> task);

  // Runs `function` on a worker, later; an exception is reported like a task's.
  template <typename F>
  void post(F function) {
    asio::post(core_->io, [core = core_.get(), function = std::move(function)]() mutable {
      try {
        function();
      } catch (...) {
        core->report_task_failure(std::current_exception());
      }
    });
  }

  // Runs a self-contained job (it owns its inputs, or takes them as `args`)
  // on the blocking pool; the awaiting task resumes on its own executor when
  // the job is done.
  //
  // g++ 12 destroys a capturing lambda written inside a co_await expression
  // twice (a double free). Write `co_await run_blocking(job_lambda_named_before)`
  // or pass a capture-less job with its arguments:
  // `co_await run_blocking([](Options options) { ... }, std::move(options))`.
  template <typename F, typename... Args>
  asio::awaitable<JobOutcome<F, Args...>> run_blocking(F job, Args... args) {
    using Value = JobValue<F, Args...>;
    static_assert(std::is_void_v<Value> || std::is_object_v<Value>, "a job returns a value or nothing");
    auto [sender, receiver] = make_one_shot<JobOutcome<F, Args...>>();
    auto started =
        pool_.execute([job = std::move(job), ... args = std::move(args), sender = std::move(sender)]() mutable {
          sender.send(detail::run_job(job, args...));
        });
    if (!started) co_return std::unexpected(std::move(started.error()));
    auto outcome = co_await receiver.receive();
    if (!outcome) co_return std::unexpected(JobFailure{"the job ended without a result"});
    co_return std::move(*outcome);
  }

  // The same for callers outside a task: `completion(outcome)` runs on a worker.
  template <typename F, typename Completion>
  void submit(F job, Completion completion) {
    spawn(run_and_complete(*this, std::move(job), std::move(completion)));
  }

 private:
  // What the workers use. Apart from the Runtime object itself, so that a
  // worker abandoned at the end can go on using it safely.
  struct Core {
    std::function<void(std::string_view)> failure_log;
    asio::io_context io;
    std::mutex mutex;
    std::condition_variable worker_left;
    std::size_t workers_running = 0;  // inside io.run(); guarded by `mutex`

    void log(std::string_view line) noexcept;
    void report_task_failure(std::exception_ptr failure) noexcept;
    void serve() noexcept;
  };

  // False when a worker was still busy at the limit.
  bool stop_workers();
  // The state of a runtime that abandoned a worker, kept for the process's life.
  static void keep_until_the_end(std::unique_ptr<Core> core);

  template <typename F, typename Completion>
  static asio::awaitable<void> run_and_complete(Runtime& runtime, F job, Completion completion) {
    completion(co_await runtime.run_blocking(std::move(job)));
  }

  std::unique_ptr<Core> core_;
  Clock::duration stop_limit_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  BlockingPool pool_;
  std::vector<std::thread> workers_;
};

}  // namespace corvane::runtime
