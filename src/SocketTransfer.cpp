#include "SocketTransfer.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <limits>

#include "ChunkLoop.h"

namespace Ostrel {
namespace Core {

namespace {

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

// The pieces are asked for whole, beyond the request when the second is spare.
constexpr ioSize kWhole = static_cast<ioSize>(std::numeric_limits<ssize_t>::max());

// One call of InChunks over two pieces: the part of both left after the
// first `at` bytes, in one sendmsg or recvmsg. Its count never passes them.
template <class Transfer>
ssize_t OnPieces(const iovec (&pieces)[2], ioSize at, Transfer transfer) {
  iovec left[2];
  int count = 0;
  ioSize skip = at;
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
  msghdr message{};
  message.msg_iov = left;
  message.msg_iovlen = static_cast<std::size_t>(count);
  const ssize_t n = transfer(&message);
  const ioSize total = pieces[0].iov_len + pieces[1].iov_len;
  return n <= 0 ? n : static_cast<ssize_t>(std::min(static_cast<ioSize>(n), total - at));
}

}  // namespace

bool SendInChunks(int descriptor, const byte* buffer, ioSize size, ioSize chunkLimit, ioSize* done) {
  return InChunks(
      kSend, [buffer](int fd, ioSize at, ioSize n) { return ::send(fd, buffer + at, n, MSG_NOSIGNAL); }, descriptor,
      size, chunkLimit, done);
}

bool SendEndMarker(int descriptor, const byte* marker, ioSize size, ioSize* done) {
  return InChunks(
      kSendEnd, [marker](int fd, ioSize at, ioSize n) { return ::send(fd, marker + at, n, MSG_NOSIGNAL); },
      descriptor, size, size, done);
}

bool SendPieces(int descriptor, const byte* head, ioSize headSize, const byte* body, ioSize bodySize, ioSize* done) {
  const iovec pieces[2] = {{const_cast<byte*>(head), headSize}, {const_cast<byte*>(body), bodySize}};
  return InChunks(
      kSend,
      [&pieces](int fd, ioSize at, ioSize) {
        return OnPieces(pieces, at, [fd](const msghdr* message) { return ::sendmsg(fd, message, MSG_NOSIGNAL); });
      },
      descriptor, headSize + bodySize, kWhole, done);
}

bool ReceiveWithSpare(int descriptor, byte* buffer, ioSize size, byte* spare, ioSize spareSize, ioSize* done,
                      ioSize* spareDone) {
  const iovec pieces[2] = {{buffer, size}, {spare, spareSize}};
  ioSize moved = 0;
  const bool whole = InChunks(
      kReceive,
      [&pieces](int fd, ioSize at, ioSize) {
        return OnPieces(pieces, at, [fd](msghdr* message) { return ::recvmsg(fd, message, 0); });
      },
      descriptor, size, kWhole, &moved);
  *done = std::min(moved, size);
  *spareDone = moved - *done;
  return whole;
}

}  // namespace Core
}  // namespace Ostrel
