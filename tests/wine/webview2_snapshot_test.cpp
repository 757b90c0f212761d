// The print window's page as printer dots on WebView2, against a fake web
// view answering the DevTools protocol as its reference describes
// (chromedevtools.github.io/devtools-protocol/tot/, Emulation and Page): the
// calls and their parameters, the PNG decoded to dots, and the metrics given
// back whatever happens.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wincodec.h>

#include <cmath>
#include <functional>

#include "base/base64.h"
#include "base/json.h"
#include "platform/print.h"
#include "webview2_fakes.h"

namespace corvane::webview2_test {
namespace {

using platform::detail::Access;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;

constexpr const wchar_t* measure = L"Page.getLayoutMetrics";
constexpr const wchar_t* set_metrics = L"Emulation.setDeviceMetricsOverride";
constexpr const wchar_t* capture = L"Page.captureScreenshot";
constexpr const wchar_t* clear_metrics = L"Emulation.clearDeviceMetricsOverride";

// Straight B, G, R, A of one pixel.
struct Bgra {
  std::uint8_t b, g, r, a;
};
constexpr Bgra white{255, 255, 255, 255};
constexpr Bgra black{0, 0, 0, 255};
constexpr Bgra clear_pixel{0, 0, 0, 0};

// A PNG made by WIC's encoder, as the runtime's answer would carry one.
std::vector<std::uint8_t> encode_png(UINT width, UINT height, const std::function<Bgra(UINT, UINT)>& pixel) {
  ComPtr<IWICImagingFactory> factory;
  EXPECT_EQ(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                             reinterpret_cast<void**>(factory.GetAddressOf())),
            S_OK);
  ComPtr<IStream> stream;
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.GetAddressOf()), S_OK);
  ComPtr<IWICBitmapEncoder> encoder;
  EXPECT_EQ(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.GetAddressOf()), S_OK);
  EXPECT_EQ(encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache), S_OK);
  ComPtr<IWICBitmapFrameEncode> frame;
  EXPECT_EQ(encoder->CreateNewFrame(frame.GetAddressOf(), nullptr), S_OK);
  EXPECT_EQ(frame->Initialize(nullptr), S_OK);
  EXPECT_EQ(frame->SetSize(width, height), S_OK);
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
  EXPECT_EQ(frame->SetPixelFormat(&format), S_OK);
  EXPECT_TRUE(format == GUID_WICPixelFormat32bppBGRA);
  std::vector<std::uint8_t> pixels;
  pixels.reserve(static_cast<std::size_t>(width) * height * 4);
  for (UINT y = 0; y < height; ++y) {
    for (UINT x = 0; x < width; ++x) {
      const Bgra at = pixel(x, y);
      pixels.insert(pixels.end(), {at.b, at.g, at.r, at.a});
    }
  }
  EXPECT_EQ(frame->WritePixels(height, width * 4, static_cast<UINT>(pixels.size()), pixels.data()), S_OK);
  EXPECT_EQ(frame->Commit(), S_OK);
  EXPECT_EQ(encoder->Commit(), S_OK);
  HGLOBAL memory = nullptr;
  EXPECT_EQ(GetHGlobalFromStream(stream.Get(), &memory), S_OK);
  STATSTG stat{};
  EXPECT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  const auto* bytes = static_cast<const std::uint8_t*>(GlobalLock(memory));
  std::vector<std::uint8_t> png(bytes, bytes + stat.cbSize.QuadPart);
  GlobalUnlock(memory);
  return png;
}

// Page.captureScreenshot's return object: `data`, "Base64-encoded image
// data. (Encoded as a base64 string when passed over JSON)".
std::wstring screenshot_answer(std::span<const std::uint8_t> png) {
  return platform::webview2::to_utf16(base::to_json_text(base::Json{{"data", base::encode_base64(png)}}));
}

