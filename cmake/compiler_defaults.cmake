# Language level, default build type and compiler cache, shared by the main project and the
# fuzz project (fuzz/), which clang builds on its own.
set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()
# Line tables only (-g1): backtraces and sanitizer reports keep their files and lines, and the
# compiler writes a fraction of the debug information that Asio's and Beast's templates
# produce, which took about half of every compile. The sanitizer build is for finding
# faults, not for speed: -O1 is what the sanitizers' authors advise and compiles faster still.
if(MORAVEL_SANITIZE OR MORAVEL_TSAN)
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
else()
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
endif()

# A clean clone in another folder reuses the objects of an earlier build on the same machine:
# paths below the source folder are made relative for the cache's key (base_dir), the build
# folder is left out of it (hash_dir), and the same paths are mapped in what the compiler
# writes, so a cached object is byte for byte what a cold build of this folder makes.
# The precompiled header's own checks stay on: a header that changed misses the cache.
# The folder is the project's root, also for the fuzz project, whose sources lie beside it.
get_filename_component(mv_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(mv_ccache ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${mv_root} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${mv_ccache})
  set(CMAKE_C_COMPILER_LAUNCHER ${mv_ccache})
endif()
add_compile_options(-ffile-prefix-map=${mv_root}/=)

# GCC 12 reports -Wmismatched-new-delete at the end of every coroutine: Asio's awaitable
# frames pair their own class operator new and delete (a recycling allocator), which GCC 12
# takes for a mismatch. Turned off for this compiler only, and no other warning with it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
endif()
