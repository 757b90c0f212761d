// Card payments through terminal adapters: one payment at a time across the
// registry, and a cancel that reaches the running payment from another thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/args.h"
#include "bridge/error.h"

namespace corvane::bridge {

struct PaymentResult {
  bool approved = false;
  std::string rrn;
  std::string trace;
  std::string card;
  std::string terminal;
  std::string at;
  friend bool operator==(const PaymentResult&, const PaymentResult&) = default;
};

base::Json to_json(const PaymentResult& result);

class PosAdapter {
public:
  virtual ~PosAdapter() = default;
  virtual std::string name() const = 0;
  // Blocks until the terminal has answered.
  virtual Result<PaymentResult> pay(const PaymentRequest& request) = 0;
  // Called from another thread while pay() blocks; must be safe there.
  virtual Result<void> cancel() = 0;
};

class CardTerminals {
public:
  explicit CardTerminals(std::vector<std::shared_ptr<PosAdapter>> adapters = {});

  Result<PaymentResult> pos_pay(const PaymentRequest& request);
  Result<void> pos_cancel();
  std::vector<std::string> adapter_names() const;

private:
  // Fixed at construction, so it is read without the lock.
  const std::vector<std::shared_ptr<PosAdapter>> adapters_;
  std::mutex current_payment_mutex_;
  std::shared_ptr<PosAdapter> current_payment_;
};

}  // namespace corvane::bridge
