// How long a typical 80 mm receipt takes from the print_html job's start to
// the job accepted by CUPS (the job ends when the printer has taken it).
// Needs a display and a printer: see bench/README.md. Reports, asserts nothing.
//   html_print_bench [printer] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/app.h"
#include "runtime/runtime.h"
#include "shell/html_print.h"

namespace {

using namespace corvane;
using Milliseconds = std::chrono::duration<double, std::milli>;

std::string receipt() {
  std::string lines;
  for (int item = 1; item <= 25; ++item) {
    lines += fmt::format("<tr><td>Item {}</td><td class=n>{}</td><td class=n>{} IRR</td></tr>", item, item % 3 + 1,
                         item * 125000);
  }
  return fmt::format(R"(<!doctype html><html><head><meta charset="utf-8"><style>
body {{ margin: 0; font: 12px monospace; }} h1 {{ font-size: 16px; text-align: center; margin: 4px 0; }}
table {{ width: 100%; border-collapse: collapse; }} .n {{ text-align: right; }}
</style></head><body><h1>Corvane Cafe</h1><p>Order 1042 - till 3</p><table>{}</table>
<p class=n><b>Total 40625000 IRR</b></p><p>Thank you</p></body></html>)",
                     lines);
}

// times[0] is the first job, which starts WebKit's processes; the rest follow.
asio::awaitable<void> measure(platform::App app, std::string printer, int runs,
                              std::shared_ptr<std::vector<double>> times, std::shared_ptr<int> failures) {
  for (int run = 0; run <= runs; ++run) {
    bridge::HtmlPrintRequest request{printer, receipt(), bridge::Paper::receipt_80, 1};
    const auto start = runtime::Clock::now();
    const auto outcome = co_await shell::print_html_job(app, std::move(request));
    const Milliseconds elapsed = runtime::Clock::now() - start;
    if (!outcome) {
      std::fprintf(stderr, "run %d: %s\n", run, outcome.error().message.c_str());
      ++*failures;
    } else {
      times->push_back(elapsed.count());
    }
  }
  app.run_on_ui([app] { app.exit(0); });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string printer = argc > 1 ? argv[1] : "corvane-pdf";
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  auto runtime = std::make_unique<runtime::Runtime>();
  auto times = std::make_shared<std::vector<double>>();
  auto failures = std::make_shared<int>(0);
  platform::AppBuilder builder;
  builder.identifier("io.corvane.html-print-bench").run_until_exit();
  (void)builder.manage_borrowed(*runtime);
  builder.setup([=, runtime = runtime.get()](platform::App& app) -> std::expected<void, std::string> {
    runtime->spawn(measure(app, printer, runs, times, failures));
    return {};
  });
  auto app = builder.build();
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  (void)app->run();
  runtime.reset();
  if (times->size() < 2) return 1;
  const double first = times->front();
  std::vector<double> warm(times->begin() + 1, times->end());
  std::ranges::sort(warm);
  std::printf(
      "receipt-80 to %s: first job %.0f ms; then %zu jobs (%d failed): min %.0f ms, median %.0f ms, max %.0f ms\n",
      printer.c_str(), first, warm.size(), *failures, warm.front(), warm[warm.size() / 2], warm.back());
  return 0;
}
