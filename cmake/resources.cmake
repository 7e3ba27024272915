# The resource archive: resources/, the deployment's public values and the pinned front-end
# packages, packed into build/resources/resources.tar and linked into the program as the library
# moravel_resources (mv::EmbeddedArchive()). See docs/resources.md.
#
# Defines for the rest of the build:
#   MV_DEPLOYMENT_BUILD_DIR   the local deployment (keys and certificates, private halves too)
#   MV_RESOURCES_TAR          the product's archive
#   MV_DOMAIN_LIST            the generated blocked-domain list, packed as data/domains.txt
#   moravel_deployment        target that (re)creates the local deployment when files are missing
#   mv_pack_resources()       packs an archive with another configuration (tests)
#   mv_add_embedded_archive() makes a library that embeds an archive

set(MV_DEPLOYMENT_BUILD_DIR ${CMAKE_BINARY_DIR}/deployment)
set(MV_RESOURCES_TAR ${CMAKE_BINARY_DIR}/resources/resources.tar)
set(MV_NPM_DIR ${CMAKE_BINARY_DIR}/npm)
set(MV_NPM_STAMP ${MV_NPM_DIR}/installed.stamp)

find_program(MV_TAR NAMES tar REQUIRED)
execute_process(COMMAND ${MV_TAR} --version OUTPUT_VARIABLE mv_tar_version ERROR_QUIET)
if(NOT mv_tar_version MATCHES "GNU tar")
  message(FATAL_ERROR "${MV_TAR} is not GNU tar, which packing the resources needs")
endif()
find_program(MV_NPM NAMES npm REQUIRED)
find_program(MV_BASH NAMES bash REQUIRED)
find_program(MV_PYTHON3 NAMES python3 REQUIRED)

# --- Local deployment ------------------------------------------------------------------------
# Made at configure time so that every target and test finds it, and again by the build if
# someone removes it. The script leaves a complete set alone, so keys change only when lost.
set(MV_DEPLOYMENT_NAMES front-ca.crt front-ca.key front.crt front.key proxy-ca.crt proxy-ca.key
                        proxy.crt proxy.key update.key update.pub origin-ca.crt origin-ca.key)
list(TRANSFORM MV_DEPLOYMENT_NAMES PREPEND ${MV_DEPLOYMENT_BUILD_DIR}/
     OUTPUT_VARIABLE MV_DEPLOYMENT_FILES)
set(mv_gen_deployment ${MV_BASH} ${CMAKE_SOURCE_DIR}/scripts/gen-deployment.sh
                      ${MV_DEPLOYMENT_BUILD_DIR})
execute_process(COMMAND ${mv_gen_deployment} RESULT_VARIABLE mv_rc)
if(NOT mv_rc EQUAL 0)
  message(FATAL_ERROR "scripts/gen-deployment.sh failed (${mv_rc})")
endif()
add_custom_command(OUTPUT ${MV_DEPLOYMENT_FILES}
  COMMAND ${mv_gen_deployment}
  COMMENT "Generating the local deployment"
  VERBATIM)
add_custom_target(moravel_deployment DEPENDS ${MV_DEPLOYMENT_FILES})

# The values packed into the product: a real deployment's directory, or the local one.
if(MORAVEL_DEPLOYMENT_DIR)
  foreach(f config.json root.crt public.pem)
    if(NOT EXISTS ${MORAVEL_DEPLOYMENT_DIR}/${f})
      message(FATAL_ERROR "MORAVEL_DEPLOYMENT_DIR=${MORAVEL_DEPLOYMENT_DIR} lacks ${f}")
    endif()
  endforeach()
  set(MV_ARCHIVE_CONFIG ${MORAVEL_DEPLOYMENT_DIR}/config.json)
  set(MV_ARCHIVE_ROOT_CRT ${MORAVEL_DEPLOYMENT_DIR}/root.crt)
  set(MV_ARCHIVE_PUBLIC_PEM ${MORAVEL_DEPLOYMENT_DIR}/public.pem)
