// A frame's latency through a device stream, from the device's write to the
// read's answer, beside device_exchange's round trip on the same kind of
// port (a pseudo-terminal): the bridge's part of what the page waits for.
// Each row reports the median and the 99th percentile of its samples.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bridge/device_stream.h"
#include "bridge/serial.h"

namespace corvane::bridge {
namespace {

using Clock = std::chrono::steady_clock;

struct PtyPair {
  int device = -1;
  int port = -1;
  std::string path;
  PtyPair() {
    if (openpty(&device, &port, nullptr, nullptr, nullptr) != 0) return;
    termios settings{};
    tcgetattr(device, &settings);
    cfmakeraw(&settings);
    tcsetattr(device, TCSANOW, &settings);
    path = ttyname(port);
  }
  ~PtyPair() {
    if (device >= 0) close(device);
    if (port >= 0) close(port);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
};

void report_percentiles(benchmark::State& state, std::vector<double>& samples_us) {
  if (samples_us.empty()) return;
  std::ranges::sort(samples_us);
  state.counters["p50_us"] = samples_us[samples_us.size() / 2];
  state.counters["p99_us"] = samples_us[samples_us.size() * 99 / 100];
}

// The device writes one frame; the time runs until a read that waited on
// the stream is answered with it.
void stream_frame_latency_pty(benchmark::State& state) {
  PtyPair pty;
  DeviceStreamOptions options;
  options.serial.accept_pseudo_terminals = true;
  DeviceStreams streams(options);
  auto id = streams.open(1, SerialTarget{pty.path, 115200}, Framing{.until = {'\r'}});
  if (!id) {
    state.SkipWithError(id.error().message.c_str());
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    std::promise<Clock::time_point> answered;
    auto when = answered.get_future();
    streams.read(1, *id, std::chrono::seconds(5), [&answered](Result<StreamRead> read) {
      answered.set_value(read && !read->frames.empty() ? Clock::now() : Clock::time_point{});
    });
    const auto start = Clock::now();
    if (write(pty.device, "4006381333931\r", 14) != 14) state.SkipWithError("the device could not write");
    const auto end = when.get();
    if (end == Clock::time_point{}) state.SkipWithError("no frame");
    samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  report_percentiles(state, samples);
}
BENCHMARK(stream_frame_latency_pty)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Baseline: device_exchange's road on the same port, a request and its
// answer, the port opened and closed each time as the command does.
void exchange_round_trip_pty(benchmark::State& state) {
  PtyPair pty;
  std::atomic<bool> running{true};
  std::thread device([&] {
    char byte = 0;
    while (running) {
      pollfd entry{pty.device, POLLIN, 0};
      if (poll(&entry, 1, 100) != 1) continue;
      if (read(pty.device, &byte, 1) == 1 && byte == 'W') (void)!write(pty.device, "  0.742 kg\r\n", 12);
    }
  });
  SerialOptions options;
  options.accept_pseudo_terminals = true;
  const std::vector<std::uint8_t> request{'W'};
  const ReadLimit limit{.max = 64, .until = {'\r', '\n'}, .timeout = std::chrono::milliseconds(5000)};
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto answer = exchange_serial(pty.path, 115200, request, limit, options);
    const auto end = Clock::now();
    if (!answer || !answer->complete) state.SkipWithError("no answer");
    samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  running = false;
  device.join();
  report_percentiles(state, samples);
}
BENCHMARK(exchange_round_trip_pty)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane::bridge
