#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "bridge/args.h"
#include "test_json.h"
#include "tests/support/base64_encode.h"

namespace corvane::bridge {
namespace {

using testing::arg;

// Expects failure with `message` (all argument errors are `failed`).
template <typename T>
void expect_argument_error(const Result<T>& result, std::string_view message) {
  ASSERT_FALSE(result.has_value()) << "expected: " << message;
  EXPECT_EQ(result.error().message, message);
  EXPECT_EQ(result.error().code, ErrorCode::failed);
}

TEST(RequireString, TableOfValues) {
  struct Case {
    const char* json;
    const char* message;  // nullptr: accepted unchanged
  };
  const Case cases[] = {
      {"absent", "argument `printer`: is required"},
      {"null", "argument `printer`: is required"},
      {"5", "argument `printer`: must be a string, got 5"},
      {"[1,{\"a\":true}]", "argument `printer`: must be a string, got [1,{\"a\":true}]"},
      {"\"\"", "argument `printer`: is empty"},
      {"\"   \"", "argument `printer`: is empty"},
      {"\"\\u00a0\\u3000\\n\"", "argument `printer`: is empty"},
      {"\" Kitchen \"", nullptr},
      {"\"\\u000bx\"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto value = arg(c.json);
    const auto result = require_string("printer", value);
    if (c.message) {
      expect_argument_error(result, c.message);
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, value->get<std::string>());
    }
  }
}

TEST(RequireWholeNumber, TableOfValues) {
  struct Case {
    const char* json;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {"absent", "argument `copies`: is required"},
      {"null", "argument `copies`: is required"},
      {"0", "argument `copies`: must be between 1 and 99, got 0"},
      {"100", "argument `copies`: must be between 1 and 99, got 100"},
      {"\"2\"", "argument `copies`: must be a whole number, got \"2\""},
      {"2.0", "argument `copies`: must be a whole number, got 2.0"},
      {"2.5", "argument `copies`: must be a whole number, got 2.5"},
      {"2e0", "argument `copies`: must be a whole number, got 2.0"},
      {"-1", "argument `copies`: must be a whole number, got -1"},
      {"-0", "argument `copies`: must be between 1 and 99, got 0"},
      {"true", "argument `copies`: must be a whole number, got true"},
      {"{}", "argument `copies`: must be a whole number, got {}"},
      {"18446744073709551616", "argument `copies`: must be a whole number, got 1.8446744073709552e+19"},
      {"1", nullptr},
      {"99", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto result = require_whole_number("copies", arg(c.json), 1, 99);
    if (c.message) expect_argument_error(result, c.message);
    else EXPECT_TRUE(result.has_value());
  }
  const auto max = std::numeric_limits<std::uint64_t>::max();
  expect_argument_error(require_whole_number("amountRial", arg("0"), 1, max),
                        "argument `amountRial`: must be between 1 and 18446744073709551615, got 0");
  EXPECT_EQ(require_whole_number("amountRial", arg("18446744073709551615"), 1, max), max);
}

// Arguments built in code keep their C++ type: a signed integer that is not
// negative is as whole as an unsigned one; negative and fractional stay refused.
TEST(RequireWholeNumber, ValuesBuiltInCode) {
  struct Case {
    base::Json value;
    const char* message;  // nullptr: accepted as `expected`
    std::uint64_t expected = 0;
  };
  const Case cases[] = {
      {base::Json(9100), nullptr, 9100},
      {base::Json(std::int64_t{65535}), nullptr, 65535},
      {base::Json(short{1}), nullptr, 1},
      {base::Json(9100U), nullptr, 9100},
      {base::Json(0), "argument `target.port`: must be between 1 and 65535, got 0"},
      {base::Json(65536), "argument `target.port`: must be between 1 and 65535, got 65536"},
      {base::Json(std::numeric_limits<std::int64_t>::max()),
       "argument `target.port`: must be between 1 and 65535, got 9223372036854775807"},
      {base::Json(-1), "argument `target.port`: must be a whole number, got -1"},
      {base::Json(std::numeric_limits<std::int64_t>::min()),
       "argument `target.port`: must be a whole number, got -9223372036854775808"},
      {base::Json(9100.0), "argument `target.port`: must be a whole number, got 9100.0"},
      {base::Json(true), "argument `target.port`: must be a whole number, got true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const auto result = require_whole_number("target.port", c.value, 1, 65535);
    if (c.message) expect_argument_error(result, c.message);
    else EXPECT_EQ(result, c.expected);
  }
  EXPECT_EQ(parse_target(base::Json{{"kind", "network"}, {"host", "127.0.0.1"}, {"port", 9100}}),
            OutputTarget(NetworkTarget{"127.0.0.1", 9100}));
  EXPECT_EQ(parse_target(base::Json{{"kind", "serial"}, {"path", "/dev/ttyS0"}, {"baud", 115200}}),
            OutputTarget(SerialTarget{"/dev/ttyS0", 115200}));
}

TEST(ParseTarget, AcceptsEachKind) {
  EXPECT_EQ(parse_target(arg(R"({"kind":"printer","id":" Bar "})")), OutputTarget{PrinterTarget{" Bar "}});
  EXPECT_EQ(parse_target(arg(R"({"kind":"network","host":" 10.0.0.5 "})")),
            OutputTarget(NetworkTarget{"10.0.0.5", 9100}));
  EXPECT_EQ(parse_target(arg(R"({"kind":"network","host":"p","port":null})")), OutputTarget(NetworkTarget{"p", 9100}));
  EXPECT_EQ(parse_target(arg(R"({"kind":"network","host":"p","port":65535,"id":7})")),
            OutputTarget(NetworkTarget{"p", 65535}));
  EXPECT_EQ(parse_target(arg(R"({"kind":"serial","path":" COM3","baud":4000000})")),
            OutputTarget(SerialTarget{" COM3", 4000000}));
}

TEST(ParseTarget, ReportsTheFirstFault) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {"absent", "argument `target`: is required"},
      {"\"printer\"", "argument `target`: must be an object"},
      {"[]", "argument `target`: must be an object"},
      {"{}", "argument `target.kind`: is required"},
      {R"({"kind":"usb"})", "argument `target.kind`: unknown kind `usb`"},
      {R"({"kind":"Printer","id":"x"})", "argument `target.kind`: unknown kind `Printer`"},
      {R"({"kind":" printer","id":"x"})", "argument `target.kind`: unknown kind ` printer`"},
      {R"({"kind":"printer"})", "argument `target.id`: is required"},
      {R"({"kind":"serial"})", "argument `target.path`: is required"},
      {R"({"kind":"serial","path":"/dev/ttyS0"})", "argument `target.baud`: is required"},
      {R"({"kind":"serial","path":"/dev/ttyS0","baud":49})",
       "argument `target.baud`: must be between 50 and 4000000, got 49"},
      {R"({"kind":"network","host":"h","port":0})", "argument `target.port`: must be between 1 and 65535, got 0"},
      {R"({"kind":"network","port":"x"})", "argument `target.port`: must be a whole number, got \"x\""},
      {R"({"kind":"network","host":"  "})", "argument `target.host`: is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    expect_argument_error(parse_target(arg(c.json)), c.message);
  }
}

TEST(ParsePaper, NamesAreExact) {
  const std::pair<const char*, Paper> names[] = {{"a4", Paper::a4},
                                                 {"a4-landscape", Paper::a4_landscape},
                                                 {"a5", Paper::a5},
                                                 {"a5-landscape", Paper::a5_landscape},
                                                 {"receipt-80", Paper::receipt_80},
                                                 {"receipt-58", Paper::receipt_58}};
  for (const auto& [name, paper] : names) {
    EXPECT_EQ(parse_paper(base::Json(name)), paper);
    EXPECT_EQ(paper_name(paper), name);
  }
  expect_argument_error(parse_paper(arg("\"A4\"")), "argument `paper`: unknown paper `A4`");
  expect_argument_error(parse_paper(arg("\" a4\"")), "argument `paper`: unknown paper ` a4`");
  expect_argument_error(parse_paper(arg("absent")), "argument `paper`: is required");
}

TEST(DecodeData, AcceptedForms) {
  const std::vector<std::uint8_t> a{65};
  for (const char* text : {"QQ==", "QQ", "Q Q==\n", "\tQ\r\fQ", "QQ======="}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decode_data(base::Json(text)), a);
  }
  EXPECT_EQ(decode_data(base::Json("G0BIZWxsbwo=")), (std::vector<std::uint8_t>{0x1B, '@', 'H', 'e', 'l', 'l', 'o', '\n'}));
}

TEST(DecodeData, Failures) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {"absent", "argument `data`: is required"},
      {"5", "argument `data`: must be a base64 string, got 5"},
      {"\"\"", "argument `data`: is empty"},
      {"\"====\"", "argument `data`: is empty"},
      {"\"QQ=A\"", "argument `data`: is not base64: Invalid symbol 61, offset 2."},
      {"\"QQ-_\"", "argument `data`: is not base64: Invalid symbol 45, offset 2."},
      {"\"Q\\u000bQ\"", "argument `data`: is not base64: Invalid symbol 11, offset 1."},
      {"\" Q Q Q Q Q\"", "argument `data`: is not base64: Invalid input length: 5"},
      {"\"QR==\"", "argument `data`: is not base64: Invalid last symbol 82, offset 1."},
      {"\"QUJ\"", "argument `data`: is not base64: Invalid last symbol 74, offset 2."},
      {"\"QUJD QUJD\\r\\nQUJ-\"", "argument `data`: is not base64: Invalid symbol 45, offset 11."},
      {"\"QUJD\\nQQ=\\nA\"", "argument `data`: is not base64: Invalid symbol 61, offset 6."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    expect_argument_error(decode_data(arg(c.json)), c.message);
  }
}

TEST(DecodeData, EveryByteValueRoundTrips) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> bytes(256);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  bytes.push_back(0xFF);  // 257 bytes: the last group is partial
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t group = bytes[i] << 16 | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                                (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    const std::size_t symbols = std::min<std::size_t>(bytes.size() - i, 3) + 1;
    for (std::size_t k = 0; k < symbols; ++k) text.push_back(alphabet[(group >> (18 - 6 * k)) & 0x3F]);
  }
  EXPECT_EQ(decode_data(base::Json(text)), bytes);
}

