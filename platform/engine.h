// What the support report says about the system the shell runs on: the
// operating system and the web engine with its version.
#pragma once

#include <string>

namespace corvane::platform {

struct WebEngine {
  std::string name;     // "WebKitGTK", "WebView2 runtime"
  std::string version;  // empty when it cannot be found
  std::string note;     // why not, or where it was read
};

// The web engine this build shows pages with, as installed on this system.
WebEngine web_engine();

// The OS's name and version, its kernel or build, and the machine.
std::string os_description();

}  // namespace corvane::platform
