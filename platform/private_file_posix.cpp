#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/fd.h"

namespace corvane::platform {
namespace {

using base::Fd;

std::unexpected<base::IoError> last_error() { return std::unexpected(base::os_error(errno)); }

}  // namespace

std::expected<void, base::IoError> create_private_folder(const std::filesystem::path& folder) {
  std::error_code error;
  if (folder.has_parent_path()) {
    std::filesystem::create_directories(folder.parent_path(), error);
    if (error) return std::unexpected(base::os_error(error.value()));
  }
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  const int number = errno;
  if (number == EEXIST && std::filesystem::is_directory(folder, error)) return {};
  return std::unexpected(base::os_error(number));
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

}  // namespace corvane::platform
