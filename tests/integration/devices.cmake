# Network and serial output against real peers: loopback TCP listeners and
# pseudo-terminals (under Wine, a pseudo-terminal mapped to COM7).
if(WIN32)
  corvane_test(network_tests integration
    SOURCES network_test.cpp loopback_peer_win32.cpp LIBS corvane_bridge ws2_32)
else()
  corvane_test(network_tests integration
    SOURCES network_test.cpp loopback_peer_posix.cpp LIBS corvane_bridge)
endif()

corvane_test(serial_listing_tests unit
  SOURCES ${PROJECT_SOURCE_DIR}/tests/unit/serial_listing_test.cpp LIBS corvane_bridge)

if(NOT WIN32)
  corvane_test(serial_tests integration SOURCES serial_test.cpp LIBS corvane_bridge)
endif()
