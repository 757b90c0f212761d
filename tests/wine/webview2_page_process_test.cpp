// The ends of the processes behind a page, against fakes of the web view:
// which ProcessFailed events the app hears of, and as what. Ends that need a
// native window (a hung page's limit, a new web view after its browser
// exited) are in webview2_window_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>

#include "platform/window.h"
#include "webview2_fakes.h"

namespace corvane::webview2_test {
namespace {

using platform::PageProcessEnd;
using testing::ElementsAre;
using testing::IsEmpty;

struct Case {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind;
  std::optional<COREWEBVIEW2_PROCESS_FAILED_REASON> reason;  // none: a runtime older than the reason
  std::optional<PageProcessEnd> heard;
};

// The page's own renderer and browser: heard of, as why they ended.
constexpr Case page_ends[] = {
    {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED,
     PageProcessEnd::Crashed},
    {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY,
     PageProcessEnd::OutOfMemory},
    {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE,
     PageProcessEnd::Unresponsive},
    {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, COREWEBVIEW2_PROCESS_FAILED_REASON_TERMINATED,
     PageProcessEnd::Ended},
    {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED,
     PageProcessEnd::Ended},
    {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, COREWEBVIEW2_PROCESS_FAILED_REASON_LAUNCH_FAILED,
     PageProcessEnd::Ended},
    {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, COREWEBVIEW2_PROCESS_FAILED_REASON_NORMAL_EXIT,
     PageProcessEnd::Ended},
    {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, COREWEBVIEW2_PROCESS_FAILED_REASON_ABNORMAL_EXIT,
     PageProcessEnd::Ended},
    {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, COREWEBVIEW2_PROCESS_FAILED_REASON_INTEGRITY_FAILURE,
     PageProcessEnd::Ended},
    {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, std::nullopt, PageProcessEnd::Ended},
    // "BrowserProcessExited | Unexpected" always (the fake holds to it).
    {COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED, COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED,
     PageProcessEnd::Ended},
    {COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED, std::nullopt, PageProcessEnd::Ended},
};

// Processes the runtime makes again by itself, a frame's renderer (the page
// lives on), and a renderer that is only slow so far: not heard of.
constexpr Case not_heard[] = {
    {COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED, COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED,
     std::nullopt},
    {COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED, COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED, std::nullopt},
    {COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED, COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED,
     std::nullopt},
    {COREWEBVIEW2_PROCESS_FAILED_KIND_PPAPI_PLUGIN_PROCESS_EXITED, std::nullopt, std::nullopt},
    {COREWEBVIEW2_PROCESS_FAILED_KIND_PPAPI_BROKER_PROCESS_EXITED, std::nullopt, std::nullopt},
    {COREWEBVIEW2_PROCESS_FAILED_KIND_SANDBOX_HELPER_PROCESS_EXITED, COREWEBVIEW2_PROCESS_FAILED_REASON_TERMINATED,
     std::nullopt},
    {COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED, COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED,
     std::nullopt},
    {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE, COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE,
     std::nullopt},
};

ComPtr<FakeProcessFailed> failure(const Case& event) { return make_com<FakeProcessFailed>(event.kind, event.reason); }

void PrintTo(const Case& event, std::ostream* out) {
  *out << "kind " << static_cast<int>(event.kind) << " reason "
       << (event.reason ? std::to_string(static_cast<int>(*event.reason)) : "none");
}

// The browser's exit is heard as Ended whatever a reason would say: the
// runtime gives it none but Unexpected.
TEST(PageProcessEnds, TheBrowsersExitIsEndedWhateverTheReason) {
  for (const auto reason : {COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED, COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY,
                            COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE}) {
    EXPECT_EQ(platform::webview2::page_process_end_of(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED, reason),
              PageProcessEnd::Ended);
  }
}

TEST(PageProcessEnds, EachKindAndReasonIsHeardAsTheReferenceDescribesIt) {
  for (const auto& table : {std::span<const Case>(page_ends), std::span<const Case>(not_heard)}) {
    for (const auto& event : table) {
      SCOPED_TRACE(testing::PrintToString(event));
      EXPECT_EQ(platform::webview2::page_process_end_of(event.kind, event.reason), event.heard);
    }
  }
}

// The renderer's end reaches the handler from the web view's event, on the
// main window and on a print window alike; nothing else does.
TEST(PageProcessEnds, TheRenderersEndIsHeardByTheWindowWhosePageItWas) {
  stub_calls().clear();
  FakeApp app;
  auto view = make_com<FakeWebView>();
  auto window = app.window("main", view);
  auto print_view = make_com<FakeWebView>();
  auto print = app.isolated_window("print-1", print_view, "file:///C:/jobs/receipt.html", make_com<FakeEnvironment>());
  std::vector<PageProcessEnd> heard;
  std::vector<PageProcessEnd> print_heard;
  window->on_page_process_ended = [&heard](PageProcessEnd why) { heard.push_back(why); };
  print->on_page_process_ended = [&print_heard](PageProcessEnd why) { print_heard.push_back(why); };
  ASSERT_TRUE(view->process_failed);
  ASSERT_TRUE(print_view->process_failed);

  for (const auto& event : not_heard) {
    SCOPED_TRACE(testing::PrintToString(event));
    EXPECT_EQ(view->process_failed->Invoke(view.Get(), failure(event).Get()), S_OK);
  }
  pump_ui();
  EXPECT_THAT(heard, IsEmpty());
  // Without a native window the unresponsive page is not timed: no probe;
  // the frame's renderer is told to the page (below), nothing else.
  ASSERT_EQ(view->executed_scripts.size(), 1u);
  EXPECT_THAT(view->executed_scripts[0], testing::HasSubstr(L"corvaneframeprocessended"));

  const Case crashed = page_ends[0];
  EXPECT_EQ(view->process_failed->Invoke(view.Get(), failure(crashed).Get()), S_OK);
  EXPECT_EQ(print_view->process_failed->Invoke(print_view.Get(), failure(page_ends[1]).Get()), S_OK);
  // Another web view's event (one the window has let go of) is not its own.
  EXPECT_EQ(view->process_failed->Invoke(print_view.Get(), failure(crashed).Get()), S_OK);
  EXPECT_THAT(heard, ElementsAre(PageProcessEnd::Crashed));
  EXPECT_THAT(print_heard, ElementsAre(PageProcessEnd::OutOfMemory));
  EXPECT_THAT(stub_calls(), IsEmpty());
}

// A frame's renderer that exited: the page lives on with an error page in
// the frame, and the panel's page is told, on `window`, which frames and
// why, so that it can load them again. A print window's page and the app's
// own page are told nothing.
TEST(PageProcessEnds, AFramesRendererThatExitedIsToldToThePanelsPage) {
  stub_calls().clear();
  FakeApp app;
  auto view = make_com<FakeWebView>();
  auto window = app.window("main", view);
  bool heard = false;
  window->on_page_process_ended = [&heard](PageProcessEnd) { heard = true; };
  auto args = make_com<FakeProcessFailed>(
      COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED, COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED,
      std::vector<std::pair<std::wstring, std::wstring>>{{L"payment", L"https://pay.example/terminal?id=\"7\""},
                                                         {L"", L"https://ads.example/"}});
  EXPECT_EQ(view->process_failed->Invoke(view.Get(), args.Get()), S_OK);
  EXPECT_FALSE(heard);
  ASSERT_EQ(view->executed_scripts.size(), 1u);
  EXPECT_EQ(platform::webview2::to_utf8(view->executed_scripts[0].c_str()),
            "window.dispatchEvent(new CustomEvent(\"corvaneframeprocessended\", {detail: "
            "{\"reason\":\"crashed\",\"frames\":[{\"name\":\"payment\",\"source\":"
            "\"https://pay.example/terminal?id=\\\"7\\\"\"},{\"name\":\"\",\"source\":\"https://ads.example/\"}]}}));");

  // An older runtime's event: no reason, no frames.
  view->executed_scripts.clear();
  auto older = make_com<FakeProcessFailed>(COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED, std::nullopt);
  EXPECT_EQ(view->process_failed->Invoke(view.Get(), older.Get()), S_OK);
  ASSERT_EQ(view->executed_scripts.size(), 1u);
  EXPECT_THAT(view->executed_scripts[0], testing::HasSubstr(L"{\"reason\":\"ended\",\"frames\":[]}"));

  // The app's own page (the offline page) has no frames of the panel's.
  view->executed_scripts.clear();
  window->showing_own_page = true;
  EXPECT_EQ(view->process_failed->Invoke(view.Get(), args.Get()), S_OK);
  EXPECT_THAT(view->executed_scripts, IsEmpty());
  window->showing_own_page = false;

  auto print_view = make_com<FakeWebView>();
  app.isolated_window("print-1", print_view, "file:///C:/jobs/receipt.html", make_com<FakeEnvironment>());
  EXPECT_EQ(print_view->process_failed->Invoke(print_view.Get(), args.Get()), S_OK);
  EXPECT_THAT(print_view->executed_scripts, IsEmpty());
  EXPECT_THAT(stub_calls(), IsEmpty());
}

// As on GTK, a page is timed for hanging only where the app would hear of it.
TEST(PageProcessEnds, AHungPageIsTimedOnlyForAWindowWithAHandler) {
  FakeApp app;
  auto view = make_com<FakeWebView>();
  auto window = app.window("main", view);
  StandInWindow native;
  window->window = native.get();
  const Case hung = not_heard[std::size(not_heard) - 1];
  ASSERT_EQ(hung.kind, COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
  EXPECT_EQ(view->process_failed->Invoke(view.Get(), failure(hung).Get()), S_OK);
  EXPECT_THAT(view->executed_scripts, IsEmpty());
  window->on_page_process_ended = [](PageProcessEnd) {};
  EXPECT_EQ(view->process_failed->Invoke(view.Get(), failure(hung).Get()), S_OK);
  EXPECT_THAT(view->executed_scripts, ElementsAre(L"0"));
  KillTimer(native.get(), platform::webview2::hung_renderer_timer);
  window->window = nullptr;
}

}  // namespace
}  // namespace corvane::webview2_test
