// What no web view is let do (launch other programs' protocols, download),
// and the runtime check made at start, against fakes of the web view and the
// environment.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "webview2_fakes.h"

namespace corvane::webview2_test {
namespace {

using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

class FakeLaunch final : public ComObject<Stub<ICoreWebView2LaunchingExternalUriSchemeEventArgs>,
                                          IID_ICoreWebView2LaunchingExternalUriSchemeEventArgs> {
 public:
  FakeLaunch(std::wstring uri, std::wstring origin, bool user)
      : uri_(std::move(uri)), origin_(std::move(origin)), user_(user) {}
  std::optional<BOOL> cancel;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give_string(uri_, out); }
  HRESULT STDMETHODCALLTYPE get_InitiatingOrigin(LPWSTR* out) override { return give_string(origin_, out); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
    *out = user_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value;
    return S_OK;
  }

 private:
  std::wstring uri_;
  std::wstring origin_;
  bool user_;
};

class FakeDownload final
    : public ComObject<Stub<ICoreWebView2DownloadStartingEventArgs>, IID_ICoreWebView2DownloadStartingEventArgs> {
 public:
  std::optional<BOOL> cancel;
  std::optional<BOOL> handled;
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
};

class Guards : public testing::Test {
 protected:
  Guards() {
    window = app.window("main", view, "https://panel.test/");
    window->on_navigation = [this](const base::Url& target) {
      asked.push_back(target.href());
      return false;  // as the shell's handler answers for mailto: and tel:
    };
    window->on_navigation_refused = [this](const base::Url& target) { refused.push_back(target.href()); };
  }

  FakeApp app;
  ComPtr<FakeWebView> view = make_com<FakeWebView>();
  std::shared_ptr<platform::detail::WindowShared> window;
  std::vector<std::string> asked;
  std::vector<std::string> refused;
};

// A frame's launch, with a user's gesture or without, of the panel's origin
// or another's: the runtime's prompt never opens and no handler is asked.
TEST_F(Guards, EveryLaunchOfAnExternalSchemeIsRefused) {
  struct Launch {
    const wchar_t* uri;
    const wchar_t* origin;
    bool user;
  };
  const Launch launches[] = {
      {L"mailto:till@shop.test", L"https://panel.test", true},
      {L"tel:+441234567", L"https://ads.test", true},
      {L"ms-calculator:", L"https://ads.test", false},
      {L"corvane-update:now", L"", false},
  };
  ASSERT_TRUE(view->launching_external_uri_scheme);
  for (const auto& launch : launches) {
    auto args = make_com<FakeLaunch>(launch.uri, launch.origin, launch.user);
    EXPECT_EQ(view->launching_external_uri_scheme->Invoke(view.Get(), args.Get()), S_OK);
    EXPECT_EQ(args->cancel, TRUE) << platform::webview2::to_utf8(launch.uri);
  }
  pump_ui();
  EXPECT_THAT(asked, IsEmpty());
  EXPECT_THAT(refused, IsEmpty());
}

// The top-level document's mailto: goes the way of every top-level
// navigation: the handler refuses it, and hears of the refusal (the shell
// then opens it through the opener).
TEST_F(Guards, ATopLevelMailtoIsTheNavigationHandlersToDecide) {
  auto args = make_com<FakeNavigationStarting>(L"mailto:till@shop.test", 7, false);
  ASSERT_EQ(view->navigation_starting->Invoke(view.Get(), args.Get()), S_OK);
  EXPECT_EQ(args->cancel, TRUE);
  pump_ui();
  EXPECT_THAT(asked, ElementsAre("mailto:till@shop.test"));
  EXPECT_THAT(refused, ElementsAre("mailto:till@shop.test"));
}

TEST_F(Guards, DownloadsAreRefusedInThePanelAndInAPrintWindow) {
  auto print_view = make_com<FakeWebView>();
  app.isolated_window("print-1", print_view, "file:///C:/print/job-1.html", make_com<FakeEnvironment>());
  for (const auto& target : {view, print_view}) {
    ASSERT_TRUE(target->download_starting);
    auto args = make_com<FakeDownload>();
    EXPECT_EQ(target->download_starting->Invoke(target.Get(), args.Get()), S_OK);
    EXPECT_EQ(args->cancel, TRUE);
    EXPECT_EQ(args->handled, TRUE);
  }
}

struct Missing {
  const char* name;
  const IID* iid;
  bool of_environment;
};

class OldRuntime : public testing::TestWithParam<Missing> {};

TEST_P(OldRuntime, LackingOneInterfaceFailsTheStartNamingTheRuntimeToInstall) {
  auto environment = make_com<FakeEnvironment>();
  auto view = make_com<FakeWebView>();
  (GetParam().of_environment ? environment->missing_interfaces : view->missing_interfaces).push_back(*GetParam().iid);
  const auto checked = GetParam().of_environment ? platform::webview2::check_runtime(environment.Get())
                                                 : platform::webview2::check_runtime(view.Get());
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error(), AllOf(HasSubstr(fmt::format("lacks {} (", GetParam().name)),
                                     HasSubstr("Install WebView2 Runtime build 2365.46 or later"),
                                     HasSubstr("the first with ICoreWebView2_22")));
}

