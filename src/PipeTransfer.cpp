/*
 * Opens pipes and moves their bytes. Reads and writes share one loop, InChunks, and differ in what
 * they hand it: a table of log texts and a lambda around the system call.
 */
#include "PipeTransfer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "ChunkLoop.h"

namespace Ostrel {
namespace Core {

namespace {

const Direction kRead = {
    "Trying to read ",
    " bytes from the input pipe",
    "Read failed, errno == ",
    "The read syscall has been interrupted. Trying to read again...",
    "The read syscall failed, reason: ",
    "The read syscall returned EOF. The other process probably has crashed.",
    " bytes have been read",
};

// The two nulls stand where kRead has its texts for a failure's reason and for end of file.
const Direction kWrite = {
    "Trying to write ",
    " bytes to the output pipe",
    "Write failed, errno == ",
    "The write syscall has been interrupted. Trying to write again...",
    nullptr,
    nullptr,
    " bytes have been written",
};

}  // namespace

int OpenPipe(const std::string& name, int flags, const char* purpose) {
  int descriptor;
  // Logged, unlike RetryInterrupted's: a signal storm shows in the log.
  while ((descriptor = ::open(name.c_str(), flags)) == -1) {
    // Returns before anything is logged, so the caller still finds open's errno.
    if (errno != EINTR) {
      return -1;
    }
    LOG(WARNING) << "The open syscall has been interrupted by a signal";
  }
  OSTREL_LOG_INFO << "The pipe " << name << " has been opened for " << purpose << " successfully, id == " << descriptor
                  << std::endl;
  // A write to a pipe whose reader has gone then fails with EPIPE instead of
  // ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  return descriptor;
}

// The lambda adds the offset `at` to the start of the buffer, so each call continues where the
// bytes moved so far end.
bool ReadInChunks(int descriptor, byte* buffer, ioSize size, ioSize chunkLimit, ioSize* done) {
  return InChunks(
      kRead, [buffer](int fd, ioSize at, ioSize n) { return ::read(fd, buffer + at, n); }, descriptor, size,
      chunkLimit, done);
}

// The counterpart of ReadInChunks, with the same use of the offset.
bool WriteInChunks(int descriptor, const byte* buffer, ioSize size, ioSize chunkLimit, ioSize* done) {
  return InChunks(
      kWrite, [buffer](int fd, ioSize at, ioSize n) { return ::write(fd, buffer + at, n); }, descriptor, size,
      chunkLimit, done);
}

}  // namespace Core
}  // namespace Ostrel