// Page.getLayoutMetrics' return object: cssContentSize is "Size of
// scrollable area in CSS pixels", a DOM.Rect (Page.getLayoutMetrics).
std::wstring layout_metrics(double height) {
  return platform::webview2::to_utf16(
      fmt::format("{{\"cssContentSize\":{{\"x\":0,\"y\":0,\"width\":302,\"height\":{}}},"
                  "\"cssLayoutViewport\":{{\"pageX\":0,\"pageY\":0,\"clientWidth\":302,\"clientHeight\":600}}}}",
                  height));
}

// The runtime "will return the method's return object as a JSON string"
// (CoreWebView2.CallDevToolsProtocolMethodAsync); the Emulation methods used
// here return nothing, an empty object.
constexpr const wchar_t* no_return = L"{}";

using Outcome = std::optional<std::expected<raster::GreyImage, std::string>>;

class SnapshotOnFakes : public testing::Test {
 protected:
  SnapshotOnFakes() { window = app.window("print-1", view); }

  // Asks for the snapshot on the UI thread, as the print job does; the
  // request's own result is returned, the outcome lands in `outcome`.
  platform::print::CallResult start(int dots_wide, double dpi, int max_rows) {
    outcome = std::make_shared<Outcome>();
    auto started = std::make_shared<platform::print::CallResult>(std::unexpected("not run"));
    EXPECT_TRUE(platform::print::native_print_layer()->with_print_objects(
        Access::webview(window),
        [=, landed = outcome](platform::print::PrintController& controller, platform::print::PrintEnvironment&) {
          auto web_view = controller.web_view();
          ASSERT_TRUE(web_view);
          *started = (*web_view)->snapshot(
              dots_wide, dpi, max_rows,
              [landed](std::expected<raster::GreyImage, std::string> image) { *landed = std::move(image); });
        }));
    pump_ui();
    return *started;
  }

  // Answers the DevTools call waiting; the handler is let go first, as
  // WebView2 lets go of it after the call, so a call it makes is kept.
  void answer(HRESULT error, const std::wstring& json) {
    ASSERT_TRUE(view->devtools_completed);
    auto handler = std::exchange(view->devtools_completed, nullptr);
    EXPECT_EQ(handler->Invoke(error, json.c_str()), S_OK);
    pump_ui();
  }

  std::vector<std::wstring> methods() const {
    std::vector<std::wstring> names;
    for (const auto& call : view->devtools_calls) names.push_back(call.first);
    return names;
  }

  base::Json parameters(std::size_t index) const {
    auto parsed = base::parse_json(platform::webview2::to_utf8(view->devtools_calls.at(index).second.c_str()));
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : base::Json();
  }

  // Runs a snapshot up to its capture: measured `before` tall at the view's
  // width and `after` at the paper's.
  void up_to_capture(int dots_wide, double dpi, int max_rows, double before, double after) {
    view->devtools_calls.clear();
    ASSERT_TRUE(start(dots_wide, dpi, max_rows));
    answer(S_OK, layout_metrics(before));
    answer(S_OK, no_return);
    answer(S_OK, layout_metrics(after));
    ASSERT_EQ(methods(), (std::vector<std::wstring>{measure, set_metrics, measure, capture}));
  }

  std::string error() const {
    if (!outcome || !*outcome) return "no outcome";
    if (**outcome) return "an image";
    return (*outcome)->error();
  }

  FakeApp app;
  ComPtr<FakeWebView> view = make_com<FakeWebView>();
  std::shared_ptr<platform::detail::WindowShared> window;
  std::shared_ptr<Outcome> outcome;
};

