// The WebView2 SDK as the Windows build gets it: the header compiles with
// MinGW-w64 and carries the interface ids the backend queries by (MinGW's
// MIDL_INTERFACE attaches none), and the loader beside the program loads.
#include <windows.h>

#include <WebView2.h>

#include <gtest/gtest.h>

namespace {

TEST(WebView2Sdk, HeaderCarriesTheInterfaceIds) {
  // ICoreWebView2 {76ECEACB-0462-4D94-AC83-423A6793775E}, as the SDK's IDL declares it.
  constexpr GUID core_webview2 = {0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
  EXPECT_TRUE(IsEqualGUID(IID_ICoreWebView2, core_webview2));
  EXPECT_FALSE(IsEqualGUID(IID_ICoreWebView2Controller, IID_ICoreWebView2));
  EXPECT_FALSE(IsEqualGUID(IID_ICoreWebView2Environment, IID_ICoreWebView2));
}

TEST(WebView2Sdk, LoaderBesideTheProgramExportsTheEnvironmentFactory) {
  const HMODULE loader = LoadLibraryW(L"WebView2Loader.dll");
  ASSERT_NE(loader, nullptr) << "Windows error " << GetLastError();
  // The loader's entry point, by the signature the SDK header declares.
  using Factory = decltype(&CreateCoreWebView2EnvironmentWithOptions);
  const auto factory = reinterpret_cast<Factory>(
      reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
  EXPECT_NE(factory, nullptr);
  FreeLibrary(loader);
}

}  // namespace
