# The web-view application layer on Win32 + WebView2 (app, windows and web
# views, the command channel, print, paths, URL opener), on the SDK that
# cmake/webview2.cmake finds. Included by ../CMakeLists.txt on Windows.
add_library(corvane_platform STATIC
  app.cpp
  channel.cpp
  paths.cpp
  window.cpp
  web_policy.cpp
  webview2/app.cpp
  webview2/channel.cpp
  webview2/com.cpp
  webview2/guards.cpp
  webview2/navigation.cpp
  webview2/network_watch.cpp
  webview2/opener.cpp
  webview2/page_process.cpp
  webview2/engine.cpp
  webview2/paths.cpp
  webview2/print.cpp
  webview2/wic.cpp
  webview2/window.cpp
)
target_include_directories(corvane_platform PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(corvane_platform
  PUBLIC corvane_options corvane_base corvane_raster corvane_webview2
  PRIVATE ole32 shell32 user32 gdi32 uuid windowscodecs crypt32)

# A start-up failure that no one reads on standard error is shown in a
# message box too; never in test builds, which must not stop for one.
if(NOT CORVANE_TESTS)
  target_compile_definitions(corvane_platform PRIVATE CORVANE_STARTUP_MESSAGE_BOX)
endif()

# corvane_ship_webview2_loader(TARGET): copies WebView2Loader.dll beside
# TARGET's executable after each build; the program loads it from there.
function(corvane_ship_webview2_loader target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CORVANE_WEBVIEW2_LOADER} $<TARGET_FILE_DIR:${target}>)
endfunction()
