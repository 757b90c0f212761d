// The URL parser and the origin policy built on it, on any text: a panel
// address, a page address the guard checks, a link the page follows.
#include <algorithm>
#include <string>

#include "base/url.h"
#include "bridge/origins.h"
#include "fuzz_support.h"
#include "panel_origins.h"

namespace corvane::fuzz {
namespace {

using base::Url;

bool is_tuple_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

void check_parsed(const Url& url) {
  const std::string& href = url.href();
  // Every byte outside printable ASCII is percent-encoded or mapped to ASCII.
  expect(std::ranges::all_of(href, [](char c) { return c >= 0x20 && c <= 0x7E; }), "href is printable ASCII");
  expect(href.starts_with(url.protocol()) && url.protocol() == std::string(url.scheme()) + ":",
         "href begins with the scheme");
  expect(url.pathname().size() <= href.size() && url.host().size() <= href.size(), "components lie inside href");
  (void)url.username();
  (void)url.password();
  (void)url.port();
  (void)url.search();
  (void)url.hash();
  (void)url.is_special();
  (void)url.has_opaque_path();

  // Serialising and parsing again changes nothing.
  const auto again = Url::parse(href);
  expect(again.has_value(), "href parses again");
  expect(again->href() == href, "href is stable through a second parse");

  const auto origin = url.tuple_origin();
  expect(bridge::origin_text(url) == origin, "origin_text is the tuple origin");
  expect(url.origin() == origin.value_or("null"), "origin() is the tuple origin or null");
  expect(again->tuple_origin() == origin, "the origin is stable through a second parse");
  if (origin) {
    const auto origin_url = Url::parse(*origin);
    expect(origin_url.has_value(), "an origin parses as a URL");
    expect(origin_url->tuple_origin() == origin, "an origin is its own origin");
    expect(is_tuple_scheme(origin_url->scheme()), "only http(s), ws(s) and ftp have a tuple origin");
  }

  static const Url production = *Url::parse(bridge::PANEL_ORIGINS[0]);
  const auto verdict = bridge::navigation_verdict(production, url);
  if (verdict == bridge::NavigationVerdict::Stay && url.scheme() != "about") {
    expect(origin == std::string(bridge::PANEL_ORIGINS[0]) || origin == std::string(bridge::AUTH_ORIGIN),
           "only the chosen panel, the sign-in service and about: stay in the window");
  }
}

std::optional<std::string> href_of(std::string_view input, const Url* base) {
  const auto url = Url::parse(input, base);
  if (!url) return std::nullopt;
  return url->href();
}

void check(std::string_view input, const Url* base) {
  const auto url = Url::parse(input, base);
  if (!url) {
    expect(!url.error().empty(), "a refusal gives its reason");
  } else {
    check_parsed(*url);
  }
  const auto href = url ? std::optional(url->href()) : std::nullopt;

  // The parser drops C0 controls and spaces at both ends, and tabs and line
  // breaks anywhere.
  expect(href_of(" \x01" + std::string(input) + "\x1F ", base) == href, "controls and spaces at the ends do not count");
  std::string with_tab(input);
  auto middle = with_tab.size() / 2;  // between two UTF-8 sequences, not inside one
  while (middle > 0 && (static_cast<unsigned char>(with_tab[middle]) & 0xC0) == 0x80) --middle;
  with_tab.insert(middle, "\t");
  expect(href_of(with_tab, base) == href, "a tab anywhere does not count");

  // A URL with a scheme of its own ignores a base of another scheme.
  if (base) {
    const auto absolute = Url::parse(input);
    if (absolute && absolute->scheme() != base->scheme()) {
      expect(href == absolute->href(), "a base of another scheme does not count");
    }
  }
}

std::string percent_decoded(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool has_dot_segment(std::string_view path) {
  for (const std::string_view segment : {"/./", "/../"}) {
    if (path.find(segment) != std::string_view::npos) return true;
  }
  return path.ends_with("/.") || path.ends_with("/..");
}

void check_file_path(std::string_view path) {
  const auto file = Url::from_file_path(path);
  if (!file) return;
  expect(file->scheme() == "file", "a file path becomes a file: URL");
  check_parsed(*file);
  // Every byte of a POSIX name survives; only dot segments are resolved.
  if (path.starts_with('/') && !has_dot_segment(path)) {
    expect(percent_decoded(file->pathname()) == path, "a POSIX path reads back from its file: URL");
  }
}

}  // namespace
}  // namespace corvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const std::string_view input = fuzz::as_text(data, size);
  fuzz::check(input, nullptr);
  // "base\nrelative": the parser drops line breaks inside a URL, so the first
  // one is free to separate the two.
  if (const auto parts = fuzz::split_once(input, '\n')) {
    if (const auto base = base::Url::parse(parts->first)) fuzz::check(parts->rest, &*base);
  }

  fuzz::check_file_path(input);

  if (const auto panel = bridge::resolve_panel(input)) {
    fuzz::expect(fuzz::is_panel_url(panel->href()), "a resolved panel is a panel origin with path /");
  }
  const auto guard = bridge::ensure_panel_origin(std::string(input));
  if (guard) {
    const auto page = base::Url::parse(input);
    fuzz::expect(page && page->tuple_origin() && fuzz::is_panel_origin(*page->tuple_origin()),
                 "the guard admits panel origins only");
  }
  return 0;
}
