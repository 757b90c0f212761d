// The whole update on Windows, under Wine: the manifest and the package over
// WinHTTP from the https update server on loopback, the minisign check on
// libgcrypt, and the package handed to msiexec at exit (by the updater, and
// by the shell's update road, shell/updates.h, which starts none when the
// session ends). msiexec is a stand-in
// that records its command line, found through the process launcher's seam.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/utf16.h"
#include "runtime/runtime.h"
#include "shell/updates.h"
#include "system/process.h"
#include "updater/updater.h"
#include "tests/integration/update_peers.h"

namespace corvane::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;
using test_support::base64;
using test_support::UpdatePeers;

constexpr auto WAIT = 60s;  // a bound on every wait
constexpr std::string_view RUNNING_VERSION = "0.10.12";

// Converts from the native UTF-16 form, since path::string() would go through the narrow code page
// and could lose characters.
std::string utf8(const fs::path& path) { return base::utf16_to_utf8(std::wstring_view(path.native())); }

fs::path own_folder() {
  wchar_t name[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, name, MAX_PATH);
  return fs::path(name).parent_path();
}

fs::path known_folder(REFKNOWNFOLDERID id) {
  wchar_t* folder = nullptr;
  if (FAILED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &folder))) return {};
  fs::path path(folder);
  // The string comes from the COM task allocator, so it is released with CoTaskMemFree, after
  // fs::path has made its own copy.
  CoTaskMemFree(folder);
  return path;
}

std::vector<fs::path> update_folders(const fs::path& root) {
  std::vector<fs::path> folders;
  std::error_code ignored;
  // With an error_code, a missing root yields an empty list instead of an exception, so "nothing
  // was left" holds whether the root is empty or was never made.
  for (const auto& entry : fs::directory_iterator(root, ignored)) {
    if (utf8(entry.path().filename()).starts_with("update-")) folders.push_back(entry.path());
  }
  return folders;
}

class UpdaterInstallTest : public testing::Test {
 protected:
  void SetUp() override {
    peers_ = UpdatePeers::from_environment();
    ASSERT_FALSE(peers_.dir.empty()) << "CORVANE_TEST_UPDATE_PEERS names no folder (update_peers.sh)";
    package_ = peers_.sample("package.bin");
    const std::string test_name = testing::UnitTest::GetInstance()->current_test_info()->name();
    // The process id keeps parallel runs apart and the test name keeps the tests of one run apart.
    scratch_ =
        fs::temp_directory_path() / ("corvane-install-test-" + std::to_string(GetCurrentProcessId())) / test_name;
    // Process ids are reused, so an earlier run may have left this folder behind. An old record
    // file in it would add lines that recorded() counts.
    fs::remove_all(scratch_);
    staging_ = scratch_ / "staging";
    record_ = scratch_ / "msiexec.record";
    fs::create_directories(staging_);
    // Set in this process so that an msiexec started later inherits it.
    SetEnvironmentVariableW(L"CORVANE_TEST_INSTALLER_RECORD", record_.c_str());
    stand_ins_ = own_folder() / "stand-ins";
    ASSERT_TRUE(fs::exists(stand_ins_ / "msiexec.exe"));
    system::use_system_programs_from(stand_ins_);
  }

