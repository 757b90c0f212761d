// HTML printing for real: hidden WebKitGTK windows on a private Xvfb display
// print into a private cupsd whose PDF queue keeps each job, and poppler's
// tools read the PDFs back. The failure rows a real web view cannot be made
// to produce go through a scripted print layer instead; the job, the driver
// and the windows stay real. Each test runs in a process of its own (job
// numbers count from 1 per process).
#include <arpa/inet.h>
#include <cups/cups.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/url.h"
#include "bridge/raw_output.h"
#include "loopback_peer.h"
#include "platform/app.h"
#include "platform/print.h"
#include "runtime/runtime.h"
#include "platform/window.h"
#include "platform_test_support.h"
#include "raster/dither.h"
#include "raster/escpos.h"
#include "raster/image.h"
#include "raster/printer_language.h"
#include "shell/html_print.h"
#include "shell/print_driver.h"

namespace corvane::shell {
namespace {

namespace fs = std::filesystem;
using bridge::Error;
using bridge::ErrorCode;
using bridge::HtmlPrintRequest;
using bridge::Paper;
using bridge::Result;
using platform::App;
using platform::print::CallResult;
using platform::print::PrintStatus;
using testing::HasSubstr;
using testing::StartsWith;

constexpr const char* identifier = "io.corvane.html-print-test";
constexpr double points_per_mm = 72 / bridge::MM_PER_INCH;

const fs::path cups_dir = CORVANE_TEST_CUPS_DIR;
const fs::path pdf_queue_dir = cups_dir / "captured" / "corvane-pdf";
const fs::path demo_raster = CORVANE_DEMO_RASTER;

// ------------------------------------------------------------------ running

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

using Body = std::function<asio::awaitable<void>(App)>;

asio::awaitable<void> run_then_exit(App app, Body body) {
  co_await body(app);
  app.exit(0);
}

// Runs `body` as a task of an app that shows no window; the app ends when
// the body does (bounded by the watchdog). The runtime is owned here and
// stopped on this thread, as the program does. Like the shell, the app keeps
// a print window ready; jobs that overlap make the others as they come.
void run_app(Body body, unsigned limit_seconds = 240) {
  auto runtime = std::make_unique<runtime::Runtime>();
  platform::AppBuilder builder;
  builder.identifier(identifier).run_until_exit();
  ASSERT_TRUE(builder.manage_borrowed(*runtime));
  builder.setup([runtime = runtime.get(), body](App& app) -> std::expected<void, std::string> {
    const auto receipt = print_window_size(Paper::receipt_80);
    app.prepare_isolated_windows(receipt.width, receipt.height);
    runtime->spawn(run_then_exit(app, body));
    return {};
  });
  auto app = builder.build();
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(platform::test::run_bounded(*app, {}, limit_seconds), 0);
  runtime.reset();
}

fs::path print_folder(const App& app) { return app.cache_dir().value() / "print"; }

fs::path job_file(const App& app, std::uint64_t number) {
  return print_folder(app) / fmt::format("job-{}-{}.html", getpid(), number);
}

std::vector<std::string> job_files(const App& app) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(print_folder(app), error)) names.push_back(entry.path().filename());
  return names;
}

// The window's presence as the UI thread sees it.
asio::awaitable<bool> window_exists(App app, std::string label) {
  auto [sender, receiver] = runtime::make_one_shot<bool>();
  app.run_on_ui(
      [app, label, sender = std::move(sender)]() mutable { (void)sender.send(app.get_window(label).has_value()); });
  auto exists = co_await receiver.receive(std::chrono::seconds(10));
  co_return exists.value_or(true);
}

std::string outcome_text(const Result<void>& outcome) {
  if (outcome) return "success";
  return fmt::format("{}: {}", bridge::code_name(outcome.error().code), outcome.error().message);
}

// ------------------------------------------------------------------ PDFs

std::string run(const std::vector<std::string>& command) { return platform::test::capture_output(command); }

struct PdfPage {
  double width = 0;
  double height = 0;
  int pages = 0;
};

PdfPage pdf_info(const fs::path& pdf) {
  PdfPage page;
  std::istringstream lines(run({"pdfinfo", pdf.string()}));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Pages:")) page.pages = std::stoi(line.substr(6));
    if (line.starts_with("Page size:")) std::sscanf(line.c_str(), "Page size: %lf x %lf", &page.width, &page.height);
  }
  return page;
}

// Page 1 in grey, one pixel per 2 points (36 dpi).
struct Greymap {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;
  bool dark(int x, int y) const { return pixels.at(static_cast<std::size_t>(y * width + x)) < 128; }
};

Greymap render(const fs::path& pdf) {
  const fs::path root = pdf.parent_path() / (pdf.stem().string() + "-page");
  run({"pdftoppm", "-r", "36", "-gray", "-singlefile", "-f", "1", "-l", "1", pdf.string(), root.string()});
  std::ifstream file(root.string() + ".pgm", std::ios::binary);
  Greymap map;
  std::string magic;
  int maximum = 0;
  file >> magic >> map.width >> map.height >> maximum;
  file.get();
  map.pixels.resize(static_cast<std::size_t>(map.width * map.height));
  file.read(reinterpret_cast<char*>(map.pixels.data()), static_cast<std::streamsize>(map.pixels.size()));
  return map;
}

std::set<std::string> captured_jobs() {
  std::set<std::string> jobs;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(pdf_queue_dir, error)) {
    if (entry.path().extension() == ".pdf") jobs.insert(entry.path().filename());
  }
  return jobs;
}

// The one job that reached the PDF queue since `before`, once CUPS has passed it on.
asio::awaitable<std::optional<fs::path>> next_captured_job(std::set<std::string> before) {
  for (int attempt = 0; attempt < 600; ++attempt) {
    std::vector<std::string> added;
    std::ranges::set_difference(captured_jobs(), before, std::back_inserter(added));
    if (added.size() == 1) co_return pdf_queue_dir / added.front();
    if (added.size() > 1) break;
    co_await sleep_for(std::chrono::milliseconds(50));
  }
  co_return std::nullopt;
}

std::string job_detail(const fs::path& pdf, std::string_view key) {
  std::ifstream file(pdf.parent_path() / (pdf.stem().string() + ".txt"));
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with(fmt::format("{}=", key))) return line.substr(key.size() + 1);
  }
  return {};
}

// ------------------------------------------------------------------ pages

