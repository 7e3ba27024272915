# The Windows build's libraries, cross-built by scripts/windows/build-deps.sh into
# MORAVEL_WINDOWS_DEPS: the same targets as the Linux build's find_package calls give, all
# static, so the programs need no DLL beside them.
set(MORAVEL_WINDOWS_DEPS "" CACHE PATH "Cross-built libraries (scripts/windows/build-deps.sh)")
if(NOT EXISTS "${MORAVEL_WINDOWS_DEPS}/complete")
  message(FATAL_ERROR "MORAVEL_WINDOWS_DEPS=${MORAVEL_WINDOWS_DEPS} holds no complete set of "
                      "cross-built libraries; scripts/build-windows.sh makes one")
endif()
set(mv_deps_include ${MORAVEL_WINDOWS_DEPS}/include)
set(mv_deps_lib ${MORAVEL_WINDOWS_DEPS}/lib)

add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${mv_deps_lib}/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${mv_deps_include}
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;user32;advapi32;bcrypt")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION ${mv_deps_lib}/libssl.a
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

add_library(BZip2::BZip2 STATIC IMPORTED)
set_target_properties(BZip2::BZip2 PROPERTIES
  IMPORTED_LOCATION ${mv_deps_lib}/libbz2.a
  INTERFACE_INCLUDE_DIRECTORIES ${mv_deps_include})

# Debian's headers, reached through links in the include directory: the rest of the host's
# /usr/include must stay out of the cross compiler's sight.
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${mv_deps_include}
  # Asio's sockets and its Windows extensions.
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${mv_deps_include})
# Debian's fmt library is built for Linux; its header-only form compiles here.
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${mv_deps_include}
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)

find_package(Threads REQUIRED)
list(PREPEND CMAKE_PREFIX_PATH ${MORAVEL_WINDOWS_DEPS})
find_package(GTest CONFIG REQUIRED)

# Windows 7 and later; the C++ runtime, libgcc and winpthreads linked in.
# The C runtime's localtime_r and gmtime_r come with the POSIX thread-safe functions.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 NOMINMAX _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
# Asio's and Beast's templates give objects more sections than plain COFF holds.
add_compile_options(-Wa,-mbig-obj)
add_link_options(-static)
