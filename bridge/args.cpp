#include "bridge/args.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/text.h"

namespace corvane::bridge {
namespace {

// The reader holds a non-negative integer literal as unsigned; arguments built
// in code from a signed integer type hold it as signed, so a signed value that
// is not negative is a whole number too.
bool is_whole_number(const base::Json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

template <typename Choice>
using ChoiceNames = std::span<const std::pair<std::string_view, Choice>>;

// One of a few names, matched exactly, as parse_target reads a kind:
// "unknown {what} `{text}`" for another.
template <typename Choice>
Result<Choice> parse_choice(std::string_view name, std::string_view what, const RawArg& value,
                            ChoiceNames<Choice> names) {
  const auto text = require_string(name, value);
  if (!text) return std::unexpected(text.error());
  for (const auto& [choice_name, choice] : names) {
    if (*text == choice_name) return choice;
  }
  return std::unexpected(argument_error(name, fmt::format("unknown {} `{}`", what, *text)));
}

// An optional member: `fallback` when absent, else as `read` reads it.
template <typename T, typename Read>
Result<T> optional_member(const RawArg& value, T fallback, Read read) {
  if (!value) return fallback;
  return read(value);
}

constexpr std::array<std::pair<std::string_view, RasterLanguage>, 2> raster_languages = {{
    {"escpos", RasterLanguage::escpos},
    {"zpl", RasterLanguage::zpl},
}};
constexpr std::array<std::pair<std::string_view, Dither>, 2> dithers = {{
    {"threshold", Dither::threshold},
    {"diffusion", Dither::diffusion},
}};
constexpr std::array<std::pair<std::string_view, Cut>, 3> cuts = {{
    {"partial", Cut::partial},
    {"full", Cut::full},
    {"none", Cut::none},
}};

constexpr std::array<std::uint8_t, 8> png_signature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::array<std::uint8_t, 3> jpeg_signature = {0xFF, 0xD8, 0xFF};
// PDF readers tolerate bytes before it; the panel's PDFs have none, and a PNG or
// HTML sent as "pdf" is told apart here rather than by the renderer.
constexpr std::string_view pdf_signature = "%PDF-";

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  return starts_with(bytes, std::span(reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size()));
}

// A PDF's or an image's bytes: base64 of 1 to MAX_DOCUMENT_BYTES bytes.
Result<std::vector<std::uint8_t>> decode_document_bytes(std::string_view name, const RawArg& value) {
  auto bytes = decode_base64_argument(name, value);
  if (!bytes) return bytes;
  if (bytes->empty()) return std::unexpected(argument_error(name, "is empty"));
  if (bytes->size() > MAX_DOCUMENT_BYTES) {
    return std::unexpected(argument_error(
        name, fmt::format("must be at most {} bytes once decoded, got {}", MAX_DOCUMENT_BYTES, bytes->size())));
  }
  return bytes;
}

Result<PrintDocument> parse_print_document(const RawArg& value) {
  if (!value) return std::unexpected(argument_error("document", "is required"));
  if (!value->is_object()) return std::unexpected(argument_error("document", "must be an object"));
  const auto html = member(value, "html");
  const auto pdf = member(value, "pdf");
  const auto image = member(value, "image");
  if (int{html.has_value()} + int{pdf.has_value()} + int{image.has_value()} != 1) {
    return std::unexpected(argument_error("document", "takes exactly one of `html`, `pdf` and `image`"));
  }
  const auto pages = member(value, "pages");
  if (pages && !pdf) return std::unexpected(argument_error("document.pages", "is taken only with `pdf`"));

  if (html) {
    auto text = require_string("document.html", html);
    if (!text) return std::unexpected(std::move(text.error()));
    return HtmlDocument{std::move(*text)};
  }
  if (pdf) {
    auto bytes = decode_document_bytes("document.pdf", pdf);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!starts_with(*bytes, pdf_signature)) {
      return std::unexpected(argument_error("document.pdf", "is not a PDF: it does not start with `%PDF-`"));
    }
    auto page_list = optional_member(pages, std::vector<PageRange>{}, parse_page_list);
    if (!page_list) return std::unexpected(std::move(page_list.error()));
    return PdfDocument{std::move(*bytes), std::move(*page_list)};
  }
  auto bytes = decode_document_bytes("document.image", image);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  ImageFormat format = ImageFormat::png;
  if (starts_with(*bytes, png_signature)) {
    format = ImageFormat::png;
  } else if (starts_with(*bytes, jpeg_signature)) {
    format = ImageFormat::jpeg;
  } else {
    return std::unexpected(argument_error("document.image", "is neither a PNG nor a JPEG"));
  }
  return ImageDocument{format, std::move(*bytes)};
}

Result<LabelSize> parse_label_size(const base::Json& value) {
  constexpr double smallest_mm = 10;
  constexpr double largest_mm = 1000;
  const auto width = require_number("paper.widthMm", member(value, "widthMm"), smallest_mm, largest_mm);
  if (!width) return std::unexpected(width.error());
  const auto height = require_number("paper.heightMm", member(value, "heightMm"), smallest_mm, largest_mm);
  if (!height) return std::unexpected(height.error());
  return LabelSize{*width, *height};
}

// A paper's name as print_html takes it, or a label's size.
Result<std::optional<PageSize>> parse_page_size(const RawArg& value) {
  if (!value) return std::nullopt;
  if (value->is_object()) {
    const auto label = parse_label_size(*value);
    if (!label) return std::unexpected(label.error());
    return PageSize{*label};
  }
  if (!value->is_string()) {
    return std::unexpected(argument_error(
        "paper", fmt::format("must be a paper's name or {{\"widthMm\", \"heightMm\"}}, got {}",
                             base::to_json_text(*value))));
  }
  const auto paper = parse_paper(value);
  if (!paper) return std::unexpected(paper.error());
  return PageSize{*paper};
}

template <typename T>
Result<T> read_bounded(std::string_view name, const RawArg& value, std::uint64_t minimum, std::uint64_t maximum) {
  const auto number = require_whole_number(name, value, minimum, maximum);
  if (!number) return std::unexpected(number.error());
  return static_cast<T>(*number);
}

Result<std::optional<RasterOptions>> parse_raster(const RawArg& value) {
  if (!value) return std::nullopt;
  if (!value->is_object()) return std::unexpected(argument_error("raster", "must be an object"));
  RasterOptions raster;
  const auto language =
      parse_choice<RasterLanguage>("raster.language", "language", member(value, "language"), raster_languages);
  if (!language) return std::unexpected(language.error());
  raster.language = *language;
  const auto dots = read_bounded<std::uint16_t>("raster.dots", member(value, "dots"), 8, 4096);
  if (!dots) return std::unexpected(dots.error());
  raster.dots = *dots;
  const auto dpi = optional_member(member(value, "dpi"), raster.dpi, [](const RawArg& given) {
    return read_bounded<std::uint16_t>("raster.dpi", given, 100, 600);
  });
  if (!dpi) return std::unexpected(dpi.error());
  raster.dpi = *dpi;
  if (const auto height = member(value, "heightDots")) {
    const auto checked = read_bounded<std::uint16_t>("raster.heightDots", height, 1, 32000);
    if (!checked) return std::unexpected(checked.error());
    raster.height_dots = *checked;
  }
  const auto dither = optional_member(member(value, "dither"), raster.dither, [](const RawArg& given) {
    return parse_choice<Dither>("raster.dither", "dither", given, dithers);
  });
  if (!dither) return std::unexpected(dither.error());
  raster.dither = *dither;
  const auto cut = optional_member(member(value, "cut"), raster.cut, [](const RawArg& given) {
    return parse_choice<Cut>("raster.cut", "cut", given, cuts);
  });
  if (!cut) return std::unexpected(cut.error());
  raster.cut = *cut;
  return raster;
}

std::string_view target_kind(const OutputTarget& target) {
  struct Kind {
    std::string_view operator()(const PrinterTarget&) const { return "printer"; }
    std::string_view operator()(const NetworkTarget&) const { return "network"; }
    std::string_view operator()(const SerialTarget&) const { return "serial"; }
  };
  return std::visit(Kind{}, target);
}

}  // namespace

