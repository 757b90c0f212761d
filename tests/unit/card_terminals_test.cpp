/*
 * Checks how CardTerminals picks an adapter, allows one payment at a time and routes a cancel. A
 * fake adapter parks its pay() on a condition variable, so a test can hold a payment open on a
 * second thread while it probes the registry from its own. The order matters: start the payment,
 * wait until the adapter reports that it is inside pay(), and only then probe, cancel or release.
 * The test keeps a shared_ptr to each adapter it registers, which lets it read their counters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "bridge/card_terminals.h"

namespace corvane::bridge {
namespace {

// An adapter whose pay() blocks until released, or until cancelled.
class GatedAdapter : public PosAdapter {
public:
  explicit GatedAdapter(std::string name) : name_(std::move(name)) {}

  std::string name() const override { return name_; }

  Result<PaymentResult> pay(const PaymentRequest& request) override {
    std::unique_lock lock(mutex_);
    paying_ = true;
    changed_.notify_all();
    // Waits on flags rather than on the notification itself, so a release() or cancel() that
    // arrives before this line still counts.
    changed_.wait(lock, [&] { return released_ || cancelled_; });
    paying_ = false;
    // Both flags are used up here. A flag left set would end the adapter's next pay() at once.
    released_ = false;
    if (cancelled_) {
      cancelled_ = false;
      return std::unexpected(Error{"the customer cancelled", ErrorCode::cancelled});
    }
    return PaymentResult{true, "rrn-" + request.reference, "t1", "6037**1234", name_, "2026-12-13T10:00:00"};
  }

  Result<void> cancel() override {
    ++cancel_calls;
    const std::lock_guard lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
    return {};
  }

  void wait_until_paying() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return paying_; });
  }
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // Atomic because tests read it without taking mutex_.
  std::atomic<int> cancel_calls = 0;

private:
  std::string name_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool paying_ = false, released_ = false, cancelled_ = false;
};

PaymentRequest request(std::string adapter, std::string reference = "r1") {
  return PaymentRequest{std::move(adapter), 1000, std::move(reference)};
}

TEST(CardTerminals, EmptyRegistry) {
  CardTerminals registry;
  EXPECT_EQ(registry.pos_pay(request("sep")).error(), (Error{"no POS adapter `sep`", ErrorCode::unsupported}));
  EXPECT_EQ(registry.pos_pay(request(" sep ")).error().message, "no POS adapter ` sep `");
  EXPECT_EQ(registry.pos_cancel().error(), (Error{"no POS adapter is installed", ErrorCode::unsupported}));
  EXPECT_TRUE(registry.adapter_names().empty());
}

TEST(CardTerminals, OnePaymentAtATimeAndCancelReachesIt) {
  auto first = std::make_shared<GatedAdapter>("sep");
  auto second = std::make_shared<GatedAdapter>("pec");
  // Same name as the first adapter: a lookup by name must settle on the earlier one, while
  // adapter_names() still lists both.
  auto shadowed = std::make_shared<GatedAdapter>("sep");
  CardTerminals registry({first, second, shadowed});
  EXPECT_EQ(registry.adapter_names(), (std::vector<std::string>{"sep", "pec", "sep"}));

  // Nothing running: a cancel succeeds without reaching any adapter.
  EXPECT_TRUE(registry.pos_cancel().has_value());
  EXPECT_EQ(first->cancel_calls, 0);

  // launch::async forces a real thread. A deferred call would start only at get(), and
  // wait_until_paying() would block for good.
  auto running = std::async(std::launch::async, [&] { return registry.pos_pay(request("sep", "a")); });
  first->wait_until_paying();
  for (const char* adapter : {"sep", "pec"}) {
    EXPECT_EQ(registry.pos_pay(request(adapter)).error(),
              (Error{"a card payment is already in progress", ErrorCode::failed}));
  }
  // An unknown name is reported as such even while the slot is taken.
  EXPECT_EQ(registry.pos_pay(request("nope")).error().message, "no POS adapter `nope`");

  // The cancel comes from this thread while pay() blocks on the other.
  EXPECT_TRUE(registry.pos_cancel().has_value());
  EXPECT_EQ(first->cancel_calls, 1);
  EXPECT_EQ(shadowed->cancel_calls, 0);
  EXPECT_EQ(running.get().error(), (Error{"the customer cancelled", ErrorCode::cancelled}));

  // After an error the slot is free again; the next payment runs to its result.
  auto next = std::async(std::launch::async, [&] { return registry.pos_pay(request("pec", "b")); });
  second->wait_until_paying();
  second->release();
  const auto result = next.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->rrn, "rrn-b");
  EXPECT_EQ(result->terminal, "pec");
  EXPECT_EQ(base::to_json_text(to_json(*result)),
            R"({"approved":true,"rrn":"rrn-b","trace":"t1","card":"6037**1234","terminal":"pec","at":"2026-12-13T10:00:00"})");
}

}  // namespace
}  // namespace corvane::bridge
