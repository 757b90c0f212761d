// Turns the panel's raw JSON arguments into typed requests, or into the
// exact argument error the panel is shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/error.h"
#include "bridge/paper.h"
#include "base/json.h"

namespace corvane::bridge {

// A missing member and a JSON null are the same: absent.
using RawArg = std::optional<base::Json>;

struct PrinterTarget {
  std::string id;
  friend bool operator==(const PrinterTarget&, const PrinterTarget&) = default;
};
struct NetworkTarget {
  std::string host;  // trimmed
  std::uint16_t port = 9100;
  friend bool operator==(const NetworkTarget&, const NetworkTarget&) = default;
};
struct SerialTarget {
  std::string path;  // as given
  std::uint32_t baud = 0;
  friend bool operator==(const SerialTarget&, const SerialTarget&) = default;
};
using OutputTarget = std::variant<PrinterTarget, NetworkTarget, SerialTarget>;

// How many copies one print call may ask for.
inline constexpr std::uint8_t MAX_COPIES = 99;

struct HtmlPrintRequest {
  std::string printer;
  std::string html;
  Paper paper = Paper::a4;
  std::uint8_t copies = 1;
  friend bool operator==(const HtmlPrintRequest&, const HtmlPrintRequest&) = default;
};

// --- print_document ---------------------------------------------------------

// The most a PDF's or an image's bytes may be. Base64 in an argument object of
// MAX_ARGUMENTS_BYTES (32 MiB, command_table.h, which checks the two agree)
// carries 24 MiB at most, so no call the channel or the companion lets
// through is refused for its size; the bound is here so that whoever renders
// a document may count on it, however its arguments were made.
inline constexpr std::size_t MAX_DOCUMENT_BYTES = std::size_t{24} * 1024 * 1024;
// The highest page number a page list may name: above any receipt, label
// sheet or report a till prints, and it keeps a list at 100,000 parts.
inline constexpr std::uint32_t MAX_PDF_PAGE = 100'000;

// Pages `first` to `last` of a PDF, counted from 1; first <= last.
struct PageRange {
  std::uint32_t first = 1;
  std::uint32_t last = 1;
  friend bool operator==(const PageRange&, const PageRange&) = default;
};

struct HtmlDocument {
  std::string html;
  friend bool operator==(const HtmlDocument&, const HtmlDocument&) = default;
};
struct PdfDocument {
  std::vector<std::uint8_t> bytes;  // starts with "%PDF-"
  // In increasing order, no page twice, ranges apart; empty: every page.
  std::vector<PageRange> pages;
  friend bool operator==(const PdfDocument&, const PdfDocument&) = default;
};
enum class ImageFormat : std::uint8_t { png, jpeg };
struct ImageDocument {
  ImageFormat format = ImageFormat::png;  // as its signature says
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const ImageDocument&, const ImageDocument&) = default;
};
using PrintDocument = std::variant<HtmlDocument, PdfDocument, ImageDocument>;

// A label's page, as it lies; each side 10 to 1000 mm.
struct LabelSize {
  double width_mm = 0;
  double height_mm = 0;
  friend bool operator==(const LabelSize&, const LabelSize&) = default;
};
using PageSize = std::variant<Paper, LabelSize>;

enum class RasterLanguage : std::uint8_t { escpos, zpl };
enum class Dither : std::uint8_t { threshold, diffusion };
enum class Cut : std::uint8_t { partial, full, none };

// The document rendered to dots in the printer's own language, sent as bytes.
struct RasterOptions {
  RasterLanguage language = RasterLanguage::escpos;
  std::uint16_t dots = 0;                  // the printable width, 8 to 4096
  std::uint16_t dpi = 203;                 // 100 to 600
  std::optional<std::uint16_t> height_dots{};  // 1 to 32000; none: the content's height
  Dither dither = Dither::threshold;
  Cut cut = Cut::partial;
  friend bool operator==(const RasterOptions&, const RasterOptions&) = default;
};

struct DocumentPrintRequest {
  OutputTarget target;
  PrintDocument document;
  // Never with a raster (its dots set the size); always for HTML and images
  // without one; none for a PDF: each page's own size.
  std::optional<PageSize> paper{};
  std::uint8_t copies = 1;
  // Always for a network or serial target; none: the printer's driver prints.
  std::optional<RasterOptions> raster{};
  friend bool operator==(const DocumentPrintRequest&, const DocumentPrintRequest&) = default;
};

struct PaymentRequest {
  std::string adapter;
  std::uint64_t amount_rial = 0;
  std::string reference;
  friend bool operator==(const PaymentRequest&, const PaymentRequest&) = default;
};

// "argument `{name}`: {problem}" with the code `failed`: every argument
// reader words its refusals this way.
Error argument_error(std::string_view name, std::string_view problem);

// The member `name` of a JSON object as an argument: absent when missing or
// null, or when `object` is no object.
RawArg member(const base::Json& object, std::string_view name);
RawArg member(const RawArg& object, std::string_view name);

Result<std::string> require_string(std::string_view name, const RawArg& value);
Result<std::uint64_t> require_whole_number(std::string_view name, const RawArg& value, std::uint64_t minimum,
                                           std::uint64_t maximum);
// Any JSON number, fractions too, from `minimum` to `maximum`.
Result<double> require_number(std::string_view name, const RawArg& value, double minimum, double maximum);
Result<OutputTarget> parse_target(const RawArg& value);
Result<Paper> parse_paper(const RawArg& value);
// A base64 string (as decode_base64_text reads it) under the argument's
// name; it may decode to nothing.
Result<std::vector<std::uint8_t>> decode_base64_argument(std::string_view name, const RawArg& value);
// print_raw's "data": base64 of at least one byte.
Result<std::vector<std::uint8_t>> decode_data(const RawArg& value);
// "copies": 1 to MAX_COPIES.
Result<std::uint8_t> parse_copies(const RawArg& value);
Result<HtmlPrintRequest> parse_html_print_request(const RawArg& printer, const RawArg& html, const RawArg& paper,
                                                  const RawArg& copies);
Result<PaymentRequest> parse_payment_request(const RawArg& adapter, const RawArg& amount_rial,
                                             const RawArg& reference);

// "pages": parts such as "1-3,5" split by commas, no spaces; each a page or a
// range of pages from 1 to MAX_PDF_PAGE, in increasing order, each page once.
Result<std::vector<PageRange>> parse_page_list(const RawArg& value);

// print_document's arguments. Each is checked alone in this order, the first
// fault deciding; then how they go together: a network or serial target needs
// "raster", "raster" takes no "paper", and HTML or an image without "raster"
// needs one. Members not named are ignored, as every reader ignores them.
//   target:   as print_raw takes it
//   document: {"html": text} | {"pdf": base64, "pages"?: page list} | {"image": base64 of a PNG or a JPEG}
//   paper:    a name print_html takes, or {"widthMm": 10..1000, "heightMm": 10..1000}
//   copies:   1 to 99, 1 when absent
//   raster:   {"language": "escpos" | "zpl", "dots": 8..4096, "dpi"?: 100..600 (203),
//              "heightDots"?: 1..32000, "dither"?: "threshold" | "diffusion",
//              "cut"?: "partial" | "full" | "none"}
Result<DocumentPrintRequest> parse_document_print_request(const RawArg& target, const RawArg& document,
                                                          const RawArg& paper, const RawArg& copies,
                                                          const RawArg& raster);

}  // namespace corvane::bridge
