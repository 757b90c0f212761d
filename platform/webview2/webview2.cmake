# The platform layer on Windows: the async runtime, and the web-view
# application layer on Win32 + WebView2 (app, windows and web views, the
# command channel, print, paths, URL opener). Included by ../CMakeLists.txt.
include(${PROJECT_SOURCE_DIR}/cmake/webview2_sdk.cmake)
find_package(Threads REQUIRED)

add_library(corvane_platform_runtime STATIC runtime.cpp thread_posix.cpp)
target_include_directories(corvane_platform_runtime PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(corvane_platform_runtime PUBLIC ASIO_STANDALONE ASIO_NO_DEPRECATED)
# Asio's Windows reactor is built on Winsock.
target_link_libraries(corvane_platform_runtime PUBLIC corvane_options corvane_fmt Threads::Threads ws2_32 mswsock)

add_library(corvane_platform STATIC
  channel.cpp
  paths.cpp
  webview2/app.cpp
  webview2/channel.cpp
  webview2/com.cpp
  webview2/navigation.cpp
  webview2/opener.cpp
  webview2/paths.cpp
  webview2/print.cpp
  webview2/window.cpp
)
target_include_directories(corvane_platform PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(corvane_platform
  PUBLIC corvane_options corvane_base corvane_webview2_sdk
  PRIVATE ole32 shell32 user32 gdi32 uuid windowscodecs)

# Programs built on the platform ship the loader beside them; tests fake the header's interfaces.
set(CORVANE_WEBVIEW2_LOADER_DLL ${CORVANE_WEBVIEW2_LOADER_DLL} PARENT_SCOPE)
set(CORVANE_WEBVIEW2_HEADER ${CORVANE_WEBVIEW2_HEADER} PARENT_SCOPE)
