// URL parsing as the panel policy does it on every navigation: parse, then
// take the tuple origin.
#include "base/url.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// A few hundred addresses of the kinds the shell sees, in a realistic mix:
// mostly panel pages, then IDN and IP hosts, files and non-hierarchical schemes.
std::vector<std::string> navigation_mix() {
  std::vector<std::string> urls;
  const std::string stores[] = {"berlin-mitte", "koeln-ehrenfeld", "wien-7", "zuerich-hb", "muenchen-ost"};
  for (int i = 0; i < 120; ++i) {
    const std::string& store = stores[static_cast<std::size_t>(i) % std::size(stores)];
    const std::string n = std::to_string(1000 + i * 37);
    urls.push_back("https://panel.corvane.io/stores/" + store + "/orders/" + n + "?tab=items&page=" +
                   std::to_string(i % 7) + "#line-" + std::to_string(i % 11));
    urls.push_back("https://staging.panel.corvane.io:443/api/v2/receipts/" + n + "/print?copies=2&format=a4");
    urls.push_back("/stores/" + store + "/till/" + std::to_string(i % 9) + "/../shift?date=2024-0" +
                   std::to_string(1 + i % 9) + "-15");
  }
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    urls.push_back("https://b\xC3\xBC" "cherei-" + n + ".example/katalog?q=stra%C3%9Fe");
    urls.push_back("https://\xE4\xBE\x8B\xE3\x81\x88" + n + ".\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88/");
    urls.push_back("http://192.168.1." + n + ":8080/status");
    urls.push_back("http://0x7f.0.0." + std::to_string(1 + i) + "/");
    urls.push_back("http://[fe80::1:" + n + "]:9100/printer/queue");
    urls.push_back("http://[::ffff:10.0.0." + n + "]/");
    urls.push_back("file:///home/staff/receipts/2024/" + n + "%20copy.html");
    urls.push_back("file:///C:/Users/till" + n + "/AppData/Local/Corvane/job.html");
    urls.push_back("mailto:support+" + n + "@corvane.io?subject=Till%20" + n);
    urls.push_back("tel:+49-30-555-01" + n);
    urls.push_back("data:text/html;base64,PGgxPkhlbGxvPC9oMT4=" + n);
    urls.push_back("about:blank");
    urls.push_back("blob:https://panel.corvane.io/6f0c1b2a-" + n);
  }
  return urls;
}

void BM_UrlParseAndOrigin(benchmark::State& state) {
  const std::vector<std::string> urls = navigation_mix();
  const auto base = corvane::base::Url::parse("https://panel.corvane.io/stores/");
  if (!base) {
    state.SkipWithError("the base URL does not parse");
    return;
  }
  for (auto _ : state) {
    for (const std::string& text : urls) {
      auto url = corvane::base::Url::parse(text, &*base);
      if (url) {
        auto origin = url->tuple_origin();
        benchmark::DoNotOptimize(origin);
      }
      benchmark::DoNotOptimize(url);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(urls.size()));
}
BENCHMARK(BM_UrlParseAndOrigin);

}  // namespace
