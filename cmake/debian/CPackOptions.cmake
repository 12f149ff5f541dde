# Read by cpack for each generator (CPACK_PROJECT_CONFIG_FILE).
if(CPACK_GENERATOR STREQUAL "DEB")
  if(NOT CPACK_OSTREL_INSTALL_PREFIX STREQUAL "/usr")
    message(FATAL_ERROR "The Debian packages install under /usr, this build folder under "
      "${CPACK_OSTREL_INSTALL_PREFIX}: make them in a folder configured with -C cmake/debian/build.cmake")
  endif()
  if(NOT CPACK_OSTREL_SHARED)
    message(FATAL_ERROR "The Debian packages hold shared libraries: this build folder makes static ones")
  endif()
  if(NOT CPACK_OSTREL_CHANGELOG_VERSION STREQUAL CPACK_PACKAGE_VERSION)
    message(FATAL_ERROR "The latest entry of cmake/debian/changelog is for ${CPACK_OSTREL_CHANGELOG_VERSION}: "
      "add one for ${CPACK_PACKAGE_VERSION}")
  endif()
  # Each package's description starts with a summary line of its own.
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
endif()