// A page laid out at the paper's width and drawn at the printer's scale:
// the parameters each call carries, and the dots decoded from the PNG.
TEST_F(SnapshotOnFakes, ThePageIsTakenAtThePrintersScaleAndTheMetricsGivenBack) {
  struct Row {
    int dots_wide;
    double dpi;
    int css_width;  // dots_wide * 96 / dpi, rounded up
  };
  for (const Row& row : {Row{576, 203, 273}, Row{384, 203, 182}, Row{832, 300, 267}, Row{96, 96, 96}}) {
    SCOPED_TRACE(fmt::format("{} dots at {} dpi", row.dots_wide, row.dpi));
    const double scale = row.dpi / 96;
    up_to_capture(row.dots_wide, row.dpi, 5000, 812.5, 40.5);
    EXPECT_EQ(parameters(0), base::Json::object());
    const auto set = parameters(1);
    EXPECT_EQ(set["width"], row.css_width);
    EXPECT_EQ(set["height"], 813);  // the page's height before, as the viewport's
    EXPECT_DOUBLE_EQ(set["deviceScaleFactor"].get<double>(), scale);
    EXPECT_EQ(set["mobile"], false);
    const auto shot = parameters(3);
    EXPECT_EQ(shot["format"], "png");
    EXPECT_EQ(shot["captureBeyondViewport"], true);
    EXPECT_EQ(shot["clip"], (base::Json{{"x", 0}, {"y", 0}, {"width", row.css_width}, {"height", 40.5}, {"scale", 1}}));

    // The clip at the device's scale: a little wider than the dots asked
    // for where the width was rounded up. Black at both edges of the paper and
    // beyond it, a clear pixel (paper) and a mid grey.
    const auto width = static_cast<UINT>(std::ceil(row.css_width * scale));
    const auto height = static_cast<UINT>(std::ceil(40.5 * scale));
    ASSERT_GE(width, static_cast<UINT>(row.dots_wide));
    const UINT last = static_cast<UINT>(row.dots_wide) - 1;
    answer(S_OK, screenshot_answer(encode_png(width, height, [&](UINT x, UINT y) {
             if (x == 0 || x >= last) return black;
             if (x == 1 && y == 0) return clear_pixel;
             if (x == 2 && y == height - 1) return Bgra{128, 128, 128, 255};
             return white;
           })));
    // No image before the metrics are given back.
    ASSERT_EQ(methods().back(), clear_metrics);
    EXPECT_EQ(parameters(4), base::Json::object());
    EXPECT_EQ(error(), "no outcome");
    answer(S_OK, no_return);
    ASSERT_TRUE(outcome && *outcome && **outcome) << error();
    const raster::GreyImage& image = ***outcome;
    EXPECT_EQ(image.width, row.dots_wide);
    EXPECT_EQ(image.height, static_cast<int>(height));
    EXPECT_EQ(image.at(0, 5), 0);
    EXPECT_EQ(image.at(row.dots_wide - 1, 5), 0);
    EXPECT_EQ(image.at(row.dots_wide - 2, 5), 255);
    EXPECT_EQ(image.at(1, 0), 255);
    EXPECT_EQ(image.at(2, static_cast<int>(height) - 1), 128);
  }
}

// The page is measured again at the paper's width and refused there, before
// anything is drawn; the override is cleared all the same.
TEST_F(SnapshotOnFakes, APageTallerThanAllowedIsRefusedBeforeTheCapture) {
  // At 192 dpi a CSS pixel is 2 dots: 50 px is 100 rows, 50.5 px 101.
  for (const double height : {50.5, 1e9, 1e300}) {
    view->devtools_calls.clear();
    ASSERT_TRUE(start(384, 192, 100));
    answer(S_OK, layout_metrics(30));
    answer(S_OK, no_return);
    answer(S_OK, layout_metrics(height));
    EXPECT_EQ(methods(), (std::vector<std::wstring>{measure, set_metrics, measure, clear_metrics}));
    answer(S_OK, no_return);
    EXPECT_THAT(error(), HasSubstr("more than 100"));
  }
  // Exactly as tall as allowed goes on to the capture; a viewport never
  // taller than the tallest page taken.
  view->devtools_calls.clear();
  ASSERT_TRUE(start(384, 192, 100));
  answer(S_OK, layout_metrics(1e6));
  EXPECT_EQ(parameters(1)["height"], 50);
  answer(S_OK, no_return);
  answer(S_OK, layout_metrics(50));
  EXPECT_EQ(methods().back(), capture);
}

