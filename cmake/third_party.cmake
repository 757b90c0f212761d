# Header-only libraries come from Debian's packages. The MinGW build cannot
# search /usr/include (it holds glibc headers), so it sees only links to the
# header-only packages it needs.
if(CMAKE_CROSSCOMPILING)
  set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${host_headers})
  foreach(entry IN ITEMS fmt nlohmann asio asio.hpp)
    if(NOT EXISTS ${host_headers}/${entry})
      file(CREATE_LINK /usr/include/${entry} ${host_headers}/${entry} SYMBOLIC)
    endif()
  endforeach()
  add_library(corvane_json INTERFACE)
  target_include_directories(corvane_json SYSTEM INTERFACE ${host_headers})
  add_library(corvane_fmt INTERFACE)
  target_include_directories(corvane_fmt SYSTEM INTERFACE ${host_headers})
  target_compile_definitions(corvane_fmt INTERFACE FMT_HEADER_ONLY=1)
else()
  find_package(nlohmann_json 3.11 REQUIRED)
  find_package(fmt 9 REQUIRED)
  add_library(corvane_json INTERFACE)
  target_link_libraries(corvane_json INTERFACE nlohmann_json::nlohmann_json)
  # The sonames of fmt and ICU change with every release (libfmt.so.9 and
  # libicuuc.so.72 on Debian 12, other numbers on each Ubuntu LTS), so the
  # programs carry their own: fmt header-only, ICU linked in statically.
  add_library(corvane_fmt INTERFACE)
  target_link_libraries(corvane_fmt INTERFACE fmt::fmt-header-only)
  find_package(ICU 72 REQUIRED COMPONENTS uc)
  find_package(Threads REQUIRED)
  find_library(CORVANE_ICU_UC_STATIC NAMES libicuuc.a REQUIRED)
  find_library(CORVANE_ICU_DATA_STATIC NAMES libicudata.a REQUIRED)
  add_library(corvane_icu INTERFACE)
  target_include_directories(corvane_icu SYSTEM INTERFACE ${ICU_INCLUDE_DIRS})
  target_link_libraries(corvane_icu INTERFACE ${CORVANE_ICU_UC_STATIC} ${CORVANE_ICU_DATA_STATIC} ${CMAKE_DL_LIBS}
                        Threads::Threads)
  # WebKit loads the system's ICU: the program's copy stays private to it,
  # so the two never bind to each other's symbols.
  target_link_options(corvane_icu INTERFACE LINKER:--exclude-libs,libicuuc.a:libicudata.a)
endif()

if(CORVANE_TESTS OR CORVANE_BENCH)
  if(CMAKE_CROSSCOMPILING)
    # Debian ships GoogleTest's sources; build them with the cross compiler.
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  else()
    find_package(GTest REQUIRED)
  endif()
endif()

# Deployment constants reach the code through one generated header.
if(CORVANE_TRUST_TEST_CERTIFICATE)
  set(CORVANE_TRUST_TEST_CERTIFICATE_VALUE true)
else()
  set(CORVANE_TRUST_TEST_CERTIFICATE_VALUE false)
endif()
if(CORVANE_PSEUDO_TERMINAL_PORTS)
  set(CORVANE_PSEUDO_TERMINAL_PORTS_VALUE true)
else()
  set(CORVANE_PSEUDO_TERMINAL_PORTS_VALUE false)
endif()
if(WIN32)
  set(CORVANE_OS windows)
else()
  set(CORVANE_OS linux)
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/deployment.h.in
               ${CMAKE_BINARY_DIR}/generated/corvane/deployment.h @ONLY)
add_library(corvane_deployment INTERFACE)
target_include_directories(corvane_deployment INTERFACE ${CMAKE_BINARY_DIR}/generated)
