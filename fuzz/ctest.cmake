# The fuzz tests of the main build (label fuzz): one shared step configures and builds the
# libFuzzer targets with clang++-16 in a sub-build, then each target runs for a few seconds.
# Without clang++-16 every one of them reports itself skipped.
set(MV_FUZZ_BUILD_DIR ${CMAKE_BINARY_DIR}/fuzz-build)
set(MV_FUZZ_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/fuzz.sh)

add_test(NAME fuzz_build COMMAND ${MV_BASH} ${MV_FUZZ_SCRIPT} build ${MV_FUZZ_BUILD_DIR})
# The build takes minutes on a small machine and uses what cores ninja finds.
set_tests_properties(fuzz_build PROPERTIES
  LABELS fuzz FIXTURES_SETUP mv_fuzz_targets SKIP_RETURN_CODE 77 TIMEOUT 3600 PROCESSORS 2)

foreach(target tar_fuzz shadow_fuzz socks5_fuzz mux_fuzz template_fuzz bspatch_fuzz
               http_request_fuzz http_response_fuzz appdata_fuzz ctrl_reply_fuzz meek_response_fuzz)
  add_test(NAME ${target}
    COMMAND ${MV_BASH} ${MV_FUZZ_SCRIPT} run ${MV_FUZZ_BUILD_DIR} ${target} 5)
  set_tests_properties(${target} PROPERTIES
    LABELS fuzz FIXTURES_REQUIRED mv_fuzz_targets SKIP_RETURN_CODE 77 TIMEOUT 120)
endforeach()
