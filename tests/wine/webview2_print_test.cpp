// The shell's print driver on the WebView2 print layer, against fakes of
// the print web view: the COM calls each paper makes, the receipt's
// measurement, and how WebView2's completions become the job's outcome.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/print.h"
#include "shell/print_driver.h"
#include "webview2_fakes.h"

namespace corvane::webview2_test {
namespace {

using bridge::Paper;
using platform::detail::Access;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

// Euro sign and a printer emoji: one unit and a surrogate pair in UTF-16.
constexpr const char* printer_name = "Kasse \u20ac \U0001F5A8";
constexpr const char* printer_units = "004B 0061 0073 0073 0065 0020 20AC 0020 D83D DDA8";

std::string outcome_text(const std::expected<shell::PrintOutcome, runtime::ReceiveError>& received) {
  if (!received) return received.error() == runtime::ReceiveError::closed ? "abandoned" : "no outcome yet";
  if (*received) return "success";
  return fmt::format("{}: {}", bridge::code_name(received->error().code), received->error().message);
}

class PrintOnFakes : public testing::Test {
 protected:
  PrintOnFakes() : PrintOnFakes(make_com<FakeWebView>()) {}
  explicit PrintOnFakes(ComPtr<FakeWebView> print_view) : view(std::move(print_view)) {
    view->source = L"file:///C:/cache/print/job-1-1.html";
    app.shared->environment = environment;
    window = app.window("print-1", view);
  }

  // Hands the driver to the UI thread as the print job does, and runs it.
  void start(Paper paper, std::uint8_t copies = 3) {
    auto [sender, receiver] = runtime::make_one_shot<shell::PrintOutcome>();
    outcome = std::move(receiver);
    auto slot = std::make_shared<shell::PrintReplySlot>(std::move(sender));
    bridge::HtmlPrintRequest request{printer_name, "<p>receipt</p>", paper, copies};
    auto handed = platform::print::native_print_layer()->with_print_objects(
        Access::webview(window),
        [request, slot = std::move(slot)](platform::print::PrintController& controller,
                                          platform::print::PrintEnvironment& settings_maker) mutable {
          shell::start_webview_print(controller, settings_maker, std::move(request), std::move(slot));
        });
    ASSERT_TRUE(handed);
    pump_ui();
  }

  // Takes the outcome; a receiver that found none has given up waiting.
  std::string result() {
    pump_ui();
    return outcome_text(outcome.wait_for(std::chrono::milliseconds(0)));
  }

  // Answers the measurement with Page.getLayoutMetrics' return object.
  void measured(HRESULT error, const std::wstring& json) {
    ASSERT_TRUE(view->devtools_completed);
    EXPECT_EQ(view->devtools_completed->Invoke(error, json.c_str()), S_OK);
    view->devtools_completed.Reset();  // WebView2 lets go of it after the call
  }

  // The return object as the protocol describes it: cssContentSize is "Size
  // of scrollable area in CSS pixels" (Page.getLayoutMetrics, chromedevtools.
  // github.io/devtools-protocol/tot/Page/#method-getLayoutMetrics), a DOM.Rect.
  static std::wstring layout_metrics(const std::wstring& height) {
    return L"{\"cssContentSize\":{\"x\":0,\"y\":0,\"width\":302,\"height\":" + height +
           L"},\"cssLayoutViewport\":{\"pageX\":0,\"pageY\":0,\"clientWidth\":302,\"clientHeight\":1}}";
  }

  void printed(HRESULT error, COREWEBVIEW2_PRINT_STATUS status) {
    ASSERT_TRUE(view->print_completed);
    EXPECT_EQ(view->print_completed->Invoke(error, status), S_OK);
  }

  std::vector<SettingsCall> settings_calls() const {
    return environment->made.empty() ? std::vector<SettingsCall>{} : environment->made.back()->calls;
  }