TEST(ParseRequests, FirstFailingArgumentDecides) {
  const auto ok = parse_html_print_request(arg("\"Kitchen\""), arg("\"<p>x</p>\""), arg("\"receipt-80\""), arg("2"));
  EXPECT_EQ(ok, (HtmlPrintRequest{"Kitchen", "<p>x</p>", Paper::receipt_80, 2}));
  expect_argument_error(parse_html_print_request(arg("absent"), arg("absent"), arg("\"A4\""), arg("0")),
                        "argument `printer`: is required");
  expect_argument_error(parse_html_print_request(arg("\"K\""), arg("7"), arg("\"A4\""), arg("0")),
                        "argument `html`: must be a string, got 7");
  expect_argument_error(parse_html_print_request(arg("\"K\""), arg("\"h\""), arg("\"A4\""), arg("0")),
                        "argument `paper`: unknown paper `A4`");
  expect_argument_error(parse_html_print_request(arg("\"K\""), arg("\"h\""), arg("\"a4\""), arg("absent")),
                        "argument `copies`: is required");

  EXPECT_EQ(parse_payment_request(arg("\"sep\""), arg("1000"), arg("\"r-1\"")), (PaymentRequest{"sep", 1000, "r-1"}));
  expect_argument_error(parse_payment_request(arg("\"sep\""), arg("\"1000\""), arg("absent")),
                        "argument `amountRial`: must be a whole number, got \"1000\"");
  expect_argument_error(parse_payment_request(arg("\"sep\""), arg("5"), arg("\" \"")), "argument `reference`: is empty");
}

