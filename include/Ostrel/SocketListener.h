#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include <Ostrel/Basalt/IRefCountable.h>
#include <Ostrel/DataInputOutputSocket.h>
#include <Ostrel/RefCounted.h>
#include <Ostrel/SocketAddress.h>
#include <Ostrel/SocketOptions.h>

namespace Ostrel {
namespace Core {

// A listening stream socket that hands out one DataInputOutputSocket per
// peer.
//
// Safe by default:
// - A Unix socket file is made with mode 0600 before anyone can reach it (it
//   is bound inside a fresh 0700 folder beside the path, then linked into
//   place), so the folder that holds it may be at most 97 bytes long. An
//   existing path is replaced only when it is a stale socket (one nobody
//   listens on); any other file, or a live socket, is refused. The file is
//   removed when the listener dies in the process that made it, unless
//   another file has taken its path.
// - Beside a socket file at PATH, a listener holds the lock file PATH.lock
//   (flock, exclusive, made with mode 0600) for its whole life. A lock held
//   by another listener refuses the path at once, so a live listener of this
//   library is never probed with a connect, which it would have accepted as
//   a peer; only a socket file whose lock nobody holds (a stale one, or a
//   foreign program's) is probed. The lock file goes with the listener, in
//   the process that made it. One killed with SIGKILL leaves both files: the
//   lock file is harmless and taken again, the socket file is removed as
//   stale by the next listener. A link planted at PATH.lock is not followed
//   and fails the Create. Abstract names and TCP need no lock: the kernel
//   refuses a second bind.
// - On a Unix socket only peers of the listener's own effective user are
//   accepted (SO_PEERCRED) unless SocketOptions::allowOtherUsers is set. A
//   refused peer is closed at once (it reads end of stream) and Accept goes
//   on waiting for the next peer. A WARNING names its user id ("Refused a
//   peer of user N on ADDR"), at most once a second per listener: refusals
//   within the second are counted, and the next line gives their number
//   ("... (and K more refused since the last report)"). A count that no
//   further refusal reports is logged by itself ("Refused K more peers on
//   ADDR since the last report") once its second is over, by a waiting
//   Accept or by the destructor.
// - A TCP address with an empty host binds the loopback address 127.0.0.1;
//   any other interface must be named. tcp:// traffic is neither encrypted
//   nor authenticated; tls:// is both (DataInputOutputTls.h).
// - On tls:// Accept runs the handshakes of up to 64 peers at once, each
//   within TlsOptions::handshakeTimeout, and hands out the first that
//   completes, so that a silent peer holds nobody up; a 65th drops the
//   oldest. A peer whose handshake fails or times out is closed and logged
//   as above ("Refused the TLS peer tls://HOST:PORT on ADDR: TLS handshake
//   failed: REASON"), and Accept goes on.
//
// Threads: Cancel may be called from any thread; one Accept at a time.
class OSTREL_IO_EXPORT SocketListener : public RefCounted<IRefCountable> {
 public:
  // Binds and listens on `address` (SocketAddress's text form). Throws
  // std::invalid_argument for a malformed address and IOException when the
  // address cannot be bound, with TagFilename (the address text),
  // TagDescription ("Failed to listen on socket", "Refusing to replace a file
  // that is not a stale socket", or "Failed to resolve host"),
  // TagSystemErrorCode (errno: EEXIST for a file that is not a socket,
  // EADDRINUSE for a live socket or a held lock file; with "Failed to listen
  // on socket", that of the lock file's open, e.g. ELOOP for a link, EACCES
  // for another user's unreadable one), TagDetails and TagCallStack.
  static boost::intrusive_ptr<SocketListener> Create(const std::string& address);
  // As above; the options also apply to every accepted socket.
  static boost::intrusive_ptr<SocketListener> Create(const std::string& address, const SocketOptions& options);
  // The same for an address parsed already; the texts of TagFilename and of
  // the log lines are address.ToString(). A value made by hand that Parse
  // would refuse throws std::invalid_argument as Parse does.
  static boost::intrusive_ptr<SocketListener> Create(const SocketAddress& address);
  static boost::intrusive_ptr<SocketListener> Create(const SocketAddress& address, const SocketOptions& options);
  // tls://: also throws the load failures of DataInputOutputTls.h
  // ("Failed to load TLS certificate", ...) before anything is bound.

