# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DC_COMPILER=... -DCXX_COMPILER=...
#       -DBUILD_TYPE=... -P check_build_identity.cmake
file(REMOVE_RECURSE "${WORK_DIR}")

function(configure tree)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/${tree}" -G "${GENERATOR}"
            -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
            -DCMAKE_BUILD_TYPE=${BUILD_TYPE} ${ARGN}
    RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(failed)
    message(FATAL_ERROR "configuring ${tree} failed:\n${out}")
  endif()
endfunction()

function(build_id tree result)
  execute_process(
    COMMAND ${CMAKE_COMMAND} --build "${WORK_DIR}/${tree}" --target shell_build_identity_hash
    RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(failed)
    message(FATAL_ERROR "computing the build id of ${tree} failed:\n${out}")
  endif()
  file(READ "${WORK_DIR}/${tree}/build_id.txt" id)
  string(STRIP "${id}" id)
  set(${result} "${id}" PARENT_SCOPE)
endfunction()

function(expect_same what first second)
  if(NOT first STREQUAL second)
    message(FATAL_ERROR "${what}: ${first} became ${second}")
  endif()
endfunction()

configure(first)
build_id(first on_first_configure)
configure(first)
build_id(first on_second_configure)
expect_same("a second configure of one tree" "${on_first_configure}" "${on_second_configure}")

# Neither the test switch nor a tool's path reaches the binaries.
configure(second -DKORVO_BUILD_TESTS=OFF -DKORVO_BUILD_BENCH=OFF -DKORVO_NODE=/bin/true)
build_id(second in_another_tree)
expect_same("another build tree" "${on_first_configure}" "${in_another_tree}")

configure(other_origin -DKORVO_BUILD_TESTS=OFF -DKORVO_BUILD_BENCH=OFF
          -DKORVO_WEB_ORIGIN=https://elsewhere.korvo.example)
build_id(other_origin with_another_origin)
if(with_another_origin STREQUAL on_first_configure)
  message(FATAL_ERROR "another built-in origin kept the build id ${on_first_configure}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "build id ${on_first_configure}, stable; another origin gives ${with_another_origin}")
