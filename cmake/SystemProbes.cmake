# System calls the code relies on, checked here so that an old kernel header or
# C library fails at configure time with the reason rather than in the build.
include(CheckSymbolExists)
include(CMakePushCheckState)

function(ostrel_require_symbol symbol header why)
  string(TOUPPER "OSTREL_HAVE_${symbol}" result)
  cmake_push_check_state(RESET)
  set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)
  set(CMAKE_REQUIRED_QUIET ON)
  check_symbol_exists(${symbol} "${header}" ${result})
  cmake_pop_check_state()
  if(NOT ${result})
    message(FATAL_ERROR "${symbol}() is not declared by <${header}>: ${why}")
  endif()
endfunction()

ostrel_require_symbol(statx sys/stat.h
  "the creation-date queries read the statx birth time (Linux 4.11 and glibc 2.28 or later)")
ostrel_require_symbol(getrandom sys/random.h
  "temporary-file and pipe names are seeded from getrandom (Linux 3.17 and glibc 2.25 or later)")
