# `cpack` in a build folder configured for /usr (-C cmake/debian/build.cmake)
# makes three Debian packages out of the install components:
#   runtime  libostrel.io0.1   the shared libraries, named after their SONAME
#   dev      libostrel.io-dev  headers, CMake and pkg-config files, .so links
#   tool     ostrelio          the tool, its manual page and completion
# so that the tool brings the libraries along but no headers. The version's
# Debian revision comes from cmake/debian/changelog, whose latest entry must
# be for the project's version (cmake/debian/CPackOptions.cmake checks).
set(OSTREL_DEB_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${OSTREL_DEB_DIR}/changelog)
file(STRINGS ${OSTREL_DEB_DIR}/changelog deb_latest LIMIT_COUNT 1)
if(NOT deb_latest MATCHES "^ostrel-io \\(([^)-]+)-([^)]+)\\) ")
  message(FATAL_ERROR "cmake/debian/changelog: the first line is not 'ostrel-io (VERSION-REVISION) ...': ${deb_latest}")
endif()
set(CPACK_OSTREL_CHANGELOG_VERSION ${CMAKE_MATCH_1})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})
set(CPACK_OSTREL_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_OSTREL_SHARED ${BUILD_SHARED_LIBS})
set(OSTREL_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})

# Debian names a library's package after its SONAME, lower case:
# libOstrel.io.so.0.1 goes into libostrel.io0.1 (a name that ends in a digit
# would take a hyphen before the version). libBasalt shares the package, as
# its SONAME always changes with libOstrel.io's.
get_target_property(deb_name OstrelIO OUTPUT_NAME)
set(deb_name lib${deb_name})
if(deb_name MATCHES "[0-9]$")
  string(APPEND deb_name "-")
endif()
string(TOLOWER ${deb_name} deb_name)
set(OSTREL_DEB_runtime ${deb_name}${OSTREL_SOVERSION})
set(OSTREL_DEB_dev ${deb_name}-dev)
set(OSTREL_DEB_tool ostrelio)
# Both hold nothing in shared folders that differs between architectures, so
# that the libraries of several can be installed side by side.
set(CPACK_OSTREL_MULTIARCH_SAME ${OSTREL_DEB_runtime} ${OSTREL_DEB_dev})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrel-io)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "libOstrel.io maintainers <maintainers@users.noreply.c-seed-0e7fcc7b.example>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PROJECT_CONFIG_FILE ${OSTREL_DEB_DIR}/CPackOptions.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${OSTREL_DEB_DIR}/PostBuild.cmake)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
if(TARGET ostrelio)
  list(APPEND CPACK_COMPONENTS_ALL tool)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE ostrel-io)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A program built against the libraries needs at least the version it was
# built with (below 1.0 the SONAME changes with each minor version).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# dpkg-shlibdeps finds the project's own libraries here and leaves them to the
# Depends lines below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${OSTREL_LIB_OUTPUT_DIR})

set(deb_about "One object model for moving bytes between an application's processes, files
and memory: random-access file and string streams, named-pipe streams with
exchangeable protocols, Unix, TCP and TLS socket streams, a framed message
channel with a reader thread, unique temporary and pipe names, and volume
queries.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${OSTREL_DEB_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# dpkg-shlibdeps adds what the libraries link: glog, Boost.Thread, ICU, and
# libssl3 for tls://.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${OSTREL_DEB_DIR}/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "byte streams, pipes and message channels - shared libraries
${deb_about}

This package holds the shared libraries, libOstrel.io and libBasalt.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${OSTREL_DEB_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The headers include Boost's; the CMake and pkg-config files require glog's.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "${OSTREL_DEB_runtime} (= ${OSTREL_DEB_VERSION}), libboost-dev (>= 1.74), libgoogle-glog-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "byte streams, pipes and message channels - development files
${deb_about}

This package holds the headers, the CMake package (find_package(OstrelIO))
and the pkg-config file (ostrel-io).")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${OSTREL_DEB_tool})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${OSTREL_DEB_runtime} (>= ${OSTREL_DEB_VERSION})")
set(CPACK_DEBIAN_TOOL_DESCRIPTION "send, receive and inspect data over pipes and sockets
ostrelio moves files as framed, digest-checked messages over FIFOs and Unix
or TCP sockets (send, recv), decodes captured channel streams (frames), runs
a two-process demo, makes unique temporary and pipe names, and answers volume
queries. It is written on the libOstrel.io library.")

# Each package has its own copyright file, changelog and lintian overrides,
# installed for cpack only: a plain install has neither changelog nor lintian.
execute_process(COMMAND gzip -9nc ${OSTREL_DEB_DIR}/changelog
  OUTPUT_FILE ${PROJECT_BINARY_DIR}/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
foreach(deb_component IN LISTS CPACK_COMPONENTS_ALL)
  set(deb_package ${OSTREL_DEB_${deb_component}})
  install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${deb_package} COMPONENT ${deb_component} EXCLUDE_FROM_ALL)
  install(FILES ${OSTREL_DEB_DIR}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
    RENAME ${deb_package} COMPONENT ${deb_component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
