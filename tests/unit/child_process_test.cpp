// A second process of this program, as the shell's supervisor runs its UI
// process: this test program starts itself as the child, which ends as it
// is told to (an exit status, abort(), a trap, a fault), and the end is
// read back and judged a crash or not.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "system/child_process.h"
#include "system/process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace corvane::system {
namespace {

constexpr std::string_view child_flag = "--act-as-child";
std::string program_name;

#ifdef _WIN32
std::filesystem::path own_path() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}
#endif

// What the child does: "exit N", "abort", "trap", "fault", "sleep".
[[noreturn]] void act_as_child(std::string_view action, std::string_view value) {
#ifdef _WIN32
  // An unhandled exception ends the process with its code, without a
  // crash dialog or a debugger started for it.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
#else
  // No core file left behind by the crashes asked for.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
#endif
  if (action == "exit") std::exit(std::stoi(std::string(value)));
  if (action == "abort") std::abort();
  if (action == "trap") {
#ifdef _WIN32
    DebugBreak();
#else
    std::raise(SIGTRAP);
#endif
  }
  if (action == "fault") {
    // The address comes from the command line, so no compiler sees where it
    // points: an aligned address in the first page, never mapped, and not
    // null, which UBSan would report rather than let fault.
    auto* nowhere = reinterpret_cast<volatile int*>(static_cast<std::uintptr_t>(std::stoull(std::string(value))));
    *nowhere = 1;
  }
#ifdef _WIN32
  if (action == "exit-code") ExitProcess(static_cast<UINT>(std::stoul(std::string(value), nullptr, 16)));
#endif
  if (action == "sleep") std::this_thread::sleep_for(std::chrono::seconds(60));
#ifdef _WIN32
  // As the shell starts the installer at exit: a program that must outlive it.
  if (action == "start-detached") {
    const std::vector<std::string> arguments = {std::string(child_flag), "mark", std::string(value)};
    if (!start_detached(own_path(), arguments, std::filesystem::temp_directory_path())) std::_Exit(98);
    std::ofstream(std::filesystem::path(std::string(value) + ".started")) << "started\n";
    std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  if (action == "mark") {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // long after its starter has gone
    std::ofstream(std::filesystem::path(std::string(value))) << "outlived\n";
  }
#endif
  std::_Exit(99);
}

std::vector<std::string> child_arguments(std::string_view action, std::string_view value = "") {
  return {program_name, std::string(child_flag), std::string(action), std::string(value)};
}

std::expected<ChildEnd, base::IoError> run_child(std::string_view action, std::string_view value = "") {
  auto child = ChildProcess::start_self(child_arguments(action, value));
  if (!child) return std::unexpected(child.error());
  return child->wait();
}

struct Case {
  const char* action;
  const char* value;
  std::optional<ChildEnd> end;  // nothing: the value depends on the C runtime
  bool crash;
};

TEST(ChildProcess, ReadsHowTheChildEndedAndWhetherItCrashed) {
  using Kind = ChildEnd::Kind;
  const std::vector<Case> cases = {
      {"exit", "0", ChildEnd{Kind::Exited, 0}, false},
      {"exit", "1", ChildEnd{Kind::Exited, 1}, false},  // "Failed to setup app: ..."
      {"exit", "101", ChildEnd{Kind::Exited, 101}, false},
#ifdef _WIN32
      {"abort", "", std::nullopt, true},  // 3 under MSVCRT, STATUS_STACK_BUFFER_OVERRUN under the UCRT
      {"trap", "", ChildEnd{Kind::Exited, 0x80000003}, true},
      {"fault", "16", ChildEnd{Kind::Exited, 0xC0000005}, true},
      {"exit-code", "C0000409", ChildEnd{Kind::Exited, 0xC0000409}, true},
#else
      {"abort", "", ChildEnd{Kind::Signalled, SIGABRT}, true},
      {"trap", "", ChildEnd{Kind::Signalled, SIGTRAP}, true},
      {"fault", "16", ChildEnd{Kind::Signalled, SIGSEGV}, true},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.value);
    const auto end = run_child(c.action, c.value);
    ASSERT_TRUE(end) << end.error().text;
    if (c.end) {
      EXPECT_EQ(*end, *c.end) << describe(*end);
    }
    EXPECT_EQ(ended_by_crash(*end), c.crash) << describe(*end);
  }
}

