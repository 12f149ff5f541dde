#pragma once

// The one loop that moves a request in system calls of a bounded size, for
// the pipes and the sockets alike, with the log lines of each transfer. The
// callers give the texts of their direction and the raw call; the loop
// retries EINTR itself, with a log line, which the tests hold.

#include <sys/types.h>

#include <algorithm>

#include <glog/logging.h>

#include <Ostrel/Types.h>

#include "LogInfo.h"

namespace Ostrel {
namespace Core {

// The texts of one direction. The directions differ only in these, in the
// second error line and in what a return of 0 means.
struct Direction {
  const char* trying;
  const char* tryingTail;
  const char* failed;
  const char* interrupted;
  const char* reason;     // second ERROR line of a failure, or null
  const char* endOfFile;  // a return of 0 ends the loop with this WARNING; null: a count like any other
  const char* moved;
  // A peer that has closed (EPIPE, ECONNRESET) is logged at INFO with this
  // text instead of the ERROR line; null: a failure like any other.
  const char* peerClosed = nullptr;
};

// Logs the failure of a call, whose errno is set; true when it was only
// interrupted and is to be repeated.
bool Interrupted(const Direction& direction);

// Calls `call(descriptor, moved, chunk)`, which moves at most `chunk` bytes
// from offset `moved` of the request and returns the system call's result,
// until `size` bytes have moved (a call may report more, into a spare buffer
// beyond the request), a call fails other than with EINTR, or a return of 0
// ends it. Each call asks for at most `chunkLimit` bytes. Stores the count
// through `done` (when not null); true exactly when all `size` moved.
template <class Call>
bool InChunks(const Direction& direction, Call call, int descriptor, ioSize size, ioSize chunkLimit, ioSize* done) {
  ioSize moved = 0;
  if (size != 0) {
    ioSize chunk = std::min(chunkLimit, size);
    for (;;) {
      OSTREL_LOG_INFO << direction.trying << chunk << direction.tryingTail;
      const ssize_t n = call(descriptor, moved, chunk);
      if (n < 0) {
        if (Interrupted(direction)) {
          continue;
        }
        break;
      }
      if (n == 0 && direction.endOfFile != nullptr) {
        LOG(WARNING) << direction.endOfFile;
        break;
      }
      OSTREL_LOG_INFO << n << direction.moved;
      moved += static_cast<ioSize>(n);
      if (moved >= size) {
        break;
      }
      chunk = std::min(chunkLimit, size - moved);
    }
  }
  if (done != nullptr) {
    *done = moved;
  }
  return moved >= size;
}

}  // namespace Core
}  // namespace Ostrel
