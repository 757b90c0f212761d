// Real Win32 windows under Wine (on a private X server), with WebView2's
// environment and controllers faked: sizes, styles, the web view arriving
// after the window, and the run's end when a completion fails, the last
// visible window closes or the session ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/app.h"
#include "platform/paths.h"
#include "platform/window.h"
#include "webview2_fakes.h"

namespace corvane::webview2_test {
namespace {

using platform::App;
using platform::AppBuilder;
using platform::PageProcessEnd;
using platform::RunEvent;
using platform::WindowBuilder;
using platform::detail::Access;
using testing::ElementsAre;
using testing::HasSubstr;

SIZE client_size(HWND window) {
  RECT client{};
  GetClientRect(window, &client);
  return {client.right - client.left, client.bottom - client.top};
}

HWND native(const platform::Window& window) { return Access::shared(window)->window; }

// An app whose WebView2 environment is made by the test: the factory keeps
// the completion, the test calls it.
class WindowsUnderWine : public testing::Test {
 protected:
  WindowsUnderWine() {
    stub_calls().clear();
    auto built =
        AppBuilder().identifier("io.corvane.test").setup([this](App& running) { return setup(running); }).build();
    if (!built) std::abort();
    app.emplace(std::move(*built));
    Access::shared(*app)->create_environment =
        [this](const std::filesystem::path& user_data,
               ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* completed) -> HRESULT {
      user_data_folders.push_back(user_data);
      environment_completed = completed;
      return S_OK;
    };
  }

  int run() {
    return app->run([this](App&, RunEvent) { events.push_back("exit"); });
  }

  // Later, on the UI thread, as WebView2 calls its completions.
  void later(std::move_only_function<void()> step) { app->run_on_ui(std::move(step)); }

