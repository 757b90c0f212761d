# The WebView2 SDK for the Windows build: NuGet's Microsoft.Web.WebView2 at the
# version cmake/webview2/webview2.csproj pins, restored by scripts/setup into
# build/nuget (NuGet's package layout, the same as its global packages folder).
# Gives the target corvane_webview2 (WebView2.h) and CORVANE_WEBVIEW2_LOADER
# (the x64 WebView2Loader.dll, shipped beside the executable) and
# CORVANE_WEBVIEW2_HEADER (WebView2.h, whose interfaces the tests fake).
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/webview2/webview2.csproj webview2_line
     REGEX "Include=\"Microsoft\\.Web\\.WebView2\"")
if(NOT webview2_line MATCHES "Version=\"\\[([0-9.]+)\\]\"")
  message(FATAL_ERROR "cmake/webview2/webview2.csproj pins no exact version of Microsoft.Web.WebView2")
endif()
set(CORVANE_WEBVIEW2_VERSION ${CMAKE_MATCH_1})
set(CORVANE_NUGET_PACKAGES ${PROJECT_SOURCE_DIR}/build/nuget
    CACHE PATH "A NuGet packages folder holding Microsoft.Web.WebView2 (scripts/setup restores it into build/nuget)")

set(webview2_native ${CORVANE_NUGET_PACKAGES}/microsoft.web.webview2/${CORVANE_WEBVIEW2_VERSION}/build/native)
set(CORVANE_WEBVIEW2_LOADER ${webview2_native}/x64/WebView2Loader.dll)
set(CORVANE_WEBVIEW2_HEADER ${webview2_native}/include/WebView2.h)
if(NOT EXISTS ${webview2_native}/include/WebView2.h OR NOT EXISTS ${CORVANE_WEBVIEW2_LOADER})
  message(FATAL_ERROR
    "The WebView2 SDK ${CORVANE_WEBVIEW2_VERSION} is not in ${webview2_native} "
    "(build/native/include/WebView2.h and build/native/x64/WebView2Loader.dll). "
    "Run scripts/setup, which restores the NuGet package Microsoft.Web.WebView2 with the dotnet command, "
    "or set CORVANE_NUGET_PACKAGES to a NuGet packages folder that holds that version.")
endif()

# WebView2.h includes "EventToken.h"; MinGW-w64 ships it as eventtoken.h,
# which a case-sensitive file system does not find under the other name.
set(webview2_forward ${CMAKE_BINARY_DIR}/webview2-forward)
file(CONFIGURE OUTPUT ${webview2_forward}/EventToken.h
     CONTENT "// Generated: WebView2.h's spelling of MinGW-w64's header.\n#include <eventtoken.h>\n")

add_library(corvane_webview2 INTERFACE)
# A system include path: the SDK's MSVC pragmas are not our warnings.
target_include_directories(corvane_webview2 SYSTEM INTERFACE ${webview2_native}/include ${webview2_forward})
