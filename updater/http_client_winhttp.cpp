// The HTTPS client on WinHTTP, in its asynchronous mode: each step of a
// transfer completes through a callback while the calling thread waits with
// its own limits (total time, low speed, the program's end). Closing the
// request handle is the one way to abandon a step in flight, and WinHTTP
// allows it only for asynchronous requests.
#include <windows.h>

#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>

#include <fmt/format.h>

#include "base/handle.h"
#include "base/url.h"
#include "base/utf16.h"
#include "corvane/deployment.h"
#include "updater/http_client.h"

namespace corvane::updater {
namespace {

using Clock = std::chrono::steady_clock;
using base::utf8_to_utf16;

using Internet = base::PointerHandle<void, WinHttpCloseHandle>;
using Certificate = base::PointerHandle<const CERT_CONTEXT, CertFreeCertificateContext>;

constexpr int max_redirects = 5;
constexpr std::string_view cancelled = "cancelled: the program is ending";
constexpr DWORD read_size = 64 * 1024;

// What WinHTTP's callbacks report about one request. The waiting thread and
// the callbacks each hold it; the callbacks' reference goes when WinHTTP
// closes the handle, so the read buffer outlives any read still in flight.
struct Exchange {
  std::mutex mutex;
  std::condition_variable changed;
  // Each step's completion; the waiter clears its flag before starting the step.
  bool sent = false;
  bool headers = false;
  bool data_checked = false;
  bool read_done = false;
  DWORD available = 0;
  DWORD bytes_read = 0;
  std::optional<DWORD> error;  // a step failed with this WinHTTP error
  DWORD secure_failure = 0;    // why the server's certificate was refused
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(read_size);
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD info_length) {
  if (context == 0) return;
  auto* const holder = reinterpret_cast<std::shared_ptr<Exchange>*>(context);
  Exchange& exchange = **holder;
  {
    const std::lock_guard lock(exchange.mutex);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        exchange.sent = true;
        break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        exchange.headers = true;
        break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        exchange.available = *static_cast<const DWORD*>(info);
        exchange.data_checked = true;
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        exchange.bytes_read = info_length;
        exchange.read_done = true;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        exchange.error = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
        break;
      case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        exchange.secure_failure = *static_cast<const DWORD*>(info);
        break;
      default:
        break;
    }
  }
  exchange.changed.notify_all();
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) delete holder;  // the last callback for this handle
}

std::string certificate_problems(DWORD flags) {
  const std::pair<DWORD, std::string_view> reasons[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "issued by an authority this system does not trust"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "made out to another name"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "expired or not yet valid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "revoked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "of unknown revocation status"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "invalid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "not for server authentication"},
  };
  std::string text;
  for (const auto& [flag, reason] : reasons) {
    if ((flags & flag) == 0) continue;
    text += text.empty() ? "" : ", ";
    text += reason;
  }
  return text;
}

// WinHTTP's errors in words of our own: the system's texts depend on the
// display language, and Wine has none.
std::string_view known_winhttp_error(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server name cannot be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "cannot connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection to the server broke off";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's answer is not HTTP";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "the TLS handshake with the server failed";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "the server's certificate is not trusted";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "the server's certificate is issued by an authority this system does not trust";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "the server's certificate is made out to another name";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "the server's certificate is expired or not yet valid";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "the server's certificate is revoked";
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return "the server's certificate is invalid";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "the operation was cancelled";
    default:
      return {};
  }
}

// "{text} (WinHTTP error N)", with the certificate's problems when the TLS check refused it.
std::string winhttp_error(DWORD code, DWORD secure_failure = 0) {
  std::string text(known_winhttp_error(code));
  if (const auto problems = certificate_problems(secure_failure); !problems.empty()) {
    text = fmt::format("the server's certificate is {}", problems);
  }
  if (text.empty()) {
    wchar_t buffer[512] = {};
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                        buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
    std::wstring_view message(buffer, length);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L'.')) {
      message.remove_suffix(1);
    }
    text = message.empty() ? std::string("WinHTTP failed") : base::utf16_to_utf8(message);
  }
  return fmt::format("{} (WinHTTP error {})", text, code);
}

