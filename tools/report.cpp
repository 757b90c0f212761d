// The report as the shell gathers it, on this thread.
#include "tools/report.h"

#include "shell/support_report.h"

namespace corvane::tools {

ReportOutput run_report(bool as_json) {
  const auto facts = shell::gather_report(shell::default_report_sources());
  if (as_json) return ReportOutput{0, base::to_json_text(shell::report_json(facts)) + "\n", {}};
  return ReportOutput{0, shell::report_text(facts), {}};
}

}  // namespace corvane::tools
