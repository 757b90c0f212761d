// Private files on Windows: a protected access list that names the user,
// and SYSTEM and the administrators, who can take any file anyway (Windows
// Installer's service, running as SYSTEM, reads a staged package).
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/handle.h"
#include "base/utf16.h"
#include "base/win32_file.h"
#include "system/private_file.h"

namespace corvane::system {
namespace {

using File = base::Win32File;

using Token = base::KernelHandle;
using SecurityDescriptor = base::PointerHandle<void, LocalFree>;
using LocalText = base::PointerHandle<wchar_t, LocalFree>;

std::unexpected<base::IoError> last_error() {
  return std::unexpected(base::os_error(static_cast<int>(GetLastError())));
}

// Full control for the user, SYSTEM and the administrators, passed on to
// what a folder holds; nothing inherited from above ("P").
std::expected<SecurityDescriptor, base::IoError> private_descriptor() {
  Token token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.reset())) return last_error();
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> user(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return last_error();
  LocalText sid;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid.reset())) return last_error();
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid.get()) + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  SecurityDescriptor descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor.reset(),
                                                            nullptr)) {
    return last_error();
  }
  return descriptor;
}

}  // namespace

std::expected<void, base::IoError> create_private_folder(const std::filesystem::path& folder) {
  std::error_code error;
  if (folder.has_parent_path()) {
    std::filesystem::create_directories(folder.parent_path(), error);
    if (error) return std::unexpected(base::os_error(error.value()));
  }
  auto descriptor = private_descriptor();
  if (!descriptor) return std::unexpected(std::move(descriptor.error()));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor->get(), FALSE};
  if (CreateDirectoryW(folder.c_str(), &attributes)) return {};
  const DWORD number = GetLastError();
  if (number == ERROR_ALREADY_EXISTS && std::filesystem::is_directory(folder, error)) return {};
  return std::unexpected(base::os_error(static_cast<int>(number)));
}

std::expected<void, base::IoError> write_private_file(const std::filesystem::path& file, std::string_view bytes) {
  auto descriptor = private_descriptor();
  if (!descriptor) return std::unexpected(std::move(descriptor.error()));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor->get(), FALSE};
  File handle(CreateFileW(file.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  const bool existed = !handle && GetLastError() == ERROR_FILE_EXISTS;
  if (existed) {
    // Whatever is there is opened itself, a link included, never what a link points to.
    handle.reset(CreateFileW(file.c_str(), GENERIC_WRITE | WRITE_DAC, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  }
  if (!handle) return last_error();
  if (existed) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle.get(), &information)) return last_error();
    // A link stays as it was: refused, and not ours to remove.
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return std::unexpected(base::os_error(ERROR_CANT_ACCESS_FILE));
    }
  }
  // Once opened, a failure leaves no partial document behind.
  const auto discard = [&](DWORD number) {
    handle.reset();
    DeleteFileW(file.c_str());
    return std::unexpected(base::os_error(static_cast<int>(number)));
  };
  if (existed) {
    // A file that existed keeps its old contents and access list until replaced here.
    if (!SetEndOfFile(handle.get())) return discard(GetLastError());
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL list = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor->get(), &present, &list, &defaulted)) return discard(GetLastError());
    const DWORD result =
        SetSecurityInfo(handle.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                        nullptr, nullptr, list, nullptr);
    if (result != ERROR_SUCCESS) return discard(result);
  }
  while (!bytes.empty()) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), std::size_t{1} << 30));
    DWORD written = 0;
    if (!WriteFile(handle.get(), bytes.data(), chunk, &written, nullptr)) return discard(GetLastError());
    if (written == 0) {
      handle.reset();
      DeleteFileW(file.c_str());
      return std::unexpected(base::write_zero_error());
    }
    bytes.remove_prefix(written);
  }
  if (!CloseHandle(handle.release())) return discard(GetLastError());
  return {};
}

}  // namespace corvane::system
