corvane_test(runtime_tests unit SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/runtime_test.cpp LIBS corvane_runtime)
