# The settings record and file, and the embedded language and voice catalog.
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET GLOBAL glib-2.0)

vx_module(desktop_settings
  SOURCES settings.cpp catalog.cpp
  DEPS vx_base PkgConfig::GLIB)
vx_desktop_embed(vx_desktop_settings ${CMAKE_CURRENT_SOURCE_DIR}/soniox-catalog.json built_in_catalog_document)

vx_add_test(desktop_settings_tests LABELS unit
  SOURCES tests/settings_test.cpp tests/settings_file_test.cpp tests/catalog_test.cpp
  DEPS vx_desktop_settings)
vx_add_bench(desktop_settings_bench SOURCES bench/settings_bench.cpp DEPS vx_desktop_settings)

# The settings reader under libFuzzer. g++ has no libFuzzer, so the fuzzer is built by calling clang++
# directly on the few sources it needs (clang 19 or later: older ones lack std::expected).
# Without such a clang the fuzzer is left out. fuzz/run_fuzz.sh runs it (scripts/bench does).
find_program(VX_FUZZ_CXX NAMES clang++-19 clang++-20 clang++-21 DOC "clang++ with libFuzzer, for fuzz targets")
if(VX_FUZZ_CXX)
  set(fuzz_sources
    ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/settings_fuzz.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/settings.cpp
    ${PROJECT_SOURCE_DIR}/base/json.cpp
    ${PROJECT_SOURCE_DIR}/base/error.cpp
    ${PROJECT_SOURCE_DIR}/base/atomic_file.cpp)
  file(GLOB fuzz_headers ${PROJECT_SOURCE_DIR}/base/*.hpp ${CMAKE_CURRENT_SOURCE_DIR}/settings.hpp)
  set(fuzzer ${CMAKE_CURRENT_BINARY_DIR}/fuzz/settings_fuzz)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fuzz)
  add_custom_command(OUTPUT ${fuzzer}
    COMMAND ${VX_FUZZ_CXX} -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined -I${PROJECT_SOURCE_DIR} ${GLIB_CFLAGS}
            ${fuzz_sources} ${GLIB_LDFLAGS} -o ${fuzzer}
    DEPENDS ${fuzz_sources} ${fuzz_headers}
    COMMENT "Building the settings fuzzer with ${VX_FUZZ_CXX}"
    VERBATIM COMMAND_EXPAND_LISTS)
  add_custom_target(desktop_settings_fuzz ALL DEPENDS ${fuzzer})
else()
  message(STATUS "No clang++ 19 or later: the settings fuzzer is not built")
endif()