  FakeApp app;
  ComPtr<FakeWebView> view;
  ComPtr<FakeEnvironment> environment = make_com<FakeEnvironment>();
  std::shared_ptr<platform::detail::WindowShared> window;
  runtime::OneShotReceiver<shell::PrintOutcome> outcome;
};

std::vector<SettingsCall> expected_calls(const char* orientation, std::vector<SettingsCall> page) {
  std::vector<SettingsCall> calls = {{"Orientation", orientation},
                                     {"ShouldPrintHeaderAndFooter", "FALSE"},
                                     {"ShouldPrintBackgrounds", "TRUE"},
                                     {"ScaleFactor", "1.0000"},
                                     {"MarginTop", "0.0000"},
                                     {"MarginBottom", "0.0000"},
                                     {"MarginLeft", "0.0000"},
                                     {"MarginRight", "0.0000"}};
  calls.insert(calls.end(), page.begin(), page.end());
  calls.insert(calls.end(), {{"MediaSize", "custom"}, {"PrinterName", printer_units}, {"Copies", "3"}});
  return calls;
}

TEST_F(PrintOnFakes, SheetsAreSetUpAndPrintedAtOnce) {
  struct Row {
    Paper paper;
    std::vector<SettingsCall> calls;
  };
  const std::vector<Row> rows = {
      {Paper::a4, expected_calls("portrait", {{"PageWidth", "8.2677"}, {"PageHeight", "11.6929"}})},
      // Landscape turns the 210 × 297 mm page; it is not a 297 × 210 mm page.
      {Paper::a4_landscape, expected_calls("landscape", {{"PageWidth", "8.2677"}, {"PageHeight", "11.6929"}})},
      {Paper::a5, expected_calls("portrait", {{"PageWidth", "5.8268"}, {"PageHeight", "8.2677"}})},
      {Paper::a5_landscape, expected_calls("landscape", {{"PageWidth", "5.8268"}, {"PageHeight", "8.2677"}})},
  };
  for (const auto& row : rows) {
    start(row.paper);
    EXPECT_EQ(settings_calls(), row.calls) << bridge::paper_name(row.paper);
    ASSERT_EQ(view->printed_with.size(), 1u) << bridge::paper_name(row.paper);
    EXPECT_EQ(view->printed_with.back(), environment->made.back().Get());
    EXPECT_THAT(view->executed_scripts, IsEmpty());
    EXPECT_THAT(view->devtools_calls, IsEmpty());
    printed(S_OK, COREWEBVIEW2_PRINT_STATUS_SUCCEEDED);
    EXPECT_EQ(result(), "success") << bridge::paper_name(row.paper);
    view->printed_with.clear();
    view->print_completed.Reset();
  }
}

TEST_F(PrintOnFakes, AReceiptIsMeasuredThenPrintedAsLongAsItIs) {
  struct Row {
    Paper paper;
    const wchar_t* measured;
    const char* width;
    const char* height;
  };
  // The protocol gives the height as a number; whether a whole one, it does
  // not say: a part pixel prints as a whole one (1199.2 as 1200).
  for (const Row& row :
       {Row{Paper::receipt_80, L"1200", "3.1496", "12.8937"}, Row{Paper::receipt_80, L"1199.2", "3.1496", "12.8937"},
        Row{Paper::receipt_58, L"1", "2.2835", "1.0000"}, Row{Paper::receipt_58, L"40", "2.2835", "1.0000"},
        // 7521 pixels: 1990 mm, under the 2000 mm a receipt may be.
        Row{Paper::receipt_80, L"7521", "3.1496", "78.7375"}}) {
    start(row.paper);
    EXPECT_EQ(settings_calls(), expected_calls("portrait", {{"PageWidth", row.width}}));
    // Measured by the browser, not by script in the page.
    using Call = std::pair<std::wstring, std::wstring>;
    ASSERT_THAT(view->devtools_calls, ElementsAre(Call(L"Page.getLayoutMetrics", L"{}")));
    EXPECT_THAT(view->executed_scripts, IsEmpty());
    EXPECT_THAT(view->printed_with, IsEmpty());
    measured(S_OK, layout_metrics(row.measured));
    EXPECT_EQ(settings_calls().back(), (SettingsCall{"PageHeight", row.height}));
    ASSERT_EQ(view->printed_with.size(), 1u);
    printed(S_OK, COREWEBVIEW2_PRINT_STATUS_SUCCEEDED);
    EXPECT_EQ(result(), "success");
    view->devtools_calls.clear();
    view->printed_with.clear();
    view->print_completed.Reset();
  }
}

TEST_F(PrintOnFakes, AReceiptThatCannotBeMeasuredIsNotPrinted) {
  struct Row {
    HRESULT error;
    std::wstring answer;
  };
  const Row rows[] = {
      {S_OK, layout_metrics(L"null")},
      {S_OK, layout_metrics(L"0")},
      {S_OK, layout_metrics(L"-12")},
      {S_OK, layout_metrics(L"\"1200\"")},
      {S_OK, L"{\"cssContentSize\":{\"width\":302}}"},
      {S_OK, L"{\"cssContentSize\":1200}"},
      // Which members an older runtime's answer carries the reference does not
      // say; one with only the deprecated contentSize ("Can be in DP or in CSS
      // pixels") is no measurement in CSS pixels.
      {S_OK, L"{\"contentSize\":{\"x\":0,\"y\":0,\"width\":302,\"height\":1200}}"},
      {S_OK, L"{}"},
      {S_OK, L"1200"},
      {S_OK, L"not json"},
      {S_OK, L""},
      {E_FAIL, layout_metrics(L"1200")},
  };
  for (const Row& row : rows) {
    start(Paper::receipt_80);
    measured(row.error, row.answer);
    EXPECT_THAT(view->printed_with, IsEmpty());
    EXPECT_EQ(result(), "failed: cannot measure the receipt");
  }
}

// A roll holds 2000 mm of receipt: a page that measures taller (3000 mm; a
// million pixels) fails before any setting of its height and never prints.
TEST_F(PrintOnFakes, AReceiptTallerThanARollIsNotPrinted) {
  for (const wchar_t* height : {L"7560", L"11339", L"1000000", L"1e300"}) {
    start(Paper::receipt_80);
    measured(S_OK, layout_metrics(height));
    EXPECT_THAT(view->printed_with, IsEmpty());
    EXPECT_NE(settings_calls().back().property, "PageHeight");
    EXPECT_EQ(result(), "failed: print window: the receipt is taller than 2000 mm");
  }
}

TEST_F(PrintOnFakes, WebView2sStatusBecomesTheOutcome) {
  struct Row {
    HRESULT error;
    COREWEBVIEW2_PRINT_STATUS status;
    std::string outcome;
  };
  const auto unavailable = COREWEBVIEW2_PRINT_STATUS_PRINTER_UNAVAILABLE;
  for (const Row& row : {Row{S_OK, COREWEBVIEW2_PRINT_STATUS_SUCCEEDED, "success"},
                         Row{S_OK, unavailable, "offline: the printer is unavailable"},
                         Row{S_OK, COREWEBVIEW2_PRINT_STATUS_OTHER_ERROR, "failed: print status 2"},
                         Row{S_OK, static_cast<COREWEBVIEW2_PRINT_STATUS>(9), "failed: print status 9"},
                         Row{E_ACCESSDENIED, COREWEBVIEW2_PRINT_STATUS_SUCCEEDED, "failed: Print: "}}) {
    start(Paper::a4);
    printed(row.error, row.status);
    const std::string text = result();
    EXPECT_THAT(text, testing::StartsWith(row.outcome));
    if (FAILED(row.error)) {
      EXPECT_THAT(text, HasSubstr("(0x80070005)"));
    }
  }
}

TEST_F(PrintOnFakes, ASecondCompletionChangesNothing) {
  start(Paper::a4);
  printed(S_OK, COREWEBVIEW2_PRINT_STATUS_SUCCEEDED);
  printed(S_OK, COREWEBVIEW2_PRINT_STATUS_PRINTER_UNAVAILABLE);
  EXPECT_EQ(result(), "success");
}

TEST_F(PrintOnFakes, CompletionsReleasedUncalledAbandonThePrint) {
  start(Paper::a4);
  ASSERT_TRUE(view->print_completed);
  view->print_completed.Reset();  // WebView2 gave the print up
  EXPECT_EQ(result(), "abandoned");

  start(Paper::receipt_58);
  view->devtools_completed.Reset();
  EXPECT_EQ(result(), "abandoned");
}

TEST_F(PrintOnFakes, FailingCallsAreReportedWithWindowsText) {
  view->print_result = E_ACCESSDENIED;
  start(Paper::a5);
  EXPECT_THAT(result(), testing::MatchesRegex("failed: Print: .*\\(0x80070005\\)"));
  view->print_result = S_OK;

  view->devtools_result = E_ACCESSDENIED;
  start(Paper::receipt_80);
  EXPECT_THAT(result(), testing::MatchesRegex("failed: CallDevToolsProtocolMethod: .*\\(0x80070005\\)"));
  view->devtools_result = S_OK;

  start(Paper::receipt_80);
  environment->made.back()->failing_property = "PageHeight";
  measured(S_OK, layout_metrics(L"300"));
  EXPECT_THAT(result(), testing::MatchesRegex("failed: page height: .*\\(0x80070057\\)"));

  // The first failing setter ends the settings; nothing is printed.
  view->printed_with.clear();
  struct FailingEnvironment final
      : public ComObject<Stub<ICoreWebView2Environment6>, IID_ICoreWebView2Environment, IID_ICoreWebView2Environment6> {
    HRESULT STDMETHODCALLTYPE CreatePrintSettings(ICoreWebView2PrintSettings** out) override {
      auto settings = make_com<FakePrintSettings>();
      settings->failing_property = "Copies";
      return give(settings, out);
    }
  };
  app.shared->environment = make_com<FailingEnvironment>();
  start(Paper::a4);
  EXPECT_THAT(result(), testing::MatchesRegex("failed: print settings: .*\\(0x80070057\\)"));
  EXPECT_THAT(view->printed_with, IsEmpty());

  // An environment without the print settings factory.
  struct OldEnvironment final : public ComObject<Stub<ICoreWebView2Environment6>, IID_ICoreWebView2Environment> {};
  app.shared->environment = make_com<OldEnvironment>();
  start(Paper::a4);
  EXPECT_THAT(result(), testing::AllOf(StartsWith("failed: CreatePrintSettings: "), HasSubstr("0x80004002")));
}

class PrintOnAnOldRuntime : public testing::Test {
 protected:
  FakeApp app;
};

TEST_F(PrintOnAnOldRuntime, AWebViewWithoutThePrintApiFailsEveryPrint) {
  auto view = make_com<FakeOldWebView>();
  auto window = std::make_shared<platform::detail::WindowShared>();
  window->label = "print-1";
  window->app = app.shared;
  window->controller = make_com<FakeController>(ComPtr<ICoreWebView2>(view.Get()));
  app.windows.push_back(window);
  app.shared->environment = make_com<FakeEnvironment>();
  auto [sender, receiver] = runtime::make_one_shot<shell::PrintOutcome>();
  auto slot = std::make_shared<shell::PrintReplySlot>(std::move(sender));
  ASSERT_TRUE(platform::print::native_print_layer()->with_print_objects(
      Access::webview(window), [slot = std::move(slot)](platform::print::PrintController& controller,
                                                        platform::print::PrintEnvironment& environment) mutable {
        shell::start_webview_print(controller, environment, {printer_name, "<p>x</p>", Paper::a4, 1}, std::move(slot));
      }));
  pump_ui();
  EXPECT_THAT(outcome_text(receiver.wait_for(std::chrono::milliseconds(0))),
              testing::AllOf(StartsWith("failed: WebView2 runtime without the print API: "), HasSubstr("0x80004002")));

  // A window whose web view is gone says so.
  window->controller.Reset();
  auto [gone_sender, gone_receiver] = runtime::make_one_shot<shell::PrintOutcome>();
  auto gone_slot = std::make_shared<shell::PrintReplySlot>(std::move(gone_sender));
  ASSERT_TRUE(platform::print::native_print_layer()->with_print_objects(
      Access::webview(window), [slot = std::move(gone_slot)](platform::print::PrintController& controller,
                                                             platform::print::PrintEnvironment& environment) mutable {
        shell::start_webview_print(controller, environment, {printer_name, "<p>x</p>", Paper::a4, 1}, std::move(slot));
      }));
  pump_ui();
  EXPECT_EQ(outcome_text(gone_receiver.wait_for(std::chrono::milliseconds(0))),
            "failed: CoreWebView2: the web view is gone");
}

// Failures the reference delivers through the completion: "E_INVALIDARG |
// COREWEBVIEW2_PRINT_STATUS_OTHER_ERROR | If the caller provides invalid
// settings for the specified printer", and E_ABORT, "printing job already
// in progress", with which "the completed handler is immediately invoked"
// (ICoreWebView2_16::Print, WebView2.idl). Each fails the print with
// Windows' text; none is taken for success or for an offline printer.
TEST_F(PrintOnFakes, FailuresThroughTheCompletionFailThePrint) {
  for (const HRESULT error : {E_INVALIDARG, E_ABORT}) {
    start(Paper::a4);
    printed(error, COREWEBVIEW2_PRINT_STATUS_OTHER_ERROR);
    const std::string text = result();
    EXPECT_THAT(text, StartsWith("failed: Print: "));
    EXPECT_THAT(text, HasSubstr(fmt::format("0x{:08X}", static_cast<unsigned long>(error))));
  }
  // A Print while one is in progress is aborted at once, the first goes on.
  start(Paper::a4);
  ASSERT_TRUE(view->print_in_progress);
  auto first = view->print_completed;
  std::optional<std::pair<HRESULT, COREWEBVIEW2_PRINT_STATUS>> second;
  auto handler = platform::webview2::make_handler<ICoreWebView2PrintCompletedHandler,
                                                  IID_ICoreWebView2PrintCompletedHandler>(
      [&second](HRESULT error, COREWEBVIEW2_PRINT_STATUS status) {
        second = std::pair(error, status);
        return S_OK;
      });
  EXPECT_EQ(view->Print(nullptr, handler.Get()), S_OK);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, E_ABORT);
  EXPECT_EQ(second->second, COREWEBVIEW2_PRINT_STATUS_OTHER_ERROR);
  EXPECT_EQ(view->print_completed, first);
  printed(S_OK, COREWEBVIEW2_PRINT_STATUS_SUCCEEDED);
  EXPECT_EQ(result(), "success");
}

}  // namespace
}  // namespace corvane::webview2_test
