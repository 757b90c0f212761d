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

void check(std::string_view input, const Url* base) {
  const auto url = Url::parse(input, base);
  if (!url) {
    expect(!url.error().empty(), "a refusal gives its reason");
    return;
  }
  check_parsed(*url);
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

  if (const auto file = base::Url::from_file_path(input)) {
    fuzz::expect(file->scheme() == "file", "a file path becomes a file: URL");
    fuzz::check_parsed(*file);
  }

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
