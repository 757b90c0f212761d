// A second process of this same program, started and watched by this one:
// how it ended, read the same way on both systems, and the session's end
// passed on to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/os_error.h"

namespace corvane::system {

// How a child process ended. POSIX: its exit status, or the signal that
// ended it. Windows: its exit code, which is also where an unhandled
// exception's NTSTATUS and the C runtime's abort() land.
struct ChildEnd {
  enum class Kind { Exited, Signalled };
  Kind kind = Kind::Exited;
  std::uint32_t value = 0;

  friend bool operator==(const ChildEnd&, const ChildEnd&) = default;
};

// Whether a Windows exit code says the process crashed rather than ended:
// an NTSTATUS of error severity (0xC0000000 and up: STATUS_ACCESS_VIOLATION
// 0xC0000005, STATUS_STACK_OVERFLOW 0xC00000FD, STATUS_HEAP_CORRUPTION
// 0xC0000374, STATUS_STACK_BUFFER_OVERRUN 0xC0000409, which abort() and
// __fastfail give under the UCRT), STATUS_BREAKPOINT 0x80000003 and
// STATUS_SINGLE_STEP 0x80000004 (a debug trap nobody caught), and 3, the
// exit code of abort() under MSVCRT and MinGW ("the default SIGABRT action
// is for the calling process to terminate with exit code 3", abort, Visual
// C++ run-time reference). Any other code is the program's own exit status.
bool windows_exit_code_is_crash(std::uint32_t code);

// Whether `end` is a crash as this system reports one: POSIX, any ending
// by a signal (SIGKILL from the out-of-memory killer, SIGABRT, SIGTRAP,
// SIGSEGV...); Windows, windows_exit_code_is_crash.
bool ended_by_crash(const ChildEnd& end);

// "by signal 5", "with exit code 0xC0000005", "with status 1".
std::string describe(const ChildEnd& end);

// The status a process reports to its own parent to end as `end` did: the
// exit code, or 128 + the signal's number.
int exit_status_like(const ChildEnd& end);

// This process's watch over the session's end, while it supervises a child.
// POSIX: SIGTERM, SIGHUP and SIGINT are caught and passed on to the child
// running at the time (and to one started after them), which ends the run
// itself; the previous handling comes back when the watch goes (one watch
// at a time). Windows:
// the session's end reaches the child's own windows (WM_ENDSESSION); this
// process, which has none, asks to be shut down after it.
class SessionEndWatch {
 public:
  static std::expected<SessionEndWatch, base::IoError> start();
  SessionEndWatch(SessionEndWatch&& other) noexcept;
  SessionEndWatch& operator=(SessionEndWatch&&) = delete;
  ~SessionEndWatch();

  // Whether the session's end has come (the first signal's number, or 0).
  int session_end_signal() const;
  // Waits `delay`, less when the session's end comes first; false then.
  bool wait_unless_ending(std::chrono::milliseconds delay) const;

 private:
  SessionEndWatch() = default;
  bool active_ = false;
};

// A process of this same executable started with `arguments` (the program
// name first, as argv[0]), sharing this one's standard streams and
// environment. Windows: in a job of its own that ends it when its owner
// goes (and that lets the installer it may start at exit break away).
// POSIX: a child left unwaited is ended with SIGKILL and reaped.
class ChildProcess {
 public:
  static std::expected<ChildProcess, base::IoError> start_self(std::span<const std::string> arguments);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  std::uint32_t id() const { return id_; }
  // Blocks until the process ends; once only.
  std::expected<ChildEnd, base::IoError> wait();

 private:
  ChildProcess() = default;
  std::uint32_t id_ = 0;
  bool waited_ = true;
#ifdef _WIN32
  void* process_ = nullptr;
  void* job_ = nullptr;
#endif
};

// Called first in a supervised child. It ends with its supervisor, at once
// and without its run's end (no install at exit: a killed program installs
// nothing), as the job's end does on Windows: POSIX, SIGKILL when the parent
// ends (at once, if it has already gone). And a crash ends it at once, so it
// can be started again: Windows shows no error-reporting dialog for it
// ("the system does not display the Windows Error Reporting dialog",
// SEM_NOGPFAULTERRORBOX, SetErrorMode).
void become_supervised_child();

// Ends this process as `end` ended a child, so whoever waits for it sees the
// same: POSIX, by the same signal when `end` was one (its handler reset to
// the default first); otherwise returns the status to exit with
// (exit_status_like).
int end_as(const ChildEnd& end);

// Test builds' crash on request: "abort" (abort()) or "trap" (SIGTRAP;
// Windows, a breakpoint no debugger takes). Anything else returns.
void crash_for_tests(std::string_view how);

}  // namespace corvane::system
