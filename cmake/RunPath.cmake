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

# After install(TARGETS): installed under /usr, where the loader finds the
# libraries by itself, the given targets' files carry no run-time path at all
# (Debian's policy); anywhere else they keep $ORIGIN. Decided at install time:
# `cmake --install --prefix` may name another prefix than the configured one.
function(ostrel_install_runpath destination component)
  if(NOT IS_ABSOLUTE "${destination}")
    set(destination "\${CMAKE_INSTALL_PREFIX}/${destination}")
  endif()
  foreach(target IN LISTS ARGN)
    install(CODE "if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr/*$\")
        file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}${destination}/$<TARGET_FILE_NAME:${target}>\")
      endif()" COMPONENT ${component})
  endforeach()
endfunction()
