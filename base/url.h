// A WHATWG URL parser: what the panel policy needs to compare origins exactly
// as the web view does, and what the print job needs to turn a file path
// into a file: URL.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::base {

class Url {
public:
  // Parses `input` against an optional base URL. On failure the error is a
  // short lower-case reason such as "relative URL without a base".
  static std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

  // An absolute path, POSIX ("/home/a/b.html") or Windows ("C:\\a\\b.html"),
  // as a file: URL with every byte that needs it percent-encoded.
  static std::expected<Url, std::string> from_file_path(std::string_view absolute_path);

  const std::string& href() const { return serialization_; }
  std::string_view scheme() const;  // "https", without the colon
  std::string protocol() const;     // "https:"
  std::string_view username() const;
  std::string_view password() const;
  std::string host() const;          // hostname, then ":port" when a port is set
  std::string_view hostname() const; // empty when there is no host
  std::string port() const;          // empty when the port is absent or the scheme's default
  std::string_view pathname() const;
  std::string search() const;        // "?query", or empty when the query is absent or empty
  std::string hash() const;          // "#fragment", or empty when absent or empty

  bool is_special() const;
  bool has_opaque_path() const;

  // The ASCII serialisation of a tuple origin ("https://host[:port]"), or
  // nothing when the origin is opaque (about:, data:, file:, custom schemes).
  std::optional<std::string> tuple_origin() const;
  // The origin as the web platform serialises it: the tuple origin, or "null".
  std::string origin() const;

private:
  // Builds instances and reads a base URL's components (url.cpp).
  friend class UrlParser;

  // Offsets into serialization_, in the style of a parsed URL record.
  std::string serialization_;
  std::uint32_t scheme_end_ = 0;     // index of ':' after the scheme
  std::uint32_t username_end_ = 0;   // ':' before the password, '@', or host_start_
  std::uint32_t host_start_ = 0;
  std::uint32_t host_end_ = 0;       // the port, if any, runs from here to path_start_
  std::optional<std::uint16_t> port_;
  std::uint32_t path_start_ = 0;
  std::optional<std::uint32_t> query_start_;     // index of '?'
  std::optional<std::uint32_t> fragment_start_;  // index of '#'
  bool has_host_ = false;
  bool opaque_path_ = false;
  bool special_ = false;
};

}  // namespace corvane::base