TEST(ChildProcess, WindowsExitCodesThatAreCrashes) {
  const std::vector<std::pair<std::uint32_t, bool>> codes = {
      {0, false},          {1, false},          {2, false},
      {3, true},           // abort() under MSVCRT and MinGW
      {101, false},        {0xFF, false},       {0x40010004, false},  // DBG_TERMINATE_PROCESS: informational
      {0x80000003, true},  // STATUS_BREAKPOINT
      {0x80000004, true},  // STATUS_SINGLE_STEP
      {0x80000005, false}, // STATUS_BUFFER_OVERFLOW, a warning
      {0xC0000005, true},  // STATUS_ACCESS_VIOLATION
      {0xC00000FD, true},  // STATUS_STACK_OVERFLOW
      {0xC0000374, true},  // STATUS_HEAP_CORRUPTION
      {0xC0000409, true},  // STATUS_STACK_BUFFER_OVERRUN (abort() and __fastfail under the UCRT)
      {0xE06D7363, true},  // an unhandled C++ exception
  };
  for (const auto& [code, crash] : codes) EXPECT_EQ(windows_exit_code_is_crash(code), crash) << std::hex << code;
}

TEST(ChildProcess, DescribesAnEndForTheSupervisorsLine) {
  EXPECT_EQ(describe({ChildEnd::Kind::Signalled, 5}), "by signal 5");
  EXPECT_EQ(describe({ChildEnd::Kind::Exited, 0xC0000005}), "with exit code 0xC0000005");
  EXPECT_EQ(describe({ChildEnd::Kind::Exited, 1}), "with status 1");
  EXPECT_EQ(exit_status_like({ChildEnd::Kind::Signalled, 5}), 133);
  EXPECT_EQ(exit_status_like({ChildEnd::Kind::Exited, 1}), 1);
}

TEST(ChildProcess, AChildLeftRunningEndsWithItsOwner) {
  std::uint32_t id = 0;
#ifdef _WIN32
  HANDLE watched = nullptr;
#endif
  {
    auto child = ChildProcess::start_self(child_arguments("sleep"));
    ASSERT_TRUE(child) << child.error().text;
    id = child->id();
#ifdef _WIN32
    watched = OpenProcess(SYNCHRONIZE, FALSE, id);
    ASSERT_NE(watched, nullptr);
#endif
  }
#ifdef _WIN32
  // The job, closed with its owner, ended the child.
  EXPECT_EQ(WaitForSingleObject(watched, 10'000), WAIT_OBJECT_0);
  CloseHandle(watched);
#else
  // Ended and reaped: the pid names nobody now.
  EXPECT_NE(::kill(static_cast<pid_t>(id), 0), 0);
#endif
}

#ifdef _WIN32
TEST(ChildProcess, WhatTheChildStartsDetachedOutlivesItsJob) {
  const auto marker = std::filesystem::temp_directory_path() / ("corvane-outlived-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::remove(marker);
  {
    auto child = ChildProcess::start_self(child_arguments("start-detached", marker.string()));
    ASSERT_TRUE(child) << child.error().text;
    const auto started = std::filesystem::path(marker.string() + ".started");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(std::filesystem::exists(started));
    std::filesystem::remove(started);
  }  // the job closes: the child ends, and would take everything still in the job along
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
  std::filesystem::remove(marker);
}
#endif

#ifndef _WIN32
TEST(SessionEndWatch, PassesTheSessionsEndToTheChild) {
  auto watch = SessionEndWatch::start();
  ASSERT_TRUE(watch) << watch.error().text;
  auto child = ChildProcess::start_self(child_arguments("sleep"));
  ASSERT_TRUE(child) << child.error().text;
  ASSERT_EQ(std::raise(SIGTERM), 0);  // as the session's end comes to the supervisor
  const auto end = child->wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (ChildEnd{ChildEnd::Kind::Signalled, SIGTERM}));
  EXPECT_EQ(watch->session_end_signal(), SIGTERM);
  EXPECT_FALSE(watch->wait_unless_ending(std::chrono::seconds(30)));  // at once

  // One that comes before the child starts reaches it too.
  auto late = ChildProcess::start_self(child_arguments("sleep"));
  ASSERT_TRUE(late);
  const auto late_end = late->wait();
  ASSERT_TRUE(late_end);
  EXPECT_EQ(*late_end, (ChildEnd{ChildEnd::Kind::Signalled, SIGTERM}));
}

TEST(SessionEndWatch, WaitsTheWholeDelayWhenNothingComes) {
  auto watch = SessionEndWatch::start();
  ASSERT_TRUE(watch);
  EXPECT_TRUE(watch->wait_unless_ending(std::chrono::milliseconds(10)));
  EXPECT_EQ(watch->session_end_signal(), 0);
}
#endif

}  // namespace
}  // namespace corvane::system

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == corvane::system::child_flag) {
    corvane::system::act_as_child(argv[2], argv[3]);
  }
  corvane::system::program_name = argv[0];
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
