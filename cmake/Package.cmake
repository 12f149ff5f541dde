# What `cmake --install` puts in place: the libraries, their headers, the CMake
# package and the pkg-config file. Each rule names the Debian package it goes
# into (Debian.cmake): runtime (the shared libraries), dev (everything a build
# against them needs) or tool (tools/ostrelio).
include(CMakePackageConfigHelpers)

set(OSTREL_INSTALL_TARGETS Basalt OstrelIO)
if(NOT BUILD_SHARED_LIBS)
  # libOstrel.io.a leaves the platform layer to the host's link.
  list(APPEND OSTREL_INSTALL_TARGETS ostrel_platform)
endif()
install(TARGETS ${OSTREL_INSTALL_TARGETS} EXPORT OstrelIOTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
)
if(BUILD_SHARED_LIBS)
  ostrel_install_runpath(${CMAKE_INSTALL_LIBDIR} runtime Basalt OstrelIO)
endif()
foreach(dir include basalt/include platform/include)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
endforeach()

# The pkg-config file names the prefix it is installed under, known only at
# install time (cpack installs under /usr, a user under --prefix): written
# out, /usr/include and /usr/lib are the system folders pkgconf drops.
# A moved installation asks `pkg-config --define-prefix`.
if(BUILD_SHARED_LIBS)
  set(OSTREL_STATIC_PACKAGE FALSE)
  set(OSTREL_PC_LIBS_PRIVATE "")
  set(OSTREL_PC_REQUIRES_PRIVATE "")
else()
  set(OSTREL_STATIC_PACKAGE TRUE)
  set(OSTREL_PC_LIBS_PRIVATE "-lOstrel.platform -lboost_thread -lboost_stacktrace_backtrace -lbacktrace -ldl")
  set(OSTREL_PC_REQUIRES_PRIVATE "icu-i18n, icu-uc, libssl, libcrypto")
endif()
set(OSTREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/OstrelIO)
install(EXPORT OstrelIOTargets NAMESPACE Ostrel:: DESTINATION ${OSTREL_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/OstrelIOConfig.cmake.in ${PROJECT_BINARY_DIR}/OstrelIOConfig.cmake
  INSTALL_DESTINATION ${OSTREL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/OstrelIOConfigVersion.cmake
  COMPATIBILITY ${OSTREL_VERSION_COMPATIBILITY})
install(FILES ${PROJECT_BINARY_DIR}/OstrelIOConfig.cmake ${PROJECT_BINARY_DIR}/OstrelIOConfigVersion.cmake
  DESTINATION ${OSTREL_CMAKE_DIR} COMPONENT dev)

# The prefix and the run-time path are filled in at install time.
set(OSTREL_PC_PREFIX "@OSTREL_PC_PREFIX@")
set(OSTREL_PC_RPATH "@OSTREL_PC_RPATH@")
configure_file(cmake/ostrel-io.pc.in ${PROJECT_BINARY_DIR}/ostrel-io.pc.in @ONLY)
install(CODE "set(OSTREL_PC_TEMPLATE \"${PROJECT_BINARY_DIR}/ostrel-io.pc.in\")
  set(OSTREL_PC_OUTPUT \"${PROJECT_BINARY_DIR}/install/ostrel-io.pc\")" COMPONENT dev)
install(SCRIPT cmake/PkgConfigAtInstall.cmake COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/install/ostrel-io.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The Debian packages carry the copyright file each in a folder of their own
# (Debian.cmake); the full licence comes with plain installs only.
configure_file(cmake/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)
install(FILES LICENSE ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ostrel-io
  COMPONENT license)

if(PROJECT_IS_TOP_LEVEL)
  include(cmake/Debian.cmake)
endif()
