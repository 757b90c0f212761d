// Validation costs of the bridge's hot paths.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "bridge/args.h"
#include "bridge/raw_output.h"

namespace corvane::bridge {
namespace {

std::string encode_base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (n > 1) group |= std::uint32_t{bytes[i + 1]} << 8;
    if (n > 2) group |= bytes[i + 2];
    for (std::size_t k = 0; k < 4; ++k) text.push_back(k <= n ? alphabet[(group >> (18 - 6 * k)) & 0x3F] : '=');
  }
  return text;
}

std::vector<std::uint8_t> random_bytes(std::size_t size) {
  std::mt19937 generator(42);
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
  return bytes;
}

void decode_data_1mib(benchmark::State& state) {
  const RawArg data = base::Json(encode_base64(random_bytes(1 << 20)));
  for (auto _ : state) benchmark::DoNotOptimize(decode_data(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data->get_ref<const std::string&>().size()));
}
BENCHMARK(decode_data_1mib);

// A typical ESC/POS receipt of about 2 KiB sent to a network printer.
void receipt_print_raw_validation(benchmark::State& state) {
  const RawArg target = *base::parse_json(R"({"kind":"network","host":" 192.168.1.50 ","port":9100})");
  const RawArg data = base::Json(encode_base64(random_bytes(2048)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_target(target));
    benchmark::DoNotOptimize(decode_data(data));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(receipt_print_raw_validation);

}  // namespace
}  // namespace corvane::bridge

// print_raw of a 64 KiB job to a network printer on loopback that reads everything.

namespace corvane::bridge {
namespace {

void print_raw_64kib_to_loopback(benchmark::State& state) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    state.SkipWithError("cannot listen on loopback");
    return;
  }
  std::jthread printer([listener](std::stop_token stop) {
    char buffer[65536];
    while (!stop.stop_requested()) {
      const int connection = accept(listener, nullptr, nullptr);
      if (connection < 0) return;
      while (read(connection, buffer, sizeof buffer) > 0) {
      }
      close(connection);
    }
  });
  const RawArg target = base::Json{{"kind", "network"}, {"host", "127.0.0.1"}, {"port", ntohs(address.sin_port)}};
  const RawArg data = base::Json(encode_base64(random_bytes(64 * 1024)));
  for (auto _ : state) {
    if (!print_raw(target, data)) state.SkipWithError("print_raw failed");
  }
  printer.request_stop();
  shutdown(listener, SHUT_RDWR);
  close(listener);
}
BENCHMARK(print_raw_64kib_to_loopback)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::bridge
