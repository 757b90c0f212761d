// Lines for people that the program writes to standard error ("update check
// failed: ..."). A Windows GUI program's standard error goes nowhere, so
// there each line also goes to the Application event log, source "Corvane",
// where IT and the support desk read it (Event Viewer, Get-WinEvent).
#pragma once

#include <expected>
#include <string_view>

#include "base/os_error.h"

namespace corvane::system {

inline constexpr std::wstring_view event_source = L"Corvane";

// Standard error, in one write so concurrent lines do not interleave; on
// Windows also the event log (a warning, event 1). The log's failure is
// returned, never printed: there is nowhere better to say it.
std::expected<void, base::IoError> write_support_line(std::string_view line);

}  // namespace corvane::system
