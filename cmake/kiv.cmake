# One static library per source folder and one gtest binary per folder.
# Sources are globbed so that a new file in a folder needs no edit here:
# every x.cpp goes into the library, every x_test.cpp into the test binary.
#
# Operating systems, by file name: x_posix.cpp and x_posix_test.cpp are built
# only for Linux and macOS, x_windows.cpp and x_windows_test.cpp only for
# Windows.
#
# The Windows build grows as the code does. WINDOWS_PENDING names the files of
# a folder that don't build for Windows yet (ALL: the whole library or test
# binary); the Windows build leaves them out. A library is complete when none
# of its files is pending, each x_posix.cpp has its x_windows.cpp and every
# library it links is complete. An incomplete library is still compiled, so
# what builds keeps building, but only complete libraries are linked: a test
# binary or program whose libraries aren't all complete is left out. Each
# left-out piece is printed at configure and listed in
# <build>/windows-pending.txt with the reason. KIV_WINDOWS_TRY_PENDING=ON
# builds the pending files too, to see which of them fail and how.
include_guard(GLOBAL)
option(KIV_WINDOWS_TRY_PENDING "Windows: build the WINDOWS_PENDING files too (to see what still fails)" OFF)

# Notes a piece of the Windows build that is left out, and why.
function(kiv_windows_pending what why)
  set_property(GLOBAL APPEND PROPERTY KIV_WINDOWS_PENDING "${what}: ${why}")
endfunction()

# TRUE in VAR when TARGET is a complete library of ours (or not ours at all).
function(kiv_windows_complete var dep)
  if(dep MATCHES "^\\$<TARGET_NAME_IF_EXISTS:(.+)>$")
    set(dep "${CMAKE_MATCH_1}")
    if(NOT TARGET ${dep})
      set(${var} TRUE PARENT_SCOPE)
      return()
    endif()
  endif()
  get_property(incomplete GLOBAL PROPERTY KIV_WINDOWS_INCOMPLETE)
  if(dep MATCHES "^kiv_" AND (NOT TARGET ${dep} OR dep IN_LIST incomplete))
    set(${var} FALSE PARENT_SCOPE)
  else()
    set(${var} TRUE PARENT_SCOPE)
  endif()
endfunction()

# The incomplete libraries among DEPS, in VAR ("" when all are complete).
function(kiv_windows_missing var)
  set(missing "")
  foreach(dep ${ARGN})
    kiv_windows_complete(complete "${dep}")
    if(NOT complete)
      string(REGEX REPLACE "^\\$<TARGET_NAME_IF_EXISTS:(.+)>$" "\\1" dep "${dep}")
      list(APPEND missing ${dep})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES missing)
  list(JOIN missing " " missing)
  set(${var} "${missing}" PARENT_SCOPE)
endfunction()

