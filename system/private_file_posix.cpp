#include "system/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/fd.h"

namespace corvane::system {
namespace {

using base::Fd;

std::unexpected<base::IoError> last_error() { return std::unexpected(base::os_error(errno)); }

std::unexpected<base::IoError> not_private(std::string what) {
  return std::unexpected(base::IoError{base::IoKind::permission_denied, std::move(what)});
}

}  // namespace

std::expected<void, base::IoError> create_private_folder(const std::filesystem::path& folder) {
  std::error_code error;
  if (folder.has_parent_path()) {
    std::filesystem::create_directories(folder.parent_path(), error);
    if (error) return std::unexpected(base::os_error(error.value()));
  }
  if (::mkdir(folder.c_str(), 0700) == 0) {
    // The umask may have taken bits the owner needs.
    if (::chmod(folder.c_str(), 0700) != 0) return last_error();
    return {};
  }
  if (errno != EEXIST) return last_error();
  // lstat: a symbolic link is judged as itself, not as what it points to.
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) return last_error();
  if (S_ISLNK(status.st_mode)) return not_private("is a symbolic link");
  if (!S_ISDIR(status.st_mode)) return std::unexpected(base::os_error(EEXIST));
  if (status.st_uid != ::geteuid()) return not_private("belongs to another user");
  if ((status.st_mode & 07777) != 0700) {
    return not_private(fmt::format("is open to others (mode {:04o})", status.st_mode & 07777));
  }
  return {};
}

std::expected<void, base::IoError> write_private_file(const std::filesystem::path& file, std::string_view bytes) {
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return last_error();
  // Once opened, a failure leaves no partial document behind.
  const auto discard = [&](base::IoError error) {
    fd.reset();
    ::unlink(file.c_str());
    return std::unexpected(std::move(error));
  };
  // A file that existed keeps its old mode through O_CREAT.
  if (::fchmod(fd.get(), 0600) != 0) return discard(base::os_error(errno));
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return discard(base::os_error(errno));
    }
    if (written == 0) return discard(base::write_zero_error());
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // A write the file system deferred may fail only here.
  if (::close(fd.release()) != 0) return discard(base::os_error(errno));
  return {};
}

}  // namespace corvane::system