  void TearDown() override {
    // The redirection belongs to the process, not to the fixture: without this reset the choice of
    // one test would reach the next.
    system::use_system_programs_from({});
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  // Publishes the sample package as version 0.10.13 under /NAME/; returns the manifest's address.
  std::string publish(const std::string& name) {
    test_support::write_file(peers_.served / name / "corvane.msi", package_);
    const Json entry = {{"url", peers_.origin + "/" + name + "/corvane.msi"},
                        {"signature", base64(peers_.sample("package.minisig"))}};
    // With requireSignedVersion on, this version must agree with the one in the sample's trusted
    // comment, so it can change only together with the signed sample. Both platforms get the same
    // entry; fetch() checks which target was picked.
    const Json manifest = {{"version", "0.10.13"},
                           {"notes", "fixes"},
                           {"pub_date", "2026-12-01T10:00:00Z"},
                           {"platforms", {{"linux-x86_64", entry}, {"windows-x86_64", entry}}}};
    test_support::write_file(peers_.served / name / "latest.json", manifest.dump());
    return peers_.origin + "/" + name + "/latest.json";
  }

  Json settings(const std::string& endpoint, std::string_view install_mode = "passive") const {
    return Json{{"endpoints", Json::array({endpoint})},
                {"pubkey", peers_.pubkey()},
                {"requireSignedVersion", true},
                {"windows", {{"installMode", install_mode}}}};
  }

  std::shared_ptr<UpdateService> plugin(fs::path staging_root) {
    UpdaterOptions options;
    options.ca_file = peers_.certificate;
    options.staging_root = std::move(staging_root);
    // The callback captures the fixture, so the service must not outlive it.
    options.installer_started = [this] { ++started_; };
    return std::make_shared<UpdateService>(std::move(options));
  }

  // Checks and downloads the update published under `name`.
  std::optional<std::pair<Update, std::vector<std::uint8_t>>> fetch(const UpdateService& updater_plugin,
                                                                    const std::string& name,
                                                                    std::string_view install_mode = "passive") {
    // publish() runs while the arguments are built, so the files are in place before the check
    // asks for them. The steps use EXPECT and an explicit return because ASSERT's bare return does
    // not compile in a function that returns a value.
    const auto updater = updater_plugin.updater(settings(publish(name), install_mode), RUNNING_VERSION);
    EXPECT_TRUE(updater.has_value()) << updater.error();
    if (!updater) return std::nullopt;
    auto update = updater->check();
    EXPECT_TRUE(update.has_value()) << update.error();
    // Two levels: the outer one is a check that failed, the inner one a check that found nothing
    // newer. The second returns nullopt without a failure of its own, so callers must assert on
    // the result.
    if (!update || !*update) return std::nullopt;
    EXPECT_EQ((*update)->info().target, "windows-x86_64");
    auto package = (*update)->download();
    EXPECT_TRUE(package.has_value()) << package.error();
    if (!package) return std::nullopt;
    return std::pair{**update, std::move(*package)};
  }

  // The stand-in's recorded command lines once `count` are in, waiting at most WAIT.
  std::vector<std::string> recorded(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    auto lines = test_support::lines_of(test_support::read_file(record_));
    while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      lines = test_support::lines_of(test_support::read_file(record_));
    }
    return lines;
  }

  // Never a restart under the cashier, and a log beside the package.
  std::string expected_line(const fs::path& msi, std::string_view mode_switch) const {
    // For "/passive" this gives: "...\msiexec.exe" /i "...\corvane-update.msi" /passive /norestart
    // /l*v "...\install.log". The paths are quoted because they may contain spaces.
    return fmt::format("\"{}\" /i \"{}\" {} /norestart /l*v \"{}\"", utf8(stand_ins_ / "msiexec.exe"), utf8(msi),
                       mode_switch, utf8(msi.parent_path() / "install.log"));
  }

  UpdatePeers peers_;
  std::string package_;
  fs::path scratch_;
  fs::path staging_;
  fs::path record_;
  fs::path stand_ins_;
  std::atomic<int> started_ = 0;
};

TEST_F(UpdaterInstallTest, VerifiedPackageGoesToMsiexecFromAPrivateFolder) {
  const auto updater_plugin = plugin(staging_);
  auto fetched = fetch(*updater_plugin, "install");
  ASSERT_TRUE(fetched.has_value());
  auto& [update, package] = *fetched;
  EXPECT_EQ(std::string(package.begin(), package.end()), package_);

  const auto installed = update.install(package);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  // Read without waiting: the callback is expected to have run by the time install() returns.
  EXPECT_EQ(started_.load(), 1);

  const auto folders = update_folders(staging_);
  ASSERT_EQ(folders.size(), 1u);
  const fs::path msi = folders[0] / "corvane-update.msi";
  EXPECT_THAT(recorded(1), testing::ElementsAre(expected_line(msi, "/passive")));
  // The file msiexec was given holds the verified package.
  EXPECT_EQ(test_support::read_file(msi), package_);
}

TEST_F(UpdaterInstallTest, InstallModesBecomeMsiexecSwitches) {
  const std::vector<std::pair<std::string, std::string>> modes = {
      {"passive", "/passive"}, {"basicUi", "/qb"}, {"quiet", "/quiet"}};
  const auto updater_plugin = plugin(staging_);
  // Grows with the record file, which gathers the lines of all three installs. After the second
  // pass both hold two lines, one with /passive and one with /qb, so each comparison also covers
  // the earlier installs.
  std::vector<std::string> expected;
  for (const auto& [mode, mode_switch] : modes) {
    SCOPED_TRACE(mode);
    auto fetched = fetch(*updater_plugin, "mode-" + mode, mode);
    ASSERT_TRUE(fetched.has_value());
    const auto installed = fetched->first.install(fetched->second);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    // Each install clears the folders earlier ones left: one is there at a time.
    const auto folders = update_folders(staging_);
    ASSERT_EQ(folders.size(), 1u);
    // The path has to be taken now, since the next install deletes this folder.
    expected.push_back(expected_line(folders[0] / "corvane-update.msi", mode_switch));
    EXPECT_EQ(recorded(expected.size()), expected);
  }
  EXPECT_EQ(started_.load(), 3);
}

