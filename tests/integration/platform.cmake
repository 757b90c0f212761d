# The platform layer under a private Xvfb (each test process starts its own),
# with pages on loopback HTTP. One CTest entry per test: each runs in a
# process of its own, so GTK state never leaks from one test into another.
include(GoogleTest)
add_executable(platform_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/platform_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform_test_support.cpp)
target_link_libraries(platform_tests PRIVATE corvane_platform GTest::gtest GTest::gmock)
gtest_discover_tests(platform_tests
  DISCOVERY_MODE PRE_TEST
  TEST_PREFIX platform.
  PROPERTIES LABELS e2e TIMEOUT 180)
