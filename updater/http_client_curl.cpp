// The HTTPS client on libcurl.
#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "base/handle.h"
#include "updater/http_client.h"

namespace corvane::updater {
namespace {

using CurlHandle = base::PointerHandle<CURL, curl_easy_cleanup>;

// What one transfer's callbacks share with it.
struct Transfer {
  std::vector<std::uint8_t> body;
  std::size_t max_body_bytes = 0;
  bool too_large = false;
  const std::atomic<bool>* stopping = nullptr;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (bytes > transfer.max_body_bytes - transfer.body.size()) {
    transfer.too_large = true;
    return 0;  // anything but `bytes` aborts the transfer
  }
  transfer.body.insert(transfer.body.end(), data, data + bytes);
  return bytes;
}

// Called often during a transfer (connecting included); non-zero aborts it.
int check_stop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stopping->load() ? 1 : 0;
}

// curl_global_init is not safe while other threads use libcurl, so it runs
// once, from make_http_client, before any transfer.
bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(HttpClientOptions options) : options_(std::move(options)), ready_(curl_ready()) {}

  std::expected<HttpResponse, std::string> get(const std::string& url, const HttpLimits& limits) override {
    return request(url, limits, false);
  }

  std::expected<HttpResponse, std::string> head(const std::string& url, const HttpLimits& limits) override {
    return request(url, limits, true);
  }

  void shut_down(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    idle_.wait_for(lock, limit, [this] { return active_ == 0; });
  }

 private:
  std::expected<HttpResponse, std::string> request(const std::string& url, const HttpLimits& limits, bool head_only) {
    if (!ready_) return std::unexpected("libcurl cannot start");
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) return std::unexpected("cancelled: the program is ending");
      ++active_;
    }
    auto outcome = perform(url, limits, head_only);
    {
      const std::lock_guard lock(mutex_);
      --active_;
    }
    idle_.notify_all();
    return outcome;
  }

  std::expected<HttpResponse, std::string> perform(const std::string& url, const HttpLimits& limits, bool head_only) {
    CurlHandle easy(curl_easy_init());
    if (!easy) return std::unexpected("libcurl cannot make a transfer");
    CURL* const handle = easy.get();
    Transfer transfer;
    transfer.max_body_bytes = limits.max_body_bytes;
    transfer.stopping = &stopping_;
    char error_text[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    if (head_only) curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    // https only, redirects included: a redirect can never downgrade to http.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.ca_file) curl_easy_setopt(handle, CURLOPT_CAINFO, options_.ca_file->c_str());
    // No CURLOPT_PROXY: libcurl then takes https_proxy, all_proxy and no_proxy from the environment.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);  // threads: no SIGALRM for DNS time-outs
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.low_speed_bytes));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body_bytes));
    curl_easy_setopt(handle, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &check_stop);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);

    const CURLcode code = curl_easy_perform(handle);
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      return std::unexpected(fmt::format("the answer is larger than {} bytes", limits.max_body_bytes));
    }
    if (code == CURLE_ABORTED_BY_CALLBACK) return std::unexpected("cancelled: the program is ending");
    if (code != CURLE_OK) {
      return std::unexpected(error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code)));
    }
    HttpResponse response;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(transfer.body);
    return response;
  }

  const HttpClientOptions options_;
  const bool ready_;
  std::atomic<bool> stopping_ = false;  // written under mutex_, read by transfers without it
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t active_ = 0;  // guarded by mutex_
};

}  // namespace

std::shared_ptr<HttpClient> make_http_client(HttpClientOptions options) {
  return std::make_shared<CurlHttpClient>(std::move(options));
}

}  // namespace corvane::updater
