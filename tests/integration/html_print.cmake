# HTML printing for real: hidden WebKitGTK windows on a private Xvfb or Weston
# (each test process starts its own) printing into a private cupsd whose PDF queue
# keeps each job apart, with poppler's tools reading the PDFs back. One CTest
# entry per test, each in a process of its own: job numbers count from 1.
include(GoogleTest)
set(html_print_cupsd_dir ${CMAKE_CURRENT_BINARY_DIR}/cupsd-html)
corvane_cupsd_fixture(cupsd_html ${html_print_cupsd_dir} --pdf)

add_executable(html_print_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/html_print_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform_test_support.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/loopback_peer_posix.cpp)
target_link_libraries(html_print_tests PRIVATE corvane_shell GTest::gtest GTest::gmock)
target_compile_definitions(html_print_tests PRIVATE
  CORVANE_TEST_CUPS_DIR="${html_print_cupsd_dir}"
  CORVANE_BRIDGE_CLI="$<TARGET_FILE:corvane-bridge>"
  CORVANE_DEMO_RASTER="$<TARGET_FILE:corvane-demo-raster>")
# The demo printer's PNGs of the raster receipts the tests send.
add_dependencies(html_print_tests corvane-bridge corvane-demo-raster)
set(html_print_test_environment "")
if(CORVANE_SANITIZE)
  # GTK, fontconfig and WebKit keep allocations for the life of the process.
  set(html_print_test_environment "ASAN_OPTIONS=detect_leaks=0")
endif()
# The capture folder is shared: one test at a time.
gtest_discover_tests(html_print_tests
  DISCOVERY_MODE PRE_TEST
  TEST_PREFIX html_print.
  PROPERTIES LABELS integration TIMEOUT 300 FIXTURES_REQUIRED cupsd_html RESOURCE_LOCK cupsd_html
             ENVIRONMENT "${html_print_test_environment}")
# The print window's layout on Wayland too (a headless Weston per test process).
gtest_discover_tests(html_print_tests
  DISCOVERY_MODE PRE_TEST
  TEST_PREFIX html_print.wayland.
  TEST_FILTER "HtmlPrintPages.*:HtmlPrint.PrintsEachPaperIntoAPdfQueue:HtmlPrint.AReceiptIsLaidOutAtThePapersWidthWhateverTheFontScale:HtmlPrintSnapshot.RendersACssInchAsDpiDots"
  PROPERTIES LABELS integration TIMEOUT 300 FIXTURES_REQUIRED cupsd_html RESOURCE_LOCK cupsd_html
             ENVIRONMENT "${html_print_test_environment};CORVANE_TEST_DISPLAY=wayland")

# WebKitGTK zooms pages by the desktop's font scale, which GTK reads once per
# process: the receipt's width and height, and a snapshot's dots, again at 1.5
# and at 2.
foreach(scale 1.5 2)
  foreach(test HtmlPrint.AReceiptIsLaidOutAtThePapersWidthWhateverTheFontScale
               HtmlPrintSnapshot.RendersACssInchAsDpiDots)
    set(test_name html_print.${test}.at_${scale})
    add_test(NAME ${test_name} COMMAND html_print_tests --gtest_filter=${test})
    set(scaled_environment ${html_print_test_environment})
    list(APPEND scaled_environment GDK_DPI_SCALE=${scale})
    set_tests_properties(${test_name} PROPERTIES LABELS integration TIMEOUT 300 FIXTURES_REQUIRED cupsd_html
                                                RESOURCE_LOCK cupsd_html ENVIRONMENT "${scaled_environment}")
  endforeach()
endforeach()
