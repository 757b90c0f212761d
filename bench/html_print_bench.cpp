// How long print_html jobs take, from the job's start to WebKit's "finished"
// (after CUPS has accepted the job) and to the job's end (its window and file
// gone: the panel's reply), for a typical 80 mm receipt, and where the time
// goes; compare with print_floor_harness, a bare view printing the same
// document that it already shows. Needs a display and a printer: see
// bench/README.md. Reports, asserts nothing.
//   html_print_bench [printer] [runs] [cold|a4]
// "cold": no print window is kept ready, as before the app kept one.
// "a4": two-page A4 invoices in place of receipts (the window kept ready is
// still laid out for a receipt, as the shell's is, until the first invoice).
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bench/receipt.h"
#include "bench/resident_memory.h"
#include "platform/app.h"
#include "runtime/runtime.h"
#include "shell/html_print.h"

namespace {

using namespace corvane;
using Milliseconds = std::chrono::duration<double, std::milli>;

struct Report {
  std::vector<std::string> lines;  // written by the measuring task alone
  std::atomic<int> failures = 0;   // by every job
};

// What is printed, and on what.
struct Document {
  std::string name;
  std::string html;
  bridge::Paper paper;
};

// When each step of one job ended (shell::PhaseMark), in the order they did.
class PhaseTimes {
 public:
  void mark(std::string_view phase) {
    const std::lock_guard lock(mutex_);
    marks_.emplace_back(std::string(phase), runtime::Clock::now());
  }
  // From the start to the end of `phase`; the whole job's time if it never ended.
  double until(std::string_view phase, runtime::Clock::time_point start, double otherwise) const {
    const std::lock_guard lock(mutex_);
    for (const auto& [name, at] : marks_) {
      if (name == phase) return Milliseconds(at - start).count();
    }
    return otherwise;
  }
  // Each step's own time, from the end of the one before (or the start).
  std::vector<std::pair<std::string, double>> steps(runtime::Clock::time_point start) const {
    const std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, double>> steps;
    for (const auto& [phase, at] : marks_) {
      steps.emplace_back(phase, Milliseconds(at - start).count());
      start = at;
    }
    return steps;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, runtime::Clock::time_point>> marks_;
};

// The median of each step over several jobs, in the steps' order.
class PhaseSplit {
 public:
  void add(const std::vector<std::pair<std::string, double>>& steps) {
    for (const auto& [phase, time] : steps) {
      if (!times_.contains(phase)) order_.push_back(phase);
      times_[phase].push_back(time);
    }
  }
  std::string medians() const {
    std::string text;
    for (const auto& phase : order_) {
      auto times = times_.at(phase);
      std::ranges::sort(times);
      text += fmt::format("{}{} {:.0f}", text.empty() ? "" : ", ", phase, times[times.size() / 2]);
    }
    return text + " (ms)";
  }

