#include "shell/html_print.h"

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/url.h"
#include "bridge/printers.h"
#include "platform/web_policy.h"
#include "platform/window.h"
#include "shell/commands.h"
#include "shell/print_driver.h"
#include "system/private_file.h"
#include "system/process.h"

namespace corvane::shell {
namespace {

using bridge::Error;
using bridge::ErrorCode;
using bridge::failed;
using bridge::Result;
using runtime::ReceiveError;

// The UI thread carries a request out at once while the app runs; this bounds
// the wait for it when the app is ending and the UI thread runs no more.
constexpr std::chrono::seconds UI_ROUND_TRIP_LIMIT{5};

constexpr double pixels_per_inch = 96;
constexpr double sheet_window_height = 1000;
constexpr double receipt_window_height = 1;

std::atomic<std::uint64_t> next_job_number{1};

// What the print window's page tells the job: owned by the window's
// handlers, so it goes with the window's web view. The load's outcome is
// sent once; a page process that ends before it fails the load, and one
// that ends while the page prints fails the print, at once.
struct PageSignal {
  std::mutex mutex;
  std::string document;  // the job's file, as the window reports its address
  std::optional<runtime::OneShotSender<Result<void>>> loaded;
  std::weak_ptr<PrintReplySlot> printing;  // the print under way, once handed over
};

constexpr std::string_view process_ended_error = "print window: the page's process ended";
// A web engine's own error text, as it may name the file at length.
constexpr std::size_t engine_error_limit = 200;

void send_load_outcome(PageSignal& signal, Result<void> outcome) {
  std::optional<runtime::OneShotSender<Result<void>>> loaded;
  {
    const std::lock_guard lock(signal.mutex);
    loaded = std::exchange(signal.loaded, std::nullopt);
  }
  if (loaded) (void)loaded->send(std::move(outcome));
}

void page_load_ended(PageSignal& signal, const platform::PageLoadEvent& event) {
  if (auto outcome = print_page_load_outcome(signal.document, event)) send_load_outcome(signal, std::move(*outcome));
}

void page_process_ended(PageSignal& signal) {
  send_load_outcome(signal, failed(std::string(process_ended_error)));
  std::shared_ptr<PrintReplySlot> printing;
  {
    const std::lock_guard lock(signal.mutex);
    printing = signal.printing.lock();
  }
  if (printing) deliver_outcome(printing, failed(std::string(process_ended_error)));
}

asio::awaitable<Result<void>> write_job_file(runtime::Runtime& runtime, std::filesystem::path file, std::string html) {
  auto write = [file = std::move(file), html = std::move(html)]() -> Result<void> {
    if (auto created = system::create_private_folder(file.parent_path()); !created) {
      return std::unexpected(bridge::error_from_io("print folder", created.error()));
    }
    if (auto written = system::write_private_file(file, html); !written) {
      return std::unexpected(bridge::error_from_io("print file", written.error()));
    }
    return {};
  };
  co_return co_await run_blocking(runtime, std::move(write));
}

asio::awaitable<void> remove_job_file(runtime::Runtime& runtime, std::filesystem::path file) {
  auto remove = [file = std::move(file)] {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  };
  (void)co_await runtime.run_blocking(std::move(remove));
}

// What the spooler says of the printer, asked as the job starts.
struct PrinterFacts {
  bool accepts = false;
  std::optional<bridge::PaperRange> paper_range;
};
using PrinterAnswer = runtime::OneShotReceiver<Result<PrinterFacts>>;

// Asked as the job starts, so the spooler answers while the page loads.
PrinterAnswer ask_whether_printer_accepts(runtime::Runtime& runtime, std::string printer, const HtmlPrintOptions& options) {
  PrinterCheck check = options.printer_check;
  if (!check) check = [](std::string_view name) { return bridge::printer_accepts_jobs(name); };
  PaperRangeCheck range = options.paper_range;
  if (!range) range = [](std::string_view name) { return bridge::printer_paper_range(name); };
  auto [sender, receiver] = runtime::make_one_shot<Result<PrinterFacts>>();
  auto ask = [check = std::move(check), range = std::move(range), printer = std::move(printer)]() -> Result<PrinterFacts> {
    auto accepts = check(printer);
    if (!accepts) return std::unexpected(std::move(accepts.error()));
    if (!*accepts) return PrinterFacts{};
    return PrinterFacts{true, range(printer)};
  };
  runtime.submit(std::move(ask), [sender = std::move(sender)](auto outcome) mutable {
    (void)sender.send(outcome ? std::move(*outcome) : failed("worker: " + outcome.error().description));
  });
  return std::move(receiver);
}

// The spooler's answer, as the job's outcome when the printer cannot take
// the job; otherwise the paper its driver takes, when it says. A closed
// queue or a printer gone since the command checked it is unavailable, as
// the web view reports a printer it cannot find.
asio::awaitable<Result<std::optional<bridge::PaperRange>>> printer_takes_the_job(PrinterAnswer& answer,
                                                                                runtime::Clock::duration limit) {
  auto facts = co_await answer.receive(limit);
  if (!facts) {
    if (facts.error() == ReceiveError::closed) co_return failed("the printer check was abandoned");
    co_return std::unexpected(Error{"the spooler did not answer in time", ErrorCode::offline});
  }
  if (!*facts && facts->error().code != ErrorCode::no_device) co_return std::unexpected(facts->error());
  if (!*facts || !(*facts)->accepts) co_return std::unexpected(printer_unavailable());
  co_return std::move((*facts)->paper_range);
}

// Builds the hidden print window on the UI thread.
asio::awaitable<std::expected<platform::Window, std::string>> build_print_window(platform::App app,
                                                                                 std::uint64_t number, std::string url,
                                                                                 bridge::Paper paper,
                                                                                 std::shared_ptr<PageSignal> signal,
                                                                                 runtime::Clock::duration limit) {
  using Built = std::expected<platform::Window, std::string>;
  auto [sender, receiver] = runtime::make_one_shot<Built>();
  auto build = [app, label = fmt::format("print-{}", number), url = std::move(url), size = print_window_size(paper),
                signal = std::move(signal), sender = std::move(sender)]() mutable {
    auto on_load = [signal](platform::WebView, const platform::PageLoadEvent& event) {
      page_load_ended(*signal, event);
    };
    auto on_process_ended = [signal](platform::PageProcessEnd) { page_process_ended(*signal); };
    // The document and nothing else: no navigation, no dialog, no file but
    // its own, no cookies or storage of the panel's.
    Built window = platform::WindowBuilder(app, label, url)
                       .isolated_document(true)
                       .visible(false)
                       .focused(false)
                       .skip_taskbar(true)
                       .inner_size(size.width, size.height)
                       .on_page_load(std::move(on_load))
                       .on_page_process_ended(std::move(on_process_ended))
                       .build();
    const std::optional<platform::Window> built = window ? std::optional(*window) : std::nullopt;
    // A job that stopped waiting has no use for the window.
    if (!sender.send(std::move(window)) && built) built->destroy();
  };
  app.run_on_ui(std::move(build));
  auto built = co_await receiver.receive(limit);
  if (!built) {
    co_return std::unexpected(built.error() == ReceiveError::closed
                                  ? "the user-interface thread dropped the request"
                                  : "the user-interface thread did not answer in time");
  }
  co_return std::move(*built);
}

// Destroys the window and returns once the UI thread has done it.
asio::awaitable<void> destroy_window(platform::App app, platform::Window window) {
  window.destroy();
  auto [sender, receiver] = runtime::make_one_shot<std::monostate>();
  // Queued after the destroy, so it runs once the window is gone.
  app.run_on_ui([sender = std::move(sender)]() mutable { (void)sender.send({}); });
  (void)co_await receiver.receive(UI_ROUND_TRIP_LIMIT);
}

// Waits for the page and the spooler's answer, hands the print to the UI
// thread, waits for the outcome.
asio::awaitable<Result<void>> print_loaded_page(platform::Window window, std::weak_ptr<PageSignal> page,
                                                runtime::OneShotReceiver<Result<void>>& load, PrinterAnswer& printer,
                                                bridge::HtmlPrintRequest request, const HtmlPrintOptions& options) {
  auto loaded = co_await load.receive(options.load_timeout);
  if (!loaded) {
    co_return failed(loaded.error() == ReceiveError::closed ? "the print window closed" : "the document did not load");
  }
  if (!*loaded) co_return std::move(*loaded);
  mark_phase(options.on_phase, "loaded");
  auto takes = co_await printer_takes_the_job(printer, options.print_timeout);
  if (!takes) co_return std::unexpected(std::move(takes.error()));
  // A sheet is checked now; a receipt once it is measured.
  const PaperPage sheet = paper_page(request.paper);
  if (*takes && sheet.height_mm) {
    if (auto fits = bridge::page_fits(request.printer, **takes, sheet.width_mm, *sheet.height_mm); !fits) {
      co_return std::unexpected(std::move(fits.error()));
    }
  }
  mark_phase(options.on_phase, "printer");
  auto [sender, receiver] = runtime::make_one_shot<PrintOutcome>();
  auto slot = std::make_shared<PrintReplySlot>(std::move(sender), options.on_phase);
  // Gone with the window: then the print has nothing to print on anyway.
  if (const auto signal = page.lock()) {
    const std::lock_guard lock(signal->mutex);
    signal->printing = slot;
  }
  const auto layer = options.print_layer ? options.print_layer : platform::print::native_print_layer();
  // The closure owns the request and the only reference to the slot the job made.
  auto start = [request = std::move(request), slot = std::move(slot), range = *takes](
                   platform::print::PrintController& controller,
                   platform::print::PrintEnvironment& environment) mutable {
    start_webview_print(controller, environment, std::move(request), std::move(slot), range);
  };
  if (auto handed = layer->with_print_objects(window.webview(), std::move(start)); !handed) {
    co_return failed(fmt::format("print webview: {}", handed.error()));
  }
  auto outcome = co_await receiver.receive(options.print_timeout);
  mark_phase(options.on_phase, "printed");
  if (outcome) co_return std::move(*outcome);
  if (outcome.error() == ReceiveError::closed) co_return failed("the print was abandoned");
  co_return std::unexpected(Error{"the printer did not finish in time", ErrorCode::offline});
}

// From the file to the printed page; the window, once built, is destroyed.
asio::awaitable<Result<void>> print_in_window(platform::App app, std::uint64_t number,
                                              const std::filesystem::path& file, PrinterAnswer& printer,
                                              bridge::HtmlPrintRequest request, const HtmlPrintOptions& options) {
  const auto url = base::Url::from_file_path(file.string());
  if (!url) co_return failed("print file has no file URL");
  auto [load_sender, load_receiver] = runtime::make_one_shot<Result<void>>();
  auto signal = std::make_shared<PageSignal>();
  signal->document = std::string(platform::web_policy::document_of(url->href()));
  signal->loaded.emplace(std::move(load_sender));
  // The window's handlers own it: when the window goes, the load's sending
  // end goes with it and the job hears that the window closed.
  const std::weak_ptr<PageSignal> page = signal;
  auto window =
      co_await build_print_window(app, number, url->href(), request.paper, std::move(signal), options.load_timeout);
  if (!window) co_return failed(fmt::format("print window: {}", window.error()));
  mark_phase(options.on_phase, "window");
  auto result = co_await print_loaded_page(*window, page, load_receiver, printer, std::move(request), options);
  co_await destroy_window(app, *window);
  co_return result;
}

}  // namespace

std::optional<Result<void>> print_page_load_outcome(std::string_view document, const platform::PageLoadEvent& event) {
  if (event.kind != platform::PageLoadEvent::Kind::Finished) return std::nullopt;
  if (!event.error) return Result<void>{};
  if (platform::web_policy::document_of(event.url) != document) return std::nullopt;
  // Cut on a character's first byte, so the reply stays UTF-8.
  std::size_t cut = std::min(event.error->size(), engine_error_limit);
  while (cut > 0 && cut < event.error->size() && (static_cast<unsigned char>((*event.error)[cut]) & 0xC0) == 0x80)
    --cut;
  return failed(fmt::format("print window: the document did not load: {}", event.error->substr(0, cut)));
}

PrintWindowSize print_window_size(bridge::Paper paper) {
  const auto& size = bridge::paper_size(paper);
  return {size.width_mm / bridge::MM_PER_INCH * pixels_per_inch,
          size.height_mm ? sheet_window_height : receipt_window_height};
}

asio::awaitable<Result<void>> print_html_job(platform::App app, bridge::HtmlPrintRequest request,
                                             HtmlPrintOptions options) {
  const std::uint64_t number = next_job_number.fetch_add(1, std::memory_order_relaxed);
  // Borrowed: this task runs on the runtime, which outlives it.
  runtime::Runtime* const runtime = app.state<runtime::Runtime>().get();
  if (runtime == nullptr) co_return failed("the async runtime is not running");
  const auto cache = app.cache_dir();
  if (!cache) co_return failed(fmt::format("cache folder: {}", cache.error()));
  const auto file = *cache / "print" / fmt::format("job-{}-{}.html", system::process_id(), number);

  auto printer = ask_whether_printer_accepts(*runtime, request.printer, options);
  auto written = co_await write_job_file(*runtime, file, request.html);
  if (!written) co_return written;
  mark_phase(options.on_phase, "file");
  auto result = co_await print_in_window(app, number, file, printer, std::move(request), options);
  co_await remove_job_file(*runtime, file);
  mark_phase(options.on_phase, "cleaned up");
  co_return result;
}

}  // namespace corvane::shell
