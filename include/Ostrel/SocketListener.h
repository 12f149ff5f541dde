#pragma once

#include <atomic>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include <Ostrel/Basalt/IRefCountable.h>
#include <Ostrel/DataInputOutputSocket.h>
#include <Ostrel/RefCounted.h>
#include <Ostrel/SocketAddress.h>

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
// - On a Unix socket only peers of the listener's own effective user are
//   accepted (SO_PEERCRED) unless SocketOptions::allowOtherUsers is set. A
//   refused peer is closed at once (it reads end of stream), a WARNING names
//   its user id, and Accept goes on waiting for the next peer.
// - A TCP address with an empty host binds the loopback address 127.0.0.1;
//   any other interface must be named. TCP traffic is neither encrypted nor
//   authenticated.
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
  // EADDRINUSE for a live socket), TagDetails and TagCallStack.
  static boost::intrusive_ptr<SocketListener> Create(const std::string& address);
  // As above; the options also apply to every accepted socket.
  static boost::intrusive_ptr<SocketListener> Create(const std::string& address, const SocketOptions& options);

  // The bound address in the text form, with the port filled in when 0 was
  // asked and the loopback address for an empty host.
  std::string GetAddress() const { return bound_; }
  int GetSocketHandle() const { return descriptor_; }

  // Blocks until a peer connects and returns its socket, with the Default
  // protocols installed and the TCP options set. Returns null once Cancel has
  // been called (at once when it was called before). An interrupted wait, a
  // peer that left before it was accepted and a network error pending on one
  // connection (ECONNRESET, ENETUNREACH, ...) are passed over; any other failure
  // throws IOException with TagFilename, TagDescription "Failed to accept
  // connection", TagSystemErrorCode, TagDetails and TagCallStack.
  boost::intrusive_ptr<IByteDataInputOutput> Accept();
  // Ends a pending Accept, which returns null, and every later one. From any
  // thread; idempotent.
  void Cancel();

 protected:
  // Closes the socket and removes a Unix socket file that is still ours.
  ~SocketListener() override;

 private:
  SocketListener(const SocketAddress& address, const SocketOptions& options);

  SocketAddress address_;
  SocketOptions options_;
  std::string bound_;
  int descriptor_ = -1;
  // The read end is polled beside the socket; Cancel writes to the other.
  int wake_[2] = {-1, -1};
  std::atomic<bool> cancelled_{false};
  // The socket file's identity, to remove only our own.
  unsigned long long fileDevice_ = 0;
  unsigned long long fileInode_ = 0;
  int owner_ = 0;  // the process that made the file
};

}  // namespace Core
}  // namespace Ostrel
