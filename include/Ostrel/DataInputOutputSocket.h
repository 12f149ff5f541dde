#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include <Ostrel/Interfaces.h>
#include <Ostrel/RefCounted.h>
#include <Ostrel/SocketAddress.h>

namespace Ostrel {
namespace Core {

// How a socket is connected or accepted, and how a listener accepts. The
// defaults find a dead TCP peer in about a minute: keepalive probes start
// after 30 s of silence and repeat every 10 s, and the connection ends once
// the peer has acknowledged nothing for the 60 s of TCP_USER_TIMEOUT, be it
// probes or data (without a user timeout, after three unanswered probes). A
// Read or Write then fails (ETIMEDOUT), which ends a channel's reader thread.
// The TCP settings are ignored on Unix sockets.
struct OSTREL_IO_EXPORT SocketOptions {
  // The longest a Connect waits; zero waits as long as the kernel does (for
  // TCP about two minutes of SYN retries).
  std::chrono::milliseconds connectTimeout{0};
  // SO_KEEPALIVE with TCP_KEEPIDLE, TCP_KEEPINTVL and TCP_KEEPCNT.
  bool keepAlive = true;
  std::chrono::seconds keepAliveIdle{30};
  std::chrono::seconds keepAliveInterval{10};
  int keepAliveCount = 3;
  // TCP_USER_TIMEOUT: how long sent data may stay unacknowledged; zero keeps
  // the kernel's (retransmissions for up to about 15 minutes).
  std::chrono::milliseconds userTimeout{60000};
  // TCP_NODELAY: Nagle's algorithm would hold a small message back until the
  // peer's delayed ACK of the one before.
  bool noDelay = true;
  // Listeners on Unix sockets: accept peers of any user, not only of the
  // listener's own effective user.
  bool allowOtherUsers = false;
  // Listeners: the listen() backlog.
  int backlog = 64;
};

// A duplex byte stream over one connected stream socket (Unix or TCP), driven
// by transfer protocols as the pipes are: Read goes through the installed
// input protocol, which calls ReadRaw; Write through the output protocol,
// which calls WriteRaw. Connect and SocketListener::Accept install the Default
// protocols, so that a CommunicationChannel over one socket as its input and
// output works as over a pair of pipes.
//
// Threads: one thread may read while another writes and a third cancels; two
// concurrent Reads (or Writes) on one socket are not supported.
//
// The socket is closed when the object dies: the peer reads end of stream.
class OSTREL_IO_EXPORT DataInputOutputSocket : public RefCounted<IByteDataInputOutput>,
                                               public virtual IByteDataInputEx,
                                               public virtual IByteDataOutputEx,
                                               public virtual IByteDataOutputPieces {
 public:
  // Connects to `address` (SocketAddress's text form), blocking until
  // connected, with SocketOptions' defaults. A TCP host name is resolved through
  // getaddrinfo and its addresses are tried in order. Throws
  // std::invalid_argument for a malformed address, and IOException for a
  // failure to resolve or connect, carrying TagFilename (the address text),
  // TagDescription ("Failed to connect socket", or "Failed to resolve host"),
  // TagSystemErrorCode (errno; ETIMEDOUT when the timeout ran out; absent for a
  // resolver failure that has no errno), TagDetails (strerror's or the
  // resolver's text) and TagCallStack.
  static boost::intrusive_ptr<IByteDataInputOutput> Connect(const std::string& address);
  // As above, waiting at most `timeout` (zero: no limit of our own) for all
  // the addresses of a name together.
  static boost::intrusive_ptr<IByteDataInputOutput> Connect(const std::string& address,
                                                            std::chrono::milliseconds timeout);
  static boost::intrusive_ptr<IByteDataInputOutput> Connect(const std::string& address,
                                                            const SocketOptions& options);
  // Connect for a caller that tries again while a listener comes up: where
  // Connect would throw for a failure to connect, returns null and stores
  // the errno through `error` (when not null): ENOENT or ECONNREFUSED while
  // nothing listens, ETIMEDOUT, ... Logs that failure at INFO only; the
  // caller reports the last one. Still throws std::invalid_argument for a
  // malformed address and IOException for a failure to resolve, as Connect:
  // trying again mends neither. No call stack is taken for a failed try.
  static boost::intrusive_ptr<IByteDataInputOutput> TryConnect(const std::string& address,
                                                               const SocketOptions& options, int* error);
  // Takes ownership of `descriptor`, a connected stream socket (one end of a
  // socketpair, say), with the Default protocols installed and no option set.
  static boost::intrusive_ptr<IByteDataInputOutput> Create(int descriptor);

  // Takes ownership of `descriptor`; no protocol.
  explicit DataInputOutputSocket(int descriptor);

  // Install a protocol, destroying the previous one; null leaves none. They
  // do not bind it: call its SetByteDataInput / SetByteDataOutput first.
  void SetProtocol(std::unique_ptr<IByteDataInputProtocol> protocol);
  void SetProtocol(std::unique_ptr<IByteDataOutputProtocol> protocol);

  // How much a read asks of the kernel beyond its request, to keep for the
  // next.
  static constexpr ioSize kReadAheadSize = ioSize{16} << 10;

  // The socket's descriptor, owned by this object. Bytes may be waiting in
  // the read-ahead: reading it directly skips them.
  int GetSocketHandle() const { return descriptor_; }

  // The input protocol's Read: with the Default protocol `size`, or 0 when
  // the stream ended, was reset, timed out or was cancelled first. Without a
  // protocol logs "Protocol not defined." at ERROR and returns 0.
  ioSize Read(byte* buffer, ioSize size) override;
  // The output protocol's Write; the same without one.
  ioSize Write(const byte* buffer, ioSize size) override;

  // Receives exactly `size` bytes. Bytes an earlier call read ahead are
  // taken first; the rest is asked of the kernel whole in each recvmsg, which
  // also takes up to kReadAheadSize bytes more that have already arrived and
  // keeps them for the next call: a small message and the length after it
  // cost one system call, not two. An interrupted recvmsg is logged and
  // repeated. Stops early at end of stream (the peer closed, or Cancel:
  // WARNING) or another error such as ECONNRESET or ETIMEDOUT (two ERROR
  // lines). Stores the bytes this call placed in `buffer` through `done`
  // (when not null); true exactly when all `size` arrived. A size of 0, or one
  // the bytes read ahead cover, makes no system call. After Cancel it fails
  // at once, bytes read ahead or not. Never throws.
  bool ReadRaw(byte* buffer, ioSize size, ioSize* done) override;
  // Sends all `size` bytes, the whole remainder in each send, with
  // MSG_NOSIGNAL: a peer that has gone gives EPIPE or ECONNRESET (one ERROR
  // line, false), never SIGPIPE. Otherwise as ReadRaw.
  bool WriteRaw(const byte* buffer, ioSize size, ioSize* done) override;
  // Sends `head`, then `body`, as one run of bytes. With the Default output
  // protocol bound to this socket (as Connect, Accept and Create install it),
  // each sendmsg asks for all that is left of both, as WriteRaw does for one
  // buffer, until all is out or a call fails; with any other protocol, or
  // none, it is Write(head) followed by Write(body), whose count it returns.
  // A CommunicationChannel sends each message's length and payload through
  // it, so that a small message costs the sender one system call and wakes
  // its reader once. With the Default protocol, the channel's end marker (a
  // length of 0, no body; MessageFraming.h) that finds the peer closed
  // already (EPIPE, ECONNRESET) is logged at INFO, not ERROR: a peer that
  // closed first ended as both sides meant.
  ioSize WritePieces(const byte* head, ioSize headSize, const byte* body, ioSize bodySize) override;
  // The most one system call is asked to move: SSIZE_MAX (no cap of ours).
  std::uint64_t GetMaxReadSizeAtTime() override;
  std::uint64_t GetMaxWriteSizeAtTime() override;

  // Ends a Read pending on another thread, promptly, and makes every later
  // Read fail at once: the read side is shut down (the peer may see its
  // writes fail from then on). Writes are not affected. Safe to call from any
  // thread, more than once, and while no Read is pending.
  void Cancel() override;

 protected:
  // Closes the descriptor (INFO "Closing socket"; WARNING on failure, no
  // retry), then destroys the protocols.
  ~DataInputOutputSocket() override;

 private:
  std::unique_ptr<IByteDataInputProtocol> inputProtocol_;
  std::unique_ptr<IByteDataOutputProtocol> outputProtocol_;
  const int descriptor_;
  std::atomic<bool> cancelled_{false};
  // Received but not yet read: [aheadBegin_, aheadEnd_) of readAhead_, which
  // the first read that reaches the kernel allocates (without it, reads take
  // no more than asked).
  std::unique_ptr<byte[]> readAhead_;
  ioSize aheadBegin_ = 0;
  ioSize aheadEnd_ = 0;
};

}  // namespace Core
}  // namespace Ostrel
