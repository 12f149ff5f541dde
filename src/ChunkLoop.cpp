/*
 * Sorts a failed call of the transfer loop by its errno into a closed peer, an interruption or a
 * real failure, each with its own log lines.
 */
#include "ChunkLoop.h"

#include <cerrno>
#include <string>

#include "SystemError.h"

namespace Ostrel {
namespace Core {

bool Interrupted(const Direction& direction) {
  // Saved first, because the calls below may change errno.
  const int error = errno;
  const std::string text = ErrnoText(error);
  if (direction.peerClosed != nullptr && (error == EPIPE || error == ECONNRESET)) {
    OSTREL_LOG_INFO << direction.peerClosed << text;
    return false;
  }
  LOG(ERROR) << direction.failed << error << ", descrption:" << text;
  if (error == EINTR) {
    OSTREL_LOG_INFO << direction.interrupted;
    return true;
  }
  if (direction.reason != nullptr) {
    LOG(ERROR) << direction.reason << text;
  }
  return false;
}

}  // namespace Core
}  // namespace Ostrel