Error argument_error(std::string_view name, std::string_view problem) {
  return Error{fmt::format("argument `{}`: {}", name, problem), ErrorCode::failed};
}

RawArg member(const base::Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return std::nullopt;
  return *found;
}

RawArg member(const RawArg& object, std::string_view name) {
  if (!object) return std::nullopt;
  return member(*object, name);
}

Result<std::string> require_string(std::string_view name, const RawArg& value) {
  if (!value) return std::unexpected(argument_error(name, "is required"));
  if (!value->is_string()) {
    return std::unexpected(argument_error(name, fmt::format("must be a string, got {}", base::to_json_text(*value))));
  }
  const auto& text = value->get_ref<const std::string&>();
  if (base::trim_unicode_whitespace(text).empty()) return std::unexpected(argument_error(name, "is empty"));
  return text;
}

Result<std::uint64_t> require_whole_number(std::string_view name, const RawArg& value, std::uint64_t minimum,
                                           std::uint64_t maximum) {
  if (!value) return std::unexpected(argument_error(name, "is required"));
  if (!is_whole_number(*value)) {
    return std::unexpected(argument_error(name, fmt::format("must be a whole number, got {}", base::to_json_text(*value))));
  }
  const auto number = value->get<std::uint64_t>();
  if (number < minimum || number > maximum) {
    return std::unexpected(argument_error(name, fmt::format("must be between {} and {}, got {}", minimum, maximum, number)));
  }
  return number;
}

