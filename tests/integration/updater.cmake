# The update check and install against an https update server on loopback,
# with packages signed by the minisign tool under a key pair made per run.
find_program(CORVANE_MINISIGN minisign REQUIRED)
find_program(CORVANE_OPENSSL openssl REQUIRED)
find_program(CORVANE_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
corvane_test(updater_tests integration SOURCES updater_test.cpp LIBS corvane_shell)
target_compile_definitions(updater_tests PRIVATE
  CORVANE_MINISIGN="${CORVANE_MINISIGN}"
  CORVANE_OPENSSL="${CORVANE_OPENSSL}"
  CORVANE_PYTHON3="${CORVANE_SYSTEM_PYTHON3}"
  CORVANE_UPDATE_SERVER="${CMAKE_CURRENT_SOURCE_DIR}/update_server.py")
set_tests_properties(updater_tests PROPERTIES TIMEOUT 300)
