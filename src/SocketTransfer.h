#pragma once

// The connected socket's system calls: the chunked loop of the pipes
// (ChunkLoop.h) over send, sendmsg and recvmsg, with the socket's texts.

#include <Ostrel/Types.h>

namespace Ostrel {
namespace Core {

// WriteRaw of the socket: sends (with MSG_NOSIGNAL, so a peer that has gone
// gives EPIPE and no signal) of at most `chunkLimit` bytes until all are out
// or an error other than EINTR.
bool SendInChunks(int descriptor, const byte* buffer, ioSize size, ioSize chunkLimit, ioSize* done);

// The send of a channel's end marker: as SendInChunks, except that a peer
// that has closed already (EPIPE, ECONNRESET) is logged at INFO, not ERROR.
// Closing first is how a peer ends; the marker only confirms that end.
bool SendEndMarker(int descriptor, const byte* marker, ioSize size, ioSize* done);

// The calls on a request in two pieces, each call asking for all that is left
// of both, with the texts of the loops above: SendPieces sends `head`, then
// `body`, with sendmsg until both are out (its count through `done`);
// ReceiveWithSpare receives with recvmsg until `size` bytes are in `buffer`,
// the call that completes them also taking into `spare` up to `spareSize`
// bytes more that the kernel has ready (their count through `spareDone`).
// Both return true exactly when the whole request moved.
bool SendPieces(int descriptor, const byte* head, ioSize headSize, const byte* body, ioSize bodySize, ioSize* done);
bool ReceiveWithSpare(int descriptor, byte* buffer, ioSize size, byte* spare, ioSize spareSize, ioSize* done,
                      ioSize* spareDone);

}  // namespace Core
}  // namespace Ostrel
