// A small blocking HTTPS client for the updater: GET (and HEAD for the support report), TLS always
// verified, redirects followed within https, the system's proxy settings.
// libcurl on Linux (http_client_curl.cpp, proxies from the environment);
// WinHTTP on Windows (http_client_winhttp.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::updater {

struct HttpLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(15)};
  std::chrono::milliseconds total{std::chrono::seconds(60)};
  // A transfer slower than `low_speed_bytes` per second for `low_speed_time` is abandoned.
  std::size_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{30};
  std::size_t max_body_bytes = 1024 * 1024;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::uint8_t> body;
};

struct HttpClientOptions {
  std::string user_agent;
  // Test builds only: certificates to trust instead of the system's. WinHTTP
  // trusts exactly the file's first certificate, and only in builds made with
  // CORVANE_TRUST_TEST_CERTIFICATE; other builds fail every request.
  std::optional<std::filesystem::path> ca_file;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Blocks until the answer is in (any status), or fails with a short text:
  // the transport's own description, "the answer is larger than N bytes",
  // "cancelled: the program is ending". Call it on a blocking-pool thread.
  virtual std::expected<HttpResponse, std::string> get(const std::string& url, const HttpLimits& limits) = 0;

  // The same for a HEAD request: the status, no body. A client without its
  // own asks with GET (WinHTTP's, for now), which answers the same question.
  virtual std::expected<HttpResponse, std::string> head(const std::string& url, const HttpLimits& limits) {
    return get(url, limits);
  }

  // Refuses new requests, aborts those in flight and waits up to `limit`
  // for them to return. Callable from any thread, more than once.
  virtual void shut_down(std::chrono::milliseconds limit) = 0;
};

std::shared_ptr<HttpClient> make_http_client(HttpClientOptions options);

}  // namespace corvane::updater
