// Silent printing of an HTML document: the document goes to a file of its
// own, a hidden window loads it, and the print driver prints it on the UI
// thread once the spooler, asked meanwhile, has said the printer takes jobs.
// The job waits for the page and then for the print, each within a time
// limit, and destroys the window and removes the file on every path.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "bridge/args.h"
#include "bridge/error.h"
#include "platform/app.h"
#include "platform/print.h"
#include "platform/webview.h"
#include "runtime/runtime.h"
#include "shell/print_driver.h"

namespace corvane::shell {

// From the start of the wait for the page until it has loaded.
inline constexpr std::chrono::seconds LOAD_TIMEOUT{30};
// From handing the print to the UI thread until its outcome.
inline constexpr std::chrono::seconds PRINT_TIMEOUT{120};

// Whether a printer takes jobs now, asked of the spooler on the blocking pool.
using PrinterCheck = std::function<bridge::Result<bool>(std::string_view printer)>;

// The paper the printer's driver takes, asked with the check above.
using PaperRangeCheck = std::function<std::optional<bridge::PaperRange>(std::string_view printer)>;

// What a job depends on besides the app. The defaults are production's;
// tests shorten the limits or print through a print layer of their own.
struct HtmlPrintOptions {
  runtime::Clock::duration load_timeout = LOAD_TIMEOUT;
  runtime::Clock::duration print_timeout = PRINT_TIMEOUT;
  std::shared_ptr<platform::print::PrintLayer> print_layer{};  // empty: the platform's
  PrinterCheck printer_check{};                                // empty: bridge::printer_accepts_jobs
  PaperRangeCheck paper_range{};                               // empty: bridge::printer_paper_range
  PhaseMark on_phase{};                                        // empty: none
};

// The print window's inner size in logical pixels for `paper`: as wide as the
// printed page at 96 pixels per inch, so the page is laid out at the paper's
// width. A receipt's window is one pixel tall, so the page's measured height
// is its content's rather than the window's.
struct PrintWindowSize {
  double width;
  double height;
};
PrintWindowSize print_window_size(bridge::Paper paper);

// What a finished load in the print window means for its job: the document
// loaded, or it failed to (the engine's reason, cut short); nothing for
// another address's end, a navigation the page tried and the window
// refused while the document stays.
std::optional<bridge::Result<void>> print_page_load_outcome(std::string_view document,
                                                            const platform::PageLoadEvent& event);

// Prints `request` and completes when the printer has taken it or failed.
// Needs the app's runtime::Runtime state for its file work. Runs on the
// runtime; job numbers count from 1 within the process.
asio::awaitable<bridge::Result<void>> print_html_job(platform::App app, bridge::HtmlPrintRequest request,
                                                     HtmlPrintOptions options = {});

}  // namespace corvane::shell