// The DER bytes of the first certificate in a PEM file.
std::expected<std::vector<std::uint8_t>, std::string> read_pem_certificate(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  std::ostringstream contents;
  contents << stream.rdbuf();
  if (!stream) return std::unexpected(fmt::format("cannot read the test certificate {}", file.string()));
  const std::string pem = std::move(contents).str();
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view end = "-----END CERTIFICATE-----";
  const auto first = pem.find(begin);
  const auto last = first == std::string::npos ? first : pem.find(end, first);
  if (last == std::string::npos) return std::unexpected(fmt::format("no certificate in {}", file.string()));
  const std::string_view block = std::string_view(pem).substr(first, last + end.size() - first);
  DWORD size = 0;
  if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                            nullptr, nullptr)) {
    return std::unexpected(fmt::format("no certificate in {}", file.string()));
  }
  std::vector<std::uint8_t> der(size);
  if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                            &size, nullptr, nullptr)) {
    return std::unexpected(fmt::format("no certificate in {}", file.string()));
  }
  der.resize(size);
  return der;
}

std::optional<std::wstring> query_header(HINTERNET request, DWORD which) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return value;
}

std::optional<std::uint64_t> parse_length(std::wstring_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  return value;
}

// What the client shares with the transfers it runs.
struct Shared {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t active = 0;              // guarded by mutex
  std::set<Exchange*> waiting;         // guarded by mutex: woken by shut_down
  std::atomic<bool> stopping = false;  // written under mutex, read by transfers without it
};

// One GET, redirects included, under one set of limits.
class Transfer {
 public:
  Transfer(HINTERNET session, Shared& shared, const HttpLimits& limits,
           const std::optional<std::vector<std::uint8_t>>& test_certificate)
      : session_(session),
        shared_(shared),
        limits_(limits),
        test_certificate_(test_certificate),
        deadline_(Clock::now() + limits.total),
        window_start_(Clock::now()) {}

  std::expected<HttpResponse, std::string> run(const std::string& address) {
    auto url = base::Url::parse(address);
    if (!url) return std::unexpected(fmt::format("`{}` is not a URL: {}", address, url.error()));
    for (int redirects = 0;; ++redirects) {
      if (url->scheme() != "https") {
        return std::unexpected(fmt::format("refused to fetch `{}`: only https addresses are fetched", url->href()));
      }
      auto hop = fetch(*url);
      if (!hop) return std::unexpected(std::move(hop.error()));
      if (!hop->location) return std::move(hop->response);
      if (redirects == max_redirects) return std::unexpected(fmt::format("more than {} redirects", max_redirects));
      auto next = base::Url::parse(*hop->location, &*url);
      if (!next) return std::unexpected(fmt::format("redirect to `{}`: not a URL", *hop->location));
      url = std::move(next);
    }
  }

 private:
  struct Hop {
    HttpResponse response;
    std::optional<std::string> location;  // where a redirect points
  };