TEST_F(UpdaterInstallTest, PackageChangedInMemoryIsNotInstalled) {
  const auto updater_plugin = plugin(staging_);
  auto fetched = fetch(*updater_plugin, "changed-in-memory");
  ASSERT_TRUE(fetched.has_value());
  // Flips one bit and keeps the size, so only a check of the content can notice. It happens after
  // download(), whose own result was good, so the refusal must come from install().
  fetched->second.back() ^= 1;
  const auto installed = fetched->first.install(fetched->second);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error(), "signature: the package does not match the signature");
  EXPECT_EQ(started_.load(), 0);
  EXPECT_THAT(update_folders(staging_), testing::IsEmpty());
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(UpdaterInstallTest, InstallerThatCannotStartIsAnErrorAndLeavesNothing) {
  const auto updater_plugin = plugin(staging_);
  auto fetched = fetch(*updater_plugin, "cannot-start");
  ASSERT_TRUE(fetched.has_value());
  // Redirected only after the fetch, to a folder that does not exist; TearDown resets it.
  system::use_system_programs_from(scratch_ / "no-programs-here");
  const auto installed = fetched->first.install(fetched->second);
  ASSERT_FALSE(installed.has_value());
  // Only the beginning is compared; the reason after the last colon is left open.
  EXPECT_THAT(installed.error(), testing::StartsWith("installer: cannot start " +
                                                     utf8(scratch_ / "no-programs-here" / "msiexec.exe") + ": "));
  EXPECT_EQ(started_.load(), 0);
  EXPECT_THAT(update_folders(staging_), testing::IsEmpty());
}

// Without a staging folder of its own the updater stages under the user's
// local application data, in the app's folder.
TEST_F(UpdaterInstallTest, StagesUnderLocalAppDataByDefault) {
  const fs::path app_folder = known_folder(FOLDERID_LocalAppData) / "io.corvane.desktop";
  ASSERT_FALSE(app_folder.empty());
  const auto updater_plugin = plugin({});
  auto fetched = fetch(*updater_plugin, "default-folder");
  ASSERT_TRUE(fetched.has_value());
  const auto installed = fetched->first.install(fetched->second);
  ASSERT_TRUE(installed.has_value()) << installed.error();

  const auto folders = update_folders(app_folder);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_THAT(recorded(1), testing::ElementsAre(expected_line(folders[0] / "corvane-update.msi", "/passive")));
  std::error_code ignored;
  // This folder lies in the user's real profile, outside scratch_, so TearDown does not reach it.
  fs::remove_all(folders[0], ignored);
}

// One run of the shell's update road: the check at its start (which stages
// what an earlier run kept, or downloads), then its exit, at the session's
// end or not. Returns the lines it printed.
std::vector<std::string> shell_run(const std::shared_ptr<UpdateService>& updater_plugin, const Json& settings,
                                   const fs::path& kept, bool session_ending) {
  std::mutex mutex;
  std::vector<std::string> lines;
  auto tasks = std::make_shared<runtime::Runtime>();
  auto [sender, receiver] = runtime::make_one_shot<bool>();
  auto done = std::make_shared<runtime::OneShotSender<bool>>(std::move(sender));
  shell::UpdateServices services{.runtime = tasks,
                                 .updater = updater_plugin,
                                 .pending = std::make_shared<shell::Pending>(),
                                 .report =
                                     [&](const std::string& line) {
                                       const std::lock_guard lock(mutex);
                                       lines.push_back(line);
                                     },
                                 .finished = [done](bool staged) { done->send(staged); },
                                 .kept_folder = kept};
  // Past the self-update decision, which Wine's elevated process would turn off.
  EXPECT_TRUE(shell::start_update_task(settings, RUNNING_VERSION, services));
  const auto staged = receiver.wait_for(WAIT);
  EXPECT_TRUE(staged.has_value() && *staged) << "nothing was staged";
  shell::install_pending(services, session_ending);
  const std::lock_guard lock(mutex);
  return lines;
}

