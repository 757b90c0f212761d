#include <fmt/format.h>

#include "system/child_process.h"

namespace corvane::system {

bool windows_exit_code_is_crash(std::uint32_t code) {
  constexpr std::uint32_t error_severity = 0xC0000000;
  constexpr std::uint32_t status_breakpoint = 0x80000003;
  constexpr std::uint32_t status_single_step = 0x80000004;
  constexpr std::uint32_t c_runtime_abort = 3;
  return (code & error_severity) == error_severity || code == status_breakpoint || code == status_single_step ||
         code == c_runtime_abort;
}

std::string describe(const ChildEnd& end) {
  if (end.kind == ChildEnd::Kind::Signalled) return fmt::format("by signal {}", end.value);
  if (end.value > 0xFFFF) return fmt::format("with exit code 0x{:08X}", end.value);
  return fmt::format("with status {}", end.value);
}

int exit_status_like(const ChildEnd& end) {
  if (end.kind == ChildEnd::Kind::Signalled) return 128 + static_cast<int>(end.value);
  return static_cast<int>(end.value);
}

}  // namespace corvane::system
