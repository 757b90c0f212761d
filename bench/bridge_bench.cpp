// Validation costs of the bridge's hot paths.
#include <benchmark/benchmark.h>

#include <random>

#include "bridge/args.h"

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
  const RawArg data = Json(encode_base64(random_bytes(1 << 20)));
  for (auto _ : state) benchmark::DoNotOptimize(decode_data(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data->get_ref<const std::string&>().size()));
}
BENCHMARK(decode_data_1mib);

// A typical ESC/POS receipt of about 2 KiB sent to a network printer.
void receipt_print_raw_validation(benchmark::State& state) {
  const RawArg target = *parse_json(R"({"kind":"network","host":" 192.168.1.50 ","port":9100})");
  const RawArg data = Json(encode_base64(random_bytes(2048)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_target(target));
    benchmark::DoNotOptimize(decode_data(data));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(receipt_print_raw_validation);

}  // namespace
}  // namespace corvane::bridge