// print_document's arguments, taken from one object as the command's row
// will take them.
Result<DocumentPrintRequest> read_document_request(const RawArg& arguments) {
  return parse_document_print_request(member(arguments, "target"), member(arguments, "document"),
                                      member(arguments, "paper"), member(arguments, "copies"),
                                      member(arguments, "raster"));
}

// Documents as base64: "%PDF-1.7\n", a PNG's and a JPEG's signatures.
#define PDF_B64 "JVBERi0xLjcK"
#define PNG_B64 "iVBORw0KGgo="
#define JPEG_B64 "/9j/4A=="
#define KITCHEN R"("target":{"kind":"printer","id":"Kitchen"})"
#define LAN R"("target":{"kind":"network","host":"192.168.1.50"})"

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(ParseDocumentPrintRequest, AcceptedRequests) {
  const auto pdf = bytes_of("%PDF-1.7\n");
  const std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  const std::vector<std::uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xE0};
  const RasterOptions defaults{.language = RasterLanguage::zpl, .dots = 8};
  struct Case {
    const char* arguments;
    DocumentPrintRequest expected;
  };
  const Case cases[] = {
      // The driver road: a printer's queue, a paper for HTML and images.
      {"{" KITCHEN R"(,"document":{"html":"<p>x</p>"},"paper":"receipt-80"})",
       {.target = PrinterTarget{"Kitchen"}, .document = HtmlDocument{"<p>x</p>"}, .paper = Paper::receipt_80}},
      {"{" KITCHEN R"(,"document":{"pdf":")" PDF_B64 R"("}})",
       {.target = PrinterTarget{"Kitchen"}, .document = PdfDocument{pdf, {}}}},
      {"{" KITCHEN R"(,"document":{"pdf":" JVBE\nRi0xLjcK==","pages":"1-3,5"},"paper":"a4","copies":99})",
       {.target = PrinterTarget{"Kitchen"},
        .document = PdfDocument{pdf, {{1, 3}, {5, 5}}},
        .paper = Paper::a4,
        .copies = 99}},
      {"{" KITCHEN R"(,"document":{"pdf":")" PDF_B64 R"(","pages":"1,2-2,3-99999,100000"}})",
       {.target = PrinterTarget{"Kitchen"}, .document = PdfDocument{pdf, {{1, 1}, {2, 2}, {3, 99999}, {100000, 100000}}}}},
      {"{" KITCHEN R"(,"document":{"image":")" PNG_B64 R"("},"paper":{"widthMm":57.5,"heightMm":10}})",
       {.target = PrinterTarget{"Kitchen"},
        .document = ImageDocument{ImageFormat::png, png},
        .paper = LabelSize{57.5, 10}}},
      {"{" KITCHEN R"(,"document":{"image":")" JPEG_B64 R"("},"paper":{"widthMm":1000,"heightMm":1e3},"copies":1})",
       {.target = PrinterTarget{"Kitchen"},
        .document = ImageDocument{ImageFormat::jpeg, jpeg},
        .paper = LabelSize{1000, 1000}}},
      // The raster road: a printer's queue may take one too, and the defaults.
      {"{" KITCHEN R"(,"document":{"image":"/9j/"},"raster":{"language":"zpl","dots":8}})",
       {.target = PrinterTarget{"Kitchen"},
        .document = ImageDocument{ImageFormat::jpeg, {0xFF, 0xD8, 0xFF}},
        .raster = defaults}},
      {"{" LAN R"(,"document":{"html":"<b>x</b>"},"copies":3,)"
       R"("raster":{"language":"escpos","dots":4096,"dpi":600,"heightDots":32000,"dither":"diffusion","cut":"none"}})",
       {.target = NetworkTarget{"192.168.1.50", 9100},
        .document = HtmlDocument{"<b>x</b>"},
        .copies = 3,
        .raster = RasterOptions{RasterLanguage::escpos, 4096, 600, 32000, Dither::diffusion, Cut::none}}},
      {R"({"target":{"kind":"serial","path":"/dev/ttyUSB0","baud":9600},"document":{"pdf":")" PDF_B64
       R"(","pages":"7"},"raster":{"language":"escpos","dots":576,"dpi":100,"heightDots":1,"cut":"full","dither":"threshold"}})",
       {.target = SerialTarget{"/dev/ttyUSB0", 9600},
        .document = PdfDocument{pdf, {{7, 7}}},
        .raster = RasterOptions{RasterLanguage::escpos, 576, 100, 1, Dither::threshold, Cut::full}}},
      // Null is absent, and members no reader names are ignored.
      {"{" KITCHEN R"(,"document":{"html":"x","pdf":null,"pages":null,"css":1},"paper":"a5",)"
       R"("copies":null,"raster":null,"priority":"high"})",
       {.target = PrinterTarget{"Kitchen"}, .document = HtmlDocument{"x"}, .paper = Paper::a5}},
      {"{" LAN R"(,"document":{"html":"x"},"paper":null,"raster":{"language":"zpl","dots":8,"dpi":null,"ink":"red"}})",
       {.target = NetworkTarget{"192.168.1.50", 9100}, .document = HtmlDocument{"x"}, .raster = defaults}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto request = read_document_request(arg(c.arguments));
    ASSERT_TRUE(request.has_value()) << request.error().message;
    EXPECT_EQ(*request, c.expected);
  }
}

