// list_printers against a CUPS server with 1,000 queues.
//
// Run (Linux, as root like the tests' cupsd; setting up the queues takes a few seconds):
//   cmake --preset bench -B build/bench && cmake --build build/bench --target bridge_bench
//   build/bench/bench/bridge_bench --benchmark_filter=list_printers
// The benchmark starts its own cupsd with tests/integration/cupsd.sh in a fresh
// directory under /tmp, points CUPS_SERVER at it and stops it on exit.
// CORVANE_CUPSD_SCRIPT overrides where the script is looked for.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bridge/printers.h"

namespace corvane::bridge {
namespace {

constexpr int extra_queues = 1000;

std::filesystem::path cupsd_script() {
  if (const char* script = std::getenv("CORVANE_CUPSD_SCRIPT")) return script;
  return std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" / "integration" / "cupsd.sh";
}

// One cupsd for the whole run, stopped and removed when the program exits.
class PrivateCupsd {
 public:
  PrivateCupsd() {
    char pattern[] = "/tmp/corvane-printers-bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    const auto command =
        fmt::format("'{}' start '{}' --extra {}", cupsd_script().string(), dir_.string(), extra_queues);
    if (std::system(command.c_str()) != 0) return;
    setenv("CUPS_SERVER", (dir_ / "cups.sock").c_str(), 1);
    running_ = true;
  }
  PrivateCupsd(const PrivateCupsd&) = delete;
  PrivateCupsd& operator=(const PrivateCupsd&) = delete;
  ~PrivateCupsd() {
    if (dir_.empty()) return;
    [[maybe_unused]] const int stopped =
        std::system(fmt::format("'{}' stop '{}'", cupsd_script().string(), dir_.string()).c_str());
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  bool running() const { return running_; }

 private:
  std::filesystem::path dir_;
  bool running_ = false;
};

void list_printers_1000_queues(benchmark::State& state) {
  static const PrivateCupsd cupsd;
  if (!cupsd.running()) {
    state.SkipWithError("could not start the private cupsd (see tests/integration/cupsd.sh)");
    return;
  }
  std::size_t listed = 0;
  for (auto _ : state) {
    const auto printers = list_printers();
    if (!printers) {
      state.SkipWithError(printers.error().message.c_str());
      return;
    }
    listed = printers->size();
    benchmark::DoNotOptimize(printers->data());
  }
  state.counters["printers"] = static_cast<double>(listed);
}
BENCHMARK(list_printers_1000_queues)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::bridge
