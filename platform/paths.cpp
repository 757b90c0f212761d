// What may name the app's folders; the same on every backend.
#include "platform/paths.h"

namespace corvane::platform {

std::string identifier_fault(std::string_view identifier) {
  if (identifier.empty()) return "the app identifier is empty";
  if (identifier == "." || identifier == "..") return "the app identifier cannot be `.` or `..`";
  if (identifier.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return "the app identifier cannot contain a path separator";
  }
  return {};
}

}  // namespace corvane::platform
