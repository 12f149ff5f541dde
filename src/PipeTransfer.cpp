#include "PipeTransfer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "SystemError.h"

namespace Ostrel {
namespace Core {

namespace {

// The texts of one direction. The two loops differ only in these, in the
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

const Direction kRead = {
    "Trying to read ",
    " bytes from the input pipe",
    "Read failed, errno == ",
    "The read syscall has been interrupted. Trying to read again...",
    "The read syscall failed, reason: ",
    "The read syscall returned EOF. The other process probably has crashed.",
    " bytes have been read",
};

const Direction kWrite = {
    "Trying to write ",
    " bytes to the output pipe",
    "Write failed, errno == ",
    "The write syscall has been interrupted. Trying to write again...",
    nullptr,
    nullptr,
    " bytes have been written",
};

const Direction kReceive = {
    "Trying to receive ",
    " bytes from the socket",
    "Receive failed, errno == ",
    "The recv syscall has been interrupted. Trying to receive again...",
    "The recv syscall failed, reason: ",
    "The recv syscall returned end of stream. The peer has closed the connection, or the read was cancelled.",
    " bytes have been received",
};

const Direction kSend = {
    "Trying to send ",
    " bytes to the socket",
    "Send failed, errno == ",
    "The send syscall has been interrupted. Trying to send again...",
    nullptr,
    // Never for a request of one byte or more; repeating it could spin forever.
    "The send syscall sent nothing. Giving up.",
    " bytes have been sent",
};

// The send of the end marker: the same, but a peer that has closed first
// has ended as it meant to, which is no failure.
const Direction kSendEnd = {
    kSend.trying,
    kSend.tryingTail,
    kSend.failed,
    kSend.interrupted,
    kSend.reason,
    kSend.endOfFile,
    kSend.moved,
    "The end marker did not reach the peer, which has closed the connection already: ",
};

// Logs the failure of a call, whose errno is set; true when it was only
// interrupted and is to be repeated.
bool Interrupted(const Direction& direction) {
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

template <class Byte, class Call>
bool InChunks(const Direction& direction, Call call, int descriptor, Byte* buffer, ioSize size, ioSize chunkLimit,
              ioSize* done) {
  ioSize moved = 0;
  if (size != 0) {
    ioSize chunk = std::min(chunkLimit, size);
    for (;;) {
      OSTREL_LOG_INFO << direction.trying << chunk << direction.tryingTail;
      const ssize_t n = call(descriptor, buffer + moved, chunk);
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
  return moved == size;
}

// The loop of InChunks over a request in two pieces (iovecs), each call
// asking for all that is left of both. Ends once the first `need` bytes have
// moved; a receive may have moved more by then, into the second piece.
template <class Call>
bool InPieces(const Direction& direction, Call call, int descriptor, const iovec (&pieces)[2], ioSize need,
              ioSize* done) {
  const ioSize total = pieces[0].iov_len + pieces[1].iov_len;
  ioSize moved = 0;
  while (moved < need) {
    iovec left[2];
    int count = 0;
    ioSize skip = moved;
    for (const iovec& piece : pieces) {
      if (skip >= piece.iov_len) {
        skip -= piece.iov_len;
        continue;
      }
      left[count].iov_base = static_cast<byte*>(piece.iov_base) + skip;
      left[count].iov_len = piece.iov_len - skip;
      skip = 0;
      ++count;
    }
    OSTREL_LOG_INFO << direction.trying << need - moved << direction.tryingTail;
    msghdr message{};
    message.msg_iov = left;
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = call(descriptor, &message);
    if (n < 0) {
      if (Interrupted(direction)) {
        continue;
      }
      break;
    }
    if (n == 0) {
      LOG(WARNING) << direction.endOfFile;
      break;
    }
    OSTREL_LOG_INFO << n << direction.moved;
    moved = std::min(total, moved + static_cast<ioSize>(n));
  }
  if (done != nullptr) {
    *done = moved;
  }
  return moved >= need;
}

}  // namespace

int OpenPipe(const std::string& name, int flags, const char* purpose) {
  int descriptor;
  while ((descriptor = ::open(name.c_str(), flags)) == -1) {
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

bool ReadInChunks(int descriptor, byte* buffer, ioSize size, ioSize chunkLimit, ioSize* done) {
  return InChunks(
      kRead, [](int fd, byte* at, ioSize n) { return ::read(fd, at, n); }, descriptor, buffer, size, chunkLimit, done);
}

bool WriteInChunks(int descriptor, const byte* buffer, ioSize size, ioSize chunkLimit, ioSize* done) {
  return InChunks(
      kWrite, [](int fd, const byte* at, ioSize n) { return ::write(fd, at, n); }, descriptor, buffer, size, chunkLimit,
      done);
}

bool SendInChunks(int descriptor, const byte* buffer, ioSize size, ioSize chunkLimit, ioSize* done) {
  return InChunks(
      kSend, [](int fd, const byte* at, ioSize n) { return ::send(fd, at, n, MSG_NOSIGNAL); }, descriptor, buffer,
      size, chunkLimit, done);
}

bool SendPieces(int descriptor, const byte* head, ioSize headSize, const byte* body, ioSize bodySize, ioSize* done) {
  const iovec pieces[2] = {{const_cast<byte*>(head), headSize}, {const_cast<byte*>(body), bodySize}};
  return InPieces(
      kSend, [](int fd, const msghdr* message) { return ::sendmsg(fd, message, MSG_NOSIGNAL); }, descriptor, pieces,
      headSize + bodySize, done);
}

bool SendEndMarker(int descriptor, const byte* marker, ioSize size, ioSize* done) {
  return InChunks(
      kSendEnd, [](int fd, const byte* at, ioSize n) { return ::send(fd, at, n, MSG_NOSIGNAL); }, descriptor, marker,
      size, size, done);
}

bool ReceiveWithSpare(int descriptor, byte* buffer, ioSize size, byte* spare, ioSize spareSize, ioSize* done,
                      ioSize* spareDone) {
  const iovec pieces[2] = {{buffer, size}, {spare, spareSize}};
  ioSize moved = 0;
  const bool whole = InPieces(
      kReceive, [](int fd, msghdr* message) { return ::recvmsg(fd, message, 0); }, descriptor, pieces, size, &moved);
  *done = std::min(moved, size);
  *spareDone = moved - *done;
  return whole;
}

void ClosePipe(int descriptor, const char* closing, const char* failed) {
  OSTREL_LOG_INFO << closing;
  if (::close(descriptor) < 0) {
    LOG(WARNING) << failed << std::endl;
  }
}

}  // namespace Core
}  // namespace Ostrel
