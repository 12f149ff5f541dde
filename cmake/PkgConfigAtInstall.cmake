# Run by `cmake --install` and cpack, when the prefix is known: writes the
# pkg-config file with that prefix. Outside /usr the libraries are not on the
# loader's path, so the file gives consumers a run-time path to them, as CMake
# gives its own consumers.
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/*$")
  set(OSTREL_PC_RPATH "")
else()
  set(OSTREL_PC_RPATH " -Wl,-rpath,\${libdir}")
endif()
set(OSTREL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
configure_file("${OSTREL_PC_TEMPLATE}" "${OSTREL_PC_OUTPUT}" @ONLY)