Result<double> require_number(std::string_view name, const RawArg& value, double minimum, double maximum) {
  if (!value) return std::unexpected(argument_error(name, "is required"));
  if (!value->is_number()) {
    return std::unexpected(argument_error(name, fmt::format("must be a number, got {}", base::to_json_text(*value))));
  }
  const auto number = value->get<double>();
  // Written so that a NaN, which a value built in code may hold, is outside.
  if (!(number >= minimum && number <= maximum)) {
    return std::unexpected(argument_error(
        name, fmt::format("must be between {} and {}, got {}", minimum, maximum, base::to_json_text(*value))));
  }
  return number;
}

Result<OutputTarget> parse_target(const RawArg& value) {
  if (!value) return std::unexpected(argument_error("target", "is required"));
  if (!value->is_object()) return std::unexpected(argument_error("target", "must be an object"));
  auto kind = require_string("target.kind", member(value, "kind"));
  if (!kind) return std::unexpected(std::move(kind.error()));

  if (*kind == "serial") {
    auto path = require_string("target.path", member(value, "path"));
    if (!path) return std::unexpected(std::move(path.error()));
    const auto baud = require_whole_number("target.baud", member(value, "baud"), 50, 4'000'000);
    if (!baud) return std::unexpected(baud.error());
    return SerialTarget{std::move(*path), static_cast<std::uint32_t>(*baud)};
  }
  if (*kind == "printer") {
    auto id = require_string("target.id", member(value, "id"));
    if (!id) return std::unexpected(std::move(id.error()));
    return PrinterTarget{std::move(*id)};
  }
  if (*kind == "network") {
    std::uint16_t port = 9100;
    if (const auto raw_port = member(value, "port")) {
      const auto checked = require_whole_number("target.port", raw_port, 1, 65535);
      if (!checked) return std::unexpected(checked.error());
      port = static_cast<std::uint16_t>(*checked);
    }
    const auto host = require_string("target.host", member(value, "host"));
    if (!host) return std::unexpected(host.error());
    return NetworkTarget{std::string(base::trim_unicode_whitespace(*host)), port};
  }
  return std::unexpected(argument_error("target.kind", fmt::format("unknown kind `{}`", *kind)));
}

Result<Paper> parse_paper(const RawArg& value) {
  const auto text = require_string("paper", value);
  if (!text) return std::unexpected(text.error());
  for (const auto& size : PAPERS) {
    if (*text == size.name) return size.paper;
  }
  return std::unexpected(argument_error("paper", fmt::format("unknown paper `{}`", *text)));
}

Result<std::vector<std::uint8_t>> decode_base64_argument(std::string_view name, const RawArg& value) {
  if (!value) return std::unexpected(argument_error(name, "is required"));
  if (!value->is_string()) {
    return std::unexpected(argument_error(name, fmt::format("must be a base64 string, got {}", base::to_json_text(*value))));
  }
  auto bytes = base::decode_base64_text(value->get_ref<const std::string&>());
  if (!bytes) return std::unexpected(argument_error(name, fmt::format("is not base64: {}", bytes.error())));
  return std::move(*bytes);
}

Result<std::vector<std::uint8_t>> decode_data(const RawArg& value) {
  auto bytes = decode_base64_argument("data", value);
  if (bytes && bytes->empty()) return std::unexpected(argument_error("data", "is empty"));
  return bytes;
}

Result<std::uint8_t> parse_copies(const RawArg& value) {
  return read_bounded<std::uint8_t>("copies", value, 1, MAX_COPIES);
}

Result<HtmlPrintRequest> parse_html_print_request(const RawArg& printer, const RawArg& html, const RawArg& paper,
                                                  const RawArg& copies) {
  auto printer_name = require_string("printer", printer);
  if (!printer_name) return std::unexpected(std::move(printer_name.error()));
  auto document = require_string("html", html);
  if (!document) return std::unexpected(std::move(document.error()));
  const auto paper_choice = parse_paper(paper);
  if (!paper_choice) return std::unexpected(paper_choice.error());
  const auto copy_count = parse_copies(copies);
  if (!copy_count) return std::unexpected(copy_count.error());
  return HtmlPrintRequest{std::move(*printer_name), std::move(*document), *paper_choice, *copy_count};
}

