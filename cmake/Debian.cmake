# `cpack -G DEB` in the build folder: one package, ostrel-io, with the
# libraries, headers, package files and the tool, installed under /usr. The
# run-time dependencies come from dpkg-shlibdeps; the ones listed here are what
# a consumer's build needs besides (headers, CMake and pkg-config files).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrel-io)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "libOstrel.io maintainers <maintainers@users.noreply.c-seed-0e7fcc7b.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "One object model for moving bytes between an application's processes, files and
memory: random-access file and string streams, named-pipe streams with exchangeable
protocols, a framed message channel with a reader thread, unique temp and pipe
names, and volume queries. With the ostrelio command-line tool.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libboost-dev (>= 1.74), libgoogle-glog-dev")
if(NOT BUILD_SHARED_LIBS)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libboost-thread-dev, libboost-stacktrace-dev, libicu-dev")
endif()
include(CPack)
