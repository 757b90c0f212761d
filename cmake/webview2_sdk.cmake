# The WebView2 SDK, from the restored NuGet package Microsoft.Web.WebView2:
# its C++ header and the loader DLL that ships beside the executable.
# Provides the target corvane_webview2_sdk, CORVANE_WEBVIEW2_HEADER and
# CORVANE_WEBVIEW2_LOADER_DLL.
set(CORVANE_WEBVIEW2_SDK "" CACHE PATH
    "Folder of the restored Microsoft.Web.WebView2 package (the one holding build/native)")
set(webview2_native ${CORVANE_WEBVIEW2_SDK}/build/native)
if(NOT EXISTS ${webview2_native}/include/WebView2.h)
  message(FATAL_ERROR
    "WebView2.h not found in CORVANE_WEBVIEW2_SDK (`${CORVANE_WEBVIEW2_SDK}`): restore the NuGet package "
    "Microsoft.Web.WebView2 and set CORVANE_WEBVIEW2_SDK to its folder (the one holding build/native/include).")
endif()
set(CORVANE_WEBVIEW2_HEADER ${webview2_native}/include/WebView2.h)
set(CORVANE_WEBVIEW2_LOADER_DLL ${webview2_native}/x64/WebView2Loader.dll)
if(NOT EXISTS ${CORVANE_WEBVIEW2_LOADER_DLL})
  message(FATAL_ERROR "WebView2Loader.dll not found at `${CORVANE_WEBVIEW2_LOADER_DLL}`")
endif()

# WebView2.h includes "EventToken.h"; MinGW-w64 ships it as eventtoken.h, and
# the file system here tells the two apart.
set(webview2_shim ${CMAKE_BINARY_DIR}/webview2-shim)
file(CONFIGURE OUTPUT ${webview2_shim}/EventToken.h CONTENT "#include <eventtoken.h>\n")

add_library(corvane_webview2_sdk INTERFACE)
# SYSTEM: the generated header's own warnings are not ours.
target_include_directories(corvane_webview2_sdk SYSTEM INTERFACE ${webview2_shim} ${webview2_native}/include)
