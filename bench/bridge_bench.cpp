// Validation costs of the bridge's hot paths, each beside a baseline that
// does the same work outside the bridge (compare rows of one run).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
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

// Bytes per second count the base64 text read.
void count_text(benchmark::State& state, std::size_t text_size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text_size));
}

const std::string& text_1mib() {
  static const std::string text = encode_base64(random_bytes(1 << 20));
  return text;
}

void decode_data_1mib(benchmark::State& state) {
  const RawArg data = base::Json(text_1mib());
  for (auto _ : state) benchmark::DoNotOptimize(decode_data(data));
  count_text(state, text_1mib().size());
}
BENCHMARK(decode_data_1mib);

// The same text as common encoders wrap it: 76 columns, CRLF.
void decode_data_1mib_wrapped(benchmark::State& state) {
  std::string wrapped;
  for (std::size_t i = 0; i < text_1mib().size(); i += 76) wrapped += text_1mib().substr(i, 76) + "\r\n";
  const RawArg data = base::Json(wrapped);
  for (auto _ : state) benchmark::DoNotOptimize(decode_data(data));
  count_text(state, wrapped.size());
}
BENCHMARK(decode_data_1mib_wrapped);

// Baseline: OpenSSL's one-shot decoder on the same text, into a buffer
// allocated per call as decode_data's result is.
void openssl_decode_block_1mib(benchmark::State& state) {
  const std::string& text = text_1mib();
  for (auto _ : state) {
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
    const int decoded = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (decoded < 0) state.SkipWithError("EVP_DecodeBlock refused the text");
    benchmark::DoNotOptimize(bytes.data());
  }
  count_text(state, text_1mib().size());
}
BENCHMARK(openssl_decode_block_1mib);

// Baseline: copying the text, the floor for any decoder.
void memcpy_1mib(benchmark::State& state) {
  const std::string& text = text_1mib();
  std::vector<char> copy(text.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), text.data(), text.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  count_text(state, text.size());
}
BENCHMARK(memcpy_1mib);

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

// print_raw of a 64 KiB job to a network printer on loopback that reads
// everything, beside the same bytes sent through a plain socket.

namespace corvane::bridge {
namespace {

// A printer on a loopback port: one reader that takes every connection to
// its end. The backlog is large: each iteration connects once, and a full
// accept queue makes the kernel drop the connection request, which costs
// the client a one-second retry.
class LoopbackPrinter {
 public:
  LoopbackPrinter() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address_;
    listening_ = bind(listener_, reinterpret_cast<sockaddr*>(&address_), length) == 0 &&
                 listen(listener_, SOMAXCONN) == 0 &&
                 getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &length) == 0;
    if (!listening_) return;
    reader_ = std::jthread([this] {
      std::vector<char> buffer(65536);
      for (;;) {
        const int connection = accept(listener_, nullptr, nullptr);
        if (connection < 0) return;
        while (read(connection, buffer.data(), buffer.size()) > 0) {
        }
        close(connection);
      }
    });
  }
  LoopbackPrinter(const LoopbackPrinter&) = delete;
  LoopbackPrinter& operator=(const LoopbackPrinter&) = delete;
  ~LoopbackPrinter() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
  }
  bool listening() const { return listening_; }
  const sockaddr_in& address() const { return address_; }
  std::uint16_t port() const { return ntohs(address_.sin_port); }

 private:
  int listener_ = -1;
  sockaddr_in address_{};
  bool listening_ = false;
  std::jthread reader_;
};

constexpr std::size_t job_size = 64 * 1024;

void print_raw_64kib_to_loopback(benchmark::State& state) {
  const LoopbackPrinter printer;
  if (!printer.listening()) {
    state.SkipWithError("cannot listen on loopback");
    return;
  }
  const RawArg target = base::Json{{"kind", "network"}, {"host", "127.0.0.1"}, {"port", printer.port()}};
  const RawArg data = base::Json(encode_base64(random_bytes(job_size)));
  for (auto _ : state) {
    if (!print_raw(target, data)) state.SkipWithError("print_raw failed");
  }
}
BENCHMARK(print_raw_64kib_to_loopback)->Unit(benchmark::kMicrosecond);

// Baseline: connect, send the decoded bytes, shut down the sending side, close.
void plain_socket_64kib_to_loopback(benchmark::State& state) {
  const LoopbackPrinter printer;
  if (!printer.listening()) {
    state.SkipWithError("cannot listen on loopback");
    return;
  }
  const std::vector<std::uint8_t> bytes = random_bytes(job_size);
  for (auto _ : state) {
    const int connection = socket(AF_INET, SOCK_STREAM, 0);
    bool sent = connect(connection, reinterpret_cast<const sockaddr*>(&printer.address()), sizeof printer.address()) == 0;
    for (std::size_t offset = 0; sent && offset < bytes.size();) {
      const ssize_t n = send(connection, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
      sent = n > 0;
      if (sent) offset += static_cast<std::size_t>(n);
    }
    shutdown(connection, SHUT_WR);
    close(connection);
    if (!sent) state.SkipWithError("send failed");
  }
}
BENCHMARK(plain_socket_64kib_to_loopback)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane::bridge