  std::expected<Hop, std::string> fetch(const base::Url& url) {
    std::string host(url.hostname());
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    const auto port =
        url.port().empty() ? INTERNET_DEFAULT_HTTPS_PORT : static_cast<INTERNET_PORT>(std::stoi(url.port()));
    const std::string where = fmt::format("{}:{}", host, port);
    // Failures name the server; the program's end is no fault of it.
    const auto fail = [&where](std::string text) {
      if (text == cancelled) return std::unexpected(std::move(text));
      return std::unexpected(fmt::format("{}: {}", where, text));
    };

    Internet connection(WinHttpConnect(session_, utf8_to_utf16<wchar_t>(host).c_str(), port, 0));
    if (!connection) return fail(winhttp_error(GetLastError()));
    const std::wstring target = utf8_to_utf16<wchar_t>(std::string(url.pathname()) + url.search());
    Internet request(WinHttpOpenRequest(connection.get(), L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!request) return fail(winhttp_error(GetLastError()));

    exchange_ = std::make_shared<Exchange>();
    if (auto watched = watch(request.get()); !watched) return fail(watched.error());
    if (auto prepared = prepare(request.get()); !prepared) return fail(prepared.error());
    Registration registration(*this);

    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
      return fail(winhttp_error(GetLastError()));
    }
    if (auto sent = await([](const Exchange& e) { return e.sent; }); !sent) return fail(sent.error());
    if (!WinHttpReceiveResponse(request.get(), nullptr)) return fail(winhttp_error(GetLastError()));
    if (auto headers = await([](const Exchange& e) { return e.headers; }); !headers) return fail(headers.error());

    // The test certificate stands in for the system's authorities: the
    // server must show exactly it before anything it sent is read.
    if (test_certificate_) {
      if (auto same = shows_test_certificate(request.get()); !same) return fail(same.error());
    }

    Hop hop;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return fail(winhttp_error(GetLastError()));
    }
    hop.response.status = static_cast<long>(status);
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      if (const auto location = query_header(request.get(), WINHTTP_QUERY_LOCATION)) {
        hop.location = base::utf16_to_utf8(std::wstring_view(*location));
        return hop;
      }
    }

    std::optional<std::uint64_t> announced;
    if (const auto length = query_header(request.get(), WINHTTP_QUERY_CONTENT_LENGTH))
      announced = parse_length(*length);
    if (announced && *announced > limits_.max_body_bytes) return too_large();

    auto& body = hop.response.body;
    while (true) {
      clear([](Exchange& e) { e.data_checked = false; });
      if (!WinHttpQueryDataAvailable(request.get(), nullptr)) return fail(winhttp_error(GetLastError()));
      if (auto checked = await([](const Exchange& e) { return e.data_checked; }); !checked)
        return fail(checked.error());
      if (exchange_->available == 0) break;
      clear([](Exchange& e) { e.read_done = false; });
      const DWORD wanted = std::min(exchange_->available, read_size);
      if (!WinHttpReadData(request.get(), exchange_->buffer.data(), wanted, nullptr)) {
        return fail(winhttp_error(GetLastError()));
      }
      if (auto read = await([](const Exchange& e) { return e.read_done; }); !read) return fail(read.error());
      const DWORD got = exchange_->bytes_read;
      if (got == 0) break;
      if (got > limits_.max_body_bytes - body.size()) return too_large();
      body.insert(body.end(), exchange_->buffer.begin(), exchange_->buffer.begin() + got);
      window_bytes_ += got;
    }
    if (announced && body.size() != *announced) {
      return fail(fmt::format("the answer ended after {} of {} bytes", body.size(), *announced));
    }
    return hop;
  }

  // Callbacks for every step, and the exchange as the request's context.
  std::expected<void, std::string> watch(HINTERNET request) {
    const DWORD events =
        WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE;
    if (WinHttpSetStatusCallback(request, &on_status, events, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      return std::unexpected(winhttp_error(GetLastError()));
    }
    auto* holder = new std::shared_ptr<Exchange>(exchange_);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(holder);
    if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      delete holder;  // the handle closes with no context: its callbacks do nothing
      return std::unexpected(winhttp_error(GetLastError()));
    }
    return {};
  }

  std::expected<void, std::string> prepare(HINTERNET request) {
    // Redirects are followed here, each one checked to stay on https.
    DWORD feature = WINHTTP_DISABLE_REDIRECTS;
    if (!WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof feature)) {
      return std::unexpected(winhttp_error(GetLastError()));
    }
    const auto milliseconds = [](auto duration) {
      const auto count = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
      return static_cast<int>(std::clamp<long long>(count, 1, INT_MAX));
    };
    // WinHTTP's own limits back up the waits below.
    const int connect = milliseconds(limits_.connect);
    const int stall = milliseconds(limits_.low_speed_time);
    if (!WinHttpSetTimeouts(request, connect, connect, stall, stall))
      return std::unexpected(winhttp_error(GetLastError()));
    if constexpr (deployment::trust_test_certificate) {
      if (test_certificate_) {
        // Only the authority check is lifted; names and dates are still
        // checked, and the certificate itself is compared after the handshake.
        DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
        if (!WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags)) {
          return std::unexpected(winhttp_error(GetLastError()));
        }
      }
    }
    return {};
  }

  std::expected<void, std::string> shows_test_certificate(HINTERNET request) {
    Certificate shown;
    DWORD size = sizeof(PCCERT_CONTEXT);
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &shown.reset(), &size) || !shown) {
      return std::unexpected(fmt::format("the server's certificate cannot be read: {}", winhttp_error(GetLastError())));
    }
    const std::span<const std::uint8_t> bytes(shown.get()->pbCertEncoded, shown.get()->cbCertEncoded);
    if (!std::ranges::equal(bytes, *test_certificate_)) {
      return std::unexpected("the server's certificate is not the test certificate");
    }
    return {};
  }

  // Waits for the step `done` reports, failing on a WinHTTP error, the
  // program's end, the total time limit or a transfer slower than the limit.
  template <typename Done>
  std::expected<void, std::string> await(Done done) {
    // As with libcurl, a zero time or rate turns the speed check off.
    const bool watch_speed = limits_.low_speed_time.count() > 0 && limits_.low_speed_bytes > 0;
    std::unique_lock lock(exchange_->mutex);
    while (true) {
      if (exchange_->error) return std::unexpected(winhttp_error(*exchange_->error, exchange_->secure_failure));
      if (done(*exchange_)) return {};
      if (shared_.stopping.load()) return std::unexpected(std::string(cancelled));
      const auto now = Clock::now();
      if (now >= deadline_) {
        return std::unexpected(fmt::format("timed out after {} ms", limits_.total.count()));
      }
      if (watch_speed && now >= window_start_ + limits_.low_speed_time) {
        const auto seconds = static_cast<std::size_t>(limits_.low_speed_time.count());
        if (window_bytes_ < limits_.low_speed_bytes * seconds) {
          return std::unexpected(fmt::format("too slow: less than {} bytes per second for the last {} seconds",
                                             limits_.low_speed_bytes, seconds));
        }
        window_start_ = now;
        window_bytes_ = 0;
      }
      exchange_->changed.wait_until(
          lock, watch_speed ? std::min(deadline_, window_start_ + limits_.low_speed_time) : deadline_);
    }
  }

  template <typename Change>
  void clear(Change change) {
    const std::lock_guard lock(exchange_->mutex);
    change(*exchange_);
  }

  std::unexpected<std::string> too_large() const {
    return std::unexpected(fmt::format("the answer is larger than {} bytes", limits_.max_body_bytes));
  }

  // The exchange, while its thread may wait on it, where shut_down finds it.
  class Registration {
   public:
    explicit Registration(Transfer& transfer) : transfer_(transfer) {
      const std::lock_guard lock(transfer_.shared_.mutex);
      transfer_.shared_.waiting.insert(transfer_.exchange_.get());
    }
    ~Registration() {
      const std::lock_guard lock(transfer_.shared_.mutex);
      transfer_.shared_.waiting.erase(transfer_.exchange_.get());
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    Transfer& transfer_;
  };

  HINTERNET session_;
  Shared& shared_;
  const HttpLimits& limits_;
  const std::optional<std::vector<std::uint8_t>>& test_certificate_;
  const Clock::time_point deadline_;
  Clock::time_point window_start_;
  std::size_t window_bytes_ = 0;
  std::shared_ptr<Exchange> exchange_;
};

