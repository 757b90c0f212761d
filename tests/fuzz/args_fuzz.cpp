// A command's arguments, as the page sends them, through validation: any
// JSON ends in a typed request within its bounds or in an argument error.
#include <algorithm>
#include <initializer_list>
#include <span>
#include <string>
#include <variant>

#include "base/json.h"
#include "base/text.h"
#include "bridge/args.h"
#include "bridge/device_exchange.h"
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

// What an answer must be: the stream up to the end of the terminator's first
// occurrence or up to max, whichever is shorter.
bridge::Exchanged expected_answer(std::span<const std::uint8_t> stream, const bridge::ReadLimit& limit) {
  std::size_t end = stream.size();
  bool complete = false;
  if (!limit.until.empty()) {
    const auto found = std::ranges::search(stream, limit.until);
    if (!found.empty()) {
      end = static_cast<std::size_t>(found.end() - stream.begin());
      complete = true;
    }
  }
  if (end >= limit.max) {
    end = limit.max;
    complete = true;
  }
  return {{stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(end)}, complete};
}

// The "read" argument, and an answer collected under it from the "data"
// bytes arriving in reads of every size from 1 to 7.
void check_read_limit(const RawArg& value, const RawArg& data) {
  const auto limit = bridge::parse_read_limit(value);
  expect_argument_error(limit);
  if (!limit) return;
  expect(limit->max >= 1 && limit->max <= bridge::MAX_ANSWER_BYTES, "max is 1 to 65536");
  expect(limit->timeout.count() >= 1 && limit->timeout <= bridge::MAX_ANSWER_WAIT, "the time limit is 1 to 10000 ms");
  expect(!value->contains("until") || (*value)["until"].is_null() || !limit->until.empty(),
         "a terminator given is not empty");
  const auto stream = bridge::decode_base64_argument("data", data);
  expect_argument_error(stream);
  if (!stream) return;
  bridge::AnswerCollector answer(*limit);
  std::span<const std::uint8_t> left(*stream);
  for (std::size_t read = 1; !left.empty() && !answer.complete(); read = read % 7 + 1) {
    const auto piece = left.first(std::min({read, left.size(), answer.room()}));
    answer.take(piece);
    left = left.subspan(piece.size());
  }
  expect(answer.complete() || answer.room() > 0, "an answer with no room left is complete");
  expect(std::move(answer).finish() == expected_answer(*stream, *limit),
         "the answer ends at the first terminator or at max, whichever comes first");
}

// A page list that was taken: ranges in bounds, each after the last, and the
// list written back the plain way reads as the same ranges.
void check_page_list(const RawArg& value) {
  const auto pages = bridge::parse_page_list(value);
  expect_argument_error(pages);
  if (!pages) return;
  expect(!pages->empty(), "a page list given names a page");
  std::uint32_t last = 0;
  std::string written;
  for (const auto& range : *pages) {
    expect(range.first > last && range.first <= range.last && range.last <= bridge::MAX_PDF_PAGE,
           "pages are 1 to 100000, in increasing order, each once");
    last = range.last;
    if (!written.empty()) written += ',';
    written += std::to_string(range.first);
    if (range.last != range.first) written += '-' + std::to_string(range.last);
  }
  const auto again = bridge::parse_page_list(base::Json(written));
  expect(again.has_value() && *again == *pages, "a page list written back reads as the same pages");
}

void check_document(const bridge::PrintDocument& document) {
  if (const auto* html = std::get_if<bridge::HtmlDocument>(&document)) {
    expect(!base::trim_unicode_whitespace(html->html).empty(), "an HTML document is not empty");
    return;
  }
  const auto& bytes = std::holds_alternative<bridge::PdfDocument>(document)
                          ? std::get<bridge::PdfDocument>(document).bytes
                          : std::get<bridge::ImageDocument>(document).bytes;
  expect(!bytes.empty() && bytes.size() <= bridge::MAX_DOCUMENT_BYTES, "a document's bytes are 1 to 24 MiB");
  const auto starts = [&](std::initializer_list<std::uint8_t> prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
  };
  if (const auto* image = std::get_if<bridge::ImageDocument>(&document)) {
    expect(image->format == bridge::ImageFormat::png ? starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})
                                                     : starts({0xFF, 0xD8, 0xFF}),
           "an image's format is the one its signature says");
  } else {
    expect(starts({'%', 'P', 'D', 'F', '-'}), "a PDF starts with %PDF-");
  }
}

void check_document_request(const RawArg& arguments) {
  const auto member = [&](std::string_view name) { return bridge::member(arguments, name); };
  const auto request = bridge::parse_document_print_request(member("target"), member("document"), member("paper"),
                                                            member("copies"), member("raster"));
  expect_argument_error(request);
  if (!request) return;
  expect(request->target == *bridge::parse_target(member("target")), "the target is read as print_raw reads it");
  check_document(request->document);
  if (const auto* pdf = std::get_if<bridge::PdfDocument>(&request->document); pdf && !pdf->pages.empty()) {
    check_page_list(bridge::member(member("document"), "pages"));
  }
  expect(request->copies >= 1 && request->copies <= bridge::MAX_COPIES, "copies are 1 to 99");
  if (const auto* label = request->paper ? std::get_if<bridge::LabelSize>(&*request->paper) : nullptr) {
    expect(label->width_mm >= 10 && label->width_mm <= 1000 && label->height_mm >= 10 && label->height_mm <= 1000,
           "a label's sides are 10 to 1000 mm");
  }
  if (const auto& raster = request->raster) {
    expect(!request->paper, "a raster takes no paper");
    expect(raster->dots >= 8 && raster->dots <= 4096 && raster->dpi >= 100 && raster->dpi <= 600 &&
               (!raster->height_dots || (*raster->height_dots >= 1 && *raster->height_dots <= 32000)),
           "a raster's sizes are in bounds");
  } else {
    expect(std::holds_alternative<bridge::PrinterTarget>(request->target), "only a printer's queue goes without raster");
    expect(request->paper || std::holds_alternative<bridge::PdfDocument>(request->document),
           "HTML and images on a printer's driver have a paper");
  }
}

void check_arguments(const RawArg& arguments) {
  const auto member = [&](std::string_view name) { return bridge::member(arguments, name); };
  check_target(member("target"));
  check_data(member("data"));
  check_read_limit(member("read"), member("data"));

  const auto html = bridge::parse_html_print_request(member("printer"), member("html"), member("paper"),
                                                     member("copies"));
  expect_argument_error(html);
  if (html) expect(html->copies >= 1 && html->copies <= 99, "copies are 1 to 99");

  const auto payment = bridge::parse_payment_request(member("adapter"), member("amountRial"), member("reference"));
  expect_argument_error(payment);
  if (payment) expect(payment->amount_rial >= 1 && !payment->adapter.empty(), "a payment is in bounds");

  check_document_request(arguments);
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
  fuzz::check_read_limit(arguments, bridge::member(arguments, "data"));
  fuzz::check_page_list(arguments);
  return 0;
}
