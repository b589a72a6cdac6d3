# Helpers shared by every module's CMakeLists.txt.

set(VX_SANITIZE "" CACHE STRING "Sanitizers for this build dir, e.g. address,undefined or thread")
if(VX_SANITIZE)
  # Line tables are all a sanitizer's report needs, and compile much faster than full debug info.
  add_compile_options(-fsanitize=${VX_SANITIZE} -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=${VX_SANITIZE})
  if(VX_SANITIZE MATCHES "thread")
    # Asio's fences are fine; g++ only warns that TSan cannot see them.
    add_compile_options(-Wno-tsan)
  endif()
endif()

add_library(vx_warnings INTERFACE)
target_compile_options(vx_warnings INTERFACE -Wall -Wextra -Werror
  # g++ 12's optimiser reports false overlaps and overflows inside libstdc++ strings; keep them
  # visible but not fatal in optimised builds.
  $<$<NOT:$<CONFIG:Debug>>:-Wno-error=restrict -Wno-error=array-bounds -Wno-error=stringop-overflow -Wno-error=stringop-overread -Wno-error=mismatched-new-delete -Wno-mismatched-new-delete>)

# vx_module(NAME SOURCES a.cpp ... DEPS lib ...)
# Declares the library vx_NAME; without sources it is an interface (header-only) library.
function(vx_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(vx_${name} ${ARG_SOURCES})
    target_include_directories(vx_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(vx_${name} PUBLIC ${ARG_DEPS} PRIVATE vx_warnings)
  else()
    add_library(vx_${name} INTERFACE)
    target_include_directories(vx_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(vx_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# vx_add_test(NAME LABELS unit|integration|slow ... SOURCES ... DEPS ... [TIMEOUT s])
# One GoogleTest binary; its tests appear in CTest as NAME.Suite.Case with the given labels.
function(vx_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS;SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABELS)
    message(FATAL_ERROR "vx_add_test(${name}): LABELS is required")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # Every test binary may use the shared test support in testing/support.hpp.
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} vx_test_support GTest::gtest_main GTest::gmock vx_warnings)
  # The labels pass through several list expansions on their way into the generated test file;
  # escaped this deep, "unit;slow" arrives there as one value.
  string(REPLACE ";" "\\\\\\\\\\\\\\\\;" labels "${ARG_LABELS}")
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

# vx_add_bench(NAME SOURCES ... DEPS ...)
# Benchmarks land in <build>/bench/, where scripts/bench runs every one of them.
function(vx_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} vx_test_support benchmark::benchmark_main vx_warnings)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# vx_add_fuzz(NAME SOURCES harness.cpp sources... [FLAGS compile/link flags...] [ARGS fuzzer arguments...]
#             [TEST_SECONDS s DEPS lib ...])
# A libFuzzer target in <build>/fuzz/NAME, built by clang++ (g++ has no libFuzzer) straight from the
# harness and the few sources it exercises, with AddressSanitizer and UBSan; <build>/fuzz/NAME.args holds
# its ARGS (a dictionary, seed folders, limits) for scripts/fuzz. Without clang++ 19 or later (older
# ones lack std::expected) it is left out. With TEST_SECONDS the harness, whose own main() then mutates
# inputs by itself, is also built by g++ against DEPS and run that long as a test.
find_program(VX_FUZZ_CXX NAMES clang++-19 clang++-20 clang++-21 DOC "clang++ with libFuzzer, for fuzz targets")
if(NOT VX_FUZZ_CXX)
  message(STATUS "No clang++ 19 or later: the fuzzers are not built")
endif()
if(NOT TARGET fuzzers)
  add_custom_target(fuzzers)
endif()
function(vx_add_fuzz name)
  cmake_parse_arguments(ARG "" "TEST_SECONDS" "SOURCES;FLAGS;ARGS;DEPS" ${ARGN})
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  if(ARG_TEST_SECONDS)
    list(GET ARG_SOURCES 0 harness)
    add_executable(${name} ${harness})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} vx_warnings)
    add_test(NAME ${name} COMMAND ${name} ${ARG_TEST_SECONDS})
    math(EXPR limit "${ARG_TEST_SECONDS} * 2")
    set_tests_properties(${name} PROPERTIES LABELS "unit;slow" TIMEOUT ${limit})
  endif()
  if(NOT VX_FUZZ_CXX)
    return()
  endif()
  set(headers)
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(folder ${source} DIRECTORY)
    file(GLOB folder_headers ${folder}/*.hpp)
    list(APPEND headers ${folder_headers})
  endforeach()
  set(out ${CMAKE_BINARY_DIR}/fuzz/${name})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  list(JOIN ARG_ARGS "\n" args)
  file(WRITE ${out}.args "${args}\n")
  add_custom_command(OUTPUT ${out}
    COMMAND ${VX_FUZZ_CXX} -std=c++2b -O1 -g -DVX_LIBFUZZER -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined -I${PROJECT_SOURCE_DIR} ${ARG_SOURCES} ${ARG_FLAGS} -lfmt -o ${out}
    DEPENDS ${ARG_SOURCES} ${headers}
    COMMENT "Building the fuzzer ${name} with ${VX_FUZZ_CXX}"
    VERBATIM COMMAND_EXPAND_LISTS)
  add_custom_target(fuzz_${name} ALL DEPENDS ${out})
  add_dependencies(fuzzers fuzz_${name})
endfunction()
