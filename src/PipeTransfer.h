#pragma once

// What the input and the output pipe share: opening with retries, the chunked
// system-call loop with its log lines, and closing. The sockets use the same
// loop with send, a loop over two pieces with recvmsg and sendmsg, and the
// same closing.

#include <memory>
#include <string>
#include <utility>

#include <boost/intrusive_ptr.hpp>
#include <glog/logging.h>

#include <Ostrel/Types.h>

// glog composes a whole record (thread id, local time) even when its severity
// is below the minimum, which costs more than the 1024-byte system call it
// describes; the pipes' INFO lines check first. The same records when INFO is on.
#define OSTREL_LOG_INFO LOG_IF(INFO, FLAGS_minloglevel <= google::GLOG_INFO)

namespace Ostrel {
namespace Core {

// Opens `name` with `flags`, retrying an interrupted open without limit (each
// retry logged at WARNING). On success logs "The pipe <name> has been opened
// for <purpose> successfully, id == <descriptor>" at INFO and makes the whole
// process ignore SIGPIPE. Returns the descriptor, or -1 with errno set and
// nothing logged: the caller reports the failure.
int OpenPipe(const std::string& name, int flags, const char* purpose);

// The last step of every pipe Create: bind the protocol to the new pipe, then
// install it. A null protocol leaves the pipe without one.
template <class Interface, class Pipe, class Protocol, class Endpoint>
boost::intrusive_ptr<Interface> InstallProtocol(boost::intrusive_ptr<Pipe> pipe, std::unique_ptr<Protocol> protocol,
                                                void (Protocol::*bind)(Endpoint*)) {
  if (protocol != nullptr) {
    ((*protocol).*bind)(pipe.get());
  }
  pipe->SetProtocol(std::move(protocol));
  return pipe;
}

// Read or Write of a pipe or socket: the installed protocol's; without one,
// logs "Protocol not defined." at ERROR and moves nothing.
template <class Protocol, class Buffer>
ioSize ThroughProtocol(const std::unique_ptr<Protocol>& protocol, ioSize (Protocol::*call)(Buffer, ioSize),
                       Buffer buffer, ioSize size) {
  if (protocol == nullptr) {
    LOG(ERROR) << "Protocol not defined.";
    return 0;
  }
  return ((*protocol).*call)(buffer, size);
}

// ReadRaw of the input pipe: system reads of at most `chunkLimit` bytes until
// `size` bytes are in, end of file, or an error other than EINTR.
bool ReadInChunks(int descriptor, byte* buffer, ioSize size, ioSize chunkLimit, ioSize* done);

// WriteRaw of the output pipe: system writes of at most `chunkLimit` bytes
// until all are out or an error other than EINTR.
bool WriteInChunks(int descriptor, const byte* buffer, ioSize size, ioSize chunkLimit, ioSize* done);

// WriteRaw of the socket: the same loop over send (with MSG_NOSIGNAL, so a
// peer that has gone gives EPIPE and no signal), with the socket's texts.
bool SendInChunks(int descriptor, const byte* buffer, ioSize size, ioSize chunkLimit, ioSize* done);

// The socket's send of a channel's end marker: as SendInChunks, except that a
// peer that has closed already (EPIPE, ECONNRESET) is logged at INFO, not
// ERROR. Closing first is how a peer ends; the marker only confirms that end.
bool SendEndMarker(int descriptor, const byte* marker, ioSize size, ioSize* done);

// The socket's calls on a request in two pieces, each call asking for all
// that is left of both, with the texts of the loops above: SendPieces sends
// `head`, then `body`, with sendmsg until both are out (its count through
// `done`); ReceiveWithSpare receives with recvmsg until `size` bytes are in
// `buffer`, the call that completes them also taking into `spare` up to
// `spareSize` bytes more that the kernel has ready (their count through
// `spareDone`). Both return true exactly when the whole request moved.
bool SendPieces(int descriptor, const byte* head, ioSize headSize, const byte* body, ioSize bodySize, ioSize* done);
bool ReceiveWithSpare(int descriptor, byte* buffer, ioSize size, byte* spare, ioSize spareSize, ioSize* done,
                      ioSize* spareDone);

// Logs `closing` at INFO, closes, and logs `failed` at WARNING when close
// fails. Never retried: the descriptor may already be reused.
void ClosePipe(int descriptor, const char* closing, const char* failed);

}  // namespace Core
}  // namespace Ostrel
