// Conformance of the URL parser with the web-platform-tests URL data, plus the
// file-path and origin behaviour the panel policy and print job rely on.
#include "base/url.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::base {
namespace {

using nlohmann::json;

// The data file named by `variable`, else the compiled-in default; nothing
// when neither exists.
std::optional<std::filesystem::path> locate_data(const char* variable, const std::filesystem::path& fallback) {
  if (const char* from_environment = std::getenv(variable); from_environment != nullptr && *from_environment != '\0') {
    if (std::filesystem::exists(from_environment)) return std::filesystem::path(from_environment);
  }
  if (std::filesystem::exists(fallback)) return fallback;
  return std::nullopt;
}

json load_json(const std::filesystem::path& path) {
  std::ifstream stream(path);
  return json::parse(stream, nullptr, /*allow_exceptions=*/false);
}

// Parses from an exact-size heap copy without a terminator, so a sanitizer
// reports any read past the end of the input.
std::expected<Url, std::string> parse_exact_copy(std::string_view text, const Url* base = nullptr) {
  const auto bytes = std::make_unique_for_overwrite<char[]>(text.size());
  std::memcpy(bytes.get(), text.data(), text.size());
  return Url::parse(std::string_view(bytes.get(), text.size()), base);
}

struct Getter {
  const char* field;
  std::string (*read)(const Url&);
};

constexpr Getter kGetters[] = {
    {"href", [](const Url& url) { return url.href(); }},
    {"origin", [](const Url& url) { return url.origin(); }},
    {"protocol", [](const Url& url) { return url.protocol(); }},
    {"username", [](const Url& url) { return std::string(url.username()); }},
    {"password", [](const Url& url) { return std::string(url.password()); }},
    {"host", [](const Url& url) { return url.host(); }},
    {"hostname", [](const Url& url) { return std::string(url.hostname()); }},
    {"port", [](const Url& url) { return url.port(); }},
    {"pathname", [](const Url& url) { return std::string(url.pathname()); }},
    {"search", [](const Url& url) { return url.search(); }},
    {"hash", [](const Url& url) { return url.hash(); }},
};

TEST(UrlConformance, WebPlatformTestsUrlData) {
  const char* const variable = "CORVANE_URL_TESTDATA";
  const std::filesystem::path fallback = CORVANE_DEFAULT_URL_TESTDATA;
  const auto path = locate_data(variable, fallback);
  if (!path) GTEST_SKIP() << "no URL test data: set " << variable << " or provide " << fallback;
  const json cases = load_json(*path);
  ASSERT_TRUE(cases.is_array()) << *path << " is not a JSON array";

  std::size_t checked = 0;
  for (const json& test : cases) {
    if (!test.is_object()) continue;  // strings are comments
    ++checked;
    const auto input = test.at("input").get<std::string>();
    const json base_text = test.value("base", json());
    const bool expect_failure = test.value("failure", false);
    SCOPED_TRACE("input " + json(input).dump() + " base " + base_text.dump());

    std::optional<Url> base;
    if (base_text.is_string()) {
      auto parsed_base = parse_exact_copy(base_text.get<std::string>());
      if (!parsed_base) {
        EXPECT_TRUE(expect_failure) << "base does not parse: " << parsed_base.error();
        continue;
      }
      base = std::move(*parsed_base);
    }

    const auto url = parse_exact_copy(input, base ? &*base : nullptr);
    if (expect_failure) {
      EXPECT_FALSE(url.has_value()) << "expected failure, got " << url->href();
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "expected " << test.value("href", "") << ", failed: " << url.error();
      continue;
    }
    for (const auto& getter : kGetters) {
      if (!test.contains(getter.field)) continue;
      EXPECT_EQ(getter.read(*url), test.at(getter.field).get<std::string>()) << getter.field;
    }
    // The shell stores and compares serialised URLs, so they must read back unchanged.
    const auto reparsed = parse_exact_copy(url->href());
    EXPECT_TRUE(reparsed && reparsed->href() == url->href()) << "href does not read back: " << url->href();
  }
  EXPECT_GT(checked, 0u) << *path << " holds no cases";
}

// Host-to-ASCII cases, run through the URL parser as browsers run them.
// Disabled: ICU 72 carries the Unicode 15.0 IDNA mapping table, and 7 cases
// (U+1E9E twice, U+180E, U+206B, U+04C0, U+2183, U+36FC) expect the 16.0 one.
// Run with --gtest_also_run_disabled_tests after an ICU upgrade.
TEST(UrlConformance, DISABLED_WebPlatformTestsToAsciiData) {
  const char* const variable = "CORVANE_URL_TOASCII_TESTDATA";
  const std::filesystem::path fallback =
      std::filesystem::path(CORVANE_DEFAULT_URL_TESTDATA).parent_path() / "toascii.json";
  const auto path = locate_data(variable, fallback);
  if (!path) GTEST_SKIP() << "no host-to-ASCII test data: set " << variable << " or provide " << fallback;
  const json cases = load_json(*path);
  ASSERT_TRUE(cases.is_array()) << *path << " is not a JSON array";

  std::size_t checked = 0;
  for (const json& test : cases) {
    if (!test.is_object()) continue;
    ++checked;
    const auto input = test.at("input").get<std::string>();
    const json& output = test.at("output");
    SCOPED_TRACE("host " + json(input).dump());

    const auto url = parse_exact_copy("https://" + input + "/x");
    if (output.is_null()) {
      EXPECT_FALSE(url.has_value()) << "expected failure, got " << url->href();
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "expected " << output.dump() << ", failed: " << url.error();
      continue;
    }
    EXPECT_EQ(url->hostname(), output.get<std::string>());
    EXPECT_EQ(url->pathname(), "/x");
  }
  EXPECT_GT(checked, 0u) << *path << " holds no cases";
}

TEST(UrlFromFilePath, EncodesNamesAndRejectsRelativePaths) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> href;  // nothing: an error
  };
  const Case cases[] = {
      {"/a b/c.html", "file:///a%20b/c.html"},
      {"/tmp/job #1?.html", "file:///tmp/job%20%231%3F.html"},
      {"/tmp/100%.html", "file:///tmp/100%25.html"},
      {"/tmp/%41.html", "file:///tmp/%2541.html"},
      {"/tmp/caf\xC3\xA9.html", "file:///tmp/caf%C3%A9.html"},
      {"/tmp/tab\there ", "file:///tmp/tab%09here%20"},
      {"/tmp/back\\slash", "file:///tmp/back%5Cslash"},
      {"/C|/x", "file:///C%7C/x"},
      {"C:\\Users\\x\\job.html", "file:///C:/Users/x/job.html"},
      {"c:/Users/x y/#1.html", "file:///c:/Users/x%20y/%231.html"},
      {"C:\\", "file:///C:/"},
      {"\\\\?\\D:\\spool\\r.pdf", "file:///D:/spool/r.pdf"},
      {"\\\\printsrv\\share\\r.pdf", "file://printsrv/share/r.pdf"},
      {"\\\\?\\UNC\\printsrv\\share\\r.pdf", "file://printsrv/share/r.pdf"},
      {"relative/job.html", std::nullopt},
      {"job.html", std::nullopt},
      {"C:job.html", std::nullopt},
      {"", std::nullopt},
      {std::string_view("/a\0b", 4), std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(json(std::string(test.path)).dump());
    const auto url = Url::from_file_path(test.path);
    if (!test.href) {
      EXPECT_FALSE(url.has_value()) << url->href();
      continue;
    }
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->href(), *test.href);
  }
}

