# Installed binaries find the project's libraries relative to themselves
# ($ORIGIN), so that a moved prefix still works. They carry that same path in
# the build tree: rewriting a build-tree path at install time would make CMake
# pad it with an empty entry, which the loader reads as the current folder.
# So the libraries and the tool are built into the layout of the install.
foreach(kind LIB BIN)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}DIR}")
    string(TOLOWER ${kind} dir)
  else()
    set(dir ${CMAKE_INSTALL_${kind}DIR})
  endif()
  set(OSTREL_${kind}_OUTPUT_DIR ${PROJECT_BINARY_DIR}/${dir})
endforeach()
file(RELATIVE_PATH OSTREL_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})

# Gives an installed library or program its place in the build tree and its
# $ORIGIN-relative run-time path.
function(ostrel_installed_layout target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set_target_properties(${target} PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY ${OSTREL_BIN_OUTPUT_DIR}
      INSTALL_RPATH "$ORIGIN/${OSTREL_BIN_TO_LIB}")
  else()
    set_target_properties(${target} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY ${OSTREL_LIB_OUTPUT_DIR}
      ARCHIVE_OUTPUT_DIRECTORY ${OSTREL_LIB_OUTPUT_DIR}
      INSTALL_RPATH "$ORIGIN")
  endif()
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON)
endfunction()