// A black 20 mm square at the top left and a 10 mm one at the top right: both
// touch the page's edges when there are no margins and the page is laid out
// at the paper's width.
std::string sheet_page(std::string_view text) {
  return fmt::format(R"(<!doctype html><html><head><meta charset="utf-8"><style>
html, body {{ margin: 0; padding: 0; }}
.left {{ position: absolute; left: 0; top: 0; width: 20mm; height: 20mm; background: #000; }}
.right {{ position: absolute; right: 0; top: 0; width: 10mm; height: 10mm; background: #000; }}
p {{ margin: 0; padding-top: 40mm; font: 16px sans-serif; }}
</style></head><body><div class="left"></div><div class="right"></div><p>{}</p></body></html>)",
                     text);
}

// A black bar across the top (10 px), `rows` rows of 20 px and an END row:
// 10 + 20 * (rows + 1) CSS pixels tall.
std::string receipt_page(int rows) {
  std::string lines;
  for (int row = 0; row < rows; ++row) lines += fmt::format("<p>Item {} ....... {} IRR</p>", row, row * 1000);
  return fmt::format(R"(<!doctype html><html><head><meta charset="utf-8"><style>
html, body {{ margin: 0; padding: 0; }}
.bar {{ height: 10px; background: #000; }}
p {{ margin: 0; height: 20px; font: 12px monospace; overflow: hidden; }}
</style></head><body><div class="bar"></div>{}<p>END</p></body></html>)",
                     lines);
}

// ------------------------------------------------------------------ tests

TEST(HtmlPrintPages, PaperPagesWindowsAndReceiptHeights) {
  struct Row {
    Paper paper;
    platform::print::Orientation orientation;
    double width_mm;
    std::optional<double> height_mm;
    double window_width;
    double window_height;
  };
  using enum platform::print::Orientation;
  const Row rows[] = {
      {Paper::a4, portrait, 210, 297, 793.7, 1000},
      {Paper::a4_landscape, landscape, 210, 297, 1122.5, 1000},
      {Paper::a5, portrait, 148, 210, 559.4, 1000},
      {Paper::a5_landscape, landscape, 148, 210, 793.7, 1000},
      {Paper::receipt_80, portrait, 80, std::nullopt, 302.4, 1},
      {Paper::receipt_58, portrait, 58, std::nullopt, 219.2, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(bridge::paper_name(row.paper));
    const auto page = paper_page(row.paper);
    EXPECT_EQ(page.orientation, row.orientation);
    EXPECT_EQ(page.width_mm, row.width_mm);
    EXPECT_EQ(page.height_mm, row.height_mm);
    const auto window = print_window_size(row.paper);
    EXPECT_NEAR(window.width, row.window_width, 0.05);
    EXPECT_EQ(window.height, row.window_height);
  }
  EXPECT_NEAR(receipt_height_inches(1200), 12.8937, 0.0001);
  EXPECT_EQ(receipt_height_inches(40), 1.0);
  EXPECT_EQ(receipt_height_inches(1), 1.0);
}

// Every paper into the PDF queue: the page's size and turn, no margins, the
// layout at the paper's width, receipt heights, copies; and nothing left
// behind by any job.
TEST(HtmlPrint, PrintsEachPaperIntoAPdfQueue) {
  struct Row {
    std::string name;
    HtmlPrintRequest request;
    double width_pt;
    double height_pt;
    std::string copies;
    std::string text;  // on page 1
  };
  const auto receipt_height = [](double pixels) { return receipt_height_inches(pixels) * 72; };
  const std::vector<Row> rows = {
      {"a4",
       {"corvane-pdf", sheet_page("A4 portrait"), Paper::a4, 1},
       210 * points_per_mm,
       297 * points_per_mm,
       "1",
       "A4 portrait"},
      {"a4-landscape",
       {"corvane-pdf", sheet_page("A4 turned"), Paper::a4_landscape, 1},
       297 * points_per_mm,
       210 * points_per_mm,
       "1",
       "A4 turned"},
      {"a5",
       {"corvane-pdf", sheet_page("A5 portrait"), Paper::a5, 1},
       148 * points_per_mm,
       210 * points_per_mm,
       "1",
       "A5 portrait"},
      {"a5-landscape",
       {"corvane-pdf", sheet_page("A5 turned"), Paper::a5_landscape, 1},
       210 * points_per_mm,
       148 * points_per_mm,
       "1",
       "A5 turned"},
      // 10 + 20 * 61 = 1230 pixels: 12.8125 in + 10 mm.
      {"a long receipt-80",
       {"corvane-pdf", receipt_page(60), Paper::receipt_80, 1},
       80 * points_per_mm,
       receipt_height(1230),
       "1",
       "END"},
      // 10 + 20 = 30 pixels: an inch.
      {"a tiny receipt-58", {"corvane-pdf", receipt_page(0), Paper::receipt_58, 1}, 58 * points_per_mm, 72, "1", "END"},
      {"three copies",
       {"corvane-pdf", sheet_page("copies"), Paper::a4, 3},
       210 * points_per_mm,
       297 * points_per_mm,
       "3",
       "copies"},
  };
  // Plain code, not the coroutine: a trace belongs to one thread.
  const auto check = [](const Row& row, const fs::path& pdf) {
    SCOPED_TRACE(row.name);
    const auto info = pdf_info(pdf);
    EXPECT_EQ(info.pages, 1);
    EXPECT_NEAR(info.width, row.width_pt, 1.0);
    EXPECT_NEAR(info.height, row.height_pt, 1.0);
    EXPECT_EQ(job_detail(pdf, "copies"), row.copies);
    EXPECT_THAT(run({"pdftotext", "-f", "1", "-l", "1", pdf.string(), "-"}), HasSubstr(row.text));
    // Content at the top corners: no margins, laid out at the paper's width.
    const auto page = render(pdf);
    ASSERT_TRUE(page.width > 4 && page.height > 4) << "no rendering of the page";
    EXPECT_TRUE(page.dark(0, 0)) << "top left";
    // One pixel in: the page is a whole number of points, the content a fraction less.
    EXPECT_TRUE(page.dark(page.width - 2, 0)) << "top right";
    EXPECT_FALSE(page.dark(page.width / 2, page.height - 2)) << "the foot of the page is blank";
  };
  run_app([&](App app) -> asio::awaitable<void> {
    std::uint64_t number = 0;
    for (const auto& row : rows) {
      ++number;
      const auto before = captured_jobs();
      const auto outcome = co_await print_html_job(app, row.request);
      EXPECT_EQ(outcome_text(outcome), "success") << row.name;
      EXPECT_FALSE(co_await window_exists(app, fmt::format("print-{}", number))) << row.name;
      EXPECT_THAT(job_files(app), testing::IsEmpty()) << row.name;
      const auto pdf = co_await next_captured_job(before);
      if (pdf) {
        check(row, *pdf);
      } else {
        ADD_FAILURE() << row.name << ": no job reached the PDF queue";
      }
    }
  });
}

TEST(HtmlPrint, UnavailablePrintersAreOffline) {
  run_app([](App app) -> asio::awaitable<void> {
    for (const char* printer : {"corvane-closed", "corvane-nowhere"}) {
      // Named: g++ 12 frees a braced temporary in a co_await expression twice.
      HtmlPrintRequest to_printer{printer, sheet_page("x"), Paper::a4, 1};
      const auto outcome = co_await print_html_job(app, std::move(to_printer));
      EXPECT_EQ(outcome_text(outcome), "offline: the printer is unavailable") << printer;
    }
    EXPECT_THAT(job_files(app), testing::IsEmpty());
  });
}

// WebKitGTK zooms pages by the desktop's font DPI over 96; a receipt is still
// laid out at its paper's width, so its measured height is the printed one.
// CTest runs this at GDK_DPI_SCALE 1, 1.5 and 2 (html_print.cmake), each
// against the same page.
TEST(HtmlPrint, AReceiptIsLaidOutAtThePapersWidthWhateverTheFontScale) {
  const char* scale_text = std::getenv("GDK_DPI_SCALE");
  const double scale = scale_text != nullptr ? std::stod(scale_text) : 1.0;
  // A square as tall as the layout is wide, then a row: at 80 mm, 302 + 20
  // CSS pixels. Laid out narrower it measures short and spills onto a second page.
  const std::string html = R"(<!doctype html><html><head><style>
html, body { margin: 0; padding: 0; }
.square { width: 100%; aspect-ratio: 1; background: #000; }
p { margin: 0; height: 20px; font: 12px monospace; }
</style></head><body><div class="square"></div><p>END</p></body></html>)";
  std::optional<fs::path> pdf;
  run_app([&](App app) -> asio::awaitable<void> {
    auto [sender, receiver] = runtime::make_one_shot<double>();
    app.run_on_ui([sender = std::move(sender)]() mutable {
      (void)sender.send(gdk_screen_get_resolution(gdk_screen_get_default()));
    });
    const double font_dpi = (co_await receiver.receive(std::chrono::seconds(10))).value_or(0);
    EXPECT_NEAR(font_dpi, 96 * scale, 0.01) << "the font scale is not in effect";
    const auto before = captured_jobs();
    HtmlPrintRequest receipt{"corvane-pdf", html, Paper::receipt_80, 1};
    EXPECT_EQ(outcome_text(co_await print_html_job(app, std::move(receipt))), "success");
    pdf = co_await next_captured_job(before);
  });
  ASSERT_TRUE(pdf) << "no job reached the PDF queue";
  const auto info = pdf_info(*pdf);
  EXPECT_EQ(info.pages, 1);
  EXPECT_NEAR(info.width, 80 * points_per_mm, 1.0);
  EXPECT_NEAR(info.height, receipt_height_inches(302 + 20) * 72, 1.0);
  EXPECT_THAT(run({"pdftotext", pdf->string(), "-"}), HasSubstr("END"));
}

// Every job the PDF queue has been given, finished or not (the private cupsd
// keeps the history of each); -1 when the scheduler cannot say.
int jobs_given_to_the_pdf_queue() {
  cups_job_t* jobs = nullptr;
  const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, "corvane-pdf", 0, CUPS_WHICHJOBS_ALL);
  cupsFreeJobs(count, jobs);
  return count;
}

// The page measures itself in a world of its own: a receipt that replaces
// what a measuring script would read still prints as long as it is, and not
// as long as it says.
TEST(HtmlPrint, AReceiptIsMeasuredWhereItsOwnScriptCannotReach) {
  struct Row {
    std::string name;
    std::string script;
  };
  const std::vector<Row> rows = {
      {"Math.ceil replaced", "Math.ceil = () => 1000000;"},
      {"Math.ceil cuts the receipt short", "Math.ceil = () => 1;"},
      {"scrollHeight on Element.prototype",
       "Object.defineProperty(Element.prototype, 'scrollHeight', {get: () => 1000000});"},
      {"scrollHeight on the root element",
       "Object.defineProperty(document.documentElement, 'scrollHeight', {get: () => 1000000});"},
      {"documentElement on Document.prototype",
       "Object.defineProperty(Document.prototype, 'documentElement', {get: () => ({scrollHeight: 1000000})});"},
  };
  std::vector<std::pair<std::string, PdfPage>> printed;
  run_app([&](App app) -> asio::awaitable<void> {
    for (const auto& row : rows) {
      // 10 + 20 * 61 = 1230 pixels, and the page's script at its end.
      std::string html = receipt_page(60);
      html.insert(html.rfind("</body>"), fmt::format("<script>{}</script>", row.script));
      const auto before = captured_jobs();
      HtmlPrintRequest receipt{"corvane-pdf", std::move(html), Paper::receipt_80, 1};
      EXPECT_EQ(outcome_text(co_await print_html_job(app, std::move(receipt))), "success") << row.name;
      const auto pdf = co_await next_captured_job(before);
      if (!pdf) {
        ADD_FAILURE() << row.name << ": no job reached the PDF queue";
        continue;
      }
      printed.emplace_back(row.name, pdf_info(*pdf));
      EXPECT_THAT(run({"pdftotext", pdf->string(), "-"}), HasSubstr("END")) << row.name;
    }
  });
  ASSERT_EQ(printed.size(), rows.size());
  for (const auto& [name, info] : printed) {
    EXPECT_EQ(info.pages, 1) << name;
    EXPECT_NEAR(info.width, 80 * points_per_mm, 1.0) << name;
    EXPECT_NEAR(info.height, receipt_height_inches(1230) * 72, 1.0) << name;
  }
}

// A roll holds 2000 mm of receipt. Content taller than that (measured, not
// claimed) fails the job and the printer is never given it; 1990 mm prints
// on one page of 2000 mm.
// A receipt of a black block `height` tall, then a 20 px row reading END.
std::string receipt_of_height(std::string_view height) {
  return fmt::format(R"(<!doctype html><html><head><style>
html, body {{ margin: 0; padding: 0; }}
div {{ height: {}; background: #000; }}
</style></head><body><div></div><p style="margin: 0; height: 20px">END</p></body></html>)",
                     height);
}

TEST(HtmlPrint, AReceiptLongerThanARollNeverReachesThePrinter) {
  std::optional<fs::path> pdf;
  run_app([&](App app) -> asio::awaitable<void> {
    for (const char* height : {"3000mm", "2001mm"}) {
      const auto given = jobs_given_to_the_pdf_queue();
      const auto captured = captured_jobs();
      HtmlPrintRequest receipt{"corvane-pdf", receipt_of_height(height), Paper::receipt_80, 1};
      EXPECT_EQ(outcome_text(co_await print_html_job(app, std::move(receipt))),
                "failed: print window: the receipt is taller than 2000 mm")
          << height;
      EXPECT_GE(given, 0) << cupsLastErrorString();
      EXPECT_EQ(jobs_given_to_the_pdf_queue(), given) << height << ": a job reached the queue";
      EXPECT_EQ(captured_jobs(), captured) << height;
      EXPECT_THAT(job_files(app), testing::IsEmpty()) << height;
    }
    // 1990 mm and a 20 px row: 7541 pixels, 1995.3 mm.
    const auto given = jobs_given_to_the_pdf_queue();
    const auto before = captured_jobs();
    HtmlPrintRequest receipt{"corvane-pdf", receipt_of_height("1990mm"), Paper::receipt_80, 1};
    EXPECT_EQ(outcome_text(co_await print_html_job(app, std::move(receipt))), "success");
    pdf = co_await next_captured_job(before);
    EXPECT_EQ(jobs_given_to_the_pdf_queue(), given + 1);
  });
  ASSERT_TRUE(pdf) << "the 1990 mm receipt did not reach the PDF queue";
  const auto info = pdf_info(*pdf);
  EXPECT_EQ(info.pages, 1);
  EXPECT_NEAR(info.width, 80 * points_per_mm, 1.0);
  EXPECT_NEAR(info.height, receipt_height_inches(std::ceil(1990 / bridge::MM_PER_INCH * 96) + 20) * 72, 1.0);
  EXPECT_THAT(run({"pdftotext", pdf->string(), "-"}), HasSubstr("END"));
}

// A driver that says which paper it takes (as a Windows driver does): a page
// outside its range is refused before anything reaches the printer, since
// the runtime would print it on other paper and call that a success; a
// receipt shorter than its shortest paper is printed on that.
TEST(HtmlPrint, APageTheDriverCannotTakeIsRefusedAndAShortReceiptIsPaddedToItsShortest) {
  const bridge::PaperRange receipt_driver{58, 50, 80, 300};
  const struct {
    const char* name;
    HtmlPrintRequest request;
    std::string outcome;
  } refused[] = {
      // 400 mm and a 20 px row: 1532 pixels, then 10 mm to tear it off by.
      {"a long receipt", {"corvane-pdf", receipt_of_height("400mm"), Paper::receipt_80, 1},
       "failed: the printer `corvane-pdf` takes paper from 58 × 50 mm to 80 × 300 mm; this page is 80 × 415.3 mm"},
      {"an A4 sheet", {"corvane-pdf", receipt_of_height("10mm"), Paper::a4, 1},
       "failed: the printer `corvane-pdf` takes paper from 58 × 50 mm to 80 × 300 mm; this page is 210 × 297 mm"},
  };
  HtmlPrintOptions options;
  std::string asked;
  options.paper_range = [&](std::string_view printer) -> std::optional<bridge::PaperRange> {
    asked = printer;
    return receipt_driver;
  };
  std::optional<fs::path> pdf;
  run_app([&](App app) -> asio::awaitable<void> {
    for (const auto& row : refused) {
      const auto given = jobs_given_to_the_pdf_queue();
      HtmlPrintRequest request = row.request;
      const auto outcome = co_await print_html_job(app, std::move(request), options);
      EXPECT_EQ(outcome_text(outcome), row.outcome) << row.name;
      EXPECT_EQ(jobs_given_to_the_pdf_queue(), given) << row.name << ": a job reached the queue";
    }
    EXPECT_EQ(asked, "corvane-pdf");
    const auto before = captured_jobs();
    HtmlPrintRequest short_receipt{"corvane-pdf", receipt_of_height("5mm"), Paper::receipt_80, 1};
    const auto printed = co_await print_html_job(app, std::move(short_receipt), options);
    EXPECT_EQ(outcome_text(printed), "success");
    pdf = co_await next_captured_job(before);
    EXPECT_THAT(job_files(app), testing::IsEmpty());
  });
  ASSERT_TRUE(pdf) << "the short receipt did not reach the PDF queue";
  const auto info = pdf_info(*pdf);
  EXPECT_EQ(info.pages, 1);
  EXPECT_NEAR(info.width, 80 * points_per_mm, 1.0);
  EXPECT_NEAR(info.height, 50 * points_per_mm, 1.0);
  EXPECT_THAT(run({"pdftotext", pdf->string(), "-"}), HasSubstr("END"));
}

// ------------------------------------------------------------------ hostile documents

// Files a receipt must never pull in, in a folder of their own.
struct LocalFiles {
  LocalFiles() {
    fs::create_directories(folder);
    std::ofstream(folder / "secret.txt") << "SECRET FILE TEXT";
    std::ofstream(folder / "secret.css") << "body::after { content: 'SECRET STYLE'; }";
    std::ofstream(folder / "secret.png", std::ios::binary) << png;
  }
  std::string address(const char* name) const { return "file://" + (folder / name).string(); }

  // One white pixel.
  static constexpr std::string_view png_base64 =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGP4DwABAQEAsTj2FAAAAABJRU5ErkJggg==";
  const std::string png = [] {
    gsize size = 0;
    guchar* bytes = g_base64_decode(std::string(png_base64).c_str(), &size);
    std::string decoded(reinterpret_cast<const char*>(bytes), size);
    g_free(bytes);
    return decoded;
  }();
  const fs::path folder = fs::path(std::getenv("XDG_DATA_HOME")) / "local-files";
};

// The visible windows as the UI thread sees them.
asio::awaitable<int> visible_windows(App app) {
  auto [sender, receiver] = runtime::make_one_shot<int>();
  app.run_on_ui([sender = std::move(sender)]() mutable {
    GList* windows = gtk_window_list_toplevels();
    int visible = 0;
    for (GList* item = windows; item != nullptr; item = item->next) visible += gtk_widget_get_visible(GTK_WIDGET(item->data));
    g_list_free(windows);
    (void)sender.send(visible);
  });
  co_return (co_await receiver.receive(std::chrono::seconds(10))).value_or(-1);
}

// Receipt content the panel did not escape prints as itself and nothing else:
// no dialog is shown or waited for, no other document replaces or joins it,
// no local file comes in, and its script still runs.
TEST(HtmlPrint, AHostileDocumentPrintsItselfAndNothingElse) {
  const LocalFiles files;
  const std::map<std::string, std::string> values = {{"SECRET", files.address("secret.txt")},
                                                     {"CSS", files.address("secret.css")},
                                                     {"PNG", files.address("secret.png")},
                                                     {"DATA_PNG", "data:image/png;base64," + std::string(LocalFiles::png_base64)}};
  struct Row {
    std::string name;
    std::string html;
    std::vector<std::string> printed;
  };
  const std::vector<Row> rows = {
      {"dialogs",
       R"html(<p>dialogs</p><script>alert('hello');
document.write('<p>sure=' + confirm('sure?') + ' name=' + prompt('name?', 'x') + '</p>');</script>)html",
       {"dialogs", "sure=false name=null"}},
      {"print on load", R"html(<body onload="window.print()"><p>printed once</p></body>)html", {"printed once"}},
      {"navigation", R"html(<p>receipt body</p><script>location.href = '{{SECRET}}';</script>)html", {"receipt body"}},
      {"refresh", R"html(<meta http-equiv="refresh" content="0; url={{SECRET}}"><p>refreshed receipt</p>)html",
       {"refreshed receipt"}},
      {"frame", R"html(<p>framed receipt</p><iframe src="{{SECRET}}"></iframe>)html", {"framed receipt"}},
      {"parts", R"html(<link rel="stylesheet" href="{{CSS}}"><p>parts</p>
<img src="{{PNG}}" onload="document.body.append(' local image loaded')" onerror="document.body.append(' local image refused')">
<img src="{{DATA_PNG}}" onload="document.body.append(' data image loaded')">
<script>document.body.append(' script ran');</script>)html",
       {"local image refused", "data image loaded", "script ran"}},
      {"new window", R"html(<p>opener</p><script>document.write('<p>opened=' + window.open('{{SECRET}}') + '</p>');</script>)html",
       {"opened=null"}},
  };
  // (Words without "fi" or "fl": pdftotext gives those back as ligatures.)
  const auto check = [](const Row& row, const std::string& text) {
    SCOPED_TRACE(row.name);
    for (const auto& printed : row.printed) EXPECT_THAT(text, HasSubstr(printed));
    EXPECT_THAT(text, testing::Not(HasSubstr("SECRET")));
  };
  run_app([&](App app) -> asio::awaitable<void> {
    for (const auto& row : rows) {
      const auto before = captured_jobs();
      HtmlPrintRequest hostile{"corvane-pdf", platform::test::fill(row.html, values), Paper::a5, 1};
      const auto outcome = co_await print_html_job(app, std::move(hostile));
      EXPECT_EQ(outcome_text(outcome), "success") << row.name;
      EXPECT_EQ(co_await visible_windows(app), 0) << row.name << ": a dialog was shown";
      const auto pdf = co_await next_captured_job(before);
      if (pdf) {
        check(row, run({"pdftotext", pdf->string(), "-"}));
      } else {
        ADD_FAILURE() << row.name << ": no job (or more than one) reached the PDF queue";
      }
    }
  });
}

// A receipt shares nothing with the panel's pages or with other receipts: no
// cookie goes with its requests, and what one stores or leaves in its
// globals the next cannot read, though each window was made before its
// document was known and the next is shown by the same web process.
TEST(HtmlPrint, AReceiptSharesNothingWithThePanelOrOtherReceipts) {
  platform::test::LoopbackHttpServer panel;
  panel.page("/cookie.html", R"(<!doctype html><script>
document.cookie = 'session=panel-secret; path=/';
fetch('/report?' + encodeURIComponent(document.cookie));
</script>)");
  panel.page("/logo.png", "not really an image");
  const std::string stores =
      "<p>first</p><script>localStorage.setItem('left', 'by the first receipt');"
      "sessionStorage.setItem('left', 'by the first receipt'); globalThis.left = 'by the first receipt';"
      "window.name = 'first';</script>";
  const std::string reads = fmt::format(
      "<p>second</p><img src=\"{}/logo.png\"><script>document.write('<p>stored=' + localStorage.getItem('left') + "
      "' session=' + sessionStorage.getItem('left') + ' global=' + ('left' in globalThis ? 'seen' : 'none') + ' name=[' + window.name + "
      "']</p>');</script>",
      panel.origin());
  run_app([&](App app) -> asio::awaitable<void> {
    // The panel's page sets its cookie in the app's own web context.
    auto [built_sender, built_receiver] = runtime::make_one_shot<bool>();
    app.run_on_ui([app, address = panel.origin() + "/cookie.html", sender = std::move(built_sender)]() mutable {
      (void)sender.send(platform::WindowBuilder(app, "panel", address).visible(false).build().has_value());
    });
    EXPECT_EQ((co_await built_receiver.receive(std::chrono::seconds(10))).value_or(false), true);
    for (int attempt = 0; attempt < 400 && panel.reports().empty(); ++attempt) {
      co_await sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_THAT(panel.reports(), testing::ElementsAre("session=panel-secret"));

    for (const auto* html : {&stores, &reads}) {
      const auto before = captured_jobs();
      HtmlPrintRequest receipt{"corvane-pdf", *html, Paper::a5, 1};
      EXPECT_EQ(outcome_text(co_await print_html_job(app, std::move(receipt))), "success");
      const auto pdf = co_await next_captured_job(before);
      if (pdf && html == &reads) {
        EXPECT_THAT(run({"pdftotext", pdf->string(), "-"}),
                    HasSubstr("stored=null session=null global=none name=[]"));
      }
    }
  });
  bool logo_requested = false;
  for (const auto& request : panel.requests()) {
    if (request.path != "/logo.png") continue;
    logo_requested = true;
    EXPECT_THAT(request.head, testing::Not(HasSubstr("panel-secret")));
  }
  EXPECT_TRUE(logo_requested) << "a receipt may still show the panel's images";
}

// A receipt's login reaches no server and no other receipt: an address that
// names a user or a password is never requested, a challenge is refused
// without an answer, and the next receipt, shown by the same process, sends
// no credential to the same folder of the same server. Both still print,
// without the images they could not have.
TEST(HtmlPrint, AReceiptsLoginReachesNoServerAndNoOtherReceipt) {
  platform::test::LoopbackHttpServer site;
  constexpr const char* login = "dTpwdw==";  // "u:pw" in base64, as the first receipt's address names it
  for (const char* image : {"/img/a.png", "/img/challenged.png", "/img/sent.png", "/img/beacon", "/img/socket"}) {
    site.guard(image, login, "an image");
  }
  const std::string host = site.origin().substr(std::string_view("http://").size());
  const std::string first = fmt::format(R"(<!doctype html><p>receipt one</p>
<img src="http://u:pw@{0}/img/a.png?receipt=1"><img src="http://{0}/img/challenged.png?receipt=1">
<video src="http://u:pw@{0}/img/media?receipt=1" preload="auto" autoplay muted></video>
<link rel="stylesheet" href="http://u:pw@{0}/img/style?receipt=1">
<script>
try {{
  const request = new XMLHttpRequest();
  request.open('GET', 'http://{0}/img/sent.png?receipt=1', false, 'u', 'pw');
  request.withCredentials = true;
  request.send();
}} catch (refused) {{}}
navigator.sendBeacon('http://u:pw@{0}/img/beacon?receipt=1', 'x');
try {{ new WebSocket('ws://u:pw@{0}/img/socket?receipt=1'); }} catch (refused) {{}}
</script>)",
                                        host);
  const std::string second = fmt::format(
      R"(<!doctype html><p>receipt two</p><img src="http://{0}/img/a.png?receipt=2">
<img src="http://{0}/img/challenged.png?receipt=2"><img src="http://{0}/img/sent.png?receipt=2">
<script>try {{ new WebSocket('ws://{0}/img/socket?receipt=2'); }} catch (none) {{}}</script>)",
      host);
  run_app([&](App app) -> asio::awaitable<void> {
    for (const auto& [html, text] : {std::pair(&first, "receipt one"), std::pair(&second, "receipt two")}) {
      const auto before = captured_jobs();
      HtmlPrintRequest receipt{"corvane-pdf", *html, Paper::a5, 1};
      EXPECT_EQ(outcome_text(co_await print_html_job(app, std::move(receipt))), "success") << text;
      const auto pdf = co_await next_captured_job(before);
      EXPECT_TRUE(pdf) << text;
      if (pdf) {
        EXPECT_THAT(run({"pdftotext", pdf->string(), "-"}), HasSubstr(text));
      }
    }
  });
  std::map<std::string, int> asked;
  for (const auto& request : site.requests()) {
    const std::string line = request.head.substr(0, request.head.find("\r\n"));
    SCOPED_TRACE(line);
    const std::string target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    ++asked[target];
    EXPECT_THAT(request.head, testing::Not(testing::ContainsRegex("(^|\n)[Aa]uthorization:")));
  }
  EXPECT_EQ(asked["/img/a.png?receipt=1"], 0) << "an address with a login is not requested";
  EXPECT_EQ(asked["/img/beacon?receipt=1"], 0) << "nor a beacon to one";
  EXPECT_EQ(asked["/img/media?receipt=1"], 0) << "nor a video or a style sheet at one";
  EXPECT_EQ(asked["/img/style?receipt=1"], 0);
  // The engine would send a socket's login, and keep it for the sockets
  // after it: a receipt has no sockets.
  EXPECT_EQ(asked["/img/socket?receipt=1"], 0);
  EXPECT_EQ(asked["/img/socket?receipt=2"], 0);
  // WebKit leaves the login a script gives XMLHttpRequest out of a request
  // to another origin: it is asked once, without it, and refused.
  EXPECT_EQ(asked["/img/sent.png?receipt=1"], 1);
  EXPECT_EQ(asked["/img/challenged.png?receipt=1"], 1) << "asked once, its challenge refused";
  for (const char* image : {"/img/a.png?receipt=2", "/img/challenged.png?receipt=2", "/img/sent.png?receipt=2"}) {
    EXPECT_EQ(asked[image], 1) << image;
  }
}

// ------------------------------------------------------------------ scripted print layer

// What one scripted job does at each step of the print layer.
struct Script {
  // What happens to a completion: called (queued, as a web view does),
  // dropped uncalled, kept and never called, or kept for the test to call late.
  enum class Completion { call, drop, keep, late };
  enum class Hand { run, refuse, drop };

  std::string fail{};  // the call that fails with "refused by the test"
  Hand hand = Hand::run;
  Completion script_completion = Completion::call;
  Completion print_completion = Completion::call;
  std::optional<std::string> script_error{};
  std::string script_result = "1200";
  std::optional<std::string> print_error{};
  PrintStatus status = PrintStatus::succeeded;
  bool second_completion = false;  // a second call after the first
  int hold_until_printing = 0;     // print completions wait until this many prints are under way
};

// A print layer that records every call and does what the script says.
class ScriptedPrintLayer : public platform::print::PrintLayer, public std::enable_shared_from_this<ScriptedPrintLayer> {
 public:
  ScriptedPrintLayer(App app, Script script) : app_(std::move(app)), script_(std::move(script)) {}

  std::expected<void, std::string> with_print_objects(const platform::WebView& webview,
                                                      platform::print::PrintTask task) override {
    const auto address = webview.current_url();
    record(fmt::format("window {} {}", webview.window_label(), address.value_or("?")));
    {
      const std::lock_guard lock(mutex_);
      for (const auto& name : job_files(app_)) {
        const auto path = print_folder(app_) / name;
        struct stat status {};
        std::ifstream file(path, std::ios::binary);
        const std::string contents{std::istreambuf_iterator<char>(file), {}};
        if (stat(path.c_str(), &status) == 0)
          documents_[name] = fmt::format("{:o} {}", status.st_mode & 0777, contents);
      }
    }
    if (script_.hand == Script::Hand::refuse) return std::unexpected(std::string("refused by the test"));
    auto self = shared_from_this();
    if (script_.hand == Script::Hand::drop) {
      app_.run_on_ui([task = std::move(task)] {});
      return {};
    }
    app_.run_on_ui([self, task = std::move(task)]() mutable {
      Controller controller(self);
      Environment environment(self);
      task(controller, environment);
    });
    return {};
  }

  std::vector<std::string> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  // Each file in the print folder when the print was handed over: "{mode} {contents}".
  std::map<std::string, std::string> documents() const {
    const std::lock_guard lock(mutex_);
    return documents_;
  }
  std::vector<std::string> files_while_printing() const {
    const std::lock_guard lock(mutex_);
    return files_while_printing_;
  }

  // Calls the completions kept for later, on the UI thread.
  void complete_late() {
    app_.run_on_ui([self = shared_from_this()] {
      auto script_completions = std::move(self->late_scripts_);
      auto print_completions = std::move(self->late_prints_);
      for (auto& completion : script_completions) completion({}, "100");
      for (auto& completion : print_completions) completion({}, PrintStatus::succeeded);
    });
  }

 private:
  static std::unexpected<std::string> refused() { return std::unexpected(std::string("refused by the test")); }

  void record(std::string call) {
    const std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  CallResult step(std::string call, std::string_view name) {
    record(std::move(call));
    if (script_.fail == name) return refused();
    return {};
  }

  class Settings : public platform::print::PrintSettings {
   public:
    explicit Settings(std::shared_ptr<ScriptedPrintLayer> layer) : layer_(std::move(layer)) {}
    CallResult set_orientation(platform::print::Orientation o) override {
      return layer_->step(
          fmt::format("set_orientation({})", o == platform::print::Orientation::portrait ? "portrait" : "landscape"),
          "set_orientation");
    }
    CallResult set_print_header_and_footer(bool print) override {
      return layer_->step(fmt::format("set_print_header_and_footer({})", print), "set_print_header_and_footer");
    }
    CallResult set_print_backgrounds(bool print) override {
      return layer_->step(fmt::format("set_print_backgrounds({})", print), "set_print_backgrounds");
    }
    CallResult set_scale_factor(double scale) override { return number("set_scale_factor", scale); }
    CallResult set_margin_top(double inches) override { return number("set_margin_top", inches); }
    CallResult set_margin_bottom(double inches) override { return number("set_margin_bottom", inches); }
    CallResult set_margin_left(double inches) override { return number("set_margin_left", inches); }
    CallResult set_margin_right(double inches) override { return number("set_margin_right", inches); }
    CallResult set_page_width(double inches) override { return number("set_page_width", inches); }
    CallResult set_page_height(double inches) override { return number("set_page_height", inches); }
    CallResult set_media_size(platform::print::MediaSize) override {
      return layer_->step("set_media_size(custom)", "set_media_size");
    }
    CallResult set_printer_name(std::string_view name) override {
      return layer_->step(fmt::format("set_printer_name({})", name), "set_printer_name");
    }
    CallResult set_copies(int copies) override {
      return layer_->step(fmt::format("set_copies({})", copies), "set_copies");
    }

   private:
    CallResult number(std::string_view name, double value) {
      return layer_->step(fmt::format("{}({:.4f})", name, value), name);
    }
    std::shared_ptr<ScriptedPrintLayer> layer_;
  };

  // Queues `call` on the UI thread, or drops or keeps the completion.
  template <typename Completion, typename Call>
  void settle(Script::Completion mode, Completion completion, std::vector<Completion>& late, Call call) {
    switch (mode) {
      case Script::Completion::call:
        app_.run_on_ui([completion = std::move(completion), call]() mutable { call(completion); });
        return;
      case Script::Completion::drop:
        app_.run_on_ui([completion = std::move(completion)] {});
        return;
      case Script::Completion::keep:
        kept_.push_back(std::make_shared<Completion>(std::move(completion)));
        return;
      case Script::Completion::late:
        late.push_back(std::move(completion));
        return;
    }
  }

  class Printer : public platform::print::WebViewPrinter {
   public:
    explicit Printer(std::shared_ptr<ScriptedPrintLayer> layer) : layer_(std::move(layer)) {}
    std::string_view print_step() const override { return "the print step"; }
    CallResult print(const std::shared_ptr<platform::print::PrintSettings>&,
                     platform::print::PrintCompletion completion) override {
      auto& layer = *layer_;
      if (auto started = layer.step("print", "print"); !started) return started;
      {
        const std::lock_guard lock(layer.mutex_);
        for (const auto& name : job_files(layer.app_)) layer.files_while_printing_.push_back(name);
      }
      const Script& script = layer.script_;
      const auto call = [error = script.print_error, status = script.status,
                         twice = script.second_completion](platform::print::PrintCompletion& done) {
        done(error ? CallResult(std::unexpected(*error)) : CallResult(), status);
        if (twice) done({}, PrintStatus::printer_unavailable);
      };
      if (script.hold_until_printing > 0) {
        layer.held_.push_back(std::move(completion));
        if (static_cast<int>(layer.held_.size()) < script.hold_until_printing) return {};
        for (auto& held : std::exchange(layer.held_, {})) {
          layer.settle(Script::Completion::call, std::move(held), layer.late_prints_, call);
        }
        return {};
      }
      layer.settle(script.print_completion, std::move(completion), layer.late_prints_, call);
      return {};
    }

   private:
    std::shared_ptr<ScriptedPrintLayer> layer_;
  };

  class WebView : public platform::print::PrintWebView {
   public:
    explicit WebView(std::shared_ptr<ScriptedPrintLayer> layer) : layer_(std::move(layer)) {}
    std::string_view measure_height_step() const override { return "the measure step"; }
    std::string_view printer_step() const override { return "the printer step"; }
    std::string_view snapshot_step() const override { return "the snapshot step"; }
    CallResult snapshot(int, double, int, platform::print::SnapshotCompletion) override {
      return std::unexpected("the scripted layer takes no snapshot");
    }
    CallResult measure_height(platform::print::HeightCompletion completion) override {
      auto& layer = *layer_;
      if (auto started = layer.step("measure_height", "measure_height"); !started) return started;
      const auto call = [error = layer.script_.script_error,
                         result = layer.script_.script_result](platform::print::HeightCompletion& done) {
        done(error ? CallResult(std::unexpected(*error)) : CallResult(), result);
      };
      layer.settle(layer.script_.script_completion, std::move(completion), layer.late_scripts_, call);
      return {};
    }
    std::expected<std::shared_ptr<platform::print::WebViewPrinter>, std::string> printer() override {
      if (auto got = layer_->step("printer", "printer"); !got) return std::unexpected(got.error());
      return std::make_shared<Printer>(layer_);
    }

   private:
    std::shared_ptr<ScriptedPrintLayer> layer_;
  };

  class Controller : public platform::print::PrintController {
   public:
    explicit Controller(std::shared_ptr<ScriptedPrintLayer> layer) : layer_(std::move(layer)) {}
    std::string_view web_view_step() const override { return "the web view step"; }
    std::expected<std::shared_ptr<platform::print::PrintWebView>, std::string> web_view() override {
      if (auto got = layer_->step("web_view", "web_view"); !got) return std::unexpected(got.error());
      return std::make_shared<WebView>(layer_);
    }

   private:
    std::shared_ptr<ScriptedPrintLayer> layer_;
  };

  class Environment : public platform::print::PrintEnvironment {
   public:
    explicit Environment(std::shared_ptr<ScriptedPrintLayer> layer) : layer_(std::move(layer)) {}
    std::string_view create_print_settings_step() const override { return "the settings step"; }
    std::expected<std::shared_ptr<platform::print::PrintSettings>, std::string> create_print_settings() override {
      if (auto got = layer_->step("create_print_settings", "create_print_settings"); !got) {
        return std::unexpected(got.error());
      }
      return std::make_shared<Settings>(layer_);
    }

   private:
    std::shared_ptr<ScriptedPrintLayer> layer_;
  };

  App app_;
  Script script_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;                 // guarded by mutex_
  std::vector<std::string> files_while_printing_;  // guarded by mutex_
  std::map<std::string, std::string> documents_;   // guarded by mutex_
  // UI thread only.
  std::vector<std::shared_ptr<void>> kept_;
  std::vector<platform::print::HeightCompletion> late_scripts_;
  std::vector<platform::print::PrintCompletion> late_prints_;
  std::vector<platform::print::PrintCompletion> held_;
};

HtmlPrintOptions scripted(const std::shared_ptr<ScriptedPrintLayer>& layer,
                          runtime::Clock::duration print_timeout = std::chrono::seconds(60)) {
  return HtmlPrintOptions{.load_timeout = LOAD_TIMEOUT,
                          .print_timeout = print_timeout,
                          .print_layer = layer,
                          .printer_check = [](std::string_view) -> Result<bool> { return true; }};
}

HtmlPrintRequest request(Paper paper = Paper::a4, std::uint8_t copies = 2) {
  return {"corvane-test", "<!doctype html><p>scripted</p>", paper, copies};
}

// Every step of the driver, failing or answering as each row says.
TEST(HtmlPrint, DriverOutcomesReachTheJob) {
  using C = Script::Completion;
  struct Row {
    std::string name;
    Script script;
    Paper paper;
    std::string outcome;
  };
  const std::string refused = "refused by the test";
  const std::string roll_cap = "failed: print window: the receipt is taller than 2000 mm";
  std::vector<Row> rows = {
      // Each step's failure under the name the layer gives it.
      {"web view", {.fail = "web_view"}, Paper::a4, "failed: the web view step: " + refused},
      {"print interface", {.fail = "printer"}, Paper::a4, "failed: the printer step: " + refused},
      {"settings object", {.fail = "create_print_settings"}, Paper::a4, "failed: the settings step: " + refused},
      {"measure call", {.fail = "measure_height"}, Paper::receipt_80, "failed: the measure step: " + refused},
      {"print call", {.fail = "print"}, Paper::a4, "failed: the print step: " + refused},
      {"print call after measuring", {.fail = "print"}, Paper::receipt_58, "failed: the print step: " + refused},
      {"page height", {.fail = "set_page_height"}, Paper::receipt_80, "failed: page height: " + refused},
      {"script error", {.script_error = "boom"}, Paper::receipt_80, "failed: cannot measure the receipt"},
      {"script null", {.script_result = "null"}, Paper::receipt_80, "failed: cannot measure the receipt"},
      {"script 0", {.script_result = "0"}, Paper::receipt_80, "failed: cannot measure the receipt"},
      {"script negative", {.script_result = "-3"}, Paper::receipt_80, "failed: cannot measure the receipt"},
      {"script NaN", {.script_result = "NaN"}, Paper::receipt_80, "failed: cannot measure the receipt"},
      {"script string", {.script_result = "\"12\""}, Paper::receipt_80, "failed: cannot measure the receipt"},
      {"script padded", {.script_result = " \n40.5\t"}, Paper::receipt_80, "success"},
      // A roll holds 2000 mm: 7521 pixels are 1990 mm, 7560 are 2000.25 mm.
      {"1990 mm", {.script_result = "7521"}, Paper::receipt_80, "success"},
      {"just over 2000 mm", {.script_result = "7560"}, Paper::receipt_80, roll_cap},
      {"3000 mm", {.script_result = "11339"}, Paper::receipt_58, roll_cap},
      {"a million pixels", {.script_result = "1000000"}, Paper::receipt_80, roll_cap},
      {"the largest number", {.script_result = "1.7976931348623157e308"}, Paper::receipt_80, roll_cap},
      {"completion error",
       {.print_error = "the spooler said no"},
       Paper::a4,
       "failed: the print step: the spooler said no"},
      {"status 1", {.status = PrintStatus::printer_unavailable}, Paper::a4, "offline: the printer is unavailable"},
      {"status 2", {.status = PrintStatus::other_error}, Paper::a4, "failed: print status 2"},
      {"status 7", {.status = static_cast<PrintStatus>(7)}, Paper::a4, "failed: print status 7"},
      {"a second completion", {.second_completion = true}, Paper::a4, "success"},
      {"print completion dropped", {.print_completion = C::drop}, Paper::a4, "failed: the print was abandoned"},
      {"script completion dropped",
       {.script_completion = C::drop},
       Paper::receipt_80,
       "failed: the print was abandoned"},
      {"hand-over refused", {.hand = Script::Hand::refuse}, Paper::a4, "failed: print webview: " + refused},
      {"hand-over dropped", {.hand = Script::Hand::drop}, Paper::a4, "failed: the print was abandoned"},
  };
  for (const char* setter :
       {"set_orientation", "set_print_header_and_footer", "set_print_backgrounds", "set_scale_factor", "set_margin_top",
        "set_margin_bottom", "set_margin_left", "set_margin_right", "set_page_width", "set_page_height",
        "set_media_size", "set_printer_name", "set_copies"}) {
    rows.push_back({setter, {.fail = setter}, Paper::a4, "failed: print settings: " + refused});
  }
  run_app([&](App app) -> asio::awaitable<void> {
    for (const auto& row : rows) {
      auto layer = std::make_shared<ScriptedPrintLayer>(app, row.script);
      const auto outcome = co_await print_html_job(app, request(row.paper), scripted(layer));
      EXPECT_EQ(outcome_text(outcome), row.outcome) << row.name;
      // A receipt too long for the roll never reaches the print call.
      if (row.outcome == roll_cap) {
        EXPECT_THAT(layer->calls(), testing::Not(testing::Contains("print"))) << row.name;
      }
    }
    EXPECT_THAT(job_files(app), testing::IsEmpty());
  });
}

// The spooler is asked whether the printer takes jobs while the page loads;
// a printer that cannot is never printed to, and a spooler that cannot say
// fails the job with its own error.
TEST(HtmlPrint, ThePrinterMustTakeJobsBeforeThePrint) {
  struct Row {
    std::string name;
    Result<bool> answer;
    std::string outcome;
  };
  const std::vector<Row> rows = {
      {"takes jobs", true, "success"},
      {"turns jobs away", false, "offline: the printer is unavailable"},
      {"gone since the command's check",
       std::unexpected(Error{"no printer named `corvane-test`", ErrorCode::no_device}),
       "offline: the printer is unavailable"},
      {"server down", std::unexpected(Error{"cupsGetDests: no server", ErrorCode::offline}),
       "offline: cupsGetDests: no server"},
  };
  run_app([&](App app) -> asio::awaitable<void> {
    for (const auto& row : rows) {
      auto layer = std::make_shared<ScriptedPrintLayer>(app, Script{});
      auto options = scripted(layer);
      std::string asked;
      options.printer_check = [&](std::string_view printer) {
        asked = printer;
        return row.answer;
      };
      const auto outcome = co_await print_html_job(app, request(Paper::a4), options);
      EXPECT_EQ(outcome_text(outcome), row.outcome) << row.name;
      EXPECT_EQ(asked, "corvane-test") << row.name;
      EXPECT_EQ(std::ranges::count(layer->calls(), std::string("print")), row.answer.value_or(false) ? 1 : 0)
          << row.name;
    }
    EXPECT_THAT(job_files(app), testing::IsEmpty());
  });
}

// The real print layer names its own steps: a print window whose web view
// is gone says so in WebKitGTK's words.
TEST(HtmlPrint, TheNativeLayerNamesItsOwnSteps) {
  run_app([](App app) -> asio::awaitable<void> {
    auto [built_sender, built_receiver] = runtime::make_one_shot<std::optional<platform::Window>>();
    app.run_on_ui([app, sender = std::move(built_sender)]() mutable {
      auto window = platform::WindowBuilder(app, "print-gone", "about:blank").visible(false).build();
      (void)sender.send(window ? std::optional(*window) : std::nullopt);
    });
    const auto window = (co_await built_receiver.receive(std::chrono::seconds(10))).value_or(std::nullopt);
    if (!window) {
      ADD_FAILURE() << "no window";
      co_return;
    }
    window->destroy();
    auto [sender, receiver] = runtime::make_one_shot<PrintOutcome>();
    auto slot = std::make_shared<PrintReplySlot>(std::move(sender));
    auto start = [slot = std::move(slot)](platform::print::PrintController& controller,
                                          platform::print::PrintEnvironment& environment) mutable {
      start_webview_print(controller, environment, request(), std::move(slot));
    };
    EXPECT_TRUE(platform::print::native_print_layer()->with_print_objects(window->webview(), std::move(start)));
    const auto outcome = co_await receiver.receive(std::chrono::seconds(10));
    EXPECT_EQ(outcome ? outcome_text(*outcome) : "no outcome", "failed: WebKitWebView: the web view is gone");
  });
}

// The calls the driver makes, in order, for a sheet and for a receipt.
TEST(HtmlPrint, DriverSetsThePageInOrder) {
  const std::vector<std::string> common = {"set_print_header_and_footer(false)",
                                           "set_print_backgrounds(true)",
                                           "set_scale_factor(1.0000)",
                                           "set_margin_top(0.0000)",
                                           "set_margin_bottom(0.0000)",
                                           "set_margin_left(0.0000)",
                                           "set_margin_right(0.0000)"};
  const auto expected = [&](std::string orientation, std::vector<std::string> page, std::vector<std::string> after) {
    std::vector<std::string> calls = {"web_view", "printer", "create_print_settings", orientation};
    calls.insert(calls.end(), common.begin(), common.end());
    calls.insert(calls.end(), page.begin(), page.end());
    calls.insert(calls.end(), {"set_media_size(custom)", "set_printer_name(corvane-test)", "set_copies(2)"});
    calls.insert(calls.end(), after.begin(), after.end());
    return calls;
  };
  struct Row {
    Paper paper;
    std::string measured;
    std::vector<std::string> calls;
    std::string outcome = "success";
  };
  const std::string measure = "measure_height";
  const std::vector<Row> rows = {
      {Paper::a4_landscape, "",
       expected("set_orientation(landscape)", {"set_page_width(8.2677)", "set_page_height(11.6929)"}, {"print"})},
      {Paper::a5, "",
       expected("set_orientation(portrait)", {"set_page_width(5.8268)", "set_page_height(8.2677)"}, {"print"})},
      {Paper::receipt_80, "1200",
       expected("set_orientation(portrait)", {"set_page_width(3.1496)"},
                {measure, "set_page_height(12.8937)", "print"})},
      {Paper::receipt_58, "40",
       expected("set_orientation(portrait)", {"set_page_width(2.2835)"},
                {measure, "set_page_height(1.0000)", "print"})},
      {Paper::receipt_58, "1",
       expected("set_orientation(portrait)", {"set_page_width(2.2835)"},
                {measure, "set_page_height(1.0000)", "print"})},
      // 1990 mm prints; 2000.25 mm is past the roll's 2000 mm: no height is set, nothing printed.
      {Paper::receipt_80, "7521",
       expected("set_orientation(portrait)", {"set_page_width(3.1496)"},
                {measure, "set_page_height(78.7375)", "print"})},
      {Paper::receipt_80, "7560", expected("set_orientation(portrait)", {"set_page_width(3.1496)"}, {measure}),
       "failed: print window: the receipt is taller than 2000 mm"},
  };
  run_app([&](App app) -> asio::awaitable<void> {
    for (const auto& row : rows) {
      const auto where = fmt::format("{} {}", bridge::paper_name(row.paper), row.measured);
      auto layer = std::make_shared<ScriptedPrintLayer>(app, Script{.script_result = row.measured});
      EXPECT_EQ(outcome_text(co_await print_html_job(app, request(row.paper), scripted(layer))), row.outcome) << where;
      auto calls = layer->calls();
      if (!calls.empty()) calls.erase(calls.begin());  // the window
      EXPECT_EQ(calls, row.calls) << where;
    }
  });
}

// A completion never called runs into the limit; one called after it changes
// nothing, and the next job is served as usual.
TEST(HtmlPrint, APrinterThatNeverFinishesRunsIntoTheLimit) {
  using C = Script::Completion;
  run_app([](App app) -> asio::awaitable<void> {
    const auto limit = std::chrono::milliseconds(300);
    auto never = std::make_shared<ScriptedPrintLayer>(app, Script{.print_completion = C::keep});
    EXPECT_EQ(outcome_text(co_await print_html_job(app, request(), scripted(never, limit))),
              "offline: the printer did not finish in time");
    auto late_print = std::make_shared<ScriptedPrintLayer>(app, Script{.print_completion = C::late});
    EXPECT_EQ(outcome_text(co_await print_html_job(app, request(), scripted(late_print, limit))),
              "offline: the printer did not finish in time");
    auto late_script = std::make_shared<ScriptedPrintLayer>(app, Script{.script_completion = C::late});
    EXPECT_EQ(outcome_text(co_await print_html_job(app, request(Paper::receipt_80), scripted(late_script, limit))),
              "offline: the printer did not finish in time");
    EXPECT_FALSE(co_await window_exists(app, "print-2"));
    late_print->complete_late();
    late_script->complete_late();  // measures, then prints on a web view that is gone
    auto next = std::make_shared<ScriptedPrintLayer>(app, Script{});
    EXPECT_EQ(outcome_text(co_await print_html_job(app, request(), scripted(next))), "success");
    EXPECT_THAT(late_script->calls(), testing::Contains("print"));
    EXPECT_THAT(job_files(app), testing::IsEmpty());
  });
}

// Job numbers count from 1; a job that fails after taking its number keeps it;
// the file and the window carry the number.
TEST(HtmlPrint, JobNumbersCountFromOne) {
  run_app([](App app) -> asio::awaitable<void> {
    const auto url = [&](std::uint64_t number) {
      return base::Url::from_file_path(job_file(app, number).string())->href();
    };
    auto first = std::make_shared<ScriptedPrintLayer>(app, Script{.status = PrintStatus::other_error});
    EXPECT_EQ(outcome_text(co_await print_html_job(app, request(), scripted(first))), "failed: print status 2");
    auto second = std::make_shared<ScriptedPrintLayer>(app, Script{});
    EXPECT_EQ(outcome_text(co_await print_html_job(app, request(), scripted(second))), "success");
    EXPECT_THAT(first->calls(), testing::Contains("window print-1 " + url(1)));
    EXPECT_THAT(second->calls(), testing::Contains("window print-2 " + url(2)));
    EXPECT_THAT(first->files_while_printing(), testing::ElementsAre(job_file(app, 1).filename()));
  });
}

// Two jobs at once: two files, two windows, and neither waits for the other
// (each print completes only once both are under way).
TEST(HtmlPrint, OverlappingJobsUseTheirOwnFilesAndWindows) {
  run_app([](App app) -> asio::awaitable<void> {
    auto layer = std::make_shared<ScriptedPrintLayer>(app, Script{.hold_until_printing = 2});
    auto runtime = app.state<runtime::Runtime>();
    auto [sender, receiver] = runtime::make_one_shot<Result<void>>();
    auto other = [](App running, HtmlPrintOptions options,
                    runtime::OneShotSender<Result<void>> done) -> asio::awaitable<void> {
      (void)done.send(co_await print_html_job(running, request(Paper::a5), std::move(options)));
    };
    runtime->spawn(other(app, scripted(layer), std::move(sender)));
    const auto mine = co_await print_html_job(app, request(Paper::receipt_80), scripted(layer));
    const auto theirs = co_await receiver.receive(std::chrono::seconds(120));
    EXPECT_EQ(outcome_text(mine), "success");
    EXPECT_EQ(theirs ? outcome_text(*theirs) : "no outcome", "success");
    std::vector<std::string> windows;
    for (const auto& call : layer->calls()) {
      if (call.starts_with("window ")) windows.push_back(call.substr(7, call.find(' ', 7) - 7));
    }
    EXPECT_THAT(windows, testing::UnorderedElementsAre("print-1", "print-2"));
    // When the second print started, both documents were there.
    EXPECT_THAT(layer->files_while_printing(),
                testing::IsSupersetOf({job_file(app, 1).filename().string(), job_file(app, 2).filename().string()}));
    EXPECT_THAT(job_files(app), testing::IsEmpty());
  });
}

// A loopback TCP listener that never accepts: a connection to it is made
// (the kernel queues it) but no answer ever comes.
class SilentPeer {
 public:
  SilentPeer() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentPeer() { close(fd_); }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // Whether a connection waits to be accepted: a page asked for something.
  bool asked() const {
    pollfd listening{fd_, POLLIN, 0};
    return poll(&listening, 1, 0) == 1;
  }

 private:
  int fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port_ = 0;
};

// The job's own failures: each cleans up what it made, and each uses up its number.
TEST(HtmlPrint, JobFailuresLeaveNothingBehind) {
  // Never finishes loading: its image never arrives.
  const SilentPeer peer;
  const std::string hanging = fmt::format("<!doctype html><p>never</p><img src=\"{}/never.png\">", peer.origin());
  run_app([&](App app) -> asio::awaitable<void> {
    auto layer = std::make_shared<ScriptedPrintLayer>(app, Script{});
    // 1: the window's label is taken.
    auto [built_sender, built_receiver] = runtime::make_one_shot<bool>();
    app.run_on_ui([app, sender = std::move(built_sender)]() mutable {
      (void)sender.send(platform::WindowBuilder(app, "print-1", "about:blank").visible(false).build().has_value());
    });
    EXPECT_EQ((co_await built_receiver.receive(std::chrono::seconds(10))).value_or(false), true);
    EXPECT_EQ(outcome_text(co_await print_html_job(app, request(), scripted(layer))),
              "failed: print window: a window labelled print-1 exists already");
    EXPECT_THAT(job_files(app), testing::IsEmpty());

    // 2: the page never loads.
    auto options = scripted(layer);
    options.load_timeout = std::chrono::milliseconds(500);
    HtmlPrintRequest never_loads{"corvane-test", hanging, Paper::a4, 1};
    EXPECT_EQ(outcome_text(co_await print_html_job(app, std::move(never_loads), options)),
              "failed: the document did not load");
    EXPECT_FALSE(co_await window_exists(app, "print-2"));
    EXPECT_THAT(job_files(app), testing::IsEmpty());

    // 3: the window goes while the page loads.
    auto runtime = app.state<runtime::Runtime>();
    auto [sender, receiver] = runtime::make_one_shot<Result<void>>();
    auto closing = [](App running, HtmlPrintOptions job_options, std::string html,
                      runtime::OneShotSender<Result<void>> done) -> asio::awaitable<void> {
      HtmlPrintRequest closes{"corvane-test", std::move(html), Paper::a4, 1};
      (void)done.send(co_await print_html_job(running, std::move(closes), std::move(job_options)));
    };
    runtime->spawn(closing(app, scripted(layer), hanging, std::move(sender)));
    bool destroyed = false;
    for (int attempt = 0; attempt < 400 && !destroyed; ++attempt) {
      if (auto window = app.get_window("print-3")) {
        window->destroy();
        destroyed = true;
      } else {
        co_await sleep_for(std::chrono::milliseconds(25));
      }
    }
    EXPECT_TRUE(destroyed);
    const auto closed = co_await receiver.receive(std::chrono::seconds(60));
    EXPECT_EQ(closed ? outcome_text(*closed) : "no outcome", "failed: the print window closed");
    EXPECT_THAT(job_files(app), testing::IsEmpty());

    // 4: the print folder's place is taken by a file.
    fs::remove_all(print_folder(app));
    std::ofstream(print_folder(app)) << "in the way";
    const auto folder = co_await print_html_job(app, request(), scripted(layer));
    EXPECT_THAT(outcome_text(folder), StartsWith("failed: print folder: File exists"));
    fs::remove(print_folder(app));

    // 5: the print folder is open to others.
    fs::create_directories(print_folder(app));
    fs::permissions(print_folder(app), fs::perms::owner_all | fs::perms::others_all);
    const auto open_folder = co_await print_html_job(app, request(), scripted(layer));
    EXPECT_EQ(outcome_text(open_folder), "refused: print folder: is open to others (mode 0707)");
    EXPECT_THAT(job_files(app), testing::IsEmpty());
    fs::permissions(print_folder(app), fs::perms::owner_all);

    // 6: the job file's place is taken by a folder.
    fs::create_directories(job_file(app, 6));
    const auto file = co_await print_html_job(app, request(), scripted(layer));
    EXPECT_THAT(outcome_text(file), StartsWith("failed: print file: Is a directory"));
    EXPECT_TRUE(fs::is_directory(job_file(app, 6))) << "not the job's to remove";
    fs::remove_all(print_folder(app));

    // 7: the next job still gets its own number, and its file is the user's alone.
    auto watching = std::make_shared<ScriptedPrintLayer>(app, Script{});
    EXPECT_EQ(outcome_text(co_await print_html_job(app, request(), scripted(watching))), "success");
    EXPECT_THAT(watching->calls(), testing::Contains(StartsWith("window print-7 ")));
    struct stat folder_status {};
    EXPECT_EQ(stat(print_folder(app).c_str(), &folder_status), 0);
    EXPECT_EQ(folder_status.st_mode & 0777, 0700u);
  });
}

// A print window whose page's process ends fails its job at once, with no
// wait for a time limit: while the page loads, and while it prints (this
// printer would never finish).
TEST(HtmlPrint, APageWhoseProcessEndsFailsItsJobAtOnce) {
  using C = Script::Completion;
  const SilentPeer peer;
  const std::string hanging = fmt::format("<!doctype html><p>never</p><img src=\"{}/never.png\">", peer.origin());
  const std::string ended = "failed: print window: the page's process ended";
  run_app([&](App app) -> asio::awaitable<void> {
    auto runtime = app.state<runtime::Runtime>();
    auto start_job = [&](HtmlPrintRequest job, HtmlPrintOptions options) {
      auto [sender, receiver] = runtime::make_one_shot<Result<void>>();
      auto print = [](App running, HtmlPrintRequest printed, HtmlPrintOptions job_options,
                      runtime::OneShotSender<Result<void>> done) -> asio::awaitable<void> {
        (void)done.send(co_await print_html_job(running, std::move(printed), std::move(job_options)));
      };
      runtime->spawn(print(app, std::move(job), std::move(options), std::move(sender)));
      return std::move(receiver);
    };
    // Signals the print window's web process once it is there.
    auto end_the_page = [&]() -> asio::awaitable<bool> {
      for (int attempt = 0; attempt < 400; ++attempt) {
        if (platform::test::signal_web_processes(SIGKILL) > 0) co_return true;
        co_await sleep_for(std::chrono::milliseconds(25));
      }
      co_return false;
    };

    auto loading_layer = std::make_shared<ScriptedPrintLayer>(app, Script{});
    auto loading = start_job({"corvane-test", hanging, Paper::a4, 1}, scripted(loading_layer));
    // Once the page runs: WebKit aborts the app when a web process dies
    // before it has said who it is.
    for (int attempt = 0; attempt < 400 && !peer.asked(); ++attempt) co_await sleep_for(std::chrono::milliseconds(25));
    EXPECT_TRUE(peer.asked());
    EXPECT_TRUE(co_await end_the_page());
    const auto while_loading = co_await loading.receive(std::chrono::seconds(60));
    EXPECT_EQ(while_loading ? outcome_text(*while_loading) : "no outcome", ended);

    auto never = std::make_shared<ScriptedPrintLayer>(app, Script{.print_completion = C::keep});
    auto printing = start_job(request(), scripted(never, std::chrono::minutes(5)));
    for (int attempt = 0; attempt < 400 && std::ranges::count(never->calls(), std::string("print")) == 0; ++attempt) {
      co_await sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_THAT(never->calls(), testing::Contains("print"));
    EXPECT_TRUE(co_await end_the_page());
    const auto while_printing = co_await printing.receive(std::chrono::seconds(60));
    EXPECT_EQ(while_printing ? outcome_text(*while_printing) : "no outcome", ended);
    EXPECT_THAT(job_files(app), testing::IsEmpty());
  });
}

// The window kept ready is replaced as soon as its page's process ends, not
// when the next job finds it dead; the one that replaces it prints.
TEST(HtmlPrint, AKeptWindowWhoseProcessEndsIsReplacedAtOnce) {
  run_app([](App app) -> asio::awaitable<void> {
    // The app shows no window: every web process it has is the kept one's.
    auto processes_other_than = [](std::vector<pid_t> gone) -> asio::awaitable<std::vector<pid_t>> {
      for (int attempt = 0; attempt < 800; ++attempt) {
        auto now = platform::test::web_processes();
        std::erase_if(now, [&](pid_t pid) { return std::ranges::find(gone, pid) != gone.end(); });
        if (!now.empty()) co_return now;
        co_await sleep_for(std::chrono::milliseconds(25));
      }
      co_return std::vector<pid_t>{};
    };
    const auto kept = co_await processes_other_than({});
    EXPECT_EQ(kept.size(), 1u);
    // Until its page has shown: WebKit aborts the app when a web process dies
    // before it has said who it is.
    co_await sleep_for(std::chrono::seconds(5));
    EXPECT_EQ(platform::test::signal_web_processes(SIGKILL), 1);
    EXPECT_EQ((co_await processes_other_than(kept)).size(), 1u);

    auto layer = std::make_shared<ScriptedPrintLayer>(app, Script{});
    EXPECT_EQ(outcome_text(co_await print_html_job(app, request(), scripted(layer))), "success");
  });
}

// Builds a hidden isolated document's window for `address` on the UI thread.
asio::awaitable<std::optional<platform::Window>> open_isolated(App app, std::string label, std::string address) {
  auto [sender, receiver] = runtime::make_one_shot<std::optional<platform::Window>>();
  app.run_on_ui([app, label = std::move(label), address = std::move(address), sender = std::move(sender)]() mutable {
    const auto receipt = print_window_size(Paper::receipt_80);
    auto built = platform::WindowBuilder(app, label, address)
                     .isolated_document(true)
                     .visible(false)
                     .inner_size(receipt.width, receipt.height)
                     .build();
    EXPECT_TRUE(built) << built.error();
    (void)sender.send(built ? std::optional(*built) : std::nullopt);
  });
  co_return (co_await receiver.receive(std::chrono::seconds(10))).value_or(std::nullopt);
}

asio::awaitable<void> destroy_window(App app, platform::Window window) {
  window.destroy();
  auto [sender, receiver] = runtime::make_one_shot<bool>();
  // Queued after the destroy, so it runs once the window is gone.
  app.run_on_ui([sender = std::move(sender)]() mutable { (void)sender.send(true); });
  (void)co_await receiver.receive(std::chrono::seconds(10));
}

asio::awaitable<std::optional<std::string>> next_report(const platform::test::LoopbackHttpServer& server,
                                                        std::size_t seen) {
  for (int attempt = 0; attempt < 800; ++attempt) {
    if (const auto reports = server.reports(); reports.size() > seen) co_return reports[seen];
    co_await sleep_for(std::chrono::milliseconds(25));
  }
  co_return std::nullopt;
}

// Documents shown one after another by the kept context's one web process
// share nothing: what the first stores (cookies, storage, its globals, its
// window's name), also while its window goes, the second, in the same
// process, cannot read.
TEST(HtmlPrint, DocumentsServedByOneProcessShareNothing) {
  platform::test::LoopbackHttpServer site;
  const std::string read = R"(document.cookie + '|' + localStorage.getItem('left') + '|' +
    sessionStorage.getItem('left') + '|' + ('left' in globalThis) + '|' + window.name + '|' + seen + '|' +
    localStorage.getItem('late'))";
  site.page("/first.html", fmt::format(R"(<!doctype html><script>
document.cookie = 'left=first; path=/; max-age=3600';
localStorage.setItem('left', 'first');
sessionStorage.setItem('left', 'first');
globalThis.left = 'first';
window.name = 'first';
const seen = 'first';
indexedDB.open('left').onsuccess = () => {{
  fetch('/report?' + encodeURIComponent({}));
  let late = 0;
  setInterval(() => localStorage.setItem('late', String(++late)), 0);
}};
</script>)",
                                       read));
  site.page("/second.html", fmt::format(R"(<!doctype html><script>
const seen = 'second';
fetch('/report?' + encodeURIComponent({}));
</script>)",
                                        read));
  run_app([&](App app) -> asio::awaitable<void> {
    auto first = co_await open_isolated(app, "first", site.origin() + "/first.html");
    EXPECT_EQ(co_await next_report(site, 0), "left=first|first|first|true|first|first|null")
        << "the first stored it all";
    const auto serving = platform::test::web_processes();
    EXPECT_EQ(serving.size(), 1u);
    if (first) co_await destroy_window(app, *first);

    auto second = co_await open_isolated(app, "second", site.origin() + "/second.html");
    EXPECT_EQ(co_await next_report(site, 1), "|null|null|false||second|null");
    EXPECT_EQ(platform::test::web_processes(), serving) << "the second was served by the same process";
    if (second) co_await destroy_window(app, *second);
  });
  for (const auto& request : site.requests()) {
    if (request.path.starts_with("/second.html") || request.path.starts_with("/report?%7Cnull")) {
      EXPECT_THAT(request.head, testing::Not(HasSubstr("left=first")));
    }
  }
}

// A challenge that reaches the window (WebKit passes on only those of a
// document's own origin) is refused at once: the part it guards fails, and
// no dialog waits for an answer no one will give.
TEST(HtmlPrint, AnIsolatedDocumentsChallengesAreRefusedUnanswered) {
  platform::test::LoopbackHttpServer site;
  site.guard("/img/guarded.png", "dTpwdw==", "an image");
  site.page("/receipt.html", R"html(<!doctype html><img src="/img/guarded.png"
  onerror="fetch('/report?refused')" onload="fetch('/report?shown')">)html");
  run_app([&](App app) -> asio::awaitable<void> {
    auto receipt = co_await open_isolated(app, "receipt", site.origin() + "/receipt.html");
    EXPECT_EQ(co_await next_report(site, 0), "refused");
    if (receipt) co_await destroy_window(app, *receipt);
  });
  EXPECT_EQ(std::ranges::count(site.requested_paths(), "/img/guarded.png"), 1);
}

// A document that holds its context (a load that never ends) does not hold
// up the next: that one waits only as long as another context takes to
// start, and is shown while the first still is.
TEST(HtmlPrint, ADocumentThatHoldsItsContextDoesNotHoldUpTheNext) {
  const SilentPeer peer;
  platform::test::LoopbackHttpServer site;
  site.page("/stalls.html", fmt::format("<!doctype html><img src=\"{}/never.png\">", peer.origin()));
  site.page("/next.html", "<!doctype html><script>fetch('/report?next shown');</script>");
  run_app([&](App app) -> asio::awaitable<void> {
    auto stalls = co_await open_isolated(app, "stalls", site.origin() + "/stalls.html");
    for (int attempt = 0; attempt < 400 && !peer.asked(); ++attempt) co_await sleep_for(std::chrono::milliseconds(25));
    EXPECT_TRUE(peer.asked());
    auto next = co_await open_isolated(app, "next", site.origin() + "/next.html");
    EXPECT_EQ(co_await next_report(site, 0), "next shown");
    EXPECT_TRUE(co_await window_exists(app, "stalls")) << "the first is still open";
    for (const auto& window : {stalls, next}) {
      if (window) co_await destroy_window(app, *window);
    }
  });
}

// The document file is readable by its owner only, also when a file of that
// name was there before, and holds exactly the document.
TEST(HtmlPrint, TheDocumentIsTheUsersAlone) {
  run_app([](App app) -> asio::awaitable<void> {
    fs::create_directories(print_folder(app));
    fs::permissions(print_folder(app), fs::perms::owner_all);
    std::ofstream(job_file(app, 1)) << "an earlier leftover, readable by all, longer than the document";
    fs::permissions(job_file(app, 1), fs::perms::all);
    std::ofstream(print_folder(app) / "job-1-1.html") << "another process's file";
    auto layer = std::make_shared<ScriptedPrintLayer>(app, Script{});
    const HtmlPrintRequest document{"corvane-test", "<p>caf\xc3\xa9</p>", Paper::a4, 1};
    EXPECT_EQ(outcome_text(co_await print_html_job(app, document, scripted(layer))), "success");
    const auto seen = layer->documents();
    EXPECT_THAT(seen, testing::Contains(testing::Pair(job_file(app, 1).filename().string(),
                                                      fmt::format("{:o} {}", 0600, document.html))));
    EXPECT_THAT(job_files(app), testing::ElementsAre("job-1-1.html")) << "only its own file is removed";
  });
}

// The command-line companion prints too, opening its own hidden window.
TEST(HtmlPrint, TheCommandLineCompanionPrints) {
  const auto before = captured_jobs();
  const std::string arguments =
      R"({"printer":"corvane-pdf","html":"<!doctype html><p>from the terminal</p>","paper":"receipt-58","copies":1})";
  const auto output = run({CORVANE_BRIDGE_CLI, "print_html", arguments});
  EXPECT_EQ(output, "null\n");
  std::optional<fs::path> pdf;
  for (int attempt = 0; attempt < 600 && !pdf; ++attempt) {
    std::vector<std::string> added;
    std::ranges::set_difference(captured_jobs(), before, std::back_inserter(added));
    if (added.size() == 1)
      pdf = pdf_queue_dir / added.front();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(pdf) << "no job reached the PDF queue";
  EXPECT_NEAR(pdf_info(*pdf).width, 58 * points_per_mm, 1.0);
  EXPECT_THAT(run({"pdftotext", pdf->string(), "-"}), HasSubstr("from the terminal"));
}


// ------------------------------------------------------------------ hostile receipts and the kept context

// Well under the load limit of a job: a receipt that waits longer than this
// for a context was held up by a receipt before it.
constexpr std::chrono::seconds PROMPT_LOAD_LIMIT{10};

// Prints `html` as an 80 mm receipt into the PDF queue: the job's outcome,
// and once it succeeded the printed text ("no job" when none reached the
// queue).
struct Printed {
  std::string outcome;
  std::string text;
};
// (Arguments are named values: g++ 12 destroys some temporaries in a
// co_await's full expression twice.)
asio::awaitable<Printed> print_receipt(App app, std::string html, HtmlPrintOptions options) {
  const auto before = captured_jobs();
  HtmlPrintRequest receipt{"corvane-pdf", std::move(html), Paper::receipt_80, 1};
  const auto outcome = co_await print_html_job(app, std::move(receipt), std::move(options));
  Printed printed;
  printed.outcome = outcome_text(outcome);
  if (printed.outcome != "success") co_return printed;
  const auto pdf = co_await next_captured_job(before);
  printed.text = pdf ? run({"pdftotext", pdf->string(), "-"}) : std::string("no job");
  co_return printed;
}

// A job that fails once it has waited this long for its page to load.
HtmlPrintOptions prompt_load() {
  HtmlPrintOptions options;
  options.load_timeout = PROMPT_LOAD_LIMIT;
  return options;
}

// A receipt whose page never lets go as it closes (its handler loops
// forever) holds its context's process for good; more of them than the
// app keeps contexts do not stop the next receipts printing, promptly.
class HtmlPrintLooper : public testing::TestWithParam<const char*> {};

TEST_P(HtmlPrintLooper, LeavesTheNextReceiptsPrinting) {
  const std::string looper =
      fmt::format("<p>looper</p><script>addEventListener('{}', () => {{ for (;;) {{}} }});</script>", GetParam());
  run_app([&](App app) -> asio::awaitable<void> {
    const HtmlPrintOptions any_load;
    for (int round = 0; round < 5; ++round) {
      const auto printed = co_await print_receipt(app, looper, any_load);
      EXPECT_EQ(printed.outcome, "success") << "looper " << round;
      EXPECT_THAT(printed.text, HasSubstr("looper")) << round;
    }
    for (int round = 0; round < 2; ++round) {
      const std::string normal = fmt::format("<p>normal {}</p>", round);
      const auto printed = co_await print_receipt(app, normal, prompt_load());
      EXPECT_EQ(printed.outcome, "success") << "normal " << round;
      EXPECT_THAT(printed.text, HasSubstr(fmt::format("normal {}", round)));
    }
  });
}

INSTANTIATE_TEST_SUITE_P(UnloadFamily, HtmlPrintLooper,
                         testing::Values("pagehide", "unload", "beforeunload", "visibilitychange"),
                         [](const testing::TestParamInfo<const char*>& event) { return std::string(event.param); });

// The kept context's process, ended while it waits between receipts (after
// it has shown some, so its window is not the first it had), is replaced
// as soon as WebKit reports the end; the next receipt prints promptly.
TEST(HtmlPrint, AContextWhoseProcessEndsBetweenReceiptsIsReplaced) {
  run_app([](App app) -> asio::awaitable<void> {
    auto replaced = [](std::vector<pid_t> ended) -> asio::awaitable<bool> {
      for (int attempt = 0; attempt < 400; ++attempt) {
        auto now = platform::test::web_processes();
        if (!now.empty() && std::ranges::none_of(now, [&](pid_t pid) { return std::ranges::find(ended, pid) != ended.end(); }))
          co_return true;
        co_await sleep_for(std::chrono::milliseconds(25));
      }
      co_return false;
    };
    for (int round = 0; round < 3; ++round) {
      const std::string before = fmt::format("<p>before {}</p>", round);
      const auto printed = co_await print_receipt(app, before, prompt_load());
      EXPECT_EQ(printed.outcome, "success");
      EXPECT_THAT(printed.text, HasSubstr(fmt::format("before {}", round)));
      // Until the context is ready again: the app shows no window, so its one
      // web process is the kept context's.
      co_await sleep_for(std::chrono::seconds(1));
      const auto ended = platform::test::web_processes();
      EXPECT_EQ(platform::test::signal_web_processes(SIGKILL), 1) << round;
      // A job that comes in the moment before WebKit reports the end is
      // given the dead context (WebKit has no way to ask sooner).
      EXPECT_TRUE(co_await replaced(ended)) << round;
    }
    const std::string after = "<p>after</p>";
    const auto printed = co_await print_receipt(app, after, prompt_load());
    EXPECT_EQ(printed.outcome, "success");
    EXPECT_THAT(printed.text, HasSubstr("after"));
  });
}

// An HTTP/1.1 server on 127.0.0.1 that keeps each connection open for as
// many requests as the client sends on it, answering each with an empty
// image, and records every request's path and the client's port.
class KeepAliveServer {
 public:
  KeepAliveServer() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~KeepAliveServer() {
    (void)!write(stop_[1], "x", 1);
    acceptor_.join();
    for (auto& connection : connections_) connection.join();
    close(listener_);
    close(stop_[0]);
    close(stop_[1]);
  }
  KeepAliveServer(const KeepAliveServer&) = delete;
  KeepAliveServer& operator=(const KeepAliveServer&) = delete;

  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // The client ports that requests for paths starting with `prefix` came from.
  std::set<std::uint16_t> ports_of(std::string_view prefix) const {
    const std::lock_guard lock(mutex_);
    std::set<std::uint16_t> ports;
    for (const auto& [path, port] : requests_) {
      if (path.starts_with(prefix)) ports.insert(port);
    }
    return ports;
  }

 private:
  void accept_loop() {
    for (;;) {
      pollfd watched[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(watched, 2, -1) < 0) continue;
      if (watched[1].revents != 0) return;
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      const int connection = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (connection < 0) continue;
      connections_.emplace_back([this, connection, port = ntohs(peer.sin_port)] { serve(connection, port); });
    }
  }
  void serve(int connection, std::uint16_t port) {
    std::string received;
    char buffer[4096];
    for (;;) {
      pollfd watched[2] = {{connection, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(watched, 2, -1) <= 0 || watched[1].revents != 0) break;
      const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      received.append(buffer, static_cast<std::size_t>(got));
      for (auto end = received.find("\r\n\r\n"); end != std::string::npos; end = received.find("\r\n\r\n")) {
        const auto first_space = received.find(' ');
        const auto second_space = received.find(' ', first_space + 1);
        {
          const std::lock_guard lock(mutex_);
          requests_.emplace_back(received.substr(first_space + 1, second_space - first_space - 1), port);
        }
        received.erase(0, end + 4);
        const std::string response =
            "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nCache-Control: no-store\r\n"
            "Connection: keep-alive\r\nContent-Length: 0\r\n\r\n";
        (void)!send(connection, response.data(), response.size(), MSG_NOSIGNAL);
      }
    }
    close(connection);
  }

  int listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::uint16_t>> requests_;  // guarded by mutex_
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// The connections one receipt's requests opened do not carry the next
// receipt's: a server both load from cannot tell they came one after the
// other from the same till.
TEST(HtmlPrint, AReceiptsConnectionsCloseWithIt) {
  const KeepAliveServer server;
  const auto images = [&](std::string_view name) {
    std::string tags;
    for (int image = 0; image < 3; ++image) tags += fmt::format("<img src=\"{}/{}-{}.png\">", server.origin(), name, image);
    return fmt::format("<p>{}</p>{}", name, tags);
  };
  run_app([&](App app) -> asio::awaitable<void> {
    const HtmlPrintOptions any_load;
    for (const char* name : {"alpha", "bravo", "charlie"}) {
      const std::string receipt = images(name);
      const auto printed = co_await print_receipt(app, receipt, any_load);
      EXPECT_EQ(printed.outcome, "success") << name;
      EXPECT_THAT(printed.text, HasSubstr(name));
    }
  });
  const auto first = server.ports_of("/alpha-");
  const auto second = server.ports_of("/bravo-");
  const auto third = server.ports_of("/charlie-");
  EXPECT_FALSE(first.empty());
  EXPECT_FALSE(second.empty());
  EXPECT_FALSE(third.empty());
  std::vector<std::uint16_t> shared;
  std::ranges::set_intersection(first, second, std::back_inserter(shared));
  std::ranges::set_intersection(second, third, std::back_inserter(shared));
  EXPECT_THAT(shared, testing::IsEmpty()) << "a connection served two receipts";
}


// The native print layer, noting as each print is handed over how many print
// zoom sheets the window's view (and so its context) holds.
class ZoomSheetCountingLayer : public platform::print::PrintLayer {
 public:
  std::expected<void, std::string> with_print_objects(const platform::WebView& webview,
                                                      platform::print::PrintTask task) override {
    auto count = [this, webview, task = std::move(task)](platform::print::PrintController& controller,
                                                         platform::print::PrintEnvironment& environment) mutable {
      {
        const std::lock_guard lock(mutex_);
        counts_.push_back(platform::print::zoom_style_sheets(webview));
      }
      task(controller, environment);
    };
    return native_->with_print_objects(webview, std::move(count));
  }
  std::vector<std::size_t> counts() const {
    const std::lock_guard lock(mutex_);
    return counts_;
  }

 private:
  std::shared_ptr<platform::print::PrintLayer> native_ = platform::print::native_print_layer();
  mutable std::mutex mutex_;
  std::vector<std::size_t> counts_;  // guarded by mutex_
};

// Receipts one after another in the kept context: each prints at the paper's
// width, and the context's views do not gather one zoom sheet per print.
TEST(HtmlPrint, PrintsDoNotPileUpZoomSheets) {
  auto layer = std::make_shared<ZoomSheetCountingLayer>();
  run_app([&](App app) -> asio::awaitable<void> {
    HtmlPrintOptions counted;
    counted.print_layer = layer;
    for (int round = 0; round < 4; ++round) {
      const auto before = captured_jobs();
      HtmlPrintRequest receipt{"corvane-pdf", fmt::format("<p>zoomed {}</p>", round), Paper::receipt_80, 1};
      const auto outcome = co_await print_html_job(app, std::move(receipt), counted);
      EXPECT_EQ(outcome_text(outcome), "success");
      const auto pdf = co_await next_captured_job(before);
      if (!pdf) {
        ADD_FAILURE() << "no job reached the PDF queue";
        continue;
      }
      EXPECT_NEAR(pdf_info(*pdf).width, 80 * points_per_mm, 1.0);
      EXPECT_THAT(run({"pdftotext", pdf->string(), "-"}), HasSubstr(fmt::format("zoomed {}", round)));
    }
  });
  // Before the first print the context holds none; from then on the one sheet.
  EXPECT_THAT(layer->counts(), testing::ElementsAre(0, 1, 1, 1));
}

// ------------------------------------------------------------------ snapshots

// A black box 1 in x 0.5 in at the top left, a 2 px line from the top at
// 150 CSS px, and a block `height` tall under them; `script` runs as the
// document loads, after all of them.
std::string dots_page(std::string_view height = "0", std::string_view script = "") {
  return fmt::format(R"(<!doctype html><html><head><meta charset="utf-8"><style>
html, body {{ margin: 0; padding: 0; }}
.box {{ position: absolute; left: 0; top: 0; width: 1in; height: 0.5in; background: #000; }}
.line {{ position: absolute; left: 150px; top: 0; width: 2px; height: 0.5in; background: #000; }}
.tall {{ height: {}; }}
</style></head><body><div class="box"></div><div class="line"></div><div class="tall"></div>
<script>{}</script></body></html>)",
                     height, script);
}

using Snapshot = std::expected<raster::GreyImage, std::string>;

// A hidden print window (an isolated document's, as a receipt's) showing a
// file of `html`, until the test lets it go.
class DotsWindow {
 public:
  static asio::awaitable<std::optional<DotsWindow>> open(App app, std::string html) {
    const fs::path file = print_folder(app) / fmt::format("dots-{}.html", getpid());
    fs::create_directories(file.parent_path());
    std::ofstream(file) << html;
    const std::string address = base::Url::from_file_path(file.string()).value().href();
    auto [loaded_sender, loaded_receiver] = runtime::make_one_shot<std::optional<std::string>>();
    auto [sender, receiver] = runtime::make_one_shot<std::optional<platform::Window>>();
    app.run_on_ui(
        [app, address,
         loaded = std::make_shared<runtime::OneShotSender<std::optional<std::string>>>(std::move(loaded_sender)),
         sender = std::move(sender)]() mutable {
          const auto receipt = print_window_size(Paper::receipt_80);
          auto built = platform::WindowBuilder(app, "dots", address)
                           .isolated_document(true)
                           .visible(false)
                           .inner_size(receipt.width, receipt.height)
                           .on_page_load([loaded](platform::WebView, const platform::PageLoadEvent& event) {
                             if (event.kind == platform::PageLoadEvent::Kind::Finished) (void)loaded->send(event.error);
                           })
                           .build();
          EXPECT_TRUE(built) << built.error();
          (void)sender.send(built ? std::optional(*built) : std::nullopt);
        });
    auto window = (co_await receiver.receive(std::chrono::seconds(10))).value_or(std::nullopt);
    if (!window) co_return std::nullopt;
    const auto loaded = co_await loaded_receiver.receive(std::chrono::seconds(30));
    if (!loaded || *loaded) {
      ADD_FAILURE() << "the document did not load: " << (loaded ? **loaded : "no answer");
      co_await destroy_window(app, *window);
      co_return std::nullopt;
    }
    // The load handlers the page registered have run by the load's end.
    co_return DotsWindow(app, *window);
  }

  struct Request {
    int dots_wide;
    double dpi;
    int max_rows;
  };
  enum class Then { keep_window, close_window };

  // The page as dots, through the platform's own print layer: the
  // snapshots started in one turn of the UI thread, the window destroyed in
  // it after them when asked; their outcomes in order.
  asio::awaitable<std::vector<Snapshot>> snapshots(std::vector<Request> requests, Then then = Then::keep_window) {
    std::vector<std::shared_ptr<runtime::OneShotSender<Snapshot>>> senders;
    std::vector<runtime::OneShotReceiver<Snapshot>> receivers;
    for (std::size_t at = 0; at < requests.size(); ++at) {
      auto [sender, receiver] = runtime::make_one_shot<Snapshot>();
      senders.push_back(std::make_shared<runtime::OneShotSender<Snapshot>>(std::move(sender)));
      receivers.push_back(std::move(receiver));
    }
    auto take = [requests, then, window = window_, senders](platform::print::PrintController& controller,
                                                            platform::print::PrintEnvironment&) mutable {
      auto web_view = controller.web_view();
      for (std::size_t at = 0; at < requests.size(); ++at) {
        if (!web_view) {
          (void)senders[at]->send(std::unexpected(web_view.error()));
          continue;
        }
        const Request& request = requests[at];
        auto started =
            (*web_view)->snapshot(request.dots_wide, request.dpi, request.max_rows,
                                  [sender = senders[at]](Snapshot image) { (void)sender->send(std::move(image)); });
        if (!started) (void)senders[at]->send(std::unexpected("not started: " + started.error()));
      }
      if (then == Then::close_window) window.destroy();
    };
    std::vector<Snapshot> images;
    if (auto handed = platform::print::native_print_layer()->with_print_objects(window_.webview(), std::move(take));
        !handed) {
      ADD_FAILURE() << handed.error();
      co_return images;
    }
    for (auto& receiver : receivers) {
      auto image = co_await receiver.receive(std::chrono::seconds(60));
      images.push_back(image ? std::move(*image) : Snapshot(std::unexpected(std::string("no snapshot came"))));
    }
    co_return images;
  }

  asio::awaitable<Snapshot> snapshot(int dots_wide, double dpi, int max_rows) {
    // A named vector: g++ 12 cannot keep a braced list across co_await.
    std::vector<Request> one{{dots_wide, dpi, max_rows}};
    auto images = co_await snapshots(std::move(one));
    co_return images.empty() ? Snapshot(std::unexpected(std::string("no snapshot"))) : std::move(images.front());
  }

  asio::awaitable<void> close() { co_await destroy_window(app_, window_); }

 private:
  DotsWindow(App app, platform::Window window) : app_(app), window_(window) {}
  App app_;
  platform::Window window_;
};

// The dark pixels' runs along a row, as [first, end) pairs.
std::vector<std::pair<int, int>> dark_runs_in_row(const raster::GreyImage& image, int y) {
  std::vector<std::pair<int, int>> runs;
  for (int x = 0; x < image.width; ++x) {
    if (image.at(x, y) >= 128) continue;
    if (!runs.empty() && runs.back().second == x) {
      ++runs.back().second;
    } else {
      runs.emplace_back(x, x + 1);
    }
  }
  return runs;
}

// How many rows from the top are dark at column `x`.
int dark_rows_from_top(const raster::GreyImage& image, int x) {
  int rows = 0;
  while (rows < image.height && image.at(x, rows) < 128) ++rows;
  return rows;
}

// The box and the line of dots_page() at `dpi`, in an image `dots_wide`
// across: a CSS inch is `dpi` dots, a CSS pixel dpi/96.
void expect_box_and_line(const Snapshot& image, int dots_wide, double dpi) {
  SCOPED_TRACE(fmt::format("{} dots at {} dpi", dots_wide, dpi));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, dots_wide);
  // Half an inch of box, its last row part covered.
  EXPECT_NEAR(image->height, dpi / 2, 1.0);
  const int middle = static_cast<int>(dpi / 4);
  const auto runs = dark_runs_in_row(*image, middle);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].first, 0);
  EXPECT_NEAR(runs[0].second, dpi, 1.0);
  EXPECT_NEAR(runs[1].first, 150 * dpi / 96, 1.0);
  EXPECT_NEAR(runs[1].second - runs[1].first, 2 * dpi / 96, 1.0);
  EXPECT_NEAR(dark_rows_from_top(*image, 10), dpi / 2, 1.0);
  // Paper white beside them.
  EXPECT_EQ(image->at(dots_wide - 1, middle), 255);
}

// The page is laid out at the paper's width and rendered one pixel a dot,
// whatever the width, in the same window one snapshot after another: each
// lays the page out anew, and the view's own zoom and size are back
// between them.
TEST(HtmlPrintSnapshot, RendersACssInchAsDpiDots) {
  run_app([](App app) -> asio::awaitable<void> {
    auto window = co_await DotsWindow::open(app, dots_page());
    if (!window) co_return;
    struct Case {
      int dots_wide;
      double dpi;
    };
    for (const Case& row : {Case{576, 203}, Case{384, 203}, Case{576, 203}, Case{832, 300}}) {
      expect_box_and_line(co_await window->snapshot(row.dots_wide, row.dpi, maximum_receipt_rows(row.dpi)),
                          row.dots_wide, row.dpi);
    }
    co_await window->close();
  });
}

TEST(HtmlPrintSnapshot, TheImageIsAsTallAsTheDocument) {
  run_app([](App app) -> asio::awaitable<void> {
    auto window = co_await DotsWindow::open(app, dots_page("5in"));
    if (!window) co_return;
    const auto image = co_await window->snapshot(576, 203, maximum_receipt_rows(203));
    if (!image) {
      ADD_FAILURE() << image.error();
    } else {
      EXPECT_EQ(image->width, 576);
      EXPECT_NEAR(image->height, 5 * 203, 1.0);
      EXPECT_EQ(image->at(300, image->height - 1), 255);
    }
    co_await window->close();
  });
}

// Text that wraps is about 5600 CSS pixels tall at 576 dots and 203 dpi
// (272 CSS pixels across), but over a roll's length at half that width. The
// window is given its own size back after each snapshot, and WebKit passes
// a view's next size on only once the web process has taken the last: the
// page may still show the window's own width when the next snapshot looks
// at it. Measured there, a snapshot at 576 dots after one at another width
// would be refused.
TEST(HtmlPrintSnapshot, APageIsMeasuredAtTheWidthItIsDrawnAt) {
  run_app([](App app) -> asio::awaitable<void> {
    std::string words;
    for (int word = 0; word < 1400; ++word) words += "word ";
    auto window = co_await DotsWindow::open(app, fmt::format(R"(<!doctype html><html><head><style>
html, body {{ margin: 0; padding: 0; }}
p {{ margin: 0; font: 16px/20px monospace; }}
</style></head><body><p>{}</p></body></html>)",
                                                             words));
    if (!window) co_return;
    struct Case {
      int dots_wide;
      double dpi;
    };
    std::vector<int> receipt_heights;
    for (const Case& row : {Case{384, 100}, Case{576, 203}, Case{384, 100}, Case{576, 203}}) {
      const auto image = co_await window->snapshot(row.dots_wide, row.dpi, maximum_receipt_rows(row.dpi));
      EXPECT_TRUE(image) << row.dots_wide << " dots at " << row.dpi << " dpi: " << (image ? "" : image.error());
      if (image && row.dpi == 203) receipt_heights.push_back(image->height);
    }
    EXPECT_THAT(receipt_heights,
                testing::Each(testing::AllOf(testing::Gt(8000), testing::Lt(maximum_receipt_rows(203)))));
    EXPECT_THAT(receipt_heights, testing::Each(receipt_heights.empty() ? 0 : receipt_heights.front()));
    co_await window->close();
  });
}

// A roll's 2000 mm is the most a page may be; past it the snapshot fails
// before anything is drawn, naming the limit.
TEST(HtmlPrintSnapshot, APageTallerThanARollFails) {
  run_app([](App app) -> asio::awaitable<void> {
    struct Case {
      const char* height;
      double dpi;
      std::optional<std::string> error;  // none: the image is taken
    };
    const Case cases[] = {
        {"1990mm", 203, std::nullopt},
        {"2010mm", 203, "dots tall, more than 15984"},
        // Measured so, it is not drawn at all.
        {"100000in", 203, "the page measures 20300000 dots tall, more than 15984"},
        // 2000 mm at 600 dpi is more than any printer job's rows.
        {"1990mm", 600, fmt::format("dots tall, more than {}", raster::max_height)},
    };
    for (const Case& row : cases) {
      auto window = co_await DotsWindow::open(app, dots_page(row.height));
      if (!window) co_return;
      const auto image = co_await window->snapshot(576, row.dpi, maximum_receipt_rows(row.dpi));
      if (row.error) {
        EXPECT_FALSE(image) << row.height;
        if (!image) {
          EXPECT_THAT(image.error(), HasSubstr(*row.error)) << row.height;
        }
      } else {
        EXPECT_TRUE(image) << row.height << ": " << (image ? "" : image.error());
        if (image) {
          EXPECT_NEAR(image->height, 1990 / bridge::MM_PER_INCH * row.dpi, 1.0);
        }
      }
      co_await window->close();
    }
  });
}

// What the page does to its own width, zoom or window changes neither the
// image's width nor the scale the page is laid out at; a page laid out
// wider than any printer is refused.
TEST(HtmlPrintSnapshot, ThePageCannotChangeItsWidthInDots) {
  run_app([](App app) -> asio::awaitable<void> {
    struct Case {
      const char* script;
      bool box_and_line;  // they are still where a CSS inch puts them
      std::optional<std::string> error;
    };
    const Case cases[] = {
        {"window.resizeTo(2000, 2000); window.resizeBy(500, 0);", true, std::nullopt},
        {"document.body.style.width = '1000px'; document.body.style.height = '10px';", true, std::nullopt},
        {"document.documentElement.style.zoom = '3';", false, std::nullopt},
        {"setInterval(() => { document.documentElement.style.zoom = String(0.5 + Math.random() * 2); }, 1);", false,
         std::nullopt},
        {"document.body.style.width = '3000px'; document.body.style.height = '10px';", false, "more than 4096"},
    };
    for (const Case& row : cases) {
      auto window = co_await DotsWindow::open(app, dots_page("0", row.script));
      if (!window) co_return;
      const auto image = co_await window->snapshot(576, 203, maximum_receipt_rows(203));
      if (row.error) {
        EXPECT_FALSE(image) << row.script;
        if (!image) {
          EXPECT_THAT(image.error(), HasSubstr(*row.error)) << row.script;
        }
      } else if (row.box_and_line) {
        expect_box_and_line(image, 576, 203);
      } else {
        EXPECT_TRUE(image) << row.script << ": " << (image ? "" : image.error());
        if (image) {
          EXPECT_EQ(image->width, 576) << row.script;
        }
      }
      co_await window->close();
    }
  });
}

// Arguments no printer has are refused at once, and so is a second snapshot
// while one is under way; a window gone while its snapshot is under way
// fails it.
TEST(HtmlPrintSnapshot, RefusesWhatNoPrinterHasAndAViewThatGoes) {
  run_app([](App app) -> asio::awaitable<void> {
    auto window = co_await DotsWindow::open(app, dots_page());
    if (!window) co_return;
    struct Case {
      int dots_wide;
      double dpi;
      int max_rows;
      const char* error;
    };
    const Case cases[] = {
        {7, 203, 1000, "not started: 7 dots is not a width from 8 to 4096"},
        {4097, 203, 1000, "not started: 4097 dots is not a width"},
        {576, 0, 1000, "not started: 0 dpi is not a resolution"},
        {576, std::nan(""), 1000, "not started: nan dpi is not a resolution"},
        {576, 203, 0, "not started: 0 rows is no height"},
    };
    for (const Case& row : cases) {
      const auto image = co_await window->snapshot(row.dots_wide, row.dpi, row.max_rows);
      EXPECT_FALSE(image);
      if (!image) {
        EXPECT_THAT(image.error(), StartsWith(row.error));
      }
    }
    const auto outcomes = [](const std::vector<Snapshot>& images) {
      std::vector<std::string> texts;
      for (const auto& image : images) {
        texts.push_back(image ? fmt::format("{} x {}", image->width, image->height) : image.error());
      }
      return texts;
    };
    // One snapshot at a time: a second would change the view under the first.
    std::vector<DotsWindow::Request> two{{576, 203, 1000}, {384, 203, 1000}};
    const auto overlapping = co_await window->snapshots(std::move(two));
    EXPECT_THAT(outcomes(overlapping),
                testing::ElementsAre("576 x 102", "not started: a snapshot of this page is under way"));
    std::vector<DotsWindow::Request> one{{576, 203, 1000}};
    const auto gone = co_await window->snapshots(std::move(one), DotsWindow::Then::close_window);
    EXPECT_THAT(outcomes(gone), testing::ElementsAre("the web view is gone"));
  });
}

// A Persian shop's receipt: right to left, joined letters, Persian digits
// and a total in rials, in a font with Arabic-script glyphs (DejaVu Sans,
// fonts-dejavu-core). The items add up to the total.
std::string persian_receipt() {
  return R"(<!doctype html><html dir="rtl" lang="fa"><head><meta charset="utf-8"><style>
html, body { margin: 0; padding: 0; background: #fff; color: #000; }
body { font: 16px/1.6 "DejaVu Sans"; padding: 6px 8px; }
h1 { font-size: 20px; text-align: center; margin: 0 0 6px; }
.item { display: flex; justify-content: space-between; }
.total { font-size: 18px; font-weight: bold; border-top: 2px solid #000; margin-top: 6px; padding-top: 6px; }
</style></head><body>
<h1>فروشگاه کوروان</h1>
<div class="item"><span>نان سنگک</span><span>۱۵۰٬۰۰۰</span></div>
<div class="item"><span>پنیر تازه</span><span>۳۰۰٬۰۰۰</span></div>
<div class="item"><span>چای ایرانی</span><span>۸۰۰٬۰۰۰</span></div>
<div class="total">جمع کل: ۱٬۲۵۰٬۰۰۰ ریال</div>
</body></html>)";
}

// The digits in `line` as ASCII, in order: Persian (U+06F0..) and
// Arabic-Indic (U+0660..) digits read as 0-9, everything else dropped.
std::string ascii_digits(std::string_view line) {
  std::string digits;
  for (std::size_t at = 0; at < line.size(); ++at) {
    const auto byte = static_cast<unsigned char>(line[at]);
    if (byte >= '0' && byte <= '9') {
      digits += static_cast<char>(byte);
    } else if ((byte == 0xDB || byte == 0xD9) && at + 1 < line.size()) {
      // U+06F0..U+06F9 is DB B0..DB B9; U+0660..U+0669 is D9 A0..D9 A9.
      const auto next = static_cast<unsigned char>(line[at + 1]);
      const unsigned char zero = byte == 0xDB ? 0xB0 : 0xA0;
      if (next >= zero && next <= zero + 9) {
        digits += static_cast<char>('0' + (next - zero));
        ++at;
      }
    }
  }
  return digits;
}

// Whether all of `wanted` appears in `text` in order, other characters
// between them allowed.
bool in_order(std::string_view text, std::string_view wanted) {
  std::size_t found = 0;
  for (const char c : text) {
    if (found < wanted.size() && c == wanted[found]) ++found;
  }
  return found == wanted.size();
}

// Whether `text` has a form in the code page `charset` (iconv's name).
bool encodable_in(const char* charset, const std::string& text) {
  GError* error = nullptr;
  gsize written = 0;
  gchar* converted =
      g_convert(text.c_str(), static_cast<gssize>(text.size()), charset, "UTF-8", nullptr, &written, &error);
  const bool encoded = converted != nullptr;
  g_free(converted);
  g_clear_error(&error);
  return encoded;
}

// What the raster road is for: text a printer's own code pages cannot
// carry reaches it exactly as the engine drew it. The receipt is taken at
// an 80 mm printer's 576 dots and 203 dpi, thresholded, encoded as ESC/POS
// and sent with print_raw to a network printer on loopback, as the panel
// sends it; the dots the printer decodes are the rendering's, every one, and
// OCR reads the total back from the PNG the demo printer makes of them.
TEST(HtmlPrintSnapshot, APersianReceiptReachesANetworkPrinterDotForDot) {
  // In text mode a receipt printer takes one byte a character in a code
  // page, CP437 by default: it has no Arabic letters, so no byte stream in
  // it says «ریال». The Latin row shows the code page itself is there.
  EXPECT_TRUE(encodable_in("CP437", "Total: 1,250,000"));
  EXPECT_FALSE(encodable_in("CP437", "ریال"));
  EXPECT_FALSE(encodable_in("CP437", "۱٬۲۵۰٬۰۰۰"));

  Snapshot receipt = std::unexpected(std::string("no snapshot taken"));
  run_app([&receipt](App app) -> asio::awaitable<void> {
    auto window = co_await DotsWindow::open(app, persian_receipt());
    if (!window) co_return;
    receipt = co_await window->snapshot(576, 203, maximum_receipt_rows(203));
    co_await window->close();
  });
  ASSERT_TRUE(receipt) << receipt.error();
  ASSERT_EQ(receipt->width, 576);

  const auto dots = raster::dither(*receipt, raster::Dither::threshold);
  ASSERT_TRUE(dots) << dots.error();
  const auto stream = raster::encode("escpos", *dots, {.cut = raster::Cut::partial, .copies = 1});
  ASSERT_TRUE(stream) << stream.error();

  const auto printer = test::LoopbackListener::open(test::Loopback::v4);
  ASSERT_TRUE(printer);
  auto arrived = std::async(std::launch::async, [&printer] { return printer->accept_and_read_to_end(); });
  const auto sent = bridge::print_raw(base::Json{{"kind", "network"}, {"host", "127.0.0.1"}, {"port", printer->port()}},
                                      base::Json(base::encode_base64(*stream)));
  const auto received = arrived.get();
  EXPECT_EQ(outcome_text(sent), "success");
  ASSERT_TRUE(received);

  const auto jobs = raster::decode_escpos(*received);
  ASSERT_TRUE(jobs) << jobs.error();
  ASSERT_EQ(jobs->size(), 1u);
  ASSERT_TRUE(jobs->front().image);
  EXPECT_EQ(jobs->front().cut, raster::Cut::partial);
  const raster::Bitmap& printed = *jobs->front().image;
  ASSERT_EQ(printed.width(), receipt->width);
  ASSERT_EQ(printed.height(), receipt->height);
  // Against the rendering itself, thresholded here at the midpoint, not
  // against the encoder's input: a fault in dithering shows too.
  int differing = 0;
  int black = 0;
  std::optional<std::pair<int, int>> first_difference;
  for (int y = 0; y < receipt->height; ++y) {
    for (int x = 0; x < receipt->width; ++x) {
      const bool dark = receipt->at(x, y) < 128;
      black += dark ? 1 : 0;
      if (printed.black(x, y) == dark) continue;
      ++differing;
      if (!first_difference) first_difference = {x, y};
    }
  }
  EXPECT_EQ(differing, 0) << "first at (" << first_difference.value_or(std::pair{-1, -1}).first << ", "
                          << first_difference.value_or(std::pair{-1, -1}).second << ")";
  EXPECT_GT(black, 0) << "the receipt came out blank";
  // Laid out right to left: under the total's full-width rule its line ends
  // at the right margin (8 CSS px) and leaves the left side bare.
  std::optional<int> rule;
  for (int y = 0; y < receipt->height; ++y) {
    const auto runs = dark_runs_in_row(*receipt, y);
    if (runs.size() == 1 && runs.front().second - runs.front().first > receipt->width * 9 / 10) rule = y;
  }
  ASSERT_TRUE(rule) << "no rule above the total";
  int left = receipt->width;
  int right = 0;
  for (int y = *rule + 1; y < receipt->height; ++y) {
    for (const auto& [first, end] : dark_runs_in_row(*receipt, y)) {
      left = std::min(left, first);
      right = std::max(right, end);
    }
  }
  const double margin = 8 * 203 / 96.0;
  EXPECT_NEAR(right, receipt->width - margin, 6);
  EXPECT_GT(left, 4 * margin);

  // The printer's dots as a person sees them: the demo printer's PNG of the
  // bytes it received, read by tesseract's Persian model.
  const fs::path folder = fs::temp_directory_path() / fmt::format("corvane-persian-{}", getpid());
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path bytes_file = folder / "received.bin";
  std::ofstream(bytes_file, std::ios::binary)
      .write(reinterpret_cast<const char*>(received->data()), static_cast<std::streamsize>(received->size()));
  std::string png = run({demo_raster.string(), "--out", folder.string(), bytes_file.string()});
  while (!png.empty() && png.back() == '\n') png.pop_back();
  ASSERT_TRUE(png.ends_with(".png") && fs::exists(png)) << png;
  // At the dots' own resolution (left to guess, tesseract takes them for
  // 329 dpi and reads the digits worse) and as one block of lines.
  const std::string text = run({"tesseract", png, "-", "-l", "fas", "--dpi", "203", "--psm", "6"});
  // tesseract 5.3 with Debian's fas model reads the words exactly:
  //   فروشگاه کوروان / نان سنگک .۱8.۰ / پنیر تازه ۳ / چای ایرانی ۰۲ /
  //   جمع کل: ۱۳۲۵۰۲۰۰۰ ریال
  // The Arabic thousands separator «٬» (an apostrophe's shape in DejaVu
  // Sans) comes out as a digit and the item prices lose digits, so the
  // total's line must hold «ریال», «جمع کل» and the total's digits in order.
  std::vector<std::string> lines;
  std::istringstream text_lines(text);
  for (std::string line; std::getline(text_lines, line);) lines.push_back(line);
  const auto total = std::ranges::find_if(lines, [](const std::string& line) { return line.contains("ریال"); });
  ASSERT_NE(total, lines.end()) << text;
  EXPECT_THAT(*total, HasSubstr("جمع کل")) << text;
  EXPECT_TRUE(in_order(ascii_digits(*total), "1250000")) << text;
  // Kept for a look when it was not read back.
  if (!testing::Test::HasFailure()) fs::remove_all(folder);
}

}  // namespace
}  // namespace corvane::shell

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  corvane::platform::test::prepare_environment();
  // The private cupsd, and none of the user's own printer choices.
  setenv("CUPS_SERVER", (corvane::shell::cups_dir / "cups.sock").c_str(), 1);
  unsetenv("LPDEST");
  unsetenv("PRINTER");
  corvane::platform::test::ensure_display();
  const int result = RUN_ALL_TESTS();
  corvane::platform::test::remove_environment();
  return result;
}
