// The WebView2 runtime's version as the support report reads it: from the
// registry record its installer writes (per machine, per user, or none; a
// removed runtime leaves "0.0.0.0"), in Wine's registry.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/engine.h"

namespace corvane::platform {
namespace {

constexpr wchar_t client[] = L"Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

struct Record {
  HKEY root;
  std::wstring key;
};

const Record per_machine{HKEY_LOCAL_MACHINE, std::wstring(L"SOFTWARE\\WOW6432Node\\") + client};
const Record per_user{HKEY_CURRENT_USER, std::wstring(L"Software\\") + client};

void write_pv(const Record& record, const std::wstring& pv) {
  ASSERT_EQ(RegSetKeyValueW(record.root, record.key.c_str(), L"pv", REG_SZ, pv.c_str(),
                            static_cast<DWORD>((pv.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

void remove_records() {
  for (const auto& record : {per_machine, per_user}) RegDeleteTreeW(record.root, record.key.c_str());
}

TEST(WebView2RuntimeVersion, ReadFromItsRegistryRecord) {
  struct Case {
    std::wstring machine_pv;  // empty: no record
    std::wstring user_pv;
    std::string version;
    std::string note_part;
  };
  const std::vector<Case> cases = {
      {L"", L"", "", "not installed"},
      {L"131.0.2903.99", L"", "131.0.2903.99", "per machine"},
      {L"", L"130.0.2849.80", "130.0.2849.80", "per user"},
      {L"131.0.2903.99", L"130.0.2849.80", "131.0.2903.99", "per machine"},
      {L"0.0.0.0", L"", "", "not installed"},
      {L"0.0.0.0", L"130.0.2849.80", "130.0.2849.80", "per user"},
  };
  for (const auto& c : cases) {
    remove_records();
    if (!c.machine_pv.empty()) write_pv(per_machine, c.machine_pv);
    if (!c.user_pv.empty()) write_pv(per_user, c.user_pv);
    const auto engine = web_engine();
    EXPECT_EQ(engine.name, "WebView2 runtime");
    EXPECT_EQ(engine.version, c.version) << c.note_part;
    EXPECT_NE(engine.note.find(c.note_part), std::string::npos) << engine.note;
  }
  remove_records();
}

TEST(OsDescription, NamesWindowsAndItsBuild) {
  const auto os = os_description();
  EXPECT_TRUE(os.starts_with("Windows ")) << os;
  EXPECT_NE(os.find("(build "), std::string::npos) << os;
}

}  // namespace
}  // namespace corvane::platform
