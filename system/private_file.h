// Files that only their owner may read: a print job's document stays out of
// other users' reach on a shared till.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "base/os_error.h"

namespace corvane::system {

// Creates `folder` with any missing parents, open to its owner only. A folder
// that exists already is used only when it is private: a folder (not a
// symbolic link) of this user with mode 0700. Anything else in its place
// would let others read the documents or put theirs there.
std::expected<void, base::IoError> create_private_folder(const std::filesystem::path& folder);

// Writes `bytes` to `file`, creating it or replacing its contents; the file is
// readable and writable by its owner only from the moment it exists. A
// symbolic link in its place is refused. A failure after the file was opened
// removes it again.
std::expected<void, base::IoError> write_private_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace corvane::system
