# The printer backend against a private cupsd (cupsd.sh): libcups in the Linux
# build, Wine's spooler (which prints through libcups) in the Windows build.
set(cupsd_script ${CMAKE_CURRENT_SOURCE_DIR}/cupsd.sh)
set(cupsd_dir ${CMAKE_CURRENT_BINARY_DIR}/cupsd)
set(printer_label integration)
if(CMAKE_CROSSCOMPILING)
  set(printer_label wine)
endif()

# corvane_cupsd_fixture(FIXTURE DIR [start options]): a cupsd running while the
# tests that require FIXTURE run.
function(corvane_cupsd_fixture fixture dir)
  add_test(NAME ${fixture}_start COMMAND ${cupsd_script} start ${dir} ${ARGN})
  add_test(NAME ${fixture}_stop COMMAND ${cupsd_script} stop ${dir})
  set_tests_properties(${fixture}_start PROPERTIES FIXTURES_SETUP ${fixture} LABELS ${printer_label})
  set_tests_properties(${fixture}_stop PROPERTIES FIXTURES_CLEANUP ${fixture} LABELS ${printer_label})
endfunction()
corvane_cupsd_fixture(cupsd ${cupsd_dir})

corvane_test(printers_tests ${printer_label} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/printers_test.cpp LIBS corvane_bridge)
# The tests compare capture files and job lists: one test binary at a time.
set_tests_properties(printers_tests PROPERTIES FIXTURES_REQUIRED cupsd RESOURCE_LOCK cupsd)

if(CMAKE_CROSSCOMPILING)
  # Wine's Z: drive is the Unix root. Wine converts names from CUPS by the
  # locale's character set, so the locale must be UTF-8 for "corvane-café".
  set_tests_properties(printers_tests PROPERTIES ENVIRONMENT
    "CUPS_SERVER=${cupsd_dir}/cups.sock;CORVANE_TEST_CAPTURE_DIR=Z:${cupsd_dir}/captured;LANG=C.UTF-8")
else()
  corvane_cupsd_fixture(cupsd_empty ${CMAKE_CURRENT_BINARY_DIR}/cupsd-empty --empty)
  find_package(Cups REQUIRED)
  corvane_test(printers_cups_tests integration
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/printers_cups_test.cpp LIBS corvane_bridge Cups::Cups)
  set_tests_properties(printers_cups_tests PROPERTIES
    FIXTURES_REQUIRED "cupsd;cupsd_empty" RESOURCE_LOCK cupsd
    ENVIRONMENT "CORVANE_TEST_CUPS_DIR=${cupsd_dir};CORVANE_TEST_EMPTY_CUPS_SERVER=${CMAKE_CURRENT_BINARY_DIR}/cupsd-empty/cups.sock")
  # The user's own printer choices (lpoptions, LPDEST, PRINTER) must not leak in.
  foreach(test IN ITEMS printers_tests printers_cups_tests)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
      "CUPS_SERVER=${cupsd_dir}/cups.sock;CORVANE_TEST_CAPTURE_DIR=${cupsd_dir}/captured;HOME=${cupsd_dir}/home-empty")
    set_property(TEST ${test} PROPERTY ENVIRONMENT_MODIFICATION "LPDEST=unset:;PRINTER=unset:")
  endforeach()
endif()

if(NOT CMAKE_CROSSCOMPILING)
  # The support report: the private cupsd's queues and the update peers'
  # https server as a panel origin (updater_platform.cmake).
  corvane_test(support_report_tests integration
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/support_report_test.cpp LIBS corvane_shell)
  set_tests_properties(support_report_tests PROPERTIES
    FIXTURES_REQUIRED "cupsd;update_peers" RESOURCE_LOCK cupsd
    ENVIRONMENT "CUPS_SERVER=${cupsd_dir}/cups.sock;CORVANE_TEST_UPDATE_PEERS=${CMAKE_CURRENT_BINARY_DIR}/update-peers;HOME=${cupsd_dir}/home-empty")
  set_property(TEST support_report_tests PROPERTY ENVIRONMENT_MODIFICATION "LPDEST=unset:;PRINTER=unset:")
endif()
