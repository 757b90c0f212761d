// An isolated document's window on WebView2 (the print window), against
// fakes of the web view: it shows its document and nothing else, pulls in no
// other local file, answers script dialogs unseen, ignores print() and has no
// command channel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/window.h"
#include "webview2_fakes.h"

namespace corvane::webview2_test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

constexpr const char* document = "file:///C:/users/till/AppData/Local/io.corvane.desktop/print/job-4-1.html";
constexpr const wchar_t* wide_document = L"file:///C:/users/till/AppData/Local/io.corvane.desktop/print/job-4-1.html";

class IsolatedDocument : public testing::Test {
 protected:
  IsolatedDocument() {
    stub_calls().clear();
    window = app.isolated_window("print-1", view, document, environment);
    // Handlers a window of the panel would have: an isolated one asks none.
    window->on_navigation = [this](const base::Url& target) {
      asked.push_back(target.href());
      return true;
    };
    window->on_new_window = [this](const base::Url& target) {
      asked.push_back(target.href());
      return platform::NewWindowResponse::OpenInBrowser;
    };
  }

  FakeApp app;
  ComPtr<FakeWebView> view = make_com<FakeWebView>();
  ComPtr<FakeEnvironment> environment = make_com<FakeEnvironment>();
  std::shared_ptr<platform::detail::WindowShared> window;
  std::vector<std::string> asked;
};

TEST_F(IsolatedDocument, HasNoChannelNoDialogsAndNoPrint) {
  EXPECT_FALSE(view->web_message_received);
  EXPECT_EQ(view->settings->values.at("AreDefaultScriptDialogsEnabled"), FALSE);
  EXPECT_EQ(view->settings->values.at("AreHostObjectsAllowed"), FALSE);
  ASSERT_EQ(view->document_scripts.size(), 1u);
  EXPECT_THAT(platform::webview2::to_utf8(view->document_scripts[0].c_str()),
              HasSubstr("Object.defineProperty(window, 'print', { value: ignore, writable: false, configurable: false "
                        "})"));
  EXPECT_THAT(platform::webview2::to_utf8(view->document_scripts[0].c_str()), testing::Not(HasSubstr("__CORVANE__")));
}

struct Navigation {
  const char* name;
  const wchar_t* target;
  bool redirected;
  bool allowed;
};

class IsolatedNavigation : public IsolatedDocument, public testing::WithParamInterface<Navigation> {};