Result<PaymentRequest> parse_payment_request(const RawArg& adapter, const RawArg& amount_rial,
                                             const RawArg& reference) {
  auto adapter_name = require_string("adapter", adapter);
  if (!adapter_name) return std::unexpected(std::move(adapter_name.error()));
  const auto amount =
      require_whole_number("amountRial", amount_rial, 1, std::numeric_limits<std::uint64_t>::max());
  if (!amount) return std::unexpected(amount.error());
  auto reference_text = require_string("reference", reference);
  if (!reference_text) return std::unexpected(std::move(reference_text.error()));
  return PaymentRequest{std::move(*adapter_name), *amount, std::move(*reference_text)};
}

Result<std::vector<PageRange>> parse_page_list(const RawArg& value) {
  constexpr std::string_view name = "document.pages";
  const auto text = require_string(name, value);
  if (!text) return std::unexpected(text.error());
  std::vector<PageRange> pages;
  std::uint32_t last_listed = 0;
  std::size_t part_number = 0;
  std::string_view rest = *text;
  while (true) {
    ++part_number;
    const auto comma = rest.find(',');
    const std::string_view part = rest.substr(0, comma);
    const auto fault = [&](std::string_view problem) {
      return std::unexpected(argument_error(name, fmt::format("part {} {}", part_number, problem)));
    };
    if (part.empty()) return fault("is empty");

    // A page number: no sign, no leading zero, so a part that passes is at
    // most 13 characters and may be quoted.
    std::size_t at = 0;
    bool beyond = false;
    bool malformed = false;
    const auto page_number = [&]() -> std::uint32_t {
      const auto start = at;
      std::uint64_t number = 0;
      while (at < part.size() && part[at] >= '0' && part[at] <= '9') {
        number = std::min<std::uint64_t>(number * 10 + static_cast<std::uint64_t>(part[at] - '0'), MAX_PDF_PAGE + 1);
        ++at;
      }
      if (at == start || (part[start] == '0' && at - start > 1)) malformed = true;
      if (number > MAX_PDF_PAGE) beyond = true;
      return static_cast<std::uint32_t>(number);
    };
    PageRange range;
    range.first = range.last = page_number();
    if (at < part.size() && part[at] == '-') {
      ++at;
      range.last = page_number();
    }
    if (malformed || at != part.size()) return fault("is not a page or a range such as `1-3`");
    if (beyond) return fault(fmt::format("names a page beyond {}", MAX_PDF_PAGE));
    if (range.first == 0 || range.last == 0) return fault("names page 0: pages count from 1");
    if (range.last < range.first) return fault(fmt::format("(`{}`) runs backwards", part));
    if (range.first <= last_listed) {
      return fault(fmt::format("(`{}`) is not after page {}: pages go in increasing order, each once", part,
                               last_listed));
    }
    last_listed = range.last;
    pages.push_back(range);
    if (comma == std::string_view::npos) return pages;
    rest.remove_prefix(comma + 1);
  }
}

Result<DocumentPrintRequest> parse_document_print_request(const RawArg& target, const RawArg& document,
                                                          const RawArg& paper, const RawArg& copies,
                                                          const RawArg& raster) {
  auto output = parse_target(target);
  if (!output) return std::unexpected(std::move(output.error()));
  auto print_document = parse_print_document(document);
  if (!print_document) return std::unexpected(std::move(print_document.error()));
  const auto page_size = parse_page_size(paper);
  if (!page_size) return std::unexpected(page_size.error());
  const auto copy_count = optional_member(copies, std::uint8_t{1}, parse_copies);
  if (!copy_count) return std::unexpected(copy_count.error());
  const auto raster_options = parse_raster(raster);
  if (!raster_options) return std::unexpected(raster_options.error());

  // Only a printer's queue has a driver to rasterize for it.
  if (!*raster_options && !std::holds_alternative<PrinterTarget>(*output)) {
    return std::unexpected(argument_error("raster", fmt::format("is required for a `{}` target", target_kind(*output))));
  }
  if (*raster_options && *page_size) {
    return std::unexpected(argument_error("paper", "is not taken with `raster`: its dots set the size"));
  }
  if (!*raster_options && !*page_size && !std::holds_alternative<PdfDocument>(*print_document)) {
    return std::unexpected(argument_error(
        "paper", std::holds_alternative<HtmlDocument>(*print_document) ? "is required for HTML without `raster`"
                                                                       : "is required for an image without `raster`"));
  }
  return DocumentPrintRequest{std::move(*output), std::move(*print_document), *page_size, *copy_count,
                              *raster_options};
}

}  // namespace corvane::bridge
