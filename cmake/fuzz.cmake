# libFuzzer targets, built with clang when KIV_FUZZ=ON. Every library is then
# compiled with the fuzzer's coverage hooks and the address and undefined
# behaviour sanitizers; each folder's x_fuzz.cpp becomes its own executable
# `x_fuzz` in <build>/fuzz/. Each is listed in <build>/fuzz-targets.txt as a
# line "name source-folder" (seed inputs, when there are any, sit in
# source-folder/fuzz-seeds/name/), and the target `kiv_fuzzers` builds them
# all; scripts/fuzz reads both.
include_guard(GLOBAL)

set(KIV_FUZZ_LIST "${CMAKE_BINARY_DIR}/fuzz-targets.txt")

if(KIV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KIV_FUZZ=ON needs clang (scripts/fuzz uses clang-16)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g -O1)
  add_link_options(-fsanitize=address,undefined)
  file(WRITE "${KIV_FUZZ_LIST}" "")
  add_custom_target(kiv_fuzzers)
endif()

# kiv_fuzzers(DEPS targets...): one libFuzzer executable per *_fuzz.cpp of
# the calling folder, linked with DEPS. Does nothing unless KIV_FUZZ=ON.
function(kiv_fuzzers)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(NOT KIV_FUZZ)
    return()
  endif()
  file(GLOB fuzzers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp")
  foreach(source ${fuzzers})
    get_filename_component(name "${source}" NAME_WE)
    add_executable(${name} "${source}")
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
    add_dependencies(kiv_fuzzers ${name})
    file(APPEND "${KIV_FUZZ_LIST}" "${name} ${CMAKE_CURRENT_SOURCE_DIR}\n")
  endforeach()
endfunction()