TEST_P(IsolatedNavigation, GoesNowhereButItsDocumentInAnyFrame) {
  const Navigation& navigation = GetParam();
  for (const auto& handler : {view->navigation_starting, view->frame_navigation_starting}) {
    ASSERT_TRUE(handler);
    auto args = make_com<FakeNavigationStarting>(navigation.target, 3, navigation.redirected);
    EXPECT_EQ(handler->Invoke(view.Get(), args.Get()), S_OK);
    EXPECT_EQ(args->cancel.value_or(FALSE), navigation.allowed ? FALSE : TRUE) << navigation.name;
  }
  pump_ui();
  EXPECT_THAT(asked, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Targets, IsolatedNavigation,
    testing::Values(Navigation{"its_document", wide_document, false, true},
                    Navigation{"its_document_at_a_fragment",
                               L"file:///C:/users/till/AppData/Local/io.corvane.desktop/print/job-4-1.html#total",
                               false, true},
                    Navigation{"another_job",
                               L"file:///C:/users/till/AppData/Local/io.corvane.desktop/print/job-4-2.html", false,
                               false},
                    Navigation{"a_system_file", L"file:///C:/Windows/win.ini", false, false},
                    Navigation{"the_panel", L"https://panel.test/", false, false},
                    Navigation{"a_redirect_elsewhere", L"https://evil.test/", true, false},
                    Navigation{"about_blank", L"about:blank", false, false},
                    Navigation{"script", L"javascript:alert(1)", false, false},
                    Navigation{"data", L"data:text/html,<p>hi", false, false}),
    [](const testing::TestParamInfo<Navigation>& case_info) { return std::string(case_info.param.name); });

TEST_F(IsolatedDocument, OpensNoWindowEvenOnAGestureInItsTopDocument) {
  auto request = make_com<FakeNewWindowRequest>(L"https://panel.test/", true, L"https://panel.test/");
  ASSERT_TRUE(view->new_window_requested);
  view->new_window_requested->Invoke(view.Get(), request.Get());
  pump_ui();
  EXPECT_EQ(request->handled, TRUE);
  EXPECT_EQ(request->new_windows_given, 0);
  EXPECT_THAT(asked, IsEmpty());
}

TEST_F(IsolatedDocument, AnswersScriptDialogsWithoutShowingThem) {
  struct Case {
    COREWEBVIEW2_SCRIPT_DIALOG_KIND kind;
    int accepted;
  };
  // alert dismissed, a before-unload question lets the page go; confirm()
  // gets false and prompt() null, which is not accepting them.
  for (const Case& dialog :
       {Case{COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT, 1}, Case{COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD, 1},
        Case{COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM, 0}, Case{COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT, 0}}) {
    auto args = make_com<FakeScriptDialog>(dialog.kind);
    ASSERT_TRUE(view->script_dialog_opening);
    EXPECT_EQ(view->script_dialog_opening->Invoke(view.Get(), args.Get()), S_OK);
    EXPECT_EQ(args->accepted, dialog.accepted) << static_cast<int>(dialog.kind);
  }
}

TEST_F(IsolatedDocument, RefusesOtherLocalFilesAndLoginsItsPageAsksFor) {
  ASSERT_THAT(view->resource_filters,
              ElementsAre(std::pair(std::wstring(L"file:*"), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
                          std::pair(std::wstring(L"*://*@*"), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL)));
  ASSERT_TRUE(view->web_resource_requested);
  struct Case {
    const wchar_t* address;
    bool refused;
  };
  for (const Case& request : {Case{L"file:///C:/Windows/win.ini", true},
                              Case{L"file:///C:/users/till/AppData/Roaming/io.corvane.desktop/panel.json", true},
                              Case{L"FILE:///C:/Windows/win.ini", true}, Case{L"file://server/share/secret.png", true},
                              Case{L"https://u:pw@cdn.test/logo.png", true}, Case{L"http://till@127.0.0.1:8080/a.png", true},
                              Case{wide_document, false}, Case{L"https://cdn.test/logo.png", false},
                              Case{L"https://cdn.test/logo@2x.png", false}}) {
    auto args = make_com<FakeWebResourceRequested>(request.address);
    EXPECT_EQ(view->web_resource_requested->Invoke(view.Get(), args.Get()), S_OK);
    if (!request.refused) {
      EXPECT_FALSE(args->response) << platform::webview2::to_utf8(request.address);
      continue;
    }
    ASSERT_TRUE(args->response) << platform::webview2::to_utf8(request.address);
    EXPECT_EQ(static_cast<FakeWebResourceResponse*>(args->response.Get())->status_code, 403);
  }
}

TEST_F(IsolatedDocument, FailsARequestItCannotAnswer) {
  // No environment to make a refusal with: the request must not go on.
  app.shared->environment.Reset();
  auto args = make_com<FakeWebResourceRequested>(L"file:///C:/Windows/win.ini");
  EXPECT_TRUE(FAILED(view->web_resource_requested->Invoke(view.Get(), args.Get())));
  EXPECT_FALSE(args->response);
}

// A receipt signs in nowhere: every challenge its requests meet (an image
// behind Basic auth, a proxy's) is cancelled, so the runtime shows no
// dialog and is given no credentials.
TEST_F(IsolatedDocument, RefusesEverySignInWithoutADialog) {
  ASSERT_TRUE(view->basic_authentication_requested);
  for (const wchar_t* challenged : {L"https://cdn.test/logo.png", L"http://proxy.test:3128/", wide_document}) {
    auto args = make_com<FakeBasicAuthenticationRequested>(challenged);
    EXPECT_EQ(view->basic_authentication_requested->Invoke(view.Get(), args.Get()), S_OK);
    EXPECT_EQ(args->cancel, TRUE) << platform::webview2::to_utf8(challenged);
    EXPECT_FALSE(args->shows_dialog());
    EXPECT_EQ(args->responses_asked, 0) << "no credentials are given";
  }
}

// Its InPrivate profile's name may have been another document's (a name is
// taken again once its window is gone, and the profile stays on disk): the
// profile's data is cleared, and the document loads only once that has
// completed; a clearing that fails loads nothing. The panel's web view
// clears nothing.
TEST(IsolatedDocumentsProfile, IsClearedBeforeItsDocumentLoads) {
  for (const HRESULT outcome : {S_OK, E_FAIL}) {
    SCOPED_TRACE(outcome);
    FakeApp app;
    auto panel = make_com<FakeWebView>();
    app.window("main", panel);
    EXPECT_THAT(panel->profile->clears, IsEmpty());
    EXPECT_EQ(panel->profile->cleared, 0);

    auto view = make_com<FakeWebView>();
    view->hold_clearing = true;
    auto window = app.window("print-1", view, document, document);
    ASSERT_EQ(view->profile->clears.size(), 1u);
    EXPECT_THAT(view->navigations, IsEmpty()) << "its scripts are confirmed, its profile not yet cleared";
    view->profile->complete_clears(outcome);
    pump_ui();
    if (SUCCEEDED(outcome)) {
      EXPECT_THAT(view->navigations, ElementsAre(platform::webview2::to_utf16(document)));
    } else {
      EXPECT_THAT(view->navigations, IsEmpty());
      EXPECT_FALSE(window->pending_address);
    }
  }
}

// A runtime without ICoreWebView2_10 is below the floor the start checks
// (guards.cpp); a web view of one all the same makes no print window: its
// page would meet the runtime's sign-in dialog. Its document never loads.
TEST(IsolatedDocumentOfAnOldRuntime, IsNoPrintWindowWithoutTheSignInEvent) {
  FakeApp app;
  auto environment = make_com<FakeEnvironment>();
  app.shared->environment = ComPtr<ICoreWebView2Environment>(environment.Get());
  auto view = make_com<FakeWebView>();
  view->missing_interfaces.push_back(IID_ICoreWebView2_10);
  auto window = std::make_shared<platform::detail::WindowShared>();
  window->label = "print-1";
  window->app = app.shared;
  window->isolated_document = document;
  window->pending_address = document;
  app.windows.push_back(window);
  const auto attached =
      platform::webview2::attach_web_view(window, make_com<FakeController>(ComPtr<ICoreWebView2>(view.Get())));
  ASSERT_FALSE(attached);
  EXPECT_THAT(attached.error(), HasSubstr("cannot refuse sign-in requests"));
  view->confirm_scripts();
  pump_ui();
  EXPECT_THAT(view->navigations, IsEmpty());
}

}  // namespace
}  // namespace corvane::webview2_test