class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(HttpClientOptions options) {
    const std::wstring agent = utf8_to_utf16<wchar_t>(options.user_agent);
    // The system's proxy settings; the automatic kind (Windows 8.1 on) also
    // follows the user's proxy configuration script.
    session_.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!session_) {
      session_.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    }
    if (!session_) {
      startup_error_ = fmt::format("WinHTTP cannot start: {}", winhttp_error(GetLastError()));
      return;
    }
    if (options.ca_file) {
      if constexpr (deployment::trust_test_certificate) {
        auto certificate = read_pem_certificate(*options.ca_file);
        if (certificate) {
          test_certificate_ = std::move(*certificate);
        } else {
          startup_error_ = std::move(certificate.error());
        }
      } else {
        startup_error_ = "this build trusts no test certificate";
      }
    }
  }

  std::expected<HttpResponse, std::string> get(const std::string& url, const HttpLimits& limits) override {
    if (!startup_error_.empty()) return std::unexpected(startup_error_);
    {
      const std::lock_guard lock(shared_.mutex);
      if (shared_.stopping) return std::unexpected(std::string(cancelled));
      ++shared_.active;
    }
    auto outcome = Transfer(session_.get(), shared_, limits, test_certificate_).run(url);
    {
      const std::lock_guard lock(shared_.mutex);
      --shared_.active;
    }
    shared_.idle.notify_all();
    return outcome;
  }

  void shut_down(std::chrono::milliseconds limit) override {
    std::unique_lock lock(shared_.mutex);
    shared_.stopping = true;
    for (Exchange* exchange : shared_.waiting) {
      // Taken so the wake-up cannot fall between a waiter's check and its wait.
      const std::lock_guard exchange_lock(exchange->mutex);
      exchange->changed.notify_all();
    }
    shared_.idle.wait_for(lock, limit, [this] { return shared_.active == 0; });
  }

 private:
  Internet session_;
  std::string startup_error_;
  std::optional<std::vector<std::uint8_t>> test_certificate_;
  Shared shared_;
};

}  // namespace

std::shared_ptr<HttpClient> make_http_client(HttpClientOptions options) {
  return std::make_shared<WinHttpClient>(std::move(options));
}

}  // namespace corvane::updater
