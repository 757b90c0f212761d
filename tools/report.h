// `corvane-bridge report [--json]`: the support report (shell/support_report.h).
#pragma once

#include <string>

namespace corvane::tools {

struct ReportOutput {
  int exit_status = 0;
  std::string out;
  std::string err;
};

// Gathers the report for this user and build (blocking, some seconds at most).
ReportOutput run_report(bool as_json);

}  // namespace corvane::tools