// Whatever the capture answers that is no image of the page, the snapshot
// fails with it and the metrics are given back. How many pixels a clip
// makes the reference does not say: an image at the device's scale is
// taken (above), one the clip's size in CSS pixels is too narrow for the
// paper and fails, as does one wider than the rounding explains.
TEST_F(SnapshotOnFakes, ABrokenCaptureFailsAndTheMetricsAreGivenBack) {
  // 384 dots at 192 dpi: 192 CSS pixels, each 2 dots; 40 px tall, 80 rows.
  const auto good = encode_png(384, 80, [](UINT, UINT) { return white; });
  const std::vector<std::uint8_t> truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  const std::vector<std::uint8_t> not_png = {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0};
  struct Row {
    HRESULT error;
    std::wstring answer;
    std::string expected;
  };
  const Row rows[] = {
      {S_OK, screenshot_answer(truncated), "Page.captureScreenshot: "},
      {S_OK, screenshot_answer(not_png), "Page.captureScreenshot: unreadable: "},
      {S_OK, L"{}", "Page.captureScreenshot: the answer has no image"},
      {S_OK, L"{\"data\":null}", "Page.captureScreenshot: the answer has no image"},
      {S_OK, L"{\"data\":\"\"}", "Page.captureScreenshot: no image bytes"},
      {S_OK, L"{\"data\":\"not*base64\"}", "Page.captureScreenshot: the image is not base64: "},
      {S_OK, L"[]", "Page.captureScreenshot: the answer is not an object"},
      {S_OK, L"", "Page.captureScreenshot: the answer is not an object"},
      {E_FAIL, screenshot_answer(good), "Page.captureScreenshot: "},
      // The clip's size in CSS pixels, not scaled to the device.
      {S_OK, screenshot_answer(encode_png(192, 40, [](UINT, UINT) { return white; })),
       "Page.captureScreenshot: 192 × 40 pixels is not a size"},
      // Scaled twice over.
      {S_OK, screenshot_answer(encode_png(768, 80, [](UINT, UINT) { return white; })),
       "Page.captureScreenshot: 768 × 80 pixels is not a size"},
      // Grown past max_rows since it was measured.
      {S_OK, screenshot_answer(encode_png(384, 1001, [](UINT, UINT) { return white; })),
       "Page.captureScreenshot: 384 × 1001 pixels is not a size"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    up_to_capture(384, 192, 1000, 30, 40);
    answer(row.error, row.answer);
    ASSERT_EQ(methods().back(), clear_metrics);
    EXPECT_EQ(error(), "no outcome");
    answer(S_OK, no_return);
    EXPECT_THAT(error(), testing::StartsWith(row.expected));
  }
}

// A failure at any step before the capture ends the snapshot; once the
// override was sent, it is cleared, also when its own answer failed.
TEST_F(SnapshotOnFakes, AFailedStepEndsTheSnapshotAndClearsWhatWasSet) {
  // The first measurement: nothing was set, nothing is cleared.
  for (const auto& [error_code, json] : {std::pair<HRESULT, std::wstring>{E_FAIL, layout_metrics(30)},
                                         {S_OK, layout_metrics(0)},
                                         {S_OK, L"{\"contentSize\":{\"height\":30}}"},
                                         {S_OK, L"not json"}}) {
    view->devtools_calls.clear();
    ASSERT_TRUE(start(384, 192, 1000));
    answer(error_code, json);
    EXPECT_EQ(methods(), (std::vector<std::wstring>{measure}));
    EXPECT_THAT(error(), testing::AnyOf(HasSubstr("could not be measured"), HasSubstr("Page.getLayoutMetrics: ")));
  }
  // The override's answer, and the measurement at the paper's width.
  struct Row {
    HRESULT override_error;
    std::wstring measured;
    std::string expected;
  };
  for (const Row& row : {Row{E_ACCESSDENIED, L"", "Emulation.setDeviceMetricsOverride: "},
                         Row{S_OK, layout_metrics(-3), "the page's layout could not be measured"},
                         Row{S_OK, L"{\"cssContentSize\":{\"height\":\"40\"}}", "could not be measured"}}) {
    view->devtools_calls.clear();
    ASSERT_TRUE(start(384, 192, 1000));
    answer(S_OK, layout_metrics(30));
    answer(row.override_error, no_return);
    if (SUCCEEDED(row.override_error)) answer(S_OK, row.measured);
    ASSERT_EQ(methods().back(), clear_metrics);
    answer(S_OK, no_return);
    EXPECT_THAT(error(), HasSubstr(row.expected));
  }
}

// An image whose metrics could not be given back is not delivered: the
// caller would otherwise take the view for the size it had.
TEST_F(SnapshotOnFakes, MetricsThatCannotBeGivenBackFailTheSnapshot) {
  const auto good = screenshot_answer(encode_png(384, 80, [](UINT, UINT) { return white; }));
  up_to_capture(384, 192, 1000, 30, 40);
  answer(S_OK, good);
  answer(E_FAIL, no_return);
  EXPECT_THAT(error(), testing::StartsWith("Emulation.clearDeviceMetricsOverride: "));

  // Refused at once: the snapshot still ends, with that error.
  up_to_capture(384, 192, 1000, 30, 40);
  view->devtools_result = E_ACCESSDENIED;
  answer(S_OK, good);
  view->devtools_result = S_OK;
  EXPECT_EQ(methods().back(), clear_metrics);
  EXPECT_THAT(error(),
              testing::AllOf(testing::StartsWith("Emulation.clearDeviceMetricsOverride: "), HasSubstr("0x80070005")));
  // A failure before it is the one reported.
  up_to_capture(384, 192, 1000, 30, 40);
  answer(E_FAIL, good);
  answer(E_ACCESSDENIED, no_return);
  EXPECT_THAT(error(), testing::StartsWith("Page.captureScreenshot: "));
}

// A completion WebView2 releases uncalled gives the snapshot up: its
// completion is dropped, the override still cleared, and the view free.
TEST_F(SnapshotOnFakes, ASnapshotGivenUpStillGivesTheMetricsBack) {
  ASSERT_TRUE(start(384, 192, 1000));
  answer(S_OK, layout_metrics(30));
  answer(S_OK, no_return);
  view->devtools_completed.Reset();  // the second measurement's, uncalled
  EXPECT_EQ(methods().back(), clear_metrics);
  EXPECT_EQ(error(), "no outcome");
  EXPECT_TRUE(start(384, 192, 1000));
}

TEST_F(SnapshotOnFakes, RequestsRefusedAtOnceStartNothing) {
  struct Row {
    int dots_wide;
    double dpi;
    int max_rows;
    std::string expected;
  };
  for (const Row& row :
       {Row{7, 203, 100, "7 dots is not a width from 8 to 4096"}, Row{4097, 203, 100, "4097 dots is not a width"},
        Row{384, 50, 100, "50 dpi is not a resolution"}, Row{384, std::nan(""), 100, "nan dpi is not a resolution"},
        Row{384, 203, 0, "0 rows is no height"}}) {
    EXPECT_EQ(start(row.dots_wide, row.dpi, row.max_rows).error().substr(0, row.expected.size()), row.expected);
  }
  EXPECT_THAT(view->devtools_calls, IsEmpty());

  // The runtime refusing the first call: that is the request's error, the
  // completion is dropped, and the view is free for the next.
  view->devtools_result = E_ACCESSDENIED;
  const auto refused = start(384, 192, 1000);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("0x80070005"));
  view->devtools_result = S_OK;
  EXPECT_EQ(error(), "no outcome");
  EXPECT_TRUE(start(384, 192, 1000));
}

// A second snapshot would change the metrics under the first.
TEST_F(SnapshotOnFakes, OneSnapshotAtATimePerView) {
  ASSERT_TRUE(start(384, 192, 1000));
  const auto first = outcome;
  EXPECT_EQ(start(384, 192, 1000),
            (platform::print::CallResult(std::unexpected("a snapshot of this page is under way"))));
  outcome = first;
  answer(E_FAIL, L"");
  EXPECT_THAT(error(), HasSubstr("Page.getLayoutMetrics"));
  EXPECT_TRUE(start(384, 192, 1000));
}

}  // namespace
}  // namespace corvane::webview2_test
