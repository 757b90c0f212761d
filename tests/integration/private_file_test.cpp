// The print folder is the user's alone: made with mode 0700, and an existing
// one used only when it is a real folder of this user with mode 0700.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "system/private_file.h"

namespace corvane::system {
namespace {

namespace fs = std::filesystem;

// A directory of its own for one test, removed with everything in it at the end of the scope. If
// mkdtemp fails, path stays empty, so each test checks it before building other paths on it.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "corvane-private-XXXXXX").string();
    // mkdtemp replaces the X's inside the string's own buffer, so the real name is in pattern only
    // after the call.
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  // Two copies would both remove the same directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // The error_code overload reports a failed removal instead of throwing out of a destructor.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// lstat does not follow links, so a link gives its own mode, not its target's. The mask drops the
// file type and keeps the permission, setuid, setgid and sticky bits. A missing path gives 0.
unsigned mode_of(const fs::path& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST(PrivateFolder, IsMadeForItsOwnerAloneWhateverTheUmask) {
  const TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const auto folder = dir.path / "print";
  // 0700 & ~0277 is 0500, so mkdir with mode 0700 alone would not pass the check below.
  const mode_t previous = umask(0277);  // would leave the owner without write access
  const auto created = create_private_folder(folder);
  // The umask belongs to the whole process, so it is restored before an assertion can leave the
  // test.
  umask(previous);
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_EQ(mode_of(folder), 0700u);
}

TEST(PrivateFolder, AnExistingFolderIsUsedOnlyWhenPrivate) {
  const TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::optional<std::string> refusal;  // nothing: used
  };
  // The mode is set in a second step because the umask narrows what create_directory asks for,
  // while permissions sets it exactly.
  const auto folder_with_mode = [](fs::perms mode) {
    return [mode](const fs::path& path) {
      fs::create_directory(path);
      fs::permissions(path, mode);
    };
  };
  const Case cases[] = {
      {"private", folder_with_mode(fs::perms::owner_all), std::nullopt},
      {"open to all",
       folder_with_mode(fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec),
       "is open to others (mode 0755)"},
      {"the group may write", folder_with_mode(fs::perms::owner_all | fs::perms::group_all),
       "is open to others (mode 0770)"},
      {"a link to a private folder",
       [](const fs::path& path) {
         // The target is a 0700 folder of the same user, which leaves the link itself as the only
         // ground for refusal.
         const auto target = path.parent_path() / (path.filename().string() + "-target");
         fs::create_directory(target);
         fs::permissions(target, fs::perms::owner_all);
         fs::create_directory_symlink(target, path);
       },
       "is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folder = dir.path / c.what;
    c.make(folder);
    const unsigned mode_before = mode_of(folder);
    const auto created = create_private_folder(folder);
    if (!c.refusal) {
      EXPECT_TRUE(created) << created.error().text;
      continue;
    }
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind, base::IoKind::permission_denied);
    EXPECT_EQ(created.error().text, *c.refusal);
    // A refused folder must keep its mode: tightening it to 0700 and then refusing would fail
    // here.
    EXPECT_EQ(mode_of(folder), mode_before) << "the folder was changed";
  }
}

TEST(PrivateFolder, AnotherUsersFolderIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user takes root";
  const TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const auto folder = dir.path / "print";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all);
  // The mode stays 0700, so only the owner can be the reason for the refusal.
  ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  const auto created = create_private_folder(folder);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, base::IoKind::permission_denied);
  EXPECT_EQ(created.error().text, "belongs to another user");
}

}  // namespace
}  // namespace corvane::system
