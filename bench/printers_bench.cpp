// list_printers against a CUPS server with 1,000 queues, beside the least a
// listing can ask of CUPS (one CUPS-Get-Printers request for the names, and
// cupsGetDefault2) and beside libcups's own listing (cupsGetDests2).
//
// Run (Linux, as root like the tests' cupsd; setting up the queues takes a few seconds):
//   cmake --preset bench -B build/bench && cmake --build build/bench --target bridge_bench
//   build/bench/bench/bridge_bench --benchmark_filter=list_printers
// The benchmark starts its own cupsd with tests/integration/cupsd.sh in a fresh
// directory under /tmp, points CUPS_SERVER at it and stops it on exit.
// CORVANE_CUPSD_SCRIPT overrides where the script is looked for.
#include <benchmark/benchmark.h>
#include <cups/cups.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "bridge/printers.h"

namespace corvane::bridge {
namespace {

constexpr int extra_queues = 1000;

std::filesystem::path cupsd_script() {
  if (const char* script = std::getenv("CORVANE_CUPSD_SCRIPT")) return script;
  return CORVANE_CUPSD_SCRIPT_IN_SOURCE;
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

bool cupsd_running(benchmark::State& state) {
  static const PrivateCupsd cupsd;
  if (!cupsd.running()) state.SkipWithError("could not start the private cupsd (see tests/integration/cupsd.sh)");
  return cupsd.running();
}

void list_printers_1000_queues(benchmark::State& state) {
  if (!cupsd_running(state)) return;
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

// Baseline: one CUPS-Get-Printers request for what the listing shows (the
// names and states), then the server's default (cupsGetDefault2, which skips
// the user's lpoptions).
void cups_get_printers_1000_queues(benchmark::State& state) {
  if (!cupsd_running(state)) return;
  std::size_t listed = 0;
  for (auto _ : state) {
    static constexpr const char* requested[] = {"printer-name", "printer-state", "printer-state-reasons"};
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", std::size(requested), nullptr,
                  requested);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    std::vector<std::string> names;
    for (ipp_attribute_t* attribute = ippFindAttribute(response, "printer-name", IPP_TAG_NAME); attribute != nullptr;
         attribute = ippFindNextAttribute(response, "printer-name", IPP_TAG_NAME))
      names.emplace_back(ippGetString(attribute, 0, nullptr));
    ippDelete(response);
    benchmark::DoNotOptimize(cupsGetDefault2(CUPS_HTTP_DEFAULT));
    listed = names.size();
  }
  state.counters["printers"] = static_cast<double>(listed);
}
BENCHMARK(cups_get_printers_1000_queues)->Unit(benchmark::kMillisecond);

// Reference: libcups's own listing and lookup (what list_printers used before).
void cups_get_dests_1000_queues(benchmark::State& state) {
  if (!cupsd_running(state)) return;
  int listed = 0;
  for (auto _ : state) {
    cups_dest_t* dests = nullptr;
    listed = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    benchmark::DoNotOptimize(cupsGetDest(nullptr, nullptr, listed, dests));
    cupsFreeDests(listed, dests);
  }
  state.counters["printers"] = static_cast<double>(listed);
}
BENCHMARK(cups_get_dests_1000_queues)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::bridge
