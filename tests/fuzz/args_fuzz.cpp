// A command's arguments, as the page sends them, through validation: any
// JSON ends in a typed request within its bounds or in an argument error.
#include <algorithm>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "bridge/args.h"
#include "fuzz_support.h"
#include "tests/support/base64_encode.h"

namespace corvane::fuzz {
namespace {

using bridge::RawArg;

template <typename T>
void expect_argument_error(const bridge::Result<T>& result) {
  if (result) return;
  expect(result.error().code == bridge::ErrorCode::failed, "argument errors carry the code failed");
  expect(result.error().message.starts_with("argument `"), "argument errors name the argument");
}

int nesting(const base::Json& value) {
  int deepest = 0;
  if (value.is_structured()) {
    for (const auto& item : value) deepest = std::max(deepest, nesting(item));
  }
  return value.is_structured() ? deepest + 1 : 0;
}

bool is_trimmed(std::string_view text) { return base::trim_unicode_whitespace(text) == text; }

void check_target(const RawArg& value) {
  const auto target = bridge::parse_target(value);
  expect_argument_error(target);
  if (!target) return;
  if (const auto* network = std::get_if<bridge::NetworkTarget>(&*target)) {
    expect(!network->host.empty() && is_trimmed(network->host), "a network host is trimmed and not empty");
    expect(network->port >= 1, "a network port is 1 to 65535");
  } else if (const auto* serial = std::get_if<bridge::SerialTarget>(&*target)) {
    expect(!serial->path.empty() && serial->baud >= 50 && serial->baud <= 4'000'000, "a serial target is in bounds");
  } else {
    expect(!std::get<bridge::PrinterTarget>(*target).id.empty(), "a printer id is not empty");
  }
}

void check_data(const RawArg& value) {
  const auto bytes = bridge::decode_data(value);
  expect_argument_error(bytes);
  if (!bytes) return;
  expect(!bytes->empty(), "decoded data is not empty");
  // Decoding is strict, so the bytes encode back to the symbols that were sent.
  std::string symbols;
  for (const char c : value->get_ref<const std::string&>()) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') symbols.push_back(c);
  }
  while (symbols.ends_with('=')) symbols.pop_back();
  std::string encoded = test_support::base64({reinterpret_cast<const char*>(bytes->data()), bytes->size()});
  while (encoded.ends_with('=')) encoded.pop_back();
  expect(encoded == symbols, "decoded data encodes back to its symbols");
}

void check_arguments(const RawArg& arguments) {
  const auto member = [&](std::string_view name) { return bridge::member(arguments, name); };
  check_target(member("target"));
  check_data(member("data"));

  const auto html = bridge::parse_html_print_request(member("printer"), member("html"), member("paper"),
                                                     member("copies"));
  expect_argument_error(html);
  if (html) expect(html->copies >= 1 && html->copies <= 99, "copies are 1 to 99");

  const auto payment = bridge::parse_payment_request(member("adapter"), member("amountRial"), member("reference"));
  expect_argument_error(payment);
  if (payment) expect(payment->amount_rial >= 1 && !payment->adapter.empty(), "a payment is in bounds");
}

}  // namespace
}  // namespace corvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const auto value = base::parse_json(fuzz::as_text(data, size));
  if (!value) {
    fuzz::expect(!value.error().empty(), "a JSON refusal gives its reason");
    return 0;
  }
  fuzz::expect(fuzz::nesting(*value) <= base::max_json_depth, "accepted JSON nests no deeper than the limit");
  // What the messages quote reads back as the same value.
  const auto again = base::parse_json(base::to_json_text(*value));
  fuzz::expect(again.has_value() && *again == *value, "compact JSON reads back as the same value");

  const bridge::RawArg arguments = value->is_null() ? bridge::RawArg() : bridge::RawArg(*value);
  fuzz::check_arguments(arguments);
  // The whole value as one argument, for inputs that are not an object.
  fuzz::check_target(arguments);
  fuzz::check_data(arguments);
  return 0;
}