 private:
  std::vector<std::string> order_;
  std::map<std::string, std::vector<double>> times_;
};

std::string spread(std::vector<double> times) {
  if (times.empty()) return "no job printed";
  std::ranges::sort(times);
  return fmt::format("median {:.0f} ms (min {:.0f}, max {:.0f}, {} jobs)", times[times.size() / 2], times.front(),
                     times.back(), times.size());
}

// One job's time to WebKit's "finished" and to its end.
struct JobTime {
  double finished;
  double ended;
};

asio::awaitable<JobTime> one_job(platform::App app, std::string printer, const Document& document, Report& report,
                                 PhaseSplit* split = nullptr) {
  bridge::HtmlPrintRequest request{printer, document.html, document.paper, 1};
  auto phases = std::make_shared<PhaseTimes>();
  shell::HtmlPrintOptions options;
  options.on_phase = [phases](std::string_view phase) { phases->mark(phase); };
  const auto start = runtime::Clock::now();
  const auto outcome = co_await shell::print_html_job(app, std::move(request), std::move(options));
  const Milliseconds elapsed = runtime::Clock::now() - start;
  if (split != nullptr) split->add(phases->steps(start));
  if (!outcome) {
    std::fprintf(stderr, "job: %s\n", outcome.error().message.c_str());
    ++report.failures;
  }
  co_return JobTime{phases->until("printed", start, elapsed.count()), elapsed.count()};
}

asio::awaitable<void> timed_job(platform::App app, std::string printer, Document document,
                                std::shared_ptr<Report> report, runtime::OneShotSender<double> done) {
  (void)done.send((co_await one_job(app, printer, document, *report)).ended);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> measure(platform::App app, runtime::Runtime& runner, std::string printer, int runs,
                              Document document, bool only_apart, std::shared_ptr<Report> report) {
  constexpr auto till_pause = std::chrono::milliseconds(1500);
  // As at a till: the panel is up, a print window is ready, receipts come
  // seconds apart.
  co_await sleep_for(till_pause);
  report->lines.push_back(fmt::format("idle: {}", bench::resident_memory()));
  const JobTime first = co_await one_job(app, printer, document, *report);
  report->lines.push_back(
      fmt::format("first {}: finished {:.0f} ms, ended {:.0f} ms", document.name, first.finished, first.ended));
  std::vector<double> apart;
  std::vector<double> apart_ended;
  PhaseSplit split;
  for (int run = 0; run < runs; ++run) {
    co_await sleep_for(till_pause);
    const JobTime time = co_await one_job(app, printer, document, *report, &split);
    apart.push_back(time.finished);
    apart_ended.push_back(time.ended);
  }
  report->lines.push_back(
      fmt::format("{}s {} ms apart: finished {}", document.name, till_pause.count(), spread(apart)));
  report->lines.push_back(fmt::format("  ended {}", spread(apart_ended)));
  report->lines.push_back(fmt::format("  their steps, medians: {}", split.medians()));
  if (only_apart) {
    app.run_on_ui([app] { app.exit(0); });
    co_return;
  }

  std::vector<double> back_to_back;
  for (int run = 0; run < runs; ++run) {
    back_to_back.push_back((co_await one_job(app, printer, document, *report)).finished);
  }
  report->lines.push_back(fmt::format("{}s back to back: finished {}", document.name, spread(back_to_back)));

  co_await sleep_for(till_pause);
  constexpr int at_once = 10;
  std::vector<runtime::OneShotReceiver<double>> finished;
  const auto start = runtime::Clock::now();
  for (int job = 0; job < at_once; ++job) {
    auto [sender, receiver] = runtime::make_one_shot<double>();
    finished.push_back(std::move(receiver));
    runner.spawn(timed_job(app, printer, document, report, std::move(sender)));
  }
  for (auto& receiver : finished) (void)co_await receiver.receive();
  const Milliseconds together = runtime::Clock::now() - start;
  report->lines.push_back(
      fmt::format("{} {}s at once: all finished in {:.0f} ms", at_once, document.name, together.count()));
  // What a burst started beyond the context kept ready is let go once idle.
  co_await sleep_for(till_pause);
  report->lines.push_back(fmt::format("idle after them: {}", bench::resident_memory()));
  app.run_on_ui([app] { app.exit(0); });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string printer = argc > 1 ? argv[1] : "corvane-pdf";
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const std::string_view mode = argc > 3 ? argv[3] : "";
  const bool cold = mode == "cold";
  const bool a4 = mode == "a4";
  Document document = a4 ? Document{"A4 invoice", bench::a4_invoice_html(), bridge::Paper::a4}
                         : Document{"receipt", bench::receipt_html(), bridge::Paper::receipt_80};
  auto runtime = std::make_unique<runtime::Runtime>();
  auto report = std::make_shared<Report>();
  platform::AppBuilder builder;
  builder.identifier("io.corvane.html-print-bench").run_until_exit();
  (void)builder.manage_borrowed(*runtime);
  builder.setup([=, runtime = runtime.get()](platform::App& app) -> std::expected<void, std::string> {
    const auto receipt = shell::print_window_size(bridge::Paper::receipt_80);
    if (!cold) app.prepare_isolated_windows(receipt.width, receipt.height);
    runtime->spawn(measure(app, *runtime, printer, runs, document, a4, report));
    return {};
  });
  auto app = builder.build();
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  (void)app->run();
  runtime.reset();
  for (const auto& line : report->lines) std::printf("%s\n", line.c_str());
  std::printf("failed jobs: %d\n", report->failures.load());
  return report->failures == 0 ? 0 : 1;
}