// "The session can end any time after all applications have returned from
// processing this message" (WM_ENDSESSION's reference page): msiexec started
// then could be ended half way, so the session's end starts none and keeps
// the package; the next run's normal exit hands it to msiexec, without
// downloading it again.
TEST_F(UpdaterInstallTest, TheSessionsEndStartsNoMsiexecAndTheNextExitDoes) {
  const auto updater_plugin = plugin(staging_);
  const Json endpoint = settings(publish("session-end"));
  const fs::path kept = staging_ / std::string(shell::kept_folder_name);

  EXPECT_THAT(shell_run(updater_plugin, endpoint, kept, true), testing::IsEmpty());
  EXPECT_EQ(started_.load(), 0);
  EXPECT_THAT(update_folders(staging_), testing::IsEmpty());
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_TRUE(test_support::read_file(kept / "package") == package_) << "the package is not kept";

  // The package the first run downloaded is gone from the server: only the kept one can be installed.
  fs::remove(peers_.served / "session-end" / "corvane.msi");
  EXPECT_THAT(shell_run(updater_plugin, endpoint, kept, false), testing::IsEmpty());
  EXPECT_EQ(started_.load(), 1);
  const auto folders = update_folders(staging_);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_THAT(recorded(1), testing::ElementsAre(expected_line(folders[0] / "corvane-update.msi", "/passive")));
  EXPECT_TRUE(test_support::read_file(folders[0] / "corvane-update.msi") == package_) << "not the kept package";
}

// Who may open `path`: the SIDs its access list allows, and whether the list
// is protected from what the folders above pass on.
struct Access {
  std::vector<std::string> allowed;
  bool protected_list = false;
};

Access access_of(const fs::path& path) {
  // If the list cannot be read, this stays empty and unprotected, which neither caller accepts as
  // a private folder.
  Access access;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &list, nullptr,
                            &descriptor) != ERROR_SUCCESS) {
    return access;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  access.protected_list = (control & SE_DACL_PROTECTED) != 0;
  // `list` points into `descriptor`, which must therefore stay allocated until the loop is done. A
  // null list means access for everyone in Windows; it leaves `allowed` empty, which matches none
  // of the expected lists.
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(list, i, &entry) || static_cast<ACE_HEADER*>(entry)->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      // Recorded rather than skipped, so that an unexpected kind of entry makes the comparison
      // fail.
      access.allowed.push_back("(not an allowing entry)");
      continue;
    }
    wchar_t* sid = nullptr;
    // The SID is stored inside the entry itself and SidStart is its first word, so its address is
    // the address of the SID.
    if (ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart, &sid)) {
      access.allowed.push_back(base::utf16_to_utf8(std::wstring_view(sid)));
      LocalFree(sid);
    }
  }
  LocalFree(descriptor);
  return access;
}

// Whether this file system keeps the access lists given to new folders;
// Wine makes them up from Unix permissions instead.
bool keeps_access_lists(const fs::path& scratch) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // A protected list with a single entry: full access for the built-in administrators, whose SID
  // is the S-1-5-32-544 compared below.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;BA)", SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return false;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const fs::path probe = scratch / "access-list-probe";
  const bool created = CreateDirectoryW(probe.c_str(), &attributes) != 0;
  // The folder has its own copy of the list by now, so the descriptor can go on success and on
  // failure alike.
  LocalFree(descriptor);
  if (!created) return false;
  const Access access = access_of(probe);
  RemoveDirectoryW(probe.c_str());
  // The match must be exact: one more SID, or a list that is not protected, means the file system
  // changed what it was given.
  return access.protected_list && access.allowed == std::vector<std::string>{"S-1-5-32-544"};
}

// The staging folder and the package in it: only the user, SYSTEM (Windows
// Installer's service reads the package) and the administrators.
TEST_F(UpdaterInstallTest, StagingFolderIsPrivate) {
  // Probed in scratch_ because staging_ lies inside it, on the same file system.
  if (!keeps_access_lists(scratch_)) {
    GTEST_SKIP() << "this file system does not keep access lists (Wine derives them from Unix permissions)";
  }
  const auto updater_plugin = plugin(staging_);
  auto fetched = fetch(*updater_plugin, "private");
  ASSERT_TRUE(fetched.has_value());
  const auto installed = fetched->first.install(fetched->second);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  const auto folders = update_folders(staging_);
  ASSERT_EQ(folders.size(), 1u);
  // The package is checked as well as its folder: it must carry a protected list of its own, not
  // one inherited from the folder.
  for (const auto& path : {folders[0], folders[0] / "corvane-update.msi"}) {
    SCOPED_TRACE(utf8(path));
    const Access access = access_of(path);
    EXPECT_TRUE(access.protected_list) << "access passed on from the folders above";
    // The user (S-1-5-21-…), SYSTEM and the administrators, nobody else.
    EXPECT_THAT(access.allowed,
                testing::UnorderedElementsAre(testing::StartsWith("S-1-5-21-"), "S-1-5-18", "S-1-5-32-544"));
  }
}

}  // namespace
}  // namespace corvane::updater
