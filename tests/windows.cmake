# The Windows build's tests: the lower layers' unit tests and the Windows platform files'
# own, cross-compiled and run under Wine (CTest runs each program through
# CMAKE_CROSSCOMPILING_EMULATOR). Files that drive Linux
# programs or Linux-only facilities stay out, each with its reason.
find_package(GTest CONFIG REQUIRED)
include(GoogleTest)

set(mv_win_unsupported
  # Children: the support code starts them with fork and exec.
  support/child.cpp
  # regex.h: the Windows build matches with std::regex (support/std_regex.cpp).
  support/posix_regex.cpp
  # The network lab: Linux network namespaces.
  support/netlab.cpp
  # They start the Linux curl program.
  net/http_server_curl_test.cpp
  proto/socks5_curl_test.cpp
  # Descriptor limits (setrlimit) are a POSIX facility.
  proto/socks5_fd_limit_test.cpp
  # Process CPU time (getrusage) is a POSIX facility.
  net/loop_sparse_events_test.cpp)
list(TRANSFORM mv_win_unsupported PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)

file(GLOB mv_win_support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp)
list(REMOVE_ITEM mv_win_support ${mv_win_unsupported})
add_library(mvtestsupport STATIC ${mv_win_support})
target_include_directories(mvtestsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(mvtestsupport PUBLIC mv_control GTest::gtest GTest::gmock)
target_compile_options(mvtestsupport PUBLIC $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
target_precompile_headers(mvtestsupport PRIVATE pch.hpp)

# The lower layers' tests, and the Windows forms of the platform layer (platform_win).
foreach(name base model net proto control platform_win)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  list(REMOVE_ITEM srcs ${mv_win_unsupported})
  add_executable(test_${name} ${srcs})
  target_link_libraries(test_${name} PRIVATE mvtestsupport GTest::gtest_main)
  target_precompile_headers(test_${name} REUSE_FROM mvtestsupport)
  gtest_discover_tests(test_${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES LABELS windows
    DISCOVERY_TIMEOUT 120)
endforeach()

# The programs the platform tests start, beside the test program: one prints its arguments
# as the command line's quoting gave them, one tells what it inherited and hangs on demand.
add_executable(print_args programs_win/print_args.c)
add_executable(child_probe programs_win/child_probe.c)
add_dependencies(test_platform_win print_args child_probe)

# The client over a resource archive read from a file, as on Linux: the end-to-end test
# (scripts/windows/e2e.sh) gives it a config.json whose ports no other program holds.
add_executable(client_with_archive programs/client_with_archive.cpp)
target_link_libraries(client_with_archive PRIVATE mv_app)
