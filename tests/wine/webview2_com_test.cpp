// The one reference-counted handler template: what it answers, and that
// what a handler holds goes when WebView2 lets go of it.
#include <gtest/gtest.h>

#include <memory>

#include "platform/webview2/com.h"

namespace corvane::webview2_test {
namespace {

using platform::webview2::ComPtr;
using platform::webview2::make_handler;

TEST(WebView2Handlers, AnswerTheirOwnInterfaceAndReleaseWhatTheyHoldWithTheLastReference) {
  int calls = 0;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  auto handler =
      make_handler<ICoreWebView2ExecuteScriptCompletedHandler, IID_ICoreWebView2ExecuteScriptCompletedHandler>(
          [&calls, held = std::move(held)](HRESULT result, LPCWSTR) { calls += SUCCEEDED(result) ? 1 : 100; });

  void* asked = nullptr;
  EXPECT_EQ(handler->QueryInterface(IID_ICoreWebView2ExecuteScriptCompletedHandler, &asked), S_OK);
  EXPECT_EQ(asked, handler.Get());
  static_cast<IUnknown*>(asked)->Release();
  EXPECT_EQ(handler->QueryInterface(IID_IUnknown, &asked), S_OK);
  static_cast<IUnknown*>(asked)->Release();
  EXPECT_EQ(handler->QueryInterface(IID_ICoreWebView2PrintCompletedHandler, &asked), E_NOINTERFACE);
  EXPECT_EQ(asked, nullptr);

  EXPECT_EQ(handler->Invoke(S_OK, L"1"), S_OK);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(watch.expired());
  // The only reference: the handler and its capture go with it.
  handler->AddRef();
  EXPECT_EQ(handler->Release(), 1u);
  handler.Reset();
  EXPECT_TRUE(watch.expired());
}

TEST(WebView2Handlers, NothingUnwindsIntoWebView2) {
  auto handler = make_handler<ICoreWebView2PrintCompletedHandler, IID_ICoreWebView2PrintCompletedHandler>(
      [](HRESULT, COREWEBVIEW2_PRINT_STATUS) -> HRESULT { throw std::runtime_error("boom"); });
  EXPECT_EQ(handler->Invoke(S_OK, COREWEBVIEW2_PRINT_STATUS_SUCCEEDED), E_UNEXPECTED);
}

}  // namespace
}  // namespace corvane::webview2_test
