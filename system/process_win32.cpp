#include <windows.h>

#include <shlobj.h>

#include <mutex>

#include "base/handle.h"
#include "base/utf16.h"
#include "base/win32_file.h"
#include "system/process.h"

namespace corvane::system {
namespace {

using OwnedHandle = base::KernelHandle;
using TaskMemoryText = base::PointerHandle<wchar_t, CoTaskMemFree>;

std::mutex system_programs_mutex;
std::filesystem::path system_programs_override;  // guarded by system_programs_mutex

std::unexpected<base::IoError> last_error() {
  return std::unexpected(base::os_error(static_cast<int>(GetLastError())));
}

}  // namespace

std::uint32_t process_id() { return GetCurrentProcessId(); }

std::expected<bool, base::IoError> process_raised_through_uac() {
  OwnedHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.reset())) return last_error();
  TOKEN_ELEVATION_TYPE type{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenElevationType, &type, sizeof type, &size)) return last_error();
  return type == TokenElevationTypeFull;
}

std::expected<void, base::IoError> start_detached(const std::filesystem::path& program,
                                                  std::span<const std::string> arguments,
                                                  const std::filesystem::path& working_folder) {
  std::wstring line = base::utf8_to_utf16<wchar_t>(
      windows_command_line(base::utf16_to_utf8(std::wstring_view(program.native())), arguments));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  // Out of this process's job, where the job allows it: a job that ends its
  // processes when it closes would otherwise take the new one along.
  const DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  BOOL created = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                                flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, working_folder.c_str(), &startup, &started);
  if (!created && GetLastError() == ERROR_ACCESS_DENIED) {
    created = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                             working_folder.c_str(), &startup, &started);
  }
  if (!created) return last_error();
  OwnedHandle process(started.hProcess);
  OwnedHandle thread(started.hThread);
  return {};
}

std::expected<std::filesystem::path, base::IoError> system_program(std::wstring_view file_name) {
  {
    const std::lock_guard lock(system_programs_mutex);
    if (!system_programs_override.empty()) return system_programs_override / file_name;
  }
  TaskMemoryText folder;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_System, KF_FLAG_DEFAULT, nullptr, &folder.reset());
  if (FAILED(result)) return std::unexpected(base::os_error(static_cast<int>(HRESULT_CODE(result))));
  return std::filesystem::path(folder.get()) / file_name;
}

void use_system_programs_from(std::filesystem::path folder) {
  const std::lock_guard lock(system_programs_mutex);
  system_programs_override = std::move(folder);
}

}  // namespace corvane::system
