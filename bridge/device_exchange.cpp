#include "bridge/device_exchange.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/base64.h"
#include "bridge/network.h"
#include "bridge/serial.h"

namespace corvane::bridge {

base::Json to_json(const Exchanged& answer) {
  base::Json object = base::Json::object();
  object["data"] = base::encode_base64(answer.data);
  object["complete"] = answer.complete;
  return object;
}

Result<ReadLimit> parse_read_limit(const RawArg& value) {
  if (!value) return std::unexpected(argument_error("read", "is required"));
  if (!value->is_object()) return std::unexpected(argument_error("read", "must be an object"));
  ReadLimit limit;
  const auto max = require_whole_number("read.max", member(value, "max"), 1, MAX_ANSWER_BYTES);
  if (!max) return std::unexpected(max.error());
  limit.max = static_cast<std::size_t>(*max);
  if (const auto until = member(value, "until")) {
    auto terminator = decode_base64_argument("read.until", until);
    if (!terminator) return std::unexpected(std::move(terminator.error()));
    if (terminator->empty()) return std::unexpected(argument_error("read.until", "is empty"));
    limit.until = std::move(*terminator);
  }
  if (const auto timeout = member(value, "timeoutMs")) {
    const auto milliseconds = require_whole_number("read.timeoutMs", timeout, 1,
                                                   static_cast<std::uint64_t>(MAX_ANSWER_WAIT.count()));
    if (!milliseconds) return std::unexpected(milliseconds.error());
    limit.timeout = std::chrono::milliseconds(*milliseconds);
  }
  return limit;
}

AnswerCollector::AnswerCollector(const ReadLimit& limit)
    : max_(limit.max),
      until_(limit.until),
      fallback_(limit.until.size(), 0),
      deadline_(std::chrono::steady_clock::now() + limit.timeout) {
  for (std::size_t i = 1, length = 0; i < until_.size(); ++i) {
    while (length > 0 && until_[i] != until_[length]) length = fallback_[length - 1];
    if (until_[i] == until_[length]) ++length;
    fallback_[i] = length;
  }
  answer_.data.reserve(std::min<std::size_t>(max_, 4096));
}

std::chrono::milliseconds AnswerCollector::time_left() const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

bool AnswerCollector::take(std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t byte : bytes) {
    if (answer_.complete) break;
    answer_.data.push_back(byte);
    if (!until_.empty()) {
      while (matched_ > 0 && until_[matched_] != byte) matched_ = fallback_[matched_ - 1];
      if (until_[matched_] == byte) ++matched_;
      if (matched_ == until_.size()) answer_.complete = true;
    }
    if (answer_.data.size() >= max_) answer_.complete = true;
  }
  return answer_.complete;
}

Result<Exchanged> exchange_with_device(const OutputTarget& target, std::span<const std::uint8_t> data,
                                       const ReadLimit& limit) {
  struct Exchange {
    std::span<const std::uint8_t> data;
    const ReadLimit& limit;
    Result<Exchanged> operator()(const PrinterTarget& printer) const {
      return std::unexpected(Error{fmt::format("printer `{}`: a printer queue does not answer; exchange with a "
                                               "network or serial target",
                                               printer.id),
                                   ErrorCode::unsupported});
    }
    Result<Exchanged> operator()(const NetworkTarget& network) const {
      return exchange_network(network.host, network.port, data, limit);
    }
    Result<Exchanged> operator()(const SerialTarget& serial) const {
      return exchange_serial(serial.path, serial.baud, data, limit, panel_serial_options());
    }
  };
  return std::visit(Exchange{data, limit}, target);
}

Result<base::Json> device_exchange(const RawArg& target, const RawArg& data, const RawArg& read) {
  const auto output = parse_target(target);
  if (!output) return std::unexpected(output.error());
  const auto bytes = decode_base64_argument("data", data);
  if (!bytes) return std::unexpected(bytes.error());
  const auto limit = parse_read_limit(read);
  if (!limit) return std::unexpected(limit.error());
  const auto answer = exchange_with_device(*output, *bytes, *limit);
  if (!answer) return std::unexpected(answer.error());
  return to_json(*answer);
}

}  // namespace corvane::bridge