TEST(UrlOrigin, TupleOriginsAndOpaqueOnes) {
  struct Case {
    std::string_view input;
    std::optional<std::string_view> tuple_origin;
  };
  const Case cases[] = {
      {"https://panel.corvane.io:443/orders", "https://panel.corvane.io"},
      {"https://panel.corvane.io:8443/orders", "https://panel.corvane.io:8443"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"wss://live.corvane.io/feed", "wss://live.corvane.io"},
      {"HTTPS://Panel.CORVANE.io/", "https://panel.corvane.io"},
      {"https://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example"},
      {"https://user:secret@panel.corvane.io/", "https://panel.corvane.io"},
      {"blob:https://panel.corvane.io/5d1c", "https://panel.corvane.io"},
      {"blob:http://localhost:3000/5d1c", "http://localhost:3000"},
      {"blob:ws://panel.corvane.io/5d1c", std::nullopt},
      {"blob:d3958f5c-0777", std::nullopt},
      {"about:blank", std::nullopt},
      {"file:///C:/receipt.html", std::nullopt},
      {"data:text/html,<p>hi</p>", std::nullopt},
      {"corvane-print://job/7", std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.input);
    const auto url = Url::parse(test.input);
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->tuple_origin(), test.tuple_origin);
    EXPECT_EQ(url->origin(), test.tuple_origin.value_or("null"));
  }
}

TEST(UrlParse, FailureReasonsAreReadable) {
  struct Case {
    std::string_view input;
    std::string_view reason;
  };
  const Case cases[] = {
      {"orders/7", "relative URL without a base"},
      {"https://panel.corvane.io:99999/", "invalid port number"},
      {"https://[::1/", "invalid IPv6 address"},
      {"http://1.2.3.300/", "invalid IPv4 address"},
      {"https://a<b/", "invalid domain character"},
      {"https:///", "empty host"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.input);
    const auto url = Url::parse(test.input);
    ASSERT_FALSE(url.has_value()) << url->href();
    EXPECT_EQ(url.error(), test.reason);
  }
}

}  // namespace
}  // namespace corvane::base