  std::function<std::expected<void, std::string>(App&)> setup = [](App&) -> std::expected<void, std::string> {
    return {};
  };
  std::optional<App> app;
  std::vector<std::filesystem::path> user_data_folders;
  ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> environment_completed;
  ComPtr<FakeEnvironment> environment = make_com<FakeEnvironment>();
  std::vector<std::string> events;
};

TEST_F(WindowsUnderWine, TheMainWindowGetsItsWebViewOnceTheEnvironmentIsThere) {
  auto view = make_com<FakeWebView>();
  auto controller = make_com<FakeController>(ComPtr<ICoreWebView2>(view.Get()));
  std::optional<platform::Window> main;
  SIZE size{};
  POINT minimum{};
  setup = [&](App& running) -> std::expected<void, std::string> {
    auto built = WindowBuilder(running, "main", "https://panel.test/")
                     .title("Corvane")
                     .inner_size(1280, 800)
                     .min_inner_size(960, 600)
                     .build();
    if (!built) return std::unexpected(built.error());
    main = *built;
    size = client_size(native(*main));
    // The web view is on its way: a navigation waits for it.
    EXPECT_TRUE(main->navigate("https://panel.test/orders"));
    later([&] {
      ASSERT_TRUE(environment_completed);
      environment_completed->Invoke(S_OK, environment.Get());
      ASSERT_EQ(environment->controllers.size(), 1u);
      EXPECT_EQ(environment->controllers[0].first, native(*main));
      environment->controllers[0].second->Invoke(S_OK, controller.Get());
      // Nothing loads before the runtime has confirmed the channel's script.
      EXPECT_THAT(view->navigations, testing::IsEmpty());
      view->confirm_scripts();
      // The smallest window whose client area is 960 × 600.
      MINMAXINFO limits{};
      SendMessageW(native(*main), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
      RECT frame{0, 0, 960, 600};
      AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, GetDpiForWindow(native(*main)));
      minimum = limits.ptMinTrackSize;
      EXPECT_EQ(minimum.x, frame.right - frame.left);
      EXPECT_EQ(minimum.y, frame.bottom - frame.top);
      main->destroy();  // the last visible window: the run ends
    });
    return {};
  };
  EXPECT_EQ(run(), 0);
  ASSERT_TRUE(main);
  EXPECT_EQ(size.cx, 1280);  // Wine's X server here runs at 96 DPI
  EXPECT_EQ(size.cy, 800);
  EXPECT_THAT(user_data_folders, ElementsAre(*platform::data_dir("io.corvane.test")));
  EXPECT_THAT(view->navigations, ElementsAre(L"https://panel.test/orders"));
  EXPECT_EQ(controller->bounds.right - controller->bounds.left, 1280);
  EXPECT_EQ(controller->bounds.bottom - controller->bounds.top, 800);
  EXPECT_EQ(view->document_scripts.size(), 1u);
  EXPECT_GE(controller->focus_moves, 1);
  EXPECT_EQ(controller->closed, 1);
  EXPECT_THAT(events, ElementsAre("exit"));
  EXPECT_FALSE(app->get_window("main"));
  const auto address = main->webview().current_url();
  ASSERT_FALSE(address);
  EXPECT_EQ(address.error(), "the web view is gone");
}

// A print job's window, as the shell builds it, for paper `width_mm` wide.
std::expected<platform::Window, std::string> hidden_print_window(App& running, const std::string& label,
                                                                 double width_mm) {
  return WindowBuilder(running, label, "file:///C:/cache/print/" + label + ".html")
      .inner_size(width_mm / 25.4 * 96, 1000)
      .visible(false)
      .focused(false)
      .skip_taskbar(true)
      .isolated_document(true)
      .build();
}

// Two InPrivate web views of one profile name would share one off-the-record
// profile while both are open: each print window open at once has a name of
// its own, and a name is taken again only once its window is gone.
TEST_F(WindowsUnderWine, HiddenPrintWindowsAreLaidOutIsolatedAndDoNotKeepTheRunAlive) {
  std::optional<platform::Window> print;
  std::vector<std::wstring> profiles;
  std::vector<BOOL> in_private;
  bool visible = true;
  LONG_PTR extended_style = 0;
  SIZE size{};
  auto print_window = [](App& running, std::string label) { return hidden_print_window(running, label, 80); };
  setup = [&](App& running) -> std::expected<void, std::string> {
    auto main = WindowBuilder(running, "main", "https://panel.test/").build();
    auto built = print_window(running, "print-1");
    auto overlapping = print_window(running, "print-2");
    if (!main || !built || !overlapping) return std::unexpected("a window was not built");
    print = *built;
    visible = IsWindowVisible(native(*print)) != FALSE;
    extended_style = GetWindowLongPtrW(native(*print), GWL_EXSTYLE);
    size = client_size(native(*print));
    later([&, main = *main] {
      environment_completed->Invoke(S_OK, environment.Get());
      // The panel's web view in the app's profile; each print window's in a
      // private one.
      ASSERT_EQ(environment->controller_options.size(), 3u);
      EXPECT_FALSE(environment->controller_options[0]);
      print->destroy();
      later([&, main] {
        const auto third = print_window(*app, "print-3");
        EXPECT_TRUE(third) << third.error();
        for (const auto& options : environment->options_made) {
          profiles.push_back(options->profile);
          in_private.push_back(options->in_private.value_or(FALSE));
        }
        main.destroy();
      });
    });
    return {};
  };
  EXPECT_EQ(run(), 0);
  EXPECT_FALSE(visible);
  EXPECT_TRUE(extended_style & WS_EX_TOOLWINDOW);  // no taskbar button
  EXPECT_EQ(size.cx, 302);
  EXPECT_EQ(size.cy, 1000);
  EXPECT_THAT(profiles, ElementsAre(L"isolated-1", L"isolated-2", L"isolated-1"));
  EXPECT_THAT(in_private, ElementsAre(TRUE, TRUE, TRUE));
  // The run's end destroyed the hidden windows too.
  EXPECT_FALSE(app->get_window("print-2"));
  EXPECT_FALSE(app->get_window("print-3"));
}

// Once asked, the app keeps a print window ready: hidden, its web view asked
// for in its own InPrivate profile before any job. The next print window
// built is that one, told its document (loaded once the view is there), and
// the one after is made once it is gone, laid out as the last.
TEST_F(WindowsUnderWine, APrintWindowIsKeptReadyWithItsWebViewOnItsWay) {
  std::vector<ComPtr<FakeWebView>> views;
  std::vector<HWND> kept;
  std::vector<HWND> taken;
  std::vector<std::size_t> controllers_asked;
  SIZE laid_out{};
  auto complete = [&](std::size_t index) {
    views.push_back(make_com<FakeWebView>());
    auto controller = make_com<FakeController>(ComPtr<ICoreWebView2>(views.back().Get()));
    environment->controllers.at(index).second->Invoke(S_OK, controller.Get());
    views.back()->confirm_scripts();
  };
  auto print_window = [](App& running, std::string label) { return hidden_print_window(running, label, 210); };
  setup = [&](App& running) -> std::expected<void, std::string> {
    auto main = WindowBuilder(running, "main", "https://panel.test/").build();
    if (!main) return std::unexpected(main.error());
    running.prepare_isolated_windows(80 / 25.4 * 96, 1);
    later([&, main = *main] {
      environment_completed->Invoke(S_OK, environment.Get());
      ASSERT_EQ(environment->controllers.size(), 2u);  // the panel's and the kept window's
      kept.push_back(environment->controllers[1].first);
      EXPECT_FALSE(IsWindowVisible(kept.back()));
      complete(1);
      EXPECT_THAT(views.back()->navigations, testing::IsEmpty()) << "it has no document yet";

      auto first = print_window(*app, "print-1");
      ASSERT_TRUE(first) << first.error();
      taken.push_back(native(*first));
      controllers_asked.push_back(environment->controllers.size());
      EXPECT_THAT(views.back()->navigations, ElementsAre(L"file:///C:/cache/print/print-1.html"));
      EXPECT_TRUE(GetWindowLongPtrW(native(*first), GWL_EXSTYLE) & WS_EX_TOOLWINDOW);
      laid_out = client_size(native(*first));
      first->destroy();
      // The first's closing queues the next behind it.
      later([&, main] {
        later([&, main] {
          // The next, made once the first is gone, in the profile it gave up.
          ASSERT_EQ(environment->controllers.size(), 3u);
          kept.push_back(environment->controllers[2].first);
          EXPECT_EQ(client_size(kept.back()).cx, laid_out.cx);
          // Taken while its web view is on its way: it loads its document once the view is there.
          auto second = print_window(*app, "print-2");
          ASSERT_TRUE(second) << second.error();
          taken.push_back(native(*second));
          controllers_asked.push_back(environment->controllers.size());
          complete(2);
          EXPECT_THAT(views.back()->navigations, ElementsAre(L"file:///C:/cache/print/print-2.html"));
          main.destroy();
        });
      });
    });
    return {};
  };
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(taken, kept);
  EXPECT_THAT(controllers_asked, ElementsAre(2u, 3u)) << "no web view is asked for when a print window is built";
  EXPECT_EQ(laid_out.cx, 794);
  EXPECT_EQ(laid_out.cy, 1000);
  std::vector<std::wstring> profiles;
  for (const auto& options : environment->options_made) profiles.push_back(options->profile);
  EXPECT_THAT(profiles, ElementsAre(L"isolated-1", L"isolated-1"));
  EXPECT_FALSE(app->get_window("print-2"));
}

// The box that tells of a failed start stays until it is answered: shown
// after the completion handler that failed has returned, with no quit
// pending, which would end its modal loop at once.
TEST_F(WindowsUnderWine, AFailedEnvironmentEndsTheRunAsAFailedStart) {
  Access::shared(*app)->show_startup_failure = [this](const std::string& message) {
    MSG pending{};
    const bool quit_pending = PeekMessageW(&pending, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE) != FALSE;
    events.push_back(quit_pending ? "box, a quit pending" : "box");
    EXPECT_THAT(message, HasSubstr("WebView2 runtime: "));
  };
  setup = [&](App& running) -> std::expected<void, std::string> {
    if (auto main = WindowBuilder(running, "main", "https://panel.test/").build(); !main) {
      return std::unexpected(main.error());
    }
    // The window is built; the runtime fails afterwards.
    later([this] {
      environment_completed->Invoke(E_ACCESSDENIED, nullptr);
      events.push_back("the handler returned");
    });
    return {};
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(run(), 1);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_THAT(printed, testing::StartsWith("Failed to setup app: WebView2 runtime: "));
  EXPECT_THAT(printed, HasSubstr("(0x80070005)\n"));
  EXPECT_THAT(events, ElementsAre("the handler returned", "box", "exit"));
  EXPECT_FALSE(app->get_window("main"));
}

TEST_F(WindowsUnderWine, AWebViewThatCannotBeMadeClosesAHiddenWindowButEndsTheRunForAVisibleOne) {
  auto view = make_com<FakeWebView>();
  std::vector<std::string> seen;
  setup = [&](App& running) -> std::expected<void, std::string> {
    auto main = WindowBuilder(running, "main", "https://panel.test/").build();
    auto print = WindowBuilder(running, "print-1", "file:///C:/job.html").visible(false).build();
    if (!main || !print) return std::unexpected("a window was not built");
    later([&, running] {
      environment_completed->Invoke(S_OK, environment.Get());
      ASSERT_EQ(environment->controllers.size(), 2u);
      environment->controllers[1].second->Invoke(E_FAIL, nullptr);  // the print window's
      seen.push_back(running.get_window("print-1") ? "print window open" : "print window closed");
      seen.push_back(running.get_window("main") ? "main open" : "main closed");
      environment->controllers[0].second->Invoke(E_OUTOFMEMORY, nullptr);  // the main window's
    });
    return {};
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(run(), 1);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_THAT(seen, ElementsAre("print window closed", "main open"));
  EXPECT_THAT(printed, testing::StartsWith("Failed to setup app: window main: WebView2: "));
  EXPECT_THAT(printed, HasSubstr("(0x8007000E)\n"));
}

// An old runtime fails the start, at the environment or at the first web
// view, with the runtime version to install (guards.cpp); the full set of
// interfaces starts (the tests above).
TEST_F(WindowsUnderWine, AnOldRuntimeFailsTheStartNamingTheRuntimeToInstall) {
  struct Case {
    const char* lacking;
    const IID* iid;
    bool of_environment;
  };
  for (const Case& old : {Case{"ICoreWebView2Environment10", &IID_ICoreWebView2Environment10, true},
                          Case{"ICoreWebView2_18", &IID_ICoreWebView2_18, false}}) {
    SCOPED_TRACE(old.lacking);
    auto built =
        AppBuilder().identifier("io.corvane.test").setup([this](App& running) { return setup(running); }).build();
    ASSERT_TRUE(built);
    app.emplace(std::move(*built));
    auto& shared = *Access::shared(*app);
    shared.create_environment = [this](const std::filesystem::path&,
                                       ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* completed) {
      environment_completed = completed;
      return S_OK;
    };
    std::string shown;
    shared.show_startup_failure = [&shown](const std::string& message) { shown = message; };
    environment = make_com<FakeEnvironment>();
    auto view = make_com<FakeWebView>();
    (old.of_environment ? environment->missing_interfaces : view->missing_interfaces).push_back(*old.iid);
    setup = [&](App& running) -> std::expected<void, std::string> {
      if (auto main = WindowBuilder(running, "main", "https://panel.test/").build(); !main) {
        return std::unexpected(main.error());
      }
      later([&] {
        environment_completed->Invoke(S_OK, environment.Get());
        if (environment->controllers.empty()) return;  // the environment failed the start
        auto controller = make_com<FakeController>(ComPtr<ICoreWebView2>(view.Get()));
        environment->controllers[0].second->Invoke(S_OK, controller.Get());
      });
      return {};
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(), 1);
    const std::string printed = testing::internal::GetCapturedStderr();
    const std::string lacks = std::string("lacks ") + old.lacking + " (";
    EXPECT_THAT(printed, testing::AllOf(testing::StartsWith("Failed to setup app: "), HasSubstr(lacks),
                                        HasSubstr("Install WebView2 Runtime build 2365.46 or later")));
    EXPECT_THAT(shown, testing::AllOf(HasSubstr(lacks), HasSubstr("2365.46")));
    EXPECT_FALSE(view->download_starting);
  }
}

// A document script the runtime could not add: the page would load without
// its bridge (or a receipt without its print guard), so it never loads.
TEST_F(WindowsUnderWine, ADocumentScriptThatCannotBeAddedFailsTheWebView) {
  auto view = make_com<FakeWebView>();
  auto controller = make_com<FakeController>(ComPtr<ICoreWebView2>(view.Get()));
  setup = [&](App& running) -> std::expected<void, std::string> {
    if (auto main = WindowBuilder(running, "main", "https://panel.test/").build(); !main) {
      return std::unexpected(main.error());
    }
    later([&] {
      environment_completed->Invoke(S_OK, environment.Get());
      ASSERT_EQ(environment->controllers.size(), 1u);
      environment->controllers[0].second->Invoke(S_OK, controller.Get());
      view->confirm_scripts(E_ABORT);
    });
    return {};
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(run(), 1);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_THAT(printed, testing::StartsWith("Failed to setup app: window main: the command channel: "));
  EXPECT_THAT(view->navigations, testing::IsEmpty());
}

// The session's end reaches the top-level windows from outside the UI thread
// (here another thread sends what the system would). The process may be
// ended as soon as WM_ENDSESSION returns, so the run ends inside it, as
// closing the last window does: Exit delivered, windows destroyed, the app
// saying the session is ending. A session that does not end after all
// changes nothing.
TEST_F(WindowsUnderWine, TheSessionsEndEndsTheRunBeforeWmEndSessionReturns) {
  std::promise<HWND> main_window;
  setup = [&](App& running) -> std::expected<void, std::string> {
    auto main = WindowBuilder(running, "main", "https://panel.test/").build();
    auto print = WindowBuilder(running, "print-1", "file:///C:/job.html").visible(false).build();
    if (!main || !print) return std::unexpected("a window was not built");
    main_window.set_value(native(*main));
    return {};
  };
  std::atomic<int> exits = 0;
  LRESULT may_end = FALSE;
  int exits_when_cancelled = -1;
  int exits_when_ended = -1;
  bool window_when_ended = true;
  std::thread session([&] {
    const HWND window = main_window.get_future().get();
    may_end = SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
    SendMessageW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
    exits_when_cancelled = exits;
    SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    exits_when_ended = exits;
    window_when_ended = IsWindow(window) != FALSE;
    // Should the run go on regardless, this ends it; the checks above fail.
    PostMessageW(window, WM_CLOSE, 0, 0);
  });
  bool session_ending = false;
  EXPECT_EQ(app->run([&](App& ending, RunEvent event) {
    exits += event == RunEvent::Exit;
    session_ending = ending.session_ending();
  }),
            0);
  session.join();
  EXPECT_TRUE(session_ending);
  EXPECT_NE(may_end, FALSE);
  EXPECT_EQ(exits_when_cancelled, 0);
  EXPECT_EQ(exits_when_ended, 1);
  EXPECT_FALSE(window_when_ended);
  EXPECT_EQ(exits, 1);
  EXPECT_FALSE(app->get_window("main"));
  EXPECT_FALSE(app->get_window("print-1"));
}

// The main window's page and the ends of the processes behind it, with the
// web view's parts the test hands over as WebView2 would.
class PageProcessUnderWine : public WindowsUnderWine {
 protected:
  // Builds "main" with a process-ended handler that records, and gives it
  // its first web view.
  std::expected<void, std::string> build_main(App& running) {
    auto built = WindowBuilder(running, "main", "https://panel.test/")
                     .on_page_process_ended([this](PageProcessEnd why) { ends.push_back(why); })
                     .build();
    if (!built) return std::unexpected(built.error());
    main = *built;
    later([this] {
      ASSERT_TRUE(environment_completed);
      environment_completed->Invoke(S_OK, environment.Get());
      ASSERT_EQ(environment->controllers.size(), 1u);
      environment->controllers[0].second->Invoke(S_OK, controller.Get());
      view->confirm_scripts();
      ASSERT_TRUE(view->process_failed);
    });
    return {};
  }

  void raise(const ComPtr<FakeWebView>& on, COREWEBVIEW2_PROCESS_FAILED_KIND kind,
             COREWEBVIEW2_PROCESS_FAILED_REASON reason) {
    auto args = make_com<FakeProcessFailed>(kind, reason);
    EXPECT_EQ(on->process_failed->Invoke(on.Get(), args.Get()), S_OK);
  }

  // The hung page's limit runs out now.
  void limit_runs_out() { SendMessageW(native(*main), WM_TIMER, platform::webview2::hung_renderer_timer, 0); }

  std::optional<platform::Window> main;
  std::vector<PageProcessEnd> ends;
  ComPtr<FakeWebView> view = make_com<FakeWebView>();
  ComPtr<FakeController> controller = make_com<FakeController>(ComPtr<ICoreWebView2>(view.Get()));
  ComPtr<FakeWebView> next_view = make_com<FakeWebView>();
  ComPtr<FakeController> next_controller = make_com<FakeController>(ComPtr<ICoreWebView2>(next_view.Get()));
};

// "BROWSER_PROCESS_EXITED ... always return[s]" the reason UNEXPECTED
// (ICoreWebView2ProcessFailedEventArgs2::get_Reason): heard as Ended.
TEST_F(PageProcessUnderWine, AfterItsBrowserExitedTheWindowGetsANewWebViewThenTellsTheApp) {
  auto next_environment = make_com<FakeEnvironment>();
  setup = [&](App& running) {
    if (auto built = build_main(running); !built) return built;
    later([&] {
      raise(view, COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED,
            COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED);
      EXPECT_THAT(ends, testing::IsEmpty());                     // not inside the closed web view's handler
      EXPECT_TRUE(main->navigate("https://panel.test/orders"));  // on its way before the news
      later([&] {
        EXPECT_THAT(ends, ElementsAre(PageProcessEnd::Ended));
        EXPECT_EQ(controller->closed, 1);
        // No new environment of the same user data folder while the old
        // browser still holds it: only once its BrowserProcessExited comes.
        EXPECT_EQ(user_data_folders.size(), 1u);
        environment->browser_exits();
        // A new environment, the old one's browser being gone, then a controller from it.
        ASSERT_EQ(user_data_folders.size(), 2u);
        environment_completed->Invoke(S_OK, next_environment.Get());
        EXPECT_EQ(environment->controllers.size(), 1u);
        ASSERT_EQ(next_environment->controllers.size(), 1u);
        EXPECT_EQ(next_environment->controllers[0].first, native(*main));
        next_environment->controllers[0].second->Invoke(S_OK, next_controller.Get());
        EXPECT_THAT(next_view->navigations, testing::IsEmpty());  // its scripts first
        next_view->confirm_scripts();
        EXPECT_THAT(next_view->navigations, ElementsAre(L"https://panel.test/orders"));
        EXPECT_EQ(next_view->document_scripts.size(), 1u);  // the channel's, again
        EXPECT_TRUE(next_view->process_failed);
        // The old web view is closed: its handlers stop running.
        EXPECT_TRUE(view->closed);
        EXPECT_FALSE(view->process_failed);
        main->destroy();
      });
    });
    return std::expected<void, std::string>{};
  };
  EXPECT_EQ(run(), 0);
  EXPECT_THAT(ends, ElementsAre(PageProcessEnd::Ended));
  EXPECT_EQ(next_controller->closed, 1);
}

// The browser's exit may come before the web view's ProcessFailed: the new
// environment is asked at once then.
TEST_F(PageProcessUnderWine, ABrowserExitHeardBeforeProcessFailedNeedsNoSecondOne) {
  setup = [&](App& running) {
    if (auto built = build_main(running); !built) return built;
    later([&] {
      environment->browser_exits();
      raise(view, COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED,
            COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED);
      later([&] {
        EXPECT_EQ(user_data_folders.size(), 2u);
        main->destroy();
      });
    });
    return std::expected<void, std::string>{};
  };
  EXPECT_EQ(run(), 0);
}

// After the start, a web view that cannot be made again never ends the run:
// the environment that fails, then the controller refused with
// ERROR_INVALID_STATE (a new environment), then another refusal (the same
// environment), each asked again when the window's retry timer fires or its
// Try again is pressed; no start-up failure box. Until a web view is back
// the window says why it shows no panel.
TEST_F(PageProcessUnderWine, AWebViewThatCannotBeMadeAgainIsAskedForAgainWhileTheWindowLives) {
  auto second = make_com<FakeEnvironment>();
  auto third = make_com<FakeEnvironment>();
  bool box = false;
  Access::shared(*app)->show_startup_failure = [&box](const std::string&) { box = true; };
  auto retry_fires = [this] {
    SendMessageW(native(*main), WM_TIMER, platform::webview2::web_view_retry_timer, 0);
  };
  setup = [&](App& running) {
    if (auto built = build_main(running); !built) return built;
    later([&] {
      raise(view, COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED,
            COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED);
      environment->browser_exits();
      later([&] {
        ASSERT_EQ(user_data_folders.size(), 2u);
        environment_completed->Invoke(E_FAIL, nullptr);  // the new environment fails
        EXPECT_TRUE(app->get_window("main"));
        EXPECT_EQ(user_data_folders.size(), 2u);  // not before the timer
        // Meanwhile the window says so, and its Try again asks at once.
        EXPECT_NE(FindWindowExW(native(*main), nullptr, L"STATIC", platform::webview2::recovery_sentence), nullptr);
        const HWND try_again = FindWindowExW(native(*main), nullptr, L"BUTTON", L"Try again");
        ASSERT_NE(try_again, nullptr);
        SendMessageW(try_again, BM_CLICK, 0, 0);
        ASSERT_EQ(user_data_folders.size(), 3u);
        environment_completed->Invoke(S_OK, second.Get());
        ASSERT_EQ(second->controllers.size(), 1u);
        second->controllers[0].second->Invoke(HRESULT_FROM_WIN32(ERROR_INVALID_STATE), nullptr);
        retry_fires();
        // "restarts from creating a new WebView2 Environment"
        ASSERT_EQ(user_data_folders.size(), 4u);
        environment_completed->Invoke(S_OK, third.Get());
        ASSERT_EQ(third->controllers.size(), 1u);
        third->controllers[0].second->Invoke(E_OUTOFMEMORY, nullptr);
        retry_fires();
        // Any other failure: the same environment again.
        EXPECT_EQ(user_data_folders.size(), 4u);
        ASSERT_EQ(third->controllers.size(), 2u);
        third->controllers[1].second->Invoke(S_OK, next_controller.Get());
        next_view->confirm_scripts();
        EXPECT_TRUE(next_view->process_failed);  // attached as any web view
        EXPECT_EQ(next_view->document_scripts.size(), 1u);
        // The panel's web view is back: the notice goes.
        EXPECT_EQ(FindWindowExW(native(*main), nullptr, L"BUTTON", L"Try again"), nullptr);
        EXPECT_EQ(FindWindowExW(native(*main), nullptr, L"STATIC", nullptr), nullptr);
        main->destroy();
      });
    });
    return std::expected<void, std::string>{};
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(run(), 0);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(box);
  EXPECT_THAT(printed, HasSubstr("asking again in 1000 ms"));
  EXPECT_THAT(printed, HasSubstr("asking again in 2000 ms"));
  EXPECT_THAT(printed, testing::Not(HasSubstr("Failed to setup app")));
}

TEST_F(PageProcessUnderWine, APageThatStaysHungIsEndedAndHeardOfOnce) {
  setup = [&](App& running) {
    if (auto built = build_main(running); !built) return built;
    later([&] {
      // Raised again and again while it hangs: one probe, one limit.
      for (int repeat = 0; repeat < 3; ++repeat) {
        raise(view, COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE,
              COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE);
      }
      EXPECT_EQ(view->executed_scripts.size(), 1u);
      EXPECT_THAT(ends, testing::IsEmpty());
      limit_runs_out();
      EXPECT_THAT(ends, ElementsAre(PageProcessEnd::Unresponsive));
      EXPECT_EQ(controller->closed, 1);
      // A new web view from the same environment.
      EXPECT_EQ(user_data_folders.size(), 1u);
      ASSERT_EQ(environment->controllers.size(), 2u);
      // The ended renderer's exit is not heard again: the closed web view's
      // handlers stop running.
      EXPECT_FALSE(view->process_failed);
      // Nor is the probe's late answer, or the limit's second run.
      view->script_completed->Invoke(S_OK, L"0");
      limit_runs_out();
      EXPECT_THAT(ends, ElementsAre(PageProcessEnd::Unresponsive));
      environment->controllers[1].second->Invoke(S_OK, next_controller.Get());
      next_view->confirm_scripts();
      main->destroy();
    });
    return std::expected<void, std::string>{};
  };
  EXPECT_EQ(run(), 0);
  EXPECT_THAT(ends, ElementsAre(PageProcessEnd::Unresponsive));
}

TEST_F(PageProcessUnderWine, APageThatAnswersAgainInTimeIsLeftAlone) {
  setup = [&](App& running) {
    if (auto built = build_main(running); !built) return built;
    later([&] {
      raise(view, COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE,
            COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE);
      ASSERT_TRUE(view->script_completed);
      view->script_completed->Invoke(S_OK, L"0");
      limit_runs_out();
      EXPECT_EQ(controller->closed, 0);
      EXPECT_EQ(environment->controllers.size(), 1u);
      // Hung again later: timed again, and a renderer that exits meanwhile
      // is heard of as it ended, once.
      raise(view, COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE,
            COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE);
      EXPECT_EQ(view->executed_scripts.size(), 2u);
      raise(view, COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED);
      limit_runs_out();
      EXPECT_THAT(ends, ElementsAre(PageProcessEnd::Crashed));
      EXPECT_EQ(controller->closed, 0);
      main->destroy();
    });
    return std::expected<void, std::string>{};
  };
  EXPECT_EQ(run(), 0);
  EXPECT_THAT(ends, ElementsAre(PageProcessEnd::Crashed));
}

// The print window kept ready, and what it waits for: its web view, made in
// its InPrivate profile, and its scripts' confirmation, each within a limit
// (the test runs it out by hand, as the runtime's silence would); and the
// processes behind it, whose end gets it a new web view at once.
class KeptPrintWindowUnderWine : public WindowsUnderWine {
 protected:
  // The panel's window, a print window asked to be kept ready, the
  // environment made: the kept window's web view is asked for.
  std::expected<void, std::string> start(App& running) {
    auto built = WindowBuilder(running, "main", "https://panel.test/").build();
    if (!built) return std::unexpected(built.error());
    main = *built;
    running.prepare_isolated_windows(80 / 25.4 * 96, 1);
    later([this] {
      environment_completed->Invoke(S_OK, environment.Get());
      ASSERT_EQ(environment->controllers.size(), 2u);  // the panel's and the kept window's
      kept = environment->controllers[1].first;
    });
    return {};
  }

  // Completes the controller request `index` with a new web view, its
  // scripts confirmed unless told otherwise.
  ComPtr<FakeWebView> complete(std::size_t index, bool confirm = true) {
    auto view = make_com<FakeWebView>();
    controllers.push_back(make_com<FakeController>(ComPtr<ICoreWebView2>(view.Get())));
    environment->controllers.at(index).second->Invoke(S_OK, controllers.back().Get());
    if (confirm) view->confirm_scripts();
    return view;
  }

  void limit_runs_out(HWND window) { SendMessageW(window, WM_TIMER, platform::webview2::web_view_ready_timer, 0); }

  std::vector<std::wstring> profiles() const {
    std::vector<std::wstring> names;
    for (const auto& options : environment->options_made) names.push_back(options->profile);
    return names;
  }

  std::optional<platform::Window> main;
  HWND kept = nullptr;
  std::vector<ComPtr<FakeController>> controllers;
};

// What of the kept window's web view never comes: the controller itself, or
// the confirmation of its document script.
struct NeverComes {
  const char* name;
  bool controller_comes;
};

class KeptPrintWindowHung : public KeptPrintWindowUnderWine, public testing::WithParamInterface<NeverComes> {};

TEST_P(KeptPrintWindowHung, ItsWebViewIsGivenUpAtTheLimitAndTheNextDocumentStillPrints) {
  ComPtr<FakeWebView> hung;
  ComPtr<FakeWebView> replacement;
  setup = [&](App& running) {
    if (auto started = start(running); !started) return started;
    later([&] {
      if (GetParam().controller_comes) hung = complete(1, false);
      limit_runs_out(kept);
      // Asked again at once, for the same hidden window, in a profile of a
      // name the hung one's never shares.
      ASSERT_EQ(environment->controllers.size(), 3u);
      EXPECT_EQ(environment->controllers[2].first, kept);
      if (GetParam().controller_comes) {
        EXPECT_EQ(controllers[0]->closed, 1);
      } else {
        // It comes after all, too late: closed at once, never shown.
        auto late = make_com<FakeWebView>();
        auto late_controller = make_com<FakeController>(ComPtr<ICoreWebView2>(late.Get()));
        environment->controllers[1].second->Invoke(S_OK, late_controller.Get());
        EXPECT_EQ(late_controller->closed, 1);
        EXPECT_FALSE(late->navigation_starting);
      }
      replacement = complete(2);
      // The next job's window is the kept one, and loads its document.
      auto print = hidden_print_window(*app, "print-1", 80);
      ASSERT_TRUE(print) << print.error();
      EXPECT_EQ(native(*print), kept);
      EXPECT_THAT(replacement->navigations, ElementsAre(L"file:///C:/cache/print/print-1.html"));
      // A late confirmation for the given-up web view changes nothing.
      if (hung) {
        hung->confirm_scripts();
        EXPECT_THAT(hung->navigations, testing::IsEmpty());
      }
      main->destroy();
    });
    return std::expected<void, std::string>{};
  };
  EXPECT_EQ(run(), 0);
  EXPECT_THAT(profiles(), ElementsAre(L"isolated-1", L"isolated-2"));
}

INSTANTIATE_TEST_SUITE_P(Waits, KeptPrintWindowHung,
                         testing::Values(NeverComes{"the_controller", false},
                                         NeverComes{"the_script_confirmation", true}),
                         [](const testing::TestParamInfo<NeverComes>& never) { return std::string(never.param.name); });

// A runtime that never makes the web view: the window asks a few times,
// then closes, instead of taking a profile name every limit for as long as
// the program runs; the next job's window is made when it is built.
TEST_F(KeptPrintWindowUnderWine, AWindowWhoseWebViewsNeverComeClosesAfterAFew) {
  setup = [&](App& running) {
    if (auto started = start(running); !started) return started;
    later([&] {
      for (int round = 0; round < 3; ++round) limit_runs_out(kept);
      EXPECT_EQ(environment->controllers.size(), 4u);  // the panel's, the first and two more
      EXPECT_FALSE(IsWindow(kept));
      auto print = hidden_print_window(*app, "print-1", 80);
      ASSERT_TRUE(print) << print.error();
      EXPECT_NE(native(*print), kept);
      ASSERT_EQ(environment->controllers.size(), 5u);
      EXPECT_EQ(environment->controllers[4].first, native(*print));
      main->destroy();
    });
    return std::expected<void, std::string>{};
  };
  EXPECT_EQ(run(), 0);
  EXPECT_THAT(profiles(), ElementsAre(L"isolated-1", L"isolated-2", L"isolated-3", L"isolated-4"));
}

// A receipt whose pagehide or unload handler loops forever: its document's
// load never ends, and the job gives up at its own limit and destroys the
// window. "Close is synchronous and won't trigger the beforeunload event"
// (CoreWebView2Controller.Close, learn.microsoft.com/dotnet/api/
// microsoft.web.webview2.core.corewebview2controller.close): the window's
// end waits for nothing of the page. Whether a new InPrivate web view of the
// name the hung page had is made while its renderer may still loop, the
// reference does not say: both answers, and the next document prints.
class AfterAHungReceipt : public KeptPrintWindowUnderWine, public testing::WithParamInterface<bool> {};

TEST_P(AfterAHungReceipt, TheNextDocumentStillPrints) {
  const bool next_web_view_comes = GetParam();
  ComPtr<FakeWebView> next;
  setup = [&](App& running) {
    if (auto started = start(running); !started) return started;
    later([&] {
      auto hung = complete(1);
      auto first = hidden_print_window(*app, "print-1", 80);
      ASSERT_TRUE(first) << first.error();
      EXPECT_THAT(hung->navigations, ElementsAre(L"file:///C:/cache/print/print-1.html"));
      // No NavigationCompleted ever: the job's limit destroys the window.
      first->destroy();
      later([&] {
        later([&] {
          EXPECT_EQ(controllers[0]->closed, 1);
          ASSERT_EQ(environment->controllers.size(), 3u);  // the next kept window's
          const HWND next_kept = environment->controllers[2].first;
          std::size_t ready = 2;
          if (!next_web_view_comes) {
            limit_runs_out(next_kept);
            ASSERT_EQ(environment->controllers.size(), 4u);
            ready = 3;
          }
          next = complete(ready);
          auto second = hidden_print_window(*app, "print-2", 80);
          ASSERT_TRUE(second) << second.error();
          EXPECT_EQ(native(*second), next_kept);
          EXPECT_THAT(next->navigations, ElementsAre(L"file:///C:/cache/print/print-2.html"));
          main->destroy();
        });
      });
    });
    return std::expected<void, std::string>{};
  };
  EXPECT_EQ(run(), 0);
  if (next_web_view_comes) {
    EXPECT_THAT(profiles(), ElementsAre(L"isolated-1", L"isolated-1"));
  } else {
    EXPECT_THAT(profiles(), ElementsAre(L"isolated-1", L"isolated-1", L"isolated-2"));
  }
}

INSTANTIATE_TEST_SUITE_P(NextWebView, AfterAHungReceipt, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& comes) {
                           return std::string(comes.param ? "made" : "never_made");
                         });

// The kept window's page process ends, or stops answering, while it waits
// for a document: it gets a new web view now, not when the next job would
// find it beyond use. A renderer that exited "is created automatically and
// navigated to an error page"; an unresponsive one's event "will continue to
// be raised as long as the process remains unresponsive" ("Handling
// process-related events in WebView2", learn.microsoft.com/microsoft-edge/
// webview2/concepts/process-related-events).
struct WaitingProcessEnd {
  const char* name;
  COREWEBVIEW2_PROCESS_FAILED_KIND kind;
  COREWEBVIEW2_PROCESS_FAILED_REASON reason;
};

class KeptPrintWindowProcess : public KeptPrintWindowUnderWine,
                               public testing::WithParamInterface<WaitingProcessEnd> {};

TEST_P(KeptPrintWindowProcess, EndingWhileItWaitsGetsItANewWebViewAtOnce) {
  setup = [&](App& running) {
    if (auto started = start(running); !started) return started;
    later([&] {
      auto failed = complete(1);
      ASSERT_TRUE(failed->process_failed);
      // Raised twice, as an unresponsive renderer's event is: one new web view.
      for (int repeat = 0; repeat < 2; ++repeat) {
        auto args = make_com<FakeProcessFailed>(GetParam().kind, GetParam().reason);
        EXPECT_EQ(failed->process_failed->Invoke(failed.Get(), args.Get()), S_OK);
      }
      EXPECT_EQ(controllers[0]->closed, 0);  // not inside the failed web view's handler
      later([&, failed] {
        EXPECT_EQ(controllers[0]->closed, 1);
        ASSERT_EQ(environment->controllers.size(), 3u);
        EXPECT_EQ(environment->controllers[2].first, kept);
        auto renewed = complete(2);
        auto print = hidden_print_window(*app, "print-1", 80);
        ASSERT_TRUE(print) << print.error();
        EXPECT_EQ(native(*print), kept);
        EXPECT_THAT(renewed->navigations, ElementsAre(L"file:///C:/cache/print/print-1.html"));
        EXPECT_THAT(failed->navigations, testing::IsEmpty());
        main->destroy();
      });
    });
    return std::expected<void, std::string>{};
  };
  EXPECT_EQ(run(), 0);
  // A renderer's end leaves the profile as it was: the same name.
  EXPECT_THAT(profiles(), ElementsAre(L"isolated-1", L"isolated-1"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, KeptPrintWindowProcess,
    testing::Values(WaitingProcessEnd{"renderer_exited", COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED,
                                      COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED},
                    WaitingProcessEnd{"renderer_unresponsive",
                                      COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE,
                                      COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE}),
    [](const testing::TestParamInfo<WaitingProcessEnd>& end) { return std::string(end.param.name); });

}  // namespace
}  // namespace corvane::webview2_test
