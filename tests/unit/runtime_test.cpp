#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;

// Long enough never to matter on a loaded machine; it turns a deadlock into a
// failure instead of a hung test run.
constexpr auto hang_guard = std::chrono::seconds(60);

class Countdown {
 public:
  explicit Countdown(std::size_t count) : count_(count) {}

  void count_down() {
    std::lock_guard lock(mutex_);
    if (count_ > 0 && --count_ == 0) reached_.notify_all();
  }

  // True once the count reached zero; false when the guard ran out first.
  bool wait(Clock::duration limit = hang_guard) {
    std::unique_lock lock(mutex_);
    return reached_.wait_for(lock, limit, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable reached_;
  std::size_t count_;
};

template <typename T>
T finish(std::future<T> future) {
  if (future.wait_for(hang_guard) != std::future_status::ready) {
    std::fputs("a task never finished: the runtime is deadlocked\n", stderr);
    std::abort();
  }
  return future.get();
}

// Runs a task on the runtime and waits for it on the test thread.
template <typename T>
T run(Runtime& runtime, asio::awaitable<T> task) {
  return finish(asio::co_spawn(runtime.io(), std::move(task), asio::use_future));
}

// Counts down when the value it carries is finally destroyed (moved-from copies don't).
class Probe {
 public:
  Probe() = default;  // co_spawn wants a default for a task's result
  explicit Probe(std::shared_ptr<Countdown> destroyed) : destroyed_(std::move(destroyed)) {}
  Probe(Probe&&) noexcept = default;
  Probe& operator=(Probe&&) noexcept = default;
  ~Probe() {
    if (destroyed_) destroyed_->count_down();
  }

 private:
  std::shared_ptr<Countdown> destroyed_;
};

TEST(RunBlocking, ReturnsValuesAndFailures) {
  Runtime runtime;
  auto input = std::make_unique<int>(41);
  EXPECT_EQ(run(runtime, runtime.run_blocking([input = std::move(input)] { return *input + 1; })), 42);

  std::atomic<bool> ran = false;
  EXPECT_TRUE(run(runtime, runtime.run_blocking([&ran] { ran = true; })).has_value());
  EXPECT_TRUE(ran);

  const auto thrown = run(runtime, runtime.run_blocking([]() -> int { throw std::runtime_error("paper jam"); }));
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().description, "paper jam");

  const auto odd = run(runtime, runtime.run_blocking([] { throw 7; }));
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().description, "unknown exception");

  // The pool survived the failures.
  EXPECT_EQ(run(runtime, runtime.run_blocking([] { return std::string("after"); })), std::string("after"));

  // The callback form completes on a worker, with the same outcome.
  std::promise<std::pair<int, bool>> completed;
  runtime.submit([] { return 5; }, [&completed, &runtime](std::expected<int, JobFailure> outcome) {
    completed.set_value({outcome.value_or(-1), runtime.io().get_executor().running_in_this_thread()});
  });
  EXPECT_EQ(finish(completed.get_future()), std::make_pair(5, true));
}

TEST(RunBlocking, LeavesWorkersFreeWhileJobsBlock) {
  Runtime runtime({.worker_threads = 2});
  constexpr std::size_t job_count = 8;
  auto started = std::make_shared<Countdown>(job_count);
  auto release = std::make_shared<Countdown>(1);

  std::vector<std::future<JobOutcome<std::function<bool()>>>> jobs;
  for (std::size_t index = 0; index < job_count; ++index) {
    std::function<bool()> job = [started, release] {
      started->count_down();
      return release->wait();
    };
    jobs.push_back(asio::co_spawn(runtime.io(), runtime.run_blocking(std::move(job)), asio::use_future));
  }
  // If a job ran on a worker, two jobs would hold both workers and the rest would never start.
  EXPECT_TRUE(started->wait());

  const auto timer_fired = run(runtime, []() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    std::error_code error;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
  }());
  EXPECT_TRUE(timer_fired);

  release->count_down();
  for (auto& job : jobs) EXPECT_EQ(finish(std::move(job)), true);
}