INSTANTIATE_TEST_SUITE_P(EachInterface, OldRuntime,
                         testing::Values(Missing{"ICoreWebView2Environment6", &IID_ICoreWebView2Environment6, true},
                                         Missing{"ICoreWebView2Environment10", &IID_ICoreWebView2Environment10, true},
                                         Missing{"ICoreWebView2PrintSettings2", &IID_ICoreWebView2PrintSettings2, true},
                                         Missing{"ICoreWebView2_4", &IID_ICoreWebView2_4, false},
                                         Missing{"ICoreWebView2_10", &IID_ICoreWebView2_10, false},
                                         Missing{"ICoreWebView2_16", &IID_ICoreWebView2_16, false},
                                         Missing{"ICoreWebView2_18", &IID_ICoreWebView2_18, false}),
                         [](const testing::TestParamInfo<Missing>& missing) { return std::string(missing.param.name); });

// Interfaces asked for only when an event comes (a new window's frame) or
// a fallback exists: a runtime older than the newest of them fails the
// start by its version, naming the floor, though it has every interface
// the start can ask for.
TEST(RuntimeVersion, BelowTheNewestInterfaceFailsTheStart) {
  struct Case {
    const wchar_t* version;
    bool passes;
  };
  for (const Case& runtime : {Case{L"114.0.1823.32", false}, Case{L"120.0.2151.40", false},
                              Case{L"122.0.2365.45", false}, Case{L"122.0.2365.46", true},
                              Case{L"131.0.2903.112", true}, Case{L"133.0.3065.39 canary", true},
                              // Unreadable: the interfaces decide.
                              Case{L"", true}, Case{L"1.2", true}}) {
    SCOPED_TRACE(platform::webview2::to_utf8(runtime.version));
    auto environment = make_com<FakeEnvironment>();
    environment->browser_version = runtime.version;
    const auto checked = platform::webview2::check_runtime(environment.Get());
    EXPECT_EQ(checked.has_value(), runtime.passes);
    if (!checked) {
      EXPECT_THAT(checked.error(), AllOf(HasSubstr("too old"), HasSubstr("Install WebView2 Runtime build 2365.46"),
                                         HasSubstr("ICoreWebView2_22")));
    }
  }
}

TEST(CurrentRuntime, HasEveryInterface) {
  EXPECT_TRUE(platform::webview2::check_runtime(make_com<FakeEnvironment>().Get()));
  EXPECT_TRUE(platform::webview2::check_runtime(make_com<FakeWebView>().Get()));
}

// The first web view is checked as it is attached: an old runtime's fails
// its window (and so the start) with the message, and gets no guards.
TEST(FirstWebView, OfAnOldRuntimeIsNotAttached) {
  FakeApp app;
  auto view = make_com<FakeWebView>();
  view->missing_interfaces.push_back(IID_ICoreWebView2_18);
  auto window = std::make_shared<platform::detail::WindowShared>();
  window->label = "main";
  window->app = app.shared;
  app.windows.push_back(window);
  const auto attached =
      platform::webview2::attach_web_view(window, make_com<FakeController>(ComPtr<ICoreWebView2>(view.Get())));
  ASSERT_FALSE(attached);
  EXPECT_THAT(attached.error(), HasSubstr("lacks ICoreWebView2_18 ("));
  EXPECT_FALSE(view->download_starting);
}

}  // namespace
}  // namespace corvane::webview2_test
