# Run by CPack on the staged package before it is packed: what only the
# package ships, so that an install of `cmake --install` has none of it.
set(stage "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
# file(INSTALL) would put the staging directory in front once more.
unset(ENV{DESTDIR})
if(NOT IS_DIRECTORY "${stage}/lib/${CPACK_PACKAGE_NAME}")
  message(FATAL_ERROR "no staged install in ${stage}")
endif()
# The updater leaves an install that holds this file to the package manager.
file(INSTALL "${CPACK_KORVO_PACKAGING_DIR}/package-managed"
     DESTINATION "${stage}/lib/${CPACK_PACKAGE_NAME}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(doc "${stage}/share/doc/${CPACK_PACKAGE_NAME}")
file(INSTALL "${CPACK_KORVO_PACKAGING_DIR}/copyright" DESTINATION "${doc}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# A native package's changelog, compressed as Debian's policy asks.
file(REMOVE "${doc}/changelog.gz")
execute_process(COMMAND gzip -9nc "${CPACK_KORVO_PACKAGING_DIR}/changelog"
                OUTPUT_FILE "${doc}/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD "${doc}/changelog.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
