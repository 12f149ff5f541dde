/*
 * Repeats write and read on a descriptor until the requested size is done, the end comes or an
 * error stops it.
 */
#include "FullIo.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace ostrelio {

int WriteFully(int descriptor, const void* data, std::size_t size, std::uint64_t* written) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(descriptor, at, size);
    // A signal came before anything was transferred, so the same call is made again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    at += n;
    size -= static_cast<std::size_t>(n);
    if (written != nullptr) *written += static_cast<std::uint64_t>(n);
  }
  return 0;
}

long ReadFully(int descriptor, void* buffer, std::size_t size, bool untilIdle, bool* ended) {
  char* at = static_cast<char*>(buffer);
  std::size_t have = 0;
  while (have < size) {
    // The first read may wait; later ones happen only if poll, which returns at once, reports
    // something. A hang-up counts too, so the read then finds the end.
    if (have > 0 && untilIdle) {
      pollfd ready{descriptor, POLLIN, 0};
      if (poll(&ready, 1, 0) == 0) break;
    }
    const ssize_t n = read(descriptor, at + have, size - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {
      if (ended != nullptr) *ended = true;
      break;
    }
    have += static_cast<std::size_t>(n);
  }
  return static_cast<long>(have);
}

}  // namespace ostrelio
