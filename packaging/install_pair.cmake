# Installs the executable and its module into a directory named by their
# build id, points `current` and the command at it, and writes the launcher
# entry for the prefix of this install. Run by `cmake --install`.

if(NOT EXISTS "${korvo_build_id_file}")
  message(FATAL_ERROR "nothing to install: build the program first")
endif()
file(STRINGS "${korvo_build_id_file}" build_id LIMIT_COUNT 1)
if(NOT build_id MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "the build id in ${korvo_build_id_file} is unreadable")
endif()

# A relative prefix (`--prefix relprefix`) is taken from the working
# directory, as the files are; the launcher entry must name it whole.
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(root "${prefix}/lib/${korvo_executable_name}")
file(INSTALL DESTINATION "${root}/${build_id}" TYPE EXECUTABLE FILES "${korvo_executable}")
file(INSTALL DESTINATION "${root}/${build_id}" TYPE MODULE FILES "${korvo_module}")
if(CMAKE_INSTALL_DO_STRIP AND korvo_strip)
  get_filename_component(module_file "${korvo_module}" NAME)
  foreach(file IN ITEMS "${korvo_executable_name}" "${module_file}")
    execute_process(COMMAND "${korvo_strip}" --strip-unneeded
                            "$ENV{DESTDIR}${root}/${build_id}/${file}" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endif()

function(korvo_link target link)
  message(STATUS "Installing: $ENV{DESTDIR}${link} -> ${target}")
  get_filename_component(dir "$ENV{DESTDIR}${link}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  file(CREATE_LINK "${target}" "$ENV{DESTDIR}${link}" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "$ENV{DESTDIR}${link}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()
korvo_link("${build_id}" "${root}/current")
korvo_link("../lib/${korvo_executable_name}/current/${korvo_executable_name}"
           "${prefix}/bin/${korvo_executable_name}")

# Exec quoting of desktop entries: reserved characters put the path in double
# quotes, where ", `, $ and \ take a backslash; % is doubled; then the string
# escapes of the file format go on top.
set(exec "${prefix}/bin/${korvo_executable_name}")
string(REPLACE "%" "%%" exec "${exec}")
if(exec MATCHES "[] \t\n\"'\\\\><~|&;$*?#()`]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
string(REPLACE "\\" "\\\\" exec "${exec}")
set(korvo_exec "${exec}")
set(entry "${korvo_entry_dir}/${korvo_entry_name}")
configure_file("${korvo_entry_template}" "${entry}" @ONLY)
file(INSTALL DESTINATION "${prefix}/share/applications" TYPE FILE FILES "${entry}")
