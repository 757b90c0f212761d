// Builds whose companion does not link the shell (Windows, for now): the
// report is the window's (Ctrl+Shift+F12) there.
#include "tools/report.h"

namespace corvane::tools {

ReportOutput run_report(bool) {
  return ReportOutput{1, {}, "corvane-bridge: the report is not in this build's companion; press Ctrl+Shift+F12 in the shell's window\n"};
}

}  // namespace corvane::tools
