#include <signal.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

#include "system/child_process.h"

extern char** environ;

namespace corvane::system {
namespace {

// Read and written by the signal handler: a lock-free atomic is safe there.
std::atomic<pid_t> relay_target{0};
std::atomic<int> session_end{0};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

constexpr int relayed_signals[] = {SIGTERM, SIGHUP, SIGINT};
struct sigaction previous_actions[std::size(relayed_signals)];

void relay(int number) {
  const int saved_errno = errno;
  int expected = 0;
  session_end.compare_exchange_strong(expected, number);
  if (const pid_t target = relay_target.load(); target > 0) ::kill(target, number);
  errno = saved_errno;
}

std::unexpected<base::IoError> last_error(int number = errno) { return std::unexpected(base::os_error(number)); }

// This executable's path, by its file's name: the process is named after it
// (a spawn of /proc/self/exe would be called "exe"). A file replaced by a
// package upgrade since is "deleted"; its successor at the same path starts.
std::expected<std::string, base::IoError> own_path() {
  std::string path(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  if (length < 0) return last_error();
  if (static_cast<std::size_t>(length) >= path.size()) return last_error(ENAMETOOLONG);
  path.resize(static_cast<std::size_t>(length));
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

}  // namespace

bool ended_by_crash(const ChildEnd& end) { return end.kind == ChildEnd::Kind::Signalled; }

std::expected<SessionEndWatch, base::IoError> SessionEndWatch::start() {
  struct sigaction action {};
  action.sa_handler = &relay;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(relayed_signals); ++i) {
    if (::sigaction(relayed_signals[i], &action, &previous_actions[i]) != 0) {
      const int number = errno;
      while (i-- > 0) ::sigaction(relayed_signals[i], &previous_actions[i], nullptr);
      return last_error(number);
    }
  }
  session_end = 0;
  SessionEndWatch watch;
  watch.active_ = true;
  return watch;
}

SessionEndWatch::SessionEndWatch(SessionEndWatch&& other) noexcept : active_(std::exchange(other.active_, false)) {}

SessionEndWatch::~SessionEndWatch() {
  if (!active_) return;
  for (std::size_t i = 0; i < std::size(relayed_signals); ++i) {
    ::sigaction(relayed_signals[i], &previous_actions[i], nullptr);
  }
}

int SessionEndWatch::session_end_signal() const { return session_end.load(); }

bool SessionEndWatch::wait_unless_ending(std::chrono::milliseconds delay) const {
  // Slept in short steps: a signal that lands between the check and the
  // sleep then costs one step at most.
  const auto deadline = std::chrono::steady_clock::now() + delay;
  while (session_end.load() == 0) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    const auto step = std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50));
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(step).count();
    const timespec pause{static_cast<time_t>(nanoseconds / 1'000'000'000), static_cast<long>(nanoseconds % 1'000'000'000)};
    ::nanosleep(&pause, nullptr);
  }
  return false;
}

std::expected<ChildProcess, base::IoError> ChildProcess::start_self(std::span<const std::string> arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // The handlers this process installed become the default in the child at
  // exec anyway; the signal mask is the child's to start from empty.
  posix_spawnattr_t attributes;
  if (const int failed = posix_spawnattr_init(&attributes); failed != 0) return last_error(failed);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const auto program = own_path();
  if (!program) {
    posix_spawnattr_destroy(&attributes);
    return std::unexpected(program.error());
  }
  const int failed = posix_spawn(&pid, program->c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) return last_error(failed);

  relay_target = pid;
  // A session's end that came while the child was being made reaches it now.
  if (const int number = session_end.load(); number != 0) ::kill(pid, number);
  ChildProcess child;
  child.id_ = static_cast<std::uint32_t>(pid);
  child.waited_ = false;
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : id_(std::exchange(other.id_, 0)), waited_(std::exchange(other.waited_, true)) {}

ChildProcess::~ChildProcess() {
  if (waited_) return;
  ::kill(static_cast<pid_t>(id_), SIGKILL);
  (void)wait();
}

std::expected<ChildEnd, base::IoError> ChildProcess::wait() {
  if (waited_) return std::unexpected(base::os_error(ECHILD));
  const auto pid = static_cast<pid_t>(id_);
  // Waited for without reaping first: until it is reaped its pid cannot be
  // reused, so the handler never signals a stranger.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return last_error();
  }
  relay_target = 0;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return last_error();
  }
  waited_ = true;
  if (WIFSIGNALED(status)) return ChildEnd{ChildEnd::Kind::Signalled, static_cast<std::uint32_t>(WTERMSIG(status))};
  return ChildEnd{ChildEnd::Kind::Exited, static_cast<std::uint32_t>(WEXITSTATUS(status))};
}

void become_supervised_child() {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return;
  // A parent that ended before the call left this process to init.
  if (::getppid() == 1) ::raise(SIGKILL);
}

int end_as(const ChildEnd& end) {
  if (end.kind == ChildEnd::Kind::Signalled) {
    const int number = static_cast<int>(end.value);
    ::signal(number, SIG_DFL);
    ::raise(number);
  }
  return exit_status_like(end);
}

void crash_for_tests(std::string_view how) {
  if (how == "abort") std::abort();
  if (how == "trap") ::raise(SIGTRAP);
}

}  // namespace corvane::system
