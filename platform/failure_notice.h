// A failure the person at the screen must see, told outside any window of
// the app: from a start-up that failed, or from the supervisor that stops
// starting the shell again.
#pragma once

#include <string_view>

namespace corvane::platform {

// Windows: a message box titled `title` with `text`, unless standard error
// is captured (a caller that captures it reads the line written there) or
// the build never stops for a box (test builds). Linux: nothing; standard
// error and the session's log carry the line.
void show_failure_notice(std::string_view title, std::string_view text);

}  // namespace corvane::platform
