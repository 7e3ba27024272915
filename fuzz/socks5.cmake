# The SOCKS5 readers over arbitrary bytes (included from fuzz/CMakeLists.txt, which sets
# MV_SRC, MV_FUZZ_FLAGS and MV_FUZZ_DEFS):
#   ninja -C build-fuzz socks5_fuzz && build-fuzz/fuzz/socks5_fuzz -max_total_time=60
add_executable(socks5_fuzz ${CMAKE_CURRENT_LIST_DIR}/socks5_fuzz.cpp
  ${MV_SRC}/proto/socks5_codec.cpp ${MV_SRC}/proto/socks5_auth.cpp ${MV_SRC}/net/conn.cpp
  ${MV_SRC}/net/host_port.cpp ${MV_SRC}/base/printf.cpp ${MV_SRC}/base/error.cpp
  ${MV_SRC}/base/loop.cpp)
target_include_directories(socks5_fuzz PRIVATE ${MV_SRC})
target_link_libraries(socks5_fuzz PRIVATE Boost::headers OpenSSL::SSL OpenSSL::Crypto
                      Threads::Threads)
target_compile_options(socks5_fuzz PRIVATE ${MV_FUZZ_FLAGS} ${MV_FUZZ_DEFS})
target_link_options(socks5_fuzz PRIVATE ${MV_FUZZ_FLAGS})
