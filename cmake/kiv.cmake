# One static library per source folder and one gtest binary per folder.
# Sources are globbed so that a new file in a folder needs no edit here:
# every x.cpp goes into the library, every x_test.cpp into the test binary.

# kiv_library(NAME [DEPS targets...]): DEPS are libraries of lower layers only
# (scripts/check-layers checks it). A folder without sources makes no library;
# a library above it names it as $<TARGET_NAME_IF_EXISTS:NAME> until it has code.
function(kiv_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "(_test|_fuzz)\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# kiv_tests(NAME [DEPS targets...]): builds NAME_test from the
# folder's *_test.cpp and registers each of its tests with CTest as
# NAME.Suite.Case, so ctest runs them in parallel and names each one. Every
# test runs in a process of its own. Tests find the vectors under
# KIV_SOURCE_DIR/tests/vectors and the built programs through KIV_BIN and
# KIV_SIM_BIN.
include(GoogleTest)
function(kiv_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  if(NOT tests)
    return()
  endif()
  add_executable(${name}_test ${tests})
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} kiv_testing GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_test PRIVATE
    KIV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KIV_BIN="$<TARGET_FILE_DIR:kiv>/kiv"
    KIV_SIM_BIN="${CMAKE_BINARY_DIR}/tools/kiv-sim/kiv-sim")
  # The list is taken when ctest starts, so a build never runs the tests.
  gtest_discover_tests(${name}_test TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 600)
endfunction()
