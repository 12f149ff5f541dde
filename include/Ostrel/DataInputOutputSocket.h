#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/exception/error_info.hpp>
#include <boost/intrusive_ptr.hpp>

#include <Ostrel/Interfaces.h>
#include <Ostrel/RefCounted.h>
#include <Ostrel/SocketAddress.h>
#include <Ostrel/SocketOptions.h>

namespace Ostrel {
namespace Core {

// The process at the other end of a Unix socket, as the kernel recorded it
// when the connection was made (SO_PEERCRED): for a connected socket, the
// one that called listen; for an accepted one, the one that called connect;
// for one end of a socketpair, the one that made the pair.
struct PeerCredentials {
  pid_t pid;
  uid_t uid;
  gid_t gid;
};

struct OSTREL_IO_EXPORT TagPeerUserTag {};
// The user id of a peer refused for being another user's.
typedef boost::error_info<TagPeerUserTag, uid_t> TagPeerUser;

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
  //
  // With SocketOptions::requireSameUser, a Unix listener of another effective
  // user is closed before a byte is sent, and IOException thrown with
  // TagFilename, TagDescription "Refusing a listener of another user",
  // TagSystemErrorCode EACCES (the peer is there: no retry will mend it),
  // TagDetails ("it is served by user N, not by user M"), TagPeerUser (N) and
  // TagCallStack; a listener whose user the kernel does not tell is refused
  // alike, without TagPeerUser.
  static boost::intrusive_ptr<IByteDataInputOutput> Connect(const std::string& address);
  // As above, waiting at most `timeout` (zero: no limit of our own) for all
  // the addresses of a name together.
  static boost::intrusive_ptr<IByteDataInputOutput> Connect(const std::string& address,
                                                            std::chrono::milliseconds timeout);
  static boost::intrusive_ptr<IByteDataInputOutput> Connect(const std::string& address,
                                                            const SocketOptions& options);
  // The same for an address parsed already; TagFilename is address.ToString().
  // A value made by hand that Parse would refuse (a Unix name empty, too
  // long, or holding a NUL) throws std::invalid_argument as Parse does.
  static boost::intrusive_ptr<IByteDataInputOutput> Connect(const SocketAddress& address);
  static boost::intrusive_ptr<IByteDataInputOutput> Connect(const SocketAddress& address,
                                                            std::chrono::milliseconds timeout);
  static boost::intrusive_ptr<IByteDataInputOutput> Connect(const SocketAddress& address,
                                                            const SocketOptions& options);
  // Connect for a caller that tries again while a listener comes up: where
  // Connect would throw for a failure to connect, returns null and stores
  // the errno through `error` (when not null): ENOENT or ECONNREFUSED while
  // nothing listens, ETIMEDOUT, ... Logs that failure at INFO only; the
  // caller reports the last one. Still throws std::invalid_argument for a
  // malformed address, IOException for a failure to resolve and for a
  // listener refused by requireSameUser, as Connect: trying again mends none
  // of them. No call stack is taken for a failed try.
  static boost::intrusive_ptr<IByteDataInputOutput> TryConnect(const std::string& address,
                                                               const SocketOptions& options, int* error);
  static boost::intrusive_ptr<IByteDataInputOutput> TryConnect(const SocketAddress& address,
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

  // The peer's process, user and group on a Unix socket (see
  // PeerCredentials); nothing on TCP, which tells no user, or when the
  // kernel does not tell. Never throws.
  std::optional<PeerCredentials> GetPeerCredentials() const;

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
