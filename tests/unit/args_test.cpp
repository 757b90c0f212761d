#include <gtest/gtest.h>

#include <limits>

#include "bridge/args.h"
#include "test_json.h"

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