TEST(RunBlocking, PoolGrowsForEveryJobAndRetiresIdleThreads) {
  Runtime runtime({.worker_threads = 2, .idle_thread_linger = 20ms});
  constexpr std::size_t job_count = 12;
  auto arrived = std::make_shared<Countdown>(job_count);

  // Each job waits for all the others to have started: a pool that made a job
  // wait for another to finish would never get them all together.
  std::vector<std::future<JobOutcome<std::function<std::size_t()>>>> jobs;
  for (std::size_t index = 0; index < job_count; ++index) {
    std::function<std::size_t()> job = [arrived, &runtime]() -> std::size_t {
      arrived->count_down();
      if (!arrived->wait()) return 0;
      return runtime.blocking_threads();  // every job's thread is inside its job now
    };
    jobs.push_back(asio::co_spawn(runtime.io(), runtime.run_blocking(std::move(job)), asio::use_future));
  }
  for (auto& job : jobs) EXPECT_EQ(finish(std::move(job)), job_count);

  const auto deadline = Clock::now() + hang_guard;
  while (runtime.blocking_threads() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(runtime.blocking_threads(), 0u);

  // A retired pool starts threads again.
  EXPECT_EQ(run(runtime, runtime.run_blocking([] { return 3; })), 3);
}

TEST(OneShot, DeliversOnceAcrossThreads) {
  Runtime runtime;
  auto [sender, receiver] = make_one_shot<std::string>();
  std::promise<bool> first_send;
  std::promise<bool> second_send;
  std::thread ui_thread([&sender, &first_send, &second_send] {
    std::this_thread::sleep_for(5ms);  // most likely after the task has parked
    first_send.set_value(sender.send("printed"));
    second_send.set_value(sender.send("again"));
  });
  EXPECT_EQ(run(runtime, receive(receiver)), std::string("printed"));
  ui_thread.join();
  EXPECT_TRUE(first_send.get_future().get());
  EXPECT_FALSE(second_send.get_future().get());
  EXPECT_EQ(run(runtime, receive(receiver)), std::unexpected(ReceiveError::closed));

  auto [blocking_sender, blocking_receiver] = make_one_shot<int>();
  std::thread sending_thread([sender = std::move(blocking_sender)]() mutable { sender.send(7); });
  EXPECT_EQ(blocking_receiver.wait_for(hang_guard), 7);
  sending_thread.join();
}

TEST(OneShot, DroppedSenderClosesTheChannel) {
  Runtime runtime;
  auto [sender, receiver] = make_one_shot<int>();
  std::thread holder([dropped = std::move(sender)] {});
  EXPECT_EQ(run(runtime, receive(receiver, hang_guard)), std::unexpected(ReceiveError::closed));
  holder.join();

  auto [blocking_sender, blocking_receiver] = make_one_shot<int>();
  std::thread blocking_holder([dropped = std::move(blocking_sender)] {});
  EXPECT_EQ(blocking_receiver.wait_for(hang_guard), std::unexpected(ReceiveError::closed));
  blocking_holder.join();
}

TEST(OneShot, TimesOutAndDropsALateValue) {
  Runtime runtime;
  auto [sender, receiver] = make_one_shot<Probe>();
  EXPECT_EQ(run(runtime, receive(receiver, 10ms)), std::unexpected(ReceiveError::timed_out));

  auto destroyed = std::make_shared<Countdown>(1);
  std::promise<bool> late_send;
  std::thread late([&sender, &late_send, destroyed] { late_send.set_value(sender.send(Probe(destroyed))); });
  late.join();
  EXPECT_FALSE(late_send.get_future().get());
  EXPECT_TRUE(destroyed->wait(0ms));  // dropped by the sender, not kept for nobody
  EXPECT_EQ(run(runtime, receive(receiver)), std::unexpected(ReceiveError::timed_out));

  auto [gone_sender, gone_receiver] = make_one_shot<int>();
  { const auto dropped = std::move(gone_receiver); }
  EXPECT_FALSE(gone_sender.send(1));

  auto [blocking_sender, blocking_receiver] = make_one_shot<int>();
  EXPECT_EQ(blocking_receiver.wait_for(1ms), std::unexpected(ReceiveError::timed_out));
  EXPECT_FALSE(blocking_sender.send(1));
}

TEST(OneShot, ThousandChannelsAgreeWithTheirSenders) {
  Runtime runtime;
  constexpr std::size_t channel_count = 1000;
  constexpr std::size_t sender_thread_count = 4;

  struct Slot {
    std::expected<std::size_t, ReceiveError> outcome = std::unexpected(ReceiveError::closed);
    std::atomic<int> outcomes = 0;
    bool sent = false;
    bool dropped = false;
  };
  std::vector<Slot> slots(channel_count);
  Countdown received(channel_count);

  std::mt19937 random(20240611);
  std::vector<std::vector<std::pair<std::size_t, OneShotSender<std::size_t>>>> per_thread(sender_thread_count);
  for (std::size_t index = 0; index < channel_count; ++index) {
    auto [sender, receiver] = make_one_shot<std::size_t>();
    per_thread[random() % sender_thread_count].emplace_back(index, std::move(sender));
    slots[index].dropped = index % 7 == 0;
    // Every other receiver has a limit short enough to race the sender.
    std::optional<Clock::duration> limit;
    if (index % 2 == 1) limit = std::chrono::microseconds(random() % 2000);
    runtime.spawn([](OneShotReceiver<std::size_t> owned, std::optional<Clock::duration> wait_limit, Slot& slot,
                     Countdown& done) -> asio::awaitable<void> {
      slot.outcome = co_await owned.receive(wait_limit);
      ++slot.outcomes;
      done.count_down();
    }(std::move(receiver), limit, slots[index], received));
  }

  std::vector<std::thread> sender_threads;
  for (auto& senders : per_thread) {
    std::shuffle(senders.begin(), senders.end(), random);
    sender_threads.emplace_back([&slots, &senders] {
      for (auto& [index, sender] : senders) {
        if (slots[index].dropped) {
          const auto dropped = std::move(sender);
        } else {
          slots[index].sent = sender.send(index);
        }
      }
    });
  }
  for (auto& thread : sender_threads) thread.join();
  ASSERT_TRUE(received.wait());

  for (std::size_t index = 0; index < channel_count; ++index) {
    SCOPED_TRACE(index);
    const auto& slot = slots[index];
    EXPECT_EQ(slot.outcomes, 1);
    if (slot.outcome) {
      EXPECT_EQ(*slot.outcome, index);
      EXPECT_TRUE(slot.sent);
    } else if (slot.outcome.error() == ReceiveError::timed_out) {
      EXPECT_EQ(index % 2, 1u);
      EXPECT_FALSE(slot.sent);
    } else {
      EXPECT_TRUE(slot.dropped);
    }
  }
}

TEST(Runtime, ReportsTaskFailuresAndKeepsServing) {
  std::mutex mutex;
  std::vector<std::string> lines;
  Countdown reported(2);
  Runtime runtime({.worker_threads = 1, .failure_log = [&](std::string_view line) {
                     {
                       std::lock_guard lock(mutex);
                       lines.emplace_back(line);
                     }
                     reported.count_down();
                   }});
  runtime.spawn([]() -> asio::awaitable<void> {
    co_await asio::this_coro::executor;
    throw std::runtime_error("drawer stuck");
  }());
  runtime.post([] { throw std::logic_error("bad posting"); });
  ASSERT_TRUE(reported.wait());
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"task failed: bad posting", "task failed: drawer stuck"}));

  std::promise<void> posted;
  runtime.post([&posted] { posted.set_value(); });
  finish(posted.get_future());
}

