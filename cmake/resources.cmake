# Packs resources/ into build/resources/resources.tar and links it into the program
# as the library moravel_resources (EmbeddedArchive()).
set(MV_DEPLOYMENT_BUILD_DIR ${CMAKE_BINARY_DIR}/deployment)
set(MV_RESOURCES_TAR ${CMAKE_BINARY_DIR}/resources/resources.tar)
file(GLOB_RECURSE MV_RESOURCE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/*)
add_custom_command(OUTPUT ${MV_RESOURCES_TAR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/resources
  COMMAND tar --format=ustar --owner=0 --group=0 --numeric-owner --mode=0 --mtime=@0
          -C ${CMAKE_SOURCE_DIR}/resources -cf ${MV_RESOURCES_TAR} .
  DEPENDS ${MV_RESOURCE_FILES}
  VERBATIM)
file(WRITE ${CMAKE_BINARY_DIR}/resources/embedded_archive.cpp.in [=[
#include "app/embedded_archive.hpp"
__asm__(".section .rodata\n.balign 16\nmv_archive_begin:\n.incbin \"@MV_RESOURCES_TAR@\"\nmv_archive_end:\n.previous\n");
extern "C" const std::byte mv_archive_begin[];
extern "C" const std::byte mv_archive_end[];
std::span<const std::byte> mv::EmbeddedArchive() { return {mv_archive_begin, mv_archive_end}; }
]=])
configure_file(${CMAKE_BINARY_DIR}/resources/embedded_archive.cpp.in
               ${CMAKE_BINARY_DIR}/resources/embedded_archive.cpp @ONLY)
add_library(moravel_resources STATIC ${CMAKE_BINARY_DIR}/resources/embedded_archive.cpp)
target_include_directories(moravel_resources PRIVATE ${CMAKE_SOURCE_DIR}/src)
set_source_files_properties(${CMAKE_BINARY_DIR}/resources/embedded_archive.cpp
  PROPERTIES OBJECT_DEPENDS ${MV_RESOURCES_TAR})
