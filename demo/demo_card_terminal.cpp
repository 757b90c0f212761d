// The demo card terminal: a pretend terminal that waits a few seconds for a
// card, then approves. It shows the one-payment-at-a-time rule and the cancel
// path for real, and with the reference "simulate-terminal-fault" it fails the
// way a faulty terminal driver does, by throwing. Only demo and test builds
// install it.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "shell/card_adapters.h"

namespace corvane::shell {
namespace {

class DemoCardTerminal final : public bridge::PosAdapter {
public:
  explicit DemoCardTerminal(std::chrono::milliseconds card_delay) : card_delay_(card_delay) {}

  std::string name() const override { return "demo"; }

  bridge::Result<bridge::PaymentResult> pay(const bridge::PaymentRequest& request) override {
    if (request.reference == "simulate-terminal-fault") throw std::runtime_error("the demo terminal driver crashed");
    std::unique_lock lock(mutex_);
    cancel_requested_ = false;
    const bool cancelled = changed_.wait_for(lock, card_delay_, [&] { return cancel_requested_; });
    if (cancelled) return std::unexpected(bridge::Error{"the payment was cancelled at the terminal", bridge::ErrorCode::cancelled});
    ++transactions_;
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    return bridge::PaymentResult{
        .approved = true,
        .rrn = fmt::format("{:012}", 400000000000 + transactions_),
        .trace = fmt::format("{:06}", transactions_),
        .card = "603799******1234",
        .terminal = "DEMO0001",
        .at = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                          utc.tm_hour, utc.tm_min, utc.tm_sec),
    };
  }

  bridge::Result<void> cancel() override {
    const std::lock_guard lock(mutex_);
    cancel_requested_ = true;
    changed_.notify_all();
    return {};
  }

private:
  const std::chrono::milliseconds card_delay_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool cancel_requested_ = false;
  unsigned long long transactions_ = 0;
};

// CORVANE_DEMO_CARD_DELAY_MS sets how long the pretend customer takes.
std::chrono::milliseconds card_delay() {
  if (const char* text = std::getenv("CORVANE_DEMO_CARD_DELAY_MS")) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && value >= 0) return std::chrono::milliseconds(value);
  }
  return std::chrono::seconds(4);
}

}  // namespace

std::vector<std::shared_ptr<bridge::PosAdapter>> card_terminal_adapters() {
  return {std::make_shared<DemoCardTerminal>(card_delay())};
}

}  // namespace corvane::shell
