#include <windows.h>

#include <cstdlib>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/handle.h"
#include "base/utf16.h"
#include "system/child_process.h"
#include "system/process.h"

namespace corvane::system {
namespace {

struct HandleTraits {
  using type = HANDLE;
  static type invalid() noexcept { return nullptr; }
  static void release(type handle) noexcept { CloseHandle(handle); }
};
using OwnedHandle = base::Handle<HandleTraits>;

std::unexpected<base::IoError> last_error() {
  return std::unexpected(base::os_error(static_cast<int>(GetLastError())));
}

struct AttributeListDeleter {
  void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const noexcept { DeleteProcThreadAttributeList(list); }
};

// The path of this executable, however long.
std::expected<std::wstring, base::IoError> own_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return last_error();
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

bool ended_by_crash(const ChildEnd& end) {
  return end.kind == ChildEnd::Kind::Signalled || windows_exit_code_is_crash(end.value);
}

std::expected<SessionEndWatch, base::IoError> SessionEndWatch::start() {
  // "The system shuts down processes from high dwLevel values to low. ...
  // All processes start at shutdown level 0x280." (SetProcessShutdownParameters):
  // the child, at 0x280, has ended its run on WM_ENDSESSION before this one,
  // whose job would end it, is shut down.
  if (!SetProcessShutdownParameters(0x100, SHUTDOWN_NORETRY)) return last_error();
  SessionEndWatch watch;
  watch.active_ = true;
  return watch;
}

SessionEndWatch::SessionEndWatch(SessionEndWatch&& other) noexcept : active_(std::exchange(other.active_, false)) {}
SessionEndWatch::~SessionEndWatch() = default;
int SessionEndWatch::session_end_signal() const { return 0; }

bool SessionEndWatch::wait_unless_ending(std::chrono::milliseconds delay) const {
  Sleep(static_cast<DWORD>(delay.count()));
  return true;
}

std::expected<ChildProcess, base::IoError> ChildProcess::start_self(std::span<const std::string> arguments) {
  auto program = own_path();
  if (!program) return std::unexpected(program.error());
  std::wstring line = base::utf8_to_utf16<wchar_t>(windows_command_line(
      base::utf16_to_utf8(std::wstring_view(*program)), arguments.empty() ? arguments : arguments.subspan(1)));

  // The job ends the child when its last handle closes, this process's
  // end included: a UI process never outlives its supervisor. Breakaway
  // stays allowed for the installer the child starts at exit
  // (start_detached asks for CREATE_BREAKAWAY_FROM_JOB), which must outlive both.
  OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return last_error();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return last_error();
  }

  // The child writes to this process's standard streams, where a caller
  // captures them; no other handle of this process is inherited.
  std::vector<OwnedHandle> inherited;
  std::vector<HANDLE> handle_list;
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  HANDLE* const slots[] = {&startup.StartupInfo.hStdInput, &startup.StartupInfo.hStdOutput,
                           &startup.StartupInfo.hStdError};
  const DWORD standard[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (std::size_t i = 0; i < std::size(standard); ++i) {
    const HANDLE own = GetStdHandle(standard[i]);
    if (own == nullptr || own == INVALID_HANDLE_VALUE) continue;
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      continue;
    }
    inherited.emplace_back(copy);
    handle_list.push_back(copy);
    *slots[i] = copy;
  }
  std::vector<unsigned char> attribute_storage;
  // Declared after its storage, so it is deleted before the storage goes.
  std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, AttributeListDeleter> attributes;
  DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
  const BOOL inherit = handle_list.empty() ? FALSE : TRUE;
  if (inherit) {
    startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attribute_storage.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return last_error();
    attributes.reset(list);
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handle_list.data(),
                                   handle_list.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return last_error();
    }
    startup.lpAttributeList = list;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  PROCESS_INFORMATION started{};
  if (!CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, inherit, flags, nullptr, nullptr,
                      &startup.StartupInfo, &started)) {
    return last_error();
  }
  OwnedHandle process(started.hProcess);
  OwnedHandle thread(started.hThread);
  // In the job before its first instruction, so nothing it starts escapes.
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    const auto error = last_error();
    TerminateProcess(process.get(), 1);
    return error;
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const auto error = last_error();
    TerminateProcess(process.get(), 1);
    return error;
  }
  // The right to bring a window to the front, which the shell gave this
  // process as it started it, goes to the process whose window the user waits for.
  AllowSetForegroundWindow(started.dwProcessId);
  ChildProcess child;
  child.id_ = started.dwProcessId;
  child.waited_ = false;
  child.process_ = process.release();
  child.job_ = job.release();
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : id_(std::exchange(other.id_, 0)),
      waited_(std::exchange(other.waited_, true)),
      process_(std::exchange(other.process_, nullptr)),
      job_(std::exchange(other.job_, nullptr)) {}

ChildProcess::~ChildProcess() {
  // Closing the job ends the child if it still runs.
  if (job_ != nullptr) CloseHandle(job_);
  if (process_ != nullptr) CloseHandle(process_);
}

std::expected<ChildEnd, base::IoError> ChildProcess::wait() {
  if (waited_ || process_ == nullptr) return std::unexpected(base::os_error(ERROR_INVALID_HANDLE));
  if (WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0) return last_error();
  DWORD code = 0;
  if (!GetExitCodeProcess(process_, &code)) return last_error();
  waited_ = true;
  return ChildEnd{ChildEnd::Kind::Exited, code};
}

void become_supervised_child() { SetErrorMode(GetErrorMode() | SEM_NOGPFAULTERRORBOX); }

int end_as(const ChildEnd& end) { return exit_status_like(end); }

void crash_for_tests(std::string_view how) {
  if (how == "abort") std::abort();
  if (how == "trap") DebugBreak();
}

}  // namespace corvane::system