TEST(Runtime, DestructorLeavesAStuckJobBehindSafely) {
  auto started = std::make_shared<Countdown>(1);
  auto release = std::make_shared<Countdown>(1);
  auto outcome_destroyed = std::make_shared<Countdown>(1);
  {
    Runtime runtime;
    runtime.spawn([](Runtime& owner, std::shared_ptr<Countdown> job_started, std::shared_ptr<Countdown> job_release,
                     std::shared_ptr<Countdown> destroyed) -> asio::awaitable<void> {
      // Capture-less, with arguments: g++ 12 frees a capturing lambda inside a co_await twice.
      const auto outcome = co_await owner.run_blocking(
          [](std::shared_ptr<Countdown> started_here, std::shared_ptr<Countdown> release_here,
             std::shared_ptr<Countdown> destroyed_here) {
            started_here->count_down();
            release_here->wait();
            return Probe(std::move(destroyed_here));
          },
          job_started, job_release, destroyed);
      ADD_FAILURE() << "the task outlived its runtime; the job " << (outcome ? "succeeded" : "failed");
    }(runtime, started, release, outcome_destroyed));
    ASSERT_TRUE(started->wait());
    EXPECT_EQ(runtime.blocking_threads(), 1u);
  }
  // The job finishes after its runtime is gone: its outcome must be dropped
  // on the pool thread without touching anything the runtime owned.
  release->count_down();
  EXPECT_TRUE(outcome_destroyed->wait());
}

// A handler that never returns must not hold the run's end: the destructor
// gives up on its worker at the limit and says so, and the worker, released
// later, finds nothing of the runtime gone under it.
TEST(Runtime, DestructorGivesUpOnAWorkerStuckInAHandler) {
  auto entered = std::make_shared<Countdown>(1);
  auto release = std::make_shared<Countdown>(1);
  auto left = std::make_shared<Countdown>(1);
  auto lines = std::make_shared<std::vector<std::string>>();
  auto runtime = std::make_unique<Runtime>(RuntimeOptions{
      .worker_threads = 2,
      .failure_log = [lines](std::string_view line) { lines->emplace_back(line); },
      .stop_limit = 200ms});
  runtime->post([entered, release, left] {
    entered->count_down();
    release->wait();
    left->count_down();
  });
  ASSERT_TRUE(entered->wait());
  // A task that stays suspended: abandoned with the io_context, not destroyed under the worker.
  runtime->spawn([](Runtime& owner) -> asio::awaitable<void> {
    asio::steady_timer forever(owner.executor(), Clock::time_point::max());
    std::error_code ignored;
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }(*runtime));

  auto destroyed = std::async(std::launch::async, [&runtime] { runtime.reset(); });
  const bool ended = destroyed.wait_for(hang_guard) == std::future_status::ready;
  release->count_down();  // lets a hung destructor finish too, so the test ends either way
  destroyed.wait();
  EXPECT_TRUE(ended) << "the destructor waited on a worker stuck in a handler";
  EXPECT_EQ(*lines, (std::vector<std::string>{"runtime: gave up waiting for 1 worker still in a handler after 200 ms"}));
  EXPECT_TRUE(left->wait());
}

}  // namespace
}  // namespace corvane::runtime
