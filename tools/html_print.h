// Silent HTML printing from the terminal. Where it is available this process
// prints the document itself, through a hidden print window of its own, as
// the shell does; support staff use it to test a printer with an HTML file.
#pragma once

#include "bridge/args.h"
#include "bridge/error.h"

namespace corvane::tools {

// Prints `request` (validated, its printer known to exist) and returns when
// the printer has taken it or failed. Linux: needs a display.
bridge::Result<void> print_html_here(bridge::HtmlPrintRequest request);

}  // namespace corvane::tools
