# Helpers shared by every module's CMakeLists.txt.

set(VX_SANITIZE "" CACHE STRING "Sanitizers for this build dir, e.g. address,undefined or thread")
if(VX_SANITIZE)
  add_compile_options(-fsanitize=${VX_SANITIZE} -fno-omit-frame-pointer -g)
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
