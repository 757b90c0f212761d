# The platform layer under a private Xvfb (each test process starts its own),
# with pages on loopback HTTP. One CTest entry per test: each runs in a
# process of its own, so GTK state never leaks from one test into another.
include(GoogleTest)
add_executable(platform_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/platform_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform_test_support.cpp)
target_link_libraries(platform_tests PRIVATE corvane_platform GTest::gtest GTest::gmock)
set(platform_test_environment "")
if(CORVANE_SANITIZE)
  # GTK, fontconfig and WebKit keep allocations for the life of the process.
  set(platform_test_environment "ASAN_OPTIONS=detect_leaks=0")
endif()
gtest_discover_tests(platform_tests
  DISCOVERY_MODE PRE_TEST
  TEST_PREFIX platform.
  PROPERTIES LABELS e2e TIMEOUT 180 ENVIRONMENT "${platform_test_environment}")
# The same windows on Wayland (a headless Weston per test process), but for
# the tests that drive or read them through X11 tools (xdotool, xprop).
gtest_discover_tests(platform_tests
  DISCOVERY_MODE PRE_TEST
  TEST_PREFIX platform.wayland.
  TEST_FILTER "PlatformTest.*-PlatformTest.OnlyAGestureInTheTopDocumentAsksForANewWindow:PlatformTest.WindowDeclaresTitleSizeAndMinimumSize"
  PROPERTIES LABELS e2e TIMEOUT 180 ENVIRONMENT "${platform_test_environment};CORVANE_TEST_DISPLAY=wayland")

# The private print folder and files, on the real file system.
corvane_test(private_file_tests integration SOURCES private_file_test.cpp LIBS corvane_system)
