#include "bridge/card_terminals.h"

#include <fmt/format.h>

namespace corvane::bridge {

base::Json to_json(const PaymentResult& result) {
  base::Json object = base::Json::object();
  object["approved"] = result.approved;
  object["rrn"] = result.rrn;
  object["trace"] = result.trace;
  object["card"] = result.card;
  object["terminal"] = result.terminal;
  object["at"] = result.at;
  return object;
}

CardTerminals::CardTerminals(std::vector<std::shared_ptr<PosAdapter>> adapters) : adapters_(std::move(adapters)) {}

Result<PaymentResult> CardTerminals::pos_pay(const PaymentRequest& request) {
  std::shared_ptr<PosAdapter> adapter;
  for (const auto& candidate : adapters_) {
    if (candidate->name() == request.adapter) {
      adapter = candidate;
      break;
    }
  }
  if (!adapter) {
    return std::unexpected(Error{fmt::format("no POS adapter `{}`", request.adapter), ErrorCode::unsupported});
  }
  {
    const std::lock_guard lock(current_payment_mutex_);
    if (current_payment_) return failed("a card payment is already in progress");
    current_payment_ = adapter;
  }
  // The slot is emptied however pay() ends, an exception included, so one
  // faulty adapter cannot block every later payment.
  struct ClearSlot {
    CardTerminals& registry;
    ~ClearSlot() {
      const std::lock_guard lock(registry.current_payment_mutex_);
      registry.current_payment_.reset();
    }
  } clear_slot{*this};
  return adapter->pay(request);
}

Result<void> CardTerminals::pos_cancel() {
  if (adapters_.empty()) return std::unexpected(Error{"no POS adapter is installed", ErrorCode::unsupported});
  std::shared_ptr<PosAdapter> running;
  {
    const std::lock_guard lock(current_payment_mutex_);
    running = current_payment_;
  }
  if (!running) return {};
  return running->cancel();
}

std::vector<std::string> CardTerminals::adapter_names() const {
  std::vector<std::string> names;
  names.reserve(adapters_.size());
  for (const auto& adapter : adapters_) names.push_back(adapter->name());
  return names;
}

}  // namespace corvane::bridge
