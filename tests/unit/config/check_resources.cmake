# Compiles the resource script, decompiles the result and checks what the
# executable would carry: the icon group, the version block, the manifest.
get_filename_component(rc_dir "${RC}" DIRECTORY)
set(preprocess
  "--preprocessor=${PREPROCESSOR}" --preprocessor-arg=-E --preprocessor-arg=-xc
  --preprocessor-arg=-DRC_INVOKED)
execute_process(
  COMMAND "${WINDRES}" ${preprocess} "${RC}" -O res -o "${OUT}"
  WORKING_DIRECTORY "${rc_dir}"
  RESULT_VARIABLE compiled ERROR_VARIABLE compile_errors)
if(NOT compiled EQUAL 0)
  message(FATAL_ERROR "windres failed: ${compile_errors}")
endif()
execute_process(
  COMMAND "${WINDRES}" -i "${OUT}" -O rc
  RESULT_VARIABLE decompiled OUTPUT_VARIABLE text ERROR_VARIABLE decompile_errors)
if(NOT decompiled EQUAL 0)
  message(FATAL_ERROR "windres could not read ${OUT}: ${decompile_errors}")
endif()

set(expected
  "Name: 32512."
  "Has 6 elements."
  "FILEVERSION 0, 0, 14, 0"
  "PRODUCTVERSION 0, 0, 14, 0"
  "FILEOS 0x40004"
  "FILETYPE 0x1"
  "BLOCK \"000004b0\""
  "VALUE \"CompanyName\", \"korvo\""
  "VALUE \"FileDescription\", \"Korvo Staging\""
  "VALUE \"FileVersion\", \"0.0.14\""
  "VALUE \"ProductName\", \"Korvo Staging\""
  "VALUE \"ProductVersion\", \"0.0.14\""
  "VALUE \"Translation\", 0x0, 1200"
  "LANGUAGE 0, 0"
  "name=\"\"Microsoft.Windows.Common-Controls\"\""
  "version=\"\"6.0.0.0\"\""
  "processorArchitecture=\"\"*\"\""
  "language=\"\"*\"\"")
foreach(line IN LISTS expected)
  string(FIND "${text}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the compiled resources lack: ${line}")
  endif()
endforeach()