TEST(ParseDocumentPrintRequest, Refusals) {
  struct Case {
    const char* arguments;
    const char* message;
  };
  const Case cases[] = {
      // Each argument alone, in the order they are read: the first fault decides.
      {"{}", "argument `target`: is required"},
      {"[1,2]", "argument `target`: is required"},
      {R"({"target":{"kind":"usb"},"document":5})", "argument `target.kind`: unknown kind `usb`"},
      {R"({"target":"Kitchen","document":{"html":"x"},"paper":"a4"})", "argument `target`: must be an object"},
      {"{" KITCHEN "}", "argument `document`: is required"},
      {"{" KITCHEN R"(,"document":"<p>x</p>","paper":5})", "argument `document`: must be an object"},
      {"{" KITCHEN R"(,"document":[{"html":"x"}]})", "argument `document`: must be an object"},
      {"{" KITCHEN R"(,"document":{}})", "argument `document`: takes exactly one of `html`, `pdf` and `image`"},
      {"{" KITCHEN R"(,"document":{"html":null,"pdf":null}})",
       "argument `document`: takes exactly one of `html`, `pdf` and `image`"},
      {"{" KITCHEN R"(,"document":{"html":"x","pdf":")" PDF_B64 R"("}})",
       "argument `document`: takes exactly one of `html`, `pdf` and `image`"},
      {"{" KITCHEN R"(,"document":{"html":"x","pdf":"","image":""}})",
       "argument `document`: takes exactly one of `html`, `pdf` and `image`"},
      {"{" KITCHEN R"(,"document":{"HTML":"x"}})", "argument `document`: takes exactly one of `html`, `pdf` and `image`"},
      {"{" KITCHEN R"(,"document":{"html":"x","pages":"1"}})", "argument `document.pages`: is taken only with `pdf`"},
      {"{" KITCHEN R"(,"document":{"image":")" PNG_B64 R"(","pages":"1"}})",
       "argument `document.pages`: is taken only with `pdf`"},
      {"{" KITCHEN R"(,"document":{"html":" \n\u00a0"}})", "argument `document.html`: is empty"},
      {"{" KITCHEN R"(,"document":{"html":5}})", "argument `document.html`: must be a string, got 5"},
      {"{" KITCHEN R"(,"document":{"html":{"a":[1,{"b":null}]}}})",
       "argument `document.html`: must be a string, got {\"a\":[1,{\"b\":null}]}"},
      // Base64 that is not, nothing, and the wrong kind of bytes.
      {"{" KITCHEN R"(,"document":{"pdf":5}})", "argument `document.pdf`: must be a base64 string, got 5"},
      {"{" KITCHEN R"(,"document":{"pdf":["JVBERi0xLjcK"]}})",
       "argument `document.pdf`: must be a base64 string, got [\"JVBERi0xLjcK\"]"},
      {"{" KITCHEN R"(,"document":{"pdf":"%PDF-1.7"}})", "argument `document.pdf`: is not base64: Invalid symbol 37, offset 0."},
      {"{" KITCHEN R"(,"document":{"pdf":"JVBERi0xLjcK-"}})",
       "argument `document.pdf`: is not base64: Invalid symbol 45, offset 12."},
      {"{" KITCHEN R"(,"document":{"pdf":""}})", "argument `document.pdf`: is empty"},
      {"{" KITCHEN R"(,"document":{"pdf":" ==== "}})", "argument `document.pdf`: is empty"},
      {"{" KITCHEN R"(,"document":{"pdf":")" PNG_B64 R"("}})",
       "argument `document.pdf`: is not a PDF: it does not start with `%PDF-`"},
      {"{" KITCHEN R"(,"document":{"pdf":"JVBERg=="}})",
       "argument `document.pdf`: is not a PDF: it does not start with `%PDF-`"},
      {"{" KITCHEN R"(,"document":{"image":")" PDF_B64 R"("},"paper":"a4"})",
       "argument `document.image`: is neither a PNG nor a JPEG"},
      {"{" KITCHEN R"(,"document":{"image":"PGh0bWw+"},"paper":"a4"})",
       "argument `document.image`: is neither a PNG nor a JPEG"},
      {"{" KITCHEN R"(,"document":{"image":"iVBORw0KGg=="},"paper":"a4"})",  // a PNG signature less its last byte
       "argument `document.image`: is neither a PNG nor a JPEG"},
      {"{" KITCHEN R"(,"document":{"image":"/9g="},"paper":"a4"})", "argument `document.image`: is neither a PNG nor a JPEG"},
      {"{" KITCHEN R"(,"document":{"image":"===="}})", "argument `document.image`: is empty"},
      {"{" KITCHEN R"(,"document":{"image":true}})", "argument `document.image`: must be a base64 string, got true"},
      // Page lists.
      {"{" KITCHEN R"(,"document":{"pdf":")" PDF_B64 R"(","pages":5}})",
       "argument `document.pages`: must be a string, got 5"},
      {"{" KITCHEN R"(,"document":{"pdf":")" PDF_B64 R"(","pages":[1,2]}})",
       "argument `document.pages`: must be a string, got [1,2]"},
      {"{" KITCHEN R"(,"document":{"pdf":")" PDF_B64 R"(","pages":" "}})", "argument `document.pages`: is empty"},
      {"{" KITCHEN R"(,"document":{"pdf":")" PDF_B64 R"(","pages":"0"}})",
       "argument `document.pages`: part 1 names page 0: pages count from 1"},
      {"{" KITCHEN R"(,"document":{"pdf":")" PDF_B64 R"(","pages":"0-2"}})",
       "argument `document.pages`: part 1 names page 0: pages count from 1"},
      {"{" KITCHEN R"(,"document":{"pdf":")" PDF_B64 R"(","pages":"3-1"}})",
       "argument `document.pages`: part 1 (`3-1`) runs backwards"},
      {"{" KITCHEN R"(,"document":{"pdf":")" PDF_B64 R"(","pages":"1,1"}})",
       "argument `document.pages`: part 2 (`1`) is not after page 1: pages go in increasing order, each once"},
      {"{" KITCHEN R"(,"document":{"pdf":")" PDF_B64 R"(","pages":"2,1"}})",
       "argument `document.pages`: part 2 (`1`) is not after page 2: pages go in increasing order, each once"},
      {"{" KITCHEN R"(,"document":{"pdf":")" PDF_B64 R"(","pages":"1-3,3-4"}})",
       "argument `document.pages`: part 2 (`3-4`) is not after page 3: pages go in increasing order, each once"},
      {"{" KITCHEN R"(,"document":{"pdf":")" PDF_B64 R"(","pages":"5-9,2"}})",
       "argument `document.pages`: part 2 (`2`) is not after page 9: pages go in increasing order, each once"},
      {"{" KITCHEN R"(,"document":{"pdf":")" PDF_B64 R"(","pages":"1,,2"}})",
       "argument `document.pages`: part 2 is empty"},
      {"{" KITCHEN R"(,"document":{"pdf":")" PDF_B64 R"(","pages":",1"}})",
       "argument `document.pages`: part 1 is empty"},
      {"{" KITCHEN R"(,"document":{"pdf":")" PDF_B64 R"(","pages":"1,"}})",
       "argument `document.pages`: part 2 is empty"},
      {"{" KITCHEN R"(,"document":{"pdf":")" PDF_B64 R"(","pages":"100001"}})",
       "argument `document.pages`: part 1 names a page beyond 100000"},
      {"{" KITCHEN R"(,"document":{"pdf":")" PDF_B64 R"(","pages":"2-99999999999999999999999999"}})",
       "argument `document.pages`: part 1 names a page beyond 100000"},
      {"{" KITCHEN R"(,"document":{"pdf":")" PDF_B64 R"(","pages":"18446744073709551621"}})",  // 2^64 + 5
       "argument `document.pages`: part 1 names a page beyond 100000"},
      // Paper: a name print_html takes, or a label's size in numbers.
      {"{" KITCHEN R"(,"document":{"html":"x"},"paper":"A4"})", "argument `paper`: unknown paper `A4`"},
      {"{" KITCHEN R"(,"document":{"html":"x"},"paper":"  "})", "argument `paper`: is empty"},
      {"{" KITCHEN R"(,"document":{"html":"x"},"paper":80})",
       R"(argument `paper`: must be a paper's name or {"widthMm", "heightMm"}, got 80)"},
      {"{" KITCHEN R"(,"document":{"html":"x"},"paper":["a4"]})",
       R"(argument `paper`: must be a paper's name or {"widthMm", "heightMm"}, got ["a4"])"},
      {"{" KITCHEN R"(,"document":{"html":"x"},"paper":{}})", "argument `paper.widthMm`: is required"},
      {"{" KITCHEN R"(,"document":{"html":"x"},"paper":{"widthMm":50}})", "argument `paper.heightMm`: is required"},
      {"{" KITCHEN R"(,"document":{"html":"x"},"paper":{"widthMm":9.99,"heightMm":50}})",
       "argument `paper.widthMm`: must be between 10 and 1000, got 9.99"},
      {"{" KITCHEN R"(,"document":{"html":"x"},"paper":{"widthMm":50,"heightMm":1000.0001}})",
       "argument `paper.heightMm`: must be between 10 and 1000, got 1000.0001"},
      {"{" KITCHEN R"(,"document":{"html":"x"},"paper":{"widthMm":-50,"heightMm":50}})",
       "argument `paper.widthMm`: must be between 10 and 1000, got -50"},
      {"{" KITCHEN R"(,"document":{"html":"x"},"paper":{"widthMm":50,"heightMm":1e300}})",
       "argument `paper.heightMm`: must be between 10 and 1000, got 1e+300"},
      {"{" KITCHEN R"(,"document":{"html":"x"},"paper":{"widthMm":18446744073709551616,"heightMm":50}})",
       "argument `paper.widthMm`: must be between 10 and 1000, got 1.8446744073709552e+19"},
      {"{" KITCHEN R"(,"document":{"html":"x"},"paper":{"widthMm":"50","heightMm":50}})",
       "argument `paper.widthMm`: must be a number, got \"50\""},
      {"{" KITCHEN R"(,"document":{"html":"x"},"paper":{"widthMm":50,"heightMm":true}})",
       "argument `paper.heightMm`: must be a number, got true"},
      {"{" KITCHEN R"(,"document":{"html":"x"},"paper":{"widthMm":50,"heightMm":{"mm":50}}})",
       "argument `paper.heightMm`: must be a number, got {\"mm\":50}"},
      // Copies.
      {"{" KITCHEN R"(,"document":{"html":"x"},"paper":"a4","copies":0})",
       "argument `copies`: must be between 1 and 99, got 0"},
      {"{" KITCHEN R"(,"document":{"html":"x"},"paper":"a4","copies":100})",
       "argument `copies`: must be between 1 and 99, got 100"},
      {"{" KITCHEN R"(,"document":{"html":"x"},"paper":"a4","copies":257})",
       "argument `copies`: must be between 1 and 99, got 257"},
      {"{" KITCHEN R"(,"document":{"html":"x"},"paper":"a4","copies":2.5})",
       "argument `copies`: must be a whole number, got 2.5"},
      {"{" KITCHEN R"(,"document":{"html":"x"},"paper":"a4","copies":-1})",
       "argument `copies`: must be a whole number, got -1"},
      {"{" KITCHEN R"(,"document":{"html":"x"},"paper":"a4","copies":"2"})",
       "argument `copies`: must be a whole number, got \"2\""},
      {"{" KITCHEN R"(,"document":{"html":"x"},"paper":"a4","copies":18446744073709551616})",
       "argument `copies`: must be a whole number, got 1.8446744073709552e+19"},
      // Raster.
      {"{" LAN R"(,"document":{"html":"x"},"raster":"escpos"})", "argument `raster`: must be an object"},
      {"{" LAN R"(,"document":{"html":"x"},"raster":{}})", "argument `raster.language`: is required"},
      {"{" LAN R"(,"document":{"html":"x"},"raster":{"language":"pcl","dots":8}})",
       "argument `raster.language`: unknown language `pcl`"},
      {"{" LAN R"(,"document":{"html":"x"},"raster":{"language":"ZPL","dots":8}})",
       "argument `raster.language`: unknown language `ZPL`"},
      {"{" LAN R"(,"document":{"html":"x"},"raster":{"language":["zpl"],"dots":8}})",
       "argument `raster.language`: must be a string, got [\"zpl\"]"},
      {"{" LAN R"(,"document":{"html":"x"},"raster":{"language":"zpl"}})", "argument `raster.dots`: is required"},
      {"{" LAN R"(,"document":{"html":"x"},"raster":{"language":"zpl","dots":3}})",
       "argument `raster.dots`: must be between 8 and 4096, got 3"},
      {"{" LAN R"(,"document":{"html":"x"},"raster":{"language":"zpl","dots":4097}})",
       "argument `raster.dots`: must be between 8 and 4096, got 4097"},
      {"{" LAN R"(,"document":{"html":"x"},"raster":{"language":"zpl","dots":65544}})",  // 8 once cut to 16 bits
       "argument `raster.dots`: must be between 8 and 4096, got 65544"},
      {"{" LAN R"(,"document":{"html":"x"},"raster":{"language":"zpl","dots":576.5}})",
       "argument `raster.dots`: must be a whole number, got 576.5"},
      {"{" LAN R"(,"document":{"html":"x"},"raster":{"language":"zpl","dots":1e10}})",
       "argument `raster.dots`: must be a whole number, got 10000000000.0"},
      {"{" LAN R"(,"document":{"html":"x"},"raster":{"language":"zpl","dots":8,"dpi":99}})",
       "argument `raster.dpi`: must be between 100 and 600, got 99"},
      {"{" LAN R"(,"document":{"html":"x"},"raster":{"language":"zpl","dots":8,"dpi":601}})",
       "argument `raster.dpi`: must be between 100 and 600, got 601"},
      {"{" LAN R"(,"document":{"html":"x"},"raster":{"language":"zpl","dots":8,"dpi":"203"}})",
       "argument `raster.dpi`: must be a whole number, got \"203\""},
      {"{" LAN R"(,"document":{"html":"x"},"raster":{"language":"zpl","dots":8,"heightDots":0}})",
       "argument `raster.heightDots`: must be between 1 and 32000, got 0"},
      {"{" LAN R"(,"document":{"html":"x"},"raster":{"language":"zpl","dots":8,"heightDots":32001}})",
       "argument `raster.heightDots`: must be between 1 and 32000, got 32001"},
      {"{" LAN R"(,"document":{"html":"x"},"raster":{"language":"zpl","dots":8,"dither":"none"}})",
       "argument `raster.dither`: unknown dither `none`"},
      {"{" LAN R"(,"document":{"html":"x"},"raster":{"language":"zpl","dots":8,"cut":"half"}})",
       "argument `raster.cut`: unknown cut `half`"},
      {"{" LAN R"(,"document":{"html":"x"},"raster":{"language":"zpl","dots":8,"cut":false}})",
       "argument `raster.cut`: must be a string, got false"},
      // Then how they go together.
      {"{" LAN R"(,"document":{"pdf":")" PDF_B64 R"("}})", "argument `raster`: is required for a `network` target"},
      {R"({"target":{"kind":"serial","path":"COM3","baud":9600},"document":{"html":"x"},"paper":"receipt-80"})",
       "argument `raster`: is required for a `serial` target"},
      {"{" LAN R"(,"document":{"html":"x"},"paper":"receipt-80","raster":{"language":"escpos","dots":576}})",
       "argument `paper`: is not taken with `raster`: its dots set the size"},
      {"{" KITCHEN R"(,"document":{"pdf":")" PDF_B64 R"("},"paper":{"widthMm":50,"heightMm":30},)"
       R"("raster":{"language":"zpl","dots":400}})",
       "argument `paper`: is not taken with `raster`: its dots set the size"},
      {"{" KITCHEN R"(,"document":{"html":"x"}})", "argument `paper`: is required for HTML without `raster`"},
      {"{" KITCHEN R"(,"document":{"image":")" PNG_B64 R"("}})",
       "argument `paper`: is required for an image without `raster`"},
      // A fault of an argument's own comes before how they go together.
      {"{" LAN R"(,"document":{"html":"x"},"paper":"receipt-80","raster":{"language":"zpl","dots":3}})",
       "argument `raster.dots`: must be between 8 and 4096, got 3"},
      {"{" LAN R"(,"document":{"html":"x"},"copies":0})", "argument `copies`: must be between 1 and 99, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    expect_argument_error(read_document_request(arg(c.arguments)), c.message);
  }
  // Parts that are no page number: spaces, signs, fractions, leading zeros,
  // other digits (Arabic-Indic one), half ranges.
  for (const char* pages : {"1, 2", " 1", "1 ", "1 -3", "+1", "-3", "3-", "1-2-3", "1.5", "01", "1-02", "0x10",
                            "\u0661", "1;2", "a"}) {
    SCOPED_TRACE(pages);
    const std::string_view text(pages);
    const std::string part = text.starts_with("1,") ? "2" : "1";
    expect_argument_error(parse_page_list(base::Json(pages)),
                          "argument `document.pages`: part " + part + " is not a page or a range such as `1-3`");
  }
}

// Arguments built in code may hold what JSON text cannot: a NaN or an
// infinity is no size, and a signed integer that is not negative is whole.
TEST(ParseDocumentPrintRequest, ValuesBuiltInCode) {
  const auto with_label = [](base::Json width) {
    return read_document_request(base::Json{{"target", {{"kind", "printer"}, {"id", "K"}}},
                                            {"document", {{"html", "x"}}},
                                            {"paper", {{"widthMm", std::move(width)}, {"heightMm", 50}}}});
  };
  expect_argument_error(with_label(std::nan("")), "argument `paper.widthMm`: must be between 10 and 1000, got null");
  expect_argument_error(with_label(std::numeric_limits<double>::infinity()),
                        "argument `paper.widthMm`: must be between 10 and 1000, got null");
  expect_argument_error(with_label(std::int64_t{-50}), "argument `paper.widthMm`: must be between 10 and 1000, got -50");
  const auto label = with_label(std::int64_t{50});
  ASSERT_TRUE(label.has_value()) << label.error().message;
  EXPECT_EQ(label->paper, PageSize(LabelSize{50, 50}));

  const auto raster = read_document_request(
      base::Json{{"target", {{"kind", "network"}, {"host", "127.0.0.1"}, {"port", 9100}}},
                 {"document", {{"html", "x"}}},
                 {"copies", 2},
                 {"raster", {{"language", "escpos"}, {"dots", 576}, {"heightDots", short{800}}}}});
  ASSERT_TRUE(raster.has_value()) << raster.error().message;
  EXPECT_EQ(raster->copies, 2);
  EXPECT_EQ(raster->raster, (RasterOptions{.dots = 576, .height_dots = 800}));
}

// The bound is on the decoded bytes, so it holds however the base64 is spread.
TEST(ParseDocumentPrintRequest, DocumentBytesAreBounded) {
  const auto document = [](std::string_view kind, std::string_view start, std::size_t size) {
    std::string bytes(start);
    bytes.resize(size, '\0');
    return base::Json{{"target", {{"kind", "printer"}, {"id", "K"}}},
                      {"document", {{kind, test_support::base64(bytes)}}},
                      {"paper", "a4"}};
  };
  const auto largest = read_document_request(document("pdf", "%PDF-", MAX_DOCUMENT_BYTES));
  ASSERT_TRUE(largest.has_value()) << largest.error().message;
  EXPECT_EQ(std::get<PdfDocument>(largest->document).bytes.size(), MAX_DOCUMENT_BYTES);
  expect_argument_error(read_document_request(document("pdf", "%PDF-", MAX_DOCUMENT_BYTES + 1)),
                        "argument `document.pdf`: must be at most 25165824 bytes once decoded, got 25165825");
  expect_argument_error(read_document_request(document("image", "\xFF\xD8\xFF", MAX_DOCUMENT_BYTES + 3)),
                        "argument `document.image`: must be at most 25165824 bytes once decoded, got 25165827");
}

TEST(Member, MissingNullAndNonObjectAreAbsent) {
  const auto object = arg(R"({"a":null,"b":1})");
  EXPECT_FALSE(member(object, "a").has_value());
  EXPECT_FALSE(member(object, "c").has_value());
  EXPECT_EQ(member(object, "b"), base::Json(1));
  EXPECT_FALSE(member(arg("[1]"), "b").has_value());
  EXPECT_FALSE(member(std::nullopt, "b").has_value());
}

}  // namespace
}  // namespace corvane::bridge