# Drops the files that aren't for this system from the list in VAR. On
# Windows also the pending ones (PENDING: file names or ALL), noted under WHAT;
# VAR_left_out is then TRUE when anything was left out.
function(kiv_select_sources var what)
  set(files ${${var}})
  set(left_out FALSE)
  if(NOT WIN32)
    list(FILTER files EXCLUDE REGEX "_windows(_test)?\\.cpp$")
    set(${var} ${files} PARENT_SCOPE)
    return()
  endif()
  list(FILTER files EXCLUDE REGEX "_posix(_test)?\\.cpp$")
  if(KIV_WINDOWS_TRY_PENDING)  # everything, to see what still fails
    set(${var} ${files} PARENT_SCOPE)
    return()
  endif()
  if("ALL" IN_LIST ARGN)
    kiv_windows_pending(${what} "ALL")
    set(${var} "" PARENT_SCOPE)
    set(${var}_left_out TRUE PARENT_SCOPE)
    return()
  endif()
  set(pending_names "")
  foreach(pending ${ARGN})
    if(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${pending}")
      message(WARNING "${what}: WINDOWS_PENDING names ${pending}, which isn't in ${CMAKE_CURRENT_SOURCE_DIR}")
      continue()
    endif()
    list(REMOVE_ITEM files "${CMAKE_CURRENT_SOURCE_DIR}/${pending}")
    list(APPEND pending_names ${pending})
  endforeach()
  # A POSIX half without its Windows half leaves the library short.
  file(GLOB posix_halves "${CMAKE_CURRENT_SOURCE_DIR}/*_posix.cpp")
  foreach(posix ${posix_halves})
    string(REGEX REPLACE "_posix\\.cpp$" "_windows.cpp" windows "${posix}")
    if(NOT EXISTS "${windows}" AND NOT what MATCHES "_test$")
      get_filename_component(windows_name "${windows}" NAME)
      list(APPEND pending_names "(${windows_name} missing)")
    endif()
  endforeach()
  if(pending_names)
    list(JOIN pending_names " " pending_names)
    kiv_windows_pending(${what} "${pending_names}")
    set(left_out TRUE)
  endif()
  set(${var} ${files} PARENT_SCOPE)
  set(${var}_left_out ${left_out} PARENT_SCOPE)
endfunction()

# kiv_library(NAME [DEPS targets...] [WINDOWS_PENDING files...|ALL]): DEPS
# are libraries of lower layers only (scripts/check-layers checks it). A
# folder without sources makes no library; a library above it names it as
# $<TARGET_NAME_IF_EXISTS:NAME> until it has code.
function(kiv_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;WINDOWS_PENDING" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "(_test|_fuzz)\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  kiv_select_sources(sources ${name} ${ARG_WINDOWS_PENDING})
  set(deps ${ARG_DEPS})
  if(WIN32)
    kiv_windows_missing(missing ${ARG_DEPS})
    if(sources_left_out OR missing)
      set_property(GLOBAL APPEND PROPERTY KIV_WINDOWS_INCOMPLETE ${name})
    endif()
    if(missing)
      kiv_windows_pending(${name} "not linked (needs ${missing})")
      # Compiled only: a library that doesn't exist yet is no link input.
      list(TRANSFORM deps REPLACE "^(kiv_.*)$" "$<TARGET_NAME_IF_EXISTS:\\1>")
    endif()
  endif()
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${deps})
endfunction()

# kiv_program_ready(VAR NAME DEPS...): TRUE in VAR when the program or test
# binary NAME can be linked here: always on Linux and macOS; on Windows when
# each of DEPS is a complete library (else NAME is noted as left out).
function(kiv_program_ready var name)
  set(${var} TRUE PARENT_SCOPE)
  if(WIN32)
    kiv_windows_missing(missing ${ARGN})
    if(missing)
      kiv_windows_pending(${name} "ALL (needs ${missing})")
      set(${var} FALSE PARENT_SCOPE)
    endif()
  endif()
endfunction()

# kiv_tests(NAME [DEPS targets...] [WINDOWS_PENDING files...|ALL]): builds
# NAME_test from the folder's *_test.cpp and registers each of its tests with
# CTest as NAME.Suite.Case, so ctest runs them in parallel and names each one.
# Every test runs in a process of its own. Tests find the vectors under
# KIV_SOURCE_DIR/tests/vectors and the built programs through KIV_BIN and
# KIV_SIM_BIN (the kiv-sim built here, or KIV_SIM_PROGRAM). The tests' helpers (kiv_testing) are linked in; on Windows a
# test binary whose files include them waits until they are complete.
include(GoogleTest)
function(kiv_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS;WINDOWS_PENDING" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  kiv_select_sources(tests ${name}_test ${ARG_WINDOWS_PENDING})
  if(NOT tests)
    return()
  endif()
  set(deps ${ARG_DEPS} $<TARGET_NAME_IF_EXISTS:kiv_testing>)
  if(WIN32 AND NOT name STREQUAL "testing")
    foreach(test ${tests})
      file(STRINGS "${test}" uses_testing REGEX "#include \"(src/)?testing/")
      if(uses_testing)
        list(APPEND deps kiv_testing)
        break()
      endif()
    endforeach()
  endif()
  kiv_program_ready(ready ${name}_test ${deps})
  if(NOT ready)
    return()
  endif()
  if(KIV_SIM_PROGRAM)
    set(sim "${KIV_SIM_PROGRAM}")
  else()
    set(sim "${CMAKE_BINARY_DIR}/tools/kiv-sim/kiv-sim${CMAKE_EXECUTABLE_SUFFIX}")
  endif()
  add_executable(${name}_test ${tests})
  target_link_libraries(${name}_test PRIVATE ${deps} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_test PRIVATE
    KIV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KIV_BIN="${CMAKE_BINARY_DIR}/src/kiv${CMAKE_EXECUTABLE_SUFFIX}"
    KIV_SIM_BIN="${sim}")
  # The list is taken when ctest starts, so a build never runs the tests.
  gtest_discover_tests(${name}_test TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 600)
endfunction()

# kiv_tests_use_sim(TARGET): TARGET's tests start kiv-sim, so it is built
# first. In the Windows build that is kiv-sim.exe (KIV_SIM_BIN), run under
# wine beside the tests as they are.
function(kiv_tests_use_sim target)
  if(TARGET ${target})
    set_property(GLOBAL APPEND PROPERTY KIV_SIM_USERS ${target})
  endif()
endfunction()