else()
  set(MV_ARCHIVE_CONFIG ${CMAKE_SOURCE_DIR}/resources/config.json)
  set(MV_ARCHIVE_ROOT_CRT ${MV_DEPLOYMENT_BUILD_DIR}/proxy-ca.crt)
  set(MV_ARCHIVE_PUBLIC_PEM ${MV_DEPLOYMENT_BUILD_DIR}/update.pub)
endif()

# --- Front-end packages ----------------------------------------------------------------------
# Installed into the build tree from the committed lock file, only when it or package.json
# changes. npm ci checks every package against the lock's integrity hashes; install scripts are
# not run since only static files are taken.
file(MAKE_DIRECTORY ${MV_NPM_DIR})
add_custom_command(OUTPUT ${MV_NPM_STAMP}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/package.json
          ${CMAKE_SOURCE_DIR}/package-lock.json ${MV_NPM_DIR}
  COMMAND ${MV_NPM} ci --no-audit --no-fund --ignore-scripts --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${MV_NPM_STAMP}
  WORKING_DIRECTORY ${MV_NPM_DIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/package.json ${CMAKE_SOURCE_DIR}/package-lock.json
  COMMENT "Installing the front-end packages"
  VERBATIM)
add_custom_target(moravel_web_packages DEPENDS ${MV_NPM_STAMP})

# --- Blocked-domain list --------------------------------------------------------------------
# The gfwlist rules and the project's own names, merged by the script into the list's format.
set(MV_DOMAIN_LIST ${CMAKE_BINARY_DIR}/resources/domains.txt)
set(mv_domain_inputs ${CMAKE_SOURCE_DIR}/third_party/gfwlist/gfwlist.txt
                     ${CMAKE_SOURCE_DIR}/data/domains-extra.txt)
add_custom_command(OUTPUT ${MV_DOMAIN_LIST}
  COMMAND ${MV_PYTHON3} ${CMAKE_SOURCE_DIR}/scripts/make-domain-list.py ${MV_DOMAIN_LIST}
          ${mv_domain_inputs}
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/make-domain-list.py ${mv_domain_inputs}
  COMMENT "Generating the blocked-domain list"
  VERBATIM)
add_custom_target(moravel_domain_list DEPENDS ${MV_DOMAIN_LIST})

# --- Packing ---------------------------------------------------------------------------------
file(GLOB_RECURSE MV_RESOURCE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/*)
# Ninja does not notice that a dependency left the list, so the list itself is an input whose
# file changes only when a resource is added or removed.
list(JOIN MV_RESOURCE_FILES "\n" mv_resource_listing)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/resources/inputs.txt
     CONTENT "${mv_resource_listing}\n" @ONLY)

# mv_pack_resources(<archive.tar> CONFIG <file> ROOT_CRT <file> PUBLIC_PEM <file>)
# Adds the build rule for an archive of resources/, the generated domain list and the front-end
# files and the system-proxy helper (helpers/pac-cmd) with the given config.json,
# certs/root.crt and certs/public.pem. Use the archive in the same directory.
function(mv_pack_resources archive)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "CONFIG;ROOT_CRT;PUBLIC_PEM" "")
  foreach(key CONFIG ROOT_CRT PUBLIC_PEM)
    if(NOT arg_${key})
      message(FATAL_ERROR "mv_pack_resources(${archive}): ${key} is required")
    endif()
  endforeach()
  set(deployment_deps)
  foreach(f ${arg_CONFIG} ${arg_ROOT_CRT} ${arg_PUBLIC_PEM})
    if(f IN_LIST MV_DEPLOYMENT_FILES)
      set(deployment_deps moravel_deployment)
    endif()
  endforeach()
  # The tray library's entry, as the tray layer reads it (tray/install.hpp).
  if(WIN32)
    set(tray_entry systray/systray386.dll)
  else()
    set(tray_entry systray/libmoravel-tray.so)
  endif()
  add_custom_command(OUTPUT ${archive}
    COMMAND ${CMAKE_COMMAND}
            -DSOURCE_DIR=${CMAKE_SOURCE_DIR}/resources
            -DNODE_MODULES=${MV_NPM_DIR}/node_modules
            -DCONFIG=${arg_CONFIG} -DROOT_CRT=${arg_ROOT_CRT} -DPUBLIC_PEM=${arg_PUBLIC_PEM}
            -DDOMAINS=${MV_DOMAIN_LIST} -DPAC_CMD=$<TARGET_FILE:pac-cmd>
            -DTRAY_LIBRARY=$<TARGET_FILE:moravel_tray> -DTRAY_ENTRY=${tray_entry}
            -DSTAGING=${archive}.staging -DOUTPUT=${archive} -DTAR=${MV_TAR}
            -P ${CMAKE_SOURCE_DIR}/cmake/pack_resources.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/pack_resources.cmake ${CMAKE_BINARY_DIR}/resources/inputs.txt
            ${MV_RESOURCE_FILES} ${arg_CONFIG} ${arg_ROOT_CRT} ${arg_PUBLIC_PEM} ${MV_NPM_STAMP}
            ${MV_DOMAIN_LIST} moravel_web_packages moravel_domain_list ${deployment_deps}
            $<TARGET_FILE:pac-cmd> pac-cmd moravel_tray $<TARGET_FILE:moravel_tray>
    COMMENT "Packing ${archive}"
    VERBATIM)
endfunction()

# mv_add_embedded_archive(<target> <archive.tar>)
# A static library whose mv::EmbeddedArchive() returns the bytes of the archive, rebuilt when
# the archive changes.
function(mv_add_embedded_archive target archive)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}/embedded_archive.cpp)
  file(CONFIGURE OUTPUT ${source} @ONLY CONTENT [=[
#include "app/embedded_archive.hpp"
// The assembler for Windows objects knows neither .previous nor .popsection: it goes back
// to .text, where top-level code is.
#ifdef _WIN32
#define MV_RODATA ".section .rdata,\"dr\"\n"
#define MV_RODATA_END ".text\n"
#else
#define MV_RODATA ".section .rodata\n"
#define MV_RODATA_END ".previous\n"
#endif
__asm__(MV_RODATA ".balign 16\nmv_archive_begin:\n.incbin \"@archive@\"\nmv_archive_end:\n" MV_RODATA_END);
// Named for the assembler as written above (no leading underscore, which 32-bit Windows adds
// to C names).
extern "C" const std::byte mv_archive_begin[] __asm__("mv_archive_begin");
extern "C" const std::byte mv_archive_end[] __asm__("mv_archive_end");
std::span<const std::byte> mv::EmbeddedArchive() { return {mv_archive_begin, mv_archive_end}; }
]=])
  add_library(${target} STATIC ${source})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  set_source_files_properties(${source} PROPERTIES OBJECT_DEPENDS ${archive})
  add_custom_target(${target}_archive DEPENDS ${archive})
  add_dependencies(${target} ${target}_archive)
endfunction()

mv_pack_resources(${MV_RESOURCES_TAR}
  CONFIG ${MV_ARCHIVE_CONFIG} ROOT_CRT ${MV_ARCHIVE_ROOT_CRT} PUBLIC_PEM ${MV_ARCHIVE_PUBLIC_PEM})
mv_add_embedded_archive(moravel_resources ${MV_RESOURCES_TAR})

# include(CTest) comes later in the top-level list file, so the test is added once the
# directory is complete and BUILD_TESTING is known.
function(mv_add_resources_test)
  # The check reads the Linux build's helpers in the archive.
  if(BUILD_TESTING AND NOT WIN32)
    add_test(NAME resources_archive
      COMMAND ${MV_BASH} ${CMAKE_SOURCE_DIR}/scripts/check-resources-archive.sh ${MV_RESOURCES_TAR})
    set_tests_properties(resources_archive PROPERTIES LABELS unit)
  endif()
endfunction()
cmake_language(DEFER CALL mv_add_resources_test)
