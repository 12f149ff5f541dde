# System calls the code relies on, checked here so that an old kernel header or
# C library fails at configure time with the reason rather than in the build.
# The library is for Linux only and has no fallback for any of them: a missing
# one stops the configure, naming it, instead of defining a macro that no code
# could honestly act on.
include(CheckSymbolExists)
include(CheckCSourceCompiles)
include(CMakePushCheckState)

# A function (`symbol`()) or a constant (`symbol`, a macro or an enumerator)
# that <`header`> must declare; `why` says what needs it.
function(ostrel_require_symbol symbol header why)
  string(TOUPPER "OSTREL_HAVE_${symbol}" result)
  cmake_push_check_state(RESET)
  set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)
  set(CMAKE_REQUIRED_QUIET ON)
  if(symbol MATCHES "^[A-Z0-9_]+$")
    # An enumerator has no address for check_symbol_exists to take.
    check_c_source_compiles("#include <${header}>\nint main(void) { return (int)(${symbol}) == 0 ? 0 : 1; }"
                            ${result})
    set(shown "${symbol}")
  else()
    check_symbol_exists(${symbol} "${header}" ${result})
    set(shown "${symbol}()")
  endif()
  cmake_pop_check_state()
  if(NOT ${result})
    message(FATAL_ERROR "${shown} is not declared by <${header}>: ${why}")
  endif()
endfunction()

ostrel_require_symbol(statx sys/stat.h
  "the creation-date queries read the statx birth time (Linux 4.11 and glibc 2.28 or later)")
ostrel_require_symbol(getrandom sys/random.h
  "temporary-file and pipe names are seeded from getrandom (Linux 3.17 and glibc 2.25 or later)")
ostrel_require_symbol(renameat2 stdio.h
  "a Unix socket file is put in place without replacing another (Linux 3.15 and glibc 2.28 or later)")
ostrel_require_symbol(accept4 sys/socket.h
  "an accepted socket is close-on-exec from its first moment (Linux 2.6.28 and glibc 2.10 or later)")
ostrel_require_symbol(pipe2 unistd.h
  "pipes are made close-on-exec and non-blocking at once (Linux 2.6.27 and glibc 2.9 or later)")
# Nothing calls it yet: the shared-memory transport to come makes its segments
# with it. glibc 2.27 is older than statx's 2.28, so it refuses no system more.
ostrel_require_symbol(memfd_create sys/mman.h
  "shared-memory segments are anonymous memory files (Linux 3.17 and glibc 2.27 or later)")
ostrel_require_symbol(SO_PEERCRED sys/socket.h
  "Unix listeners and connects check the peer's user (Linux)")
ostrel_require_symbol(TCP_USER_TIMEOUT netinet/tcp.h
  "a TCP peer that acknowledges nothing is given up on in time (Linux 2.6.37 or later)")
ostrel_require_symbol(MSG_NOSIGNAL sys/socket.h
  "a send to a peer that has gone fails with EPIPE instead of raising SIGPIPE")
ostrel_require_symbol(SOCK_CLOEXEC sys/socket.h
  "sockets are made close-on-exec from their first moment (Linux 2.6.27 or later)")
