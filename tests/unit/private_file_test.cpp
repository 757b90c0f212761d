// Private folders and files on the real file system (under Wine in the
// Windows build): contents, replacement, and a link planted in a file's place.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "system/private_file.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace corvane::system {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream contents;
  contents << file.rdbuf();
  return std::move(contents).str();
}

// Why no symbolic link can be made here, or nothing when it was made.
// (MinGW's libstdc++ has no create_symlink.)
std::optional<std::string> make_symlink(const fs::path& target, const fs::path& link) {
#ifdef _WIN32
  // Wine makes a Unix link that Windows calls then do not see as a reparse point.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    return "Wine's symbolic links are no reparse points";
  }
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return "Windows error " + std::to_string(GetLastError());
  }
#else
  std::error_code error;
  fs::create_symlink(target, link, error);
  if (error) return error.message();
#endif
  return std::nullopt;
}

class PrivateFileTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = fs::temp_directory_path() / "corvane-private-file-test" / name;
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path root_;
};

TEST_F(PrivateFileTest, FolderIsMadeWithItsParentsAndMayExist) {
  const fs::path folder = root_ / "a" / "b" / "print";
  ASSERT_TRUE(create_private_folder(folder).has_value());
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(create_private_folder(folder).has_value()) << "a folder that exists is no failure";

  std::ofstream(root_ / "file") << "x";
  const auto over_a_file = create_private_folder(root_ / "file");
  EXPECT_FALSE(over_a_file.has_value()) << "a file where the folder should be";
}

TEST_F(PrivateFileTest, WritesAndReplacesWholeContents) {
  const fs::path file = root_ / "job.html";
  const std::string bytes("<p>\0binary\r\n</p>", 17);
  ASSERT_TRUE(write_private_file(file, bytes).has_value());
  EXPECT_EQ(read_file(file), bytes);

  // A shorter document replaces a longer one whole: nothing of the old one is left.
  ASSERT_TRUE(write_private_file(file, "short").has_value());
  EXPECT_EQ(read_file(file), "short");
  ASSERT_TRUE(write_private_file(file, "").has_value());
  EXPECT_EQ(read_file(file), "");
}

TEST_F(PrivateFileTest, RefusesALinkInTheFilesPlace) {
  const fs::path target = root_ / "elsewhere.txt";
  std::ofstream(target, std::ios::binary) << "keep me";
  const fs::path link = root_ / "job.html";
  if (const auto missing = make_symlink(target, link)) GTEST_SKIP() << "no symbolic links here: " << *missing;

  const auto written = write_private_file(link, "planted");
  EXPECT_FALSE(written.has_value()) << "wrote through a link";
  EXPECT_EQ(read_file(target), "keep me");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << "the link is not ours to remove";
}

#ifndef _WIN32
// (Windows: the access lists are checked where the updater stages its package.)
TEST_F(PrivateFileTest, OnlyTheOwnerMayOpenThem) {
  const fs::path folder = root_ / "print";
  ASSERT_TRUE(create_private_folder(folder).has_value());
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);

  const fs::path file = folder / "job.html";
  std::ofstream(file) << "left by someone";
  fs::permissions(file,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(write_private_file(file, "x").has_value());
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}
#endif

TEST_F(PrivateFileTest, FileInAMissingFolderIsAnError) {
  const auto written = write_private_file(root_ / "missing" / "job.html", "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, base::IoKind::not_found);
  EXPECT_FALSE(written.error().text.empty());
}

}  // namespace
}  // namespace corvane::system
