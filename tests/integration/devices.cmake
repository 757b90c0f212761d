# Network and serial output against real peers: loopback TCP listeners and
# pseudo-terminals (under Wine, a pseudo-terminal mapped to COM7).
if(WIN32)
  corvane_test(network_tests integration
    SOURCES network_test.cpp receipt_printer_status_test.cpp loopback_peer_win32.cpp LIBS corvane_bridge ws2_32)
  corvane_test(device_stream_network_tests integration
    SOURCES device_stream_network_test.cpp loopback_peer_win32.cpp LIBS corvane_bridge ws2_32)
else()
  corvane_test(network_tests integration
    SOURCES network_test.cpp receipt_printer_status_test.cpp loopback_peer_posix.cpp LIBS corvane_bridge)
  corvane_test(device_stream_network_tests integration
    SOURCES device_stream_network_test.cpp loopback_peer_posix.cpp LIBS corvane_bridge)
endif()

corvane_test(serial_listing_tests unit
  SOURCES ${PROJECT_SOURCE_DIR}/tests/unit/serial_listing_test.cpp LIBS corvane_bridge)

if(NOT WIN32)
  corvane_test(serial_tests integration SOURCES serial_test.cpp LIBS corvane_bridge)
  corvane_test(device_stream_tests integration SOURCES device_stream_test.cpp LIBS corvane_bridge)

  # scripts/demo's network printer and scale, on a loopback port and a pseudo-terminal.
  find_program(CORVANE_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  add_test(NAME demo_devices
           COMMAND ${CORVANE_SYSTEM_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/demo_devices_test.py
                   ${PROJECT_SOURCE_DIR}/demo/devices.py $<TARGET_FILE:corvane-demo-raster>)
  set_tests_properties(demo_devices PROPERTIES LABELS integration TIMEOUT 60)

  # The demo printer's raster receipts to PNGs (demo/demo_raster.cpp), run as devices.py runs it.
  corvane_test(demo_raster_tests integration
    SOURCES demo_raster_test.cpp LIBS corvane_raster corvane_fmt PkgConfig::CAIRO)
  target_compile_definitions(demo_raster_tests PRIVATE
    CORVANE_DEMO_RASTER="$<TARGET_FILE:corvane-demo-raster>")
  add_dependencies(demo_raster_tests corvane-demo-raster)
endif()

# Under Wine, COM7 to COM10 are socat pseudo-terminals set up by a host-side fixture.
if(WIN32 AND CORVANE_WINE)
  set(serial_wine_dir ${CMAKE_CURRENT_BINARY_DIR}/serial-wine)
  set(serial_wine_fixture ${CMAKE_CURRENT_SOURCE_DIR}/serial_wine_fixture.sh)
  corvane_test(serial_wine_tests integration SOURCES serial_wine_test.cpp LIBS corvane_bridge)
  target_compile_definitions(serial_wine_tests PRIVATE CORVANE_SERIAL_WINE_DIR="${serial_wine_dir}")
  add_test(NAME serial_wine_com7_start COMMAND ${serial_wine_fixture} start ${serial_wine_dir} ${CORVANE_WINE})
  add_test(NAME serial_wine_com7_stop COMMAND ${serial_wine_fixture} stop ${serial_wine_dir} ${CORVANE_WINE})
  set_tests_properties(serial_wine_com7_start PROPERTIES FIXTURES_SETUP serial_wine_com7 LABELS wine)
  set_tests_properties(serial_wine_com7_stop PROPERTIES FIXTURES_CLEANUP serial_wine_com7 LABELS wine)
  corvane_test(device_stream_wine_tests integration SOURCES device_stream_wine_test.cpp LIBS corvane_bridge ws2_32)
  set_tests_properties(serial_wine_tests device_stream_wine_tests PROPERTIES FIXTURES_REQUIRED serial_wine_com7)
endif()
