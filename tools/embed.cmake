# Turns files into C++ byte arrays at build time, so scripts and assets ship
# as the very files in the tree.
#
#   korvo_embed(TARGET <lib> NAMESPACE <ns> HEADER <name.hpp> FILES <symbol>=<path> ...)
#
# declares `std::string_view <ns>::<symbol>()` for each file in the generated
# header <name.hpp> (included as "generated/<name.hpp>") and links it into <lib>.
set(KORVO_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(korvo_embed)
  cmake_parse_arguments(E "" "TARGET;NAMESPACE;HEADER" "FILES" ${ARGN})
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/generated")
  get_filename_component(stem "${E_HEADER}" NAME_WE)
  set(out_cpp "${out_dir}/${stem}.cpp")
  set(out_hpp "${out_dir}/${E_HEADER}")
  set(paths "")
  set(pairs "")
  foreach(entry IN LISTS E_FILES)
    string(REPLACE "=" ";" kv "${entry}")
    list(GET kv 0 sym)
    list(GET kv 1 path)
    if(NOT IS_ABSOLUTE "${path}")
      set(path "${CMAKE_CURRENT_SOURCE_DIR}/${path}")
    endif()
    list(APPEND paths "${path}")
    list(APPEND pairs "${sym}=${path}")
  endforeach()
  string(REPLACE ";" "|" pairs_arg "${pairs}")
  add_custom_command(
    OUTPUT "${out_cpp}" "${out_hpp}"
    COMMAND ${CMAKE_COMMAND} -DMODE=generate "-DNS=${E_NAMESPACE}" "-DOUT_CPP=${out_cpp}"
            "-DOUT_HPP=${out_hpp}" "-DHEADER=${E_HEADER}" "-DPAIRS=${pairs_arg}"
            -P "${KORVO_EMBED_SCRIPT}"
    DEPENDS ${paths} "${KORVO_EMBED_SCRIPT}"
    COMMENT "Embedding ${E_HEADER}"
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE "${out_cpp}")
  target_include_directories(${E_TARGET} PUBLIC "${CMAKE_CURRENT_BINARY_DIR}")
endfunction()

if(MODE STREQUAL "generate")
  string(REPLACE "|" ";" pairs "${PAIRS}")
  set(hpp "// Generated from files in the tree; do not edit.\n#pragma once\n#include <string_view>\nnamespace ${NS} {\n")
  set(cpp "// Generated from files in the tree; do not edit.\n#include \"generated/${HEADER}\"\nnamespace ${NS} {\n")
  foreach(pair IN LISTS pairs)
    string(FIND "${pair}" "=" eq)
    string(SUBSTRING "${pair}" 0 ${eq} sym)
    math(EXPR start "${eq} + 1")
    string(SUBSTRING "${pair}" ${start} -1 path)
    file(READ "${path}" hex HEX)
    string(LENGTH "${hex}" hex_len)
    math(EXPR size "${hex_len} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(APPEND hpp "std::string_view ${sym}();\n")
    string(APPEND cpp "namespace { constexpr char ${sym}_bytes[] = {${bytes} 0}; }\n")
    string(APPEND cpp "std::string_view ${sym}() { return {${sym}_bytes, ${size}}; }\n")
  endforeach()
  string(APPEND hpp "}  // namespace ${NS}\n")
  string(APPEND cpp "}  // namespace ${NS}\n")
  file(WRITE "${OUT_HPP}" "${hpp}")
  file(WRITE "${OUT_CPP}" "${cpp}")
endif()
