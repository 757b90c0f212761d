# The updater's platform layer against shared peers (update_peers.sh, started
# once per run): the minisign verifier and the HTTPS client on both platforms;
# on Windows, under Wine, also the whole update down to the installer's start.
find_program(CORVANE_MINISIGN minisign REQUIRED)
find_program(CORVANE_OPENSSL openssl REQUIRED)
find_program(CORVANE_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

set(update_peers_dir ${CMAKE_CURRENT_BINARY_DIR}/update-peers)
set(update_peers_label integration)
if(CMAKE_CROSSCOMPILING)
  # Wine refuses IP-address names in certificates: the server gets a host name
  # on 127.0.0.1 in /etc/hosts. Wine's Z: drive is the Unix root.
  set(update_peers_name corvane-updates.test)
  set(update_peers_env "CORVANE_TEST_UPDATE_PEERS=Z:${update_peers_dir}")
  set(update_peers_label wine)
else()
  set(update_peers_name "")
  set(update_peers_env "CORVANE_TEST_UPDATE_PEERS=${update_peers_dir}")
endif()
set(update_peers_script ${CMAKE_CURRENT_SOURCE_DIR}/update_peers.sh)
add_test(NAME update_peers_start
         COMMAND ${CMAKE_COMMAND} -E env CORVANE_MINISIGN=${CORVANE_MINISIGN} CORVANE_OPENSSL=${CORVANE_OPENSSL}
                 CORVANE_PYTHON3=${CORVANE_SYSTEM_PYTHON3} ${update_peers_script} start ${update_peers_dir} ${update_peers_name})
add_test(NAME update_peers_stop COMMAND ${update_peers_script} stop ${update_peers_dir})
set_tests_properties(update_peers_start PROPERTIES FIXTURES_SETUP update_peers LABELS ${update_peers_label})
set_tests_properties(update_peers_stop PROPERTIES FIXTURES_CLEANUP update_peers LABELS ${update_peers_label})

set(update_peer_tests minisign_tests http_client_tests)
corvane_test(minisign_tests integration SOURCES minisign_test.cpp LIBS corvane_updater corvane_base)
corvane_test(http_client_tests integration SOURCES http_client_test.cpp LIBS corvane_updater)
if(WIN32)
  # msiexec's stand-in, found by the tests through the process launcher's seam.
  add_executable(msiexec_stand_in msiexec_stand_in.cpp)
  target_link_libraries(msiexec_stand_in PRIVATE corvane_options corvane_base)
  set_target_properties(msiexec_stand_in PROPERTIES
    OUTPUT_NAME msiexec RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/stand-ins)
  corvane_test(updater_install_tests integration SOURCES updater_install_test.cpp LIBS corvane_updater
               corvane_shell corvane_system advapi32 shell32 ole32)
  add_dependencies(updater_install_tests msiexec_stand_in)
  corvane_ship_webview2_loader(updater_install_tests)
  list(APPEND update_peer_tests updater_install_tests)
endif()
foreach(test IN LISTS update_peer_tests)
  corvane_ship_updater_dlls(${test})
  set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED update_peers ENVIRONMENT "${update_peers_env}")
endforeach()
