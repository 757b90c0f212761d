# The command-line companion, in process and as a black box (under Wine in the Windows build).
if(WIN32)
  corvane_test(bridge_cli_tests unit SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bridge_cli_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/loopback_peer_win32.cpp LIBS corvane_bridge_cli ws2_32)
else()
  corvane_test(bridge_cli_tests unit SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bridge_cli_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/loopback_peer_posix.cpp LIBS corvane_bridge_cli)
endif()

# corvane_cli_check(NAME STATUS REGEX ARGS...): runs corvane-bridge and checks its
# exit status and that standard output + error match REGEX.
function(corvane_cli_check name status regex)
  set(label integration)
  if(CMAKE_CROSSCOMPILING)
    set(label wine)
  endif()
  add_test(NAME cli_${name}
           COMMAND ${CMAKE_COMMAND} -DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR} -DPROGRAM=$<TARGET_FILE:corvane-bridge>
                   -DEXPECT_STATUS=${status} -DEXPECT_OUTPUT=${regex} "-DARGS=${ARGN}"
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/expect_run.cmake)
  # Wine turns the command line into UTF-16 by the locale's character set.
  set_tests_properties(cli_${name} PROPERTIES LABELS ${label} ENVIRONMENT LANG=C.UTF-8)
endfunction()

if(WIN32)
  set(os windows)
else()
  set(os linux)
endif()
corvane_cli_check(help 0 "Usage:.*Exit status.*print_raw" --help)
corvane_cli_check(bridge_info 0 "^{\"version\":\"${PROJECT_VERSION}\",\"os\":\"${os}\",\"pos\":\\[\\]}\n$" bridge_info)
corvane_cli_check(pos_cancel 1 "^{\"code\":\"unsupported\",\"message\":\"no POS adapter is installed\"}\n$" pos_cancel)
corvane_cli_check(unknown_command 2 "^corvane-bridge: unknown command `print` \\(see corvane-bridge --help\\)\n$" print)
corvane_cli_check(arguments_not_object 2 "must be a JSON object" print_raw "[1]")
corvane_cli_check(device_listen_validation 1 "argument `framing.length`: must be between 1 and 65536, got 0"
                  device_listen "{\"target\":{\"kind\":\"network\",\"host\":\"127.0.0.1\"},\"framing\":{\"length\":0}}")
corvane_cli_check(print_raw_validation 1 "argument `target.kind`: unknown kind `usb`"
                  print_raw "{\"target\":{\"kind\":\"usb\"},\"data\":\"QQ==\"}")
corvane_cli_check(device_exchange_validation 1 "argument `read.max`: must be between 1 and 65536, got 0"
                  device_exchange "{\"target\":{\"kind\":\"network\",\"host\":\"127.0.0.1\"},\"data\":\"\",\"read\":{\"max\":0}}")
corvane_cli_check(non_ascii_argument 1 "no POS adapter `терминал`"
                  pos_pay "{\"adapter\":\"терминал\",\"amountRial\":5,\"reference\":\"r\"}")

# 2 MiB of print_raw data through a pipe and from a file to a loopback printer.
find_program(CORVANE_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
add_test(NAME cli_large_input
         COMMAND ${CORVANE_SYSTEM_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/cli_large_input.py
                 ${CMAKE_CURRENT_BINARY_DIR}/cli-large-input ${CMAKE_CROSSCOMPILING_EMULATOR}
                 $<TARGET_FILE:corvane-bridge>)
if(CMAKE_CROSSCOMPILING)
  set_tests_properties(cli_large_input PROPERTIES LABELS wine)
else()
  set_tests_properties(cli_large_input PROPERTIES LABELS integration)
endif()
