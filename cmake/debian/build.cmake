# Initial cache of a build that makes the Debian packages:
#   cmake -C cmake/debian/build.cmake -S . -B build-pkg -G Ninja
#   cmake --build build-pkg && (cd build-pkg && cpack)
# Installed under /usr, GNUInstallDirs puts the libraries into the multiarch
# folder; the compiler and linker flags are Debian's own (dpkg-buildflags).
set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "")
set(CMAKE_BUILD_TYPE Release CACHE STRING "")
set(OSTREL_BUILD_TESTS OFF CACHE BOOL "")
set(OSTREL_BUILD_BENCH OFF CACHE BOOL "")
set(OSTREL_BUILD_EXAMPLES OFF CACHE BOOL "")
set(OSTREL_BUILD_TOOLS ON CACHE BOOL "")
set(OSTREL_BUILD_TOOL_DOCS ON CACHE BOOL "")

function(ostrel_buildflags var)
  execute_process(COMMAND dpkg-buildflags --get ${var} OUTPUT_VARIABLE value
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  # The packages are stripped and no debug-symbol package is made: -g would
  # only cost build time.
  string(REGEX REPLACE "(^| )-g( |$)" " " value "${value}")
  string(STRIP "${value}" value)
  set(${var} "${value}" PARENT_SCOPE)
endfunction()
# All of Debian's hardening, immediate binding included.
set(ENV{DEB_BUILD_MAINT_OPTIONS} "hardening=+all")
foreach(var CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
  ostrel_buildflags(${var})
endforeach()
set(CMAKE_C_FLAGS "${CPPFLAGS} ${CFLAGS}" CACHE STRING "")
set(CMAKE_CXX_FLAGS "${CPPFLAGS} ${CXXFLAGS}" CACHE STRING "")
# dpkg-buildflags chooses the optimisation level.
set(CMAKE_C_FLAGS_RELEASE "-DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELEASE "-DNDEBUG" CACHE STRING "")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS "${LDFLAGS}" CACHE STRING "")
endforeach()
