// HTML printing needs the shell's web view, which this platform's build does
// not have yet.
#include "tools/html_print.h"

namespace corvane::tools {

bridge::Result<void> print_html_here(bridge::HtmlPrintRequest) {
  return std::unexpected(bridge::Error{"HTML printing is not available yet", bridge::ErrorCode::unsupported});
}

}  // namespace corvane::tools