  // The bound address in the text form, with the port filled in when 0 was
  // asked and the loopback address for an empty host.
  std::string GetAddress() const { return bound_; }
  // The same as a value: GetSocketAddress().ToString() == GetAddress().
  SocketAddress GetSocketAddress() const { return boundAddress_; }
  int GetSocketHandle() const { return descriptor_; }

  // Blocks until a peer connects and returns its socket, with the Default
  // protocols installed and the TCP options set. Returns null once Cancel has
  // been called (at once when it was called before). An interrupted wait, a
  // peer that left before it was accepted and a network error pending on one
  // connection (ECONNRESET, ENETUNREACH, ...) are passed over; any other failure
  // throws IOException with TagFilename, TagDescription "Failed to accept
  // connection", TagSystemErrorCode, TagDetails and TagCallStack.
  boost::intrusive_ptr<IByteDataInputOutput> Accept();
  // As Accept, but returns null when no peer was handed out within `timeout`
  // (refused peers do not count): 0 or less takes only a peer already queued,
  // without waiting. Also null once Cancel has been called; the caller knows
  // whether it did.
  boost::intrusive_ptr<IByteDataInputOutput> Accept(std::chrono::milliseconds timeout);
  // Ends a pending Accept, which returns null, and every later one. From any
  // thread; idempotent.
  void Cancel();

  // tls://: reads the certificate, key and authority files of the options
  // again, for the handshakes that start from now on; connections made, and
  // handshakes under way, keep what they began with. Throws the load
  // failures of DataInputOutputTls.h and keeps the files in use; throws
  // std::logic_error on another scheme. From any thread.
  void ReloadTls();

 protected:
  // Closes the socket and removes a Unix socket file that is still ours.
  ~SocketListener() override;

 private:
  SocketListener(const SocketAddress& address, const SocketOptions& options);

  // Both Accepts; `timed` false waits without end.
  boost::intrusive_ptr<IByteDataInputOutput> AcceptWithin(bool timed, std::chrono::milliseconds timeout);
  // Logs a refused `peer` ("a peer of user N"), with `why` when not empty,
  // or counts it when a line went out less than a second ago.
  void ReportRefusal(const std::string& peer, const std::string& why = std::string());
  // tls://: hands a freshly accepted descriptor to a handshake of its own.
  void StartHandshake(int descriptor, const std::string& peer);
  // Logs the refusals counted and not yet reported.
  void ReportUnlogged();

  SocketAddress address_;
  SocketOptions options_;
  SocketAddress boundAddress_;
  std::string bound_;
  int descriptor_ = -1;
  // The read end is polled beside the socket; Cancel writes to the other.
  int wake_[2] = {-1, -1};
  std::atomic<bool> cancelled_{false};
  // The socket file's identity, to remove only our own.
  unsigned long long fileDevice_ = 0;
  unsigned long long fileInode_ = 0;
  int owner_ = 0;  // the process that made the file
  // The lock file held beside the socket file, or -1.
  int lock_ = -1;
  // The refusal lines: when the last went out, and how many since unlogged.
  std::chrono::steady_clock::time_point lastRefusalLine_;
  bool refusalLogged_ = false;
  unsigned long long refusalsUnlogged_ = 0;
  // tls://: the context of new handshakes and the handshakes under way.
  struct TlsAccepting;
  std::unique_ptr<TlsAccepting> tls_;
};

}  // namespace Core
}  // namespace Ostrel
