/*
 * Opens stream sockets to Unix, TCP or TLS addresses and wraps a connected descriptor in an object
 * that reads and writes through exchangeable protocols. The connecting calls come down to one
 * helper, which leaves TLS to its own code and otherwise tries the resolved endpoints in turn
 * under one shared deadline. The Connect family throws when no connection is made, while the
 * TryConnect family returns null and an errno. Once wrapped, the descriptor belongs to the object,
 * whose raw methods move bytes on it without the protocols. Raw reads keep surplus bytes in a
 * buffer that has no lock, so reads must not overlap; the cancel flag is atomic.
 */
#include <Ostrel/DataInputOutputSocket.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include <boost/exception/info.hpp>

#include <Ostrel/Exceptions.h>
#include <Ostrel/MessageFraming.h>
#include <Ostrel/Protocols/ByteDataInputDefaultProtocol.h>
#include <Ostrel/Protocols/ByteDataOutputDefaultProtocol.h>

#include "Descriptor.h"
#include "LogInfo.h"
#include "ProtocolPlumbing.h"
#include "RetryInterrupted.h"
#include "SocketCalls.h"
#include "SocketTransfer.h"
#include "SystemError.h"
#include "TlsContext.h"

namespace Ostrel {
namespace Core {

namespace {

// recv and send take a size_t but return a ssize_t; the kernel moves less in
// one call anyway.
constexpr ioSize kNoChunkLimit = static_cast<ioSize>(std::numeric_limits<ssize_t>::max());

// Splits the timeout into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A
// timeout of 0 takes the limit off again.
void SetSendTimeout(int descriptor, std::chrono::milliseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

// Waits for a non-blocking TCP connect to finish, at most until `deadline`
// when `limited`. Returns 0 or the errno of the failure.
int AwaitConnect(int descriptor, bool limited, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd watched = {descriptor, POLLOUT, 0};
    // The wait is taken again for each call, so that a signal does not
    // lengthen it.
    const int ready = RetryInterrupted([&] {
      // To poll, -1 means waiting without limit.
      int wait = -1;
      if (limited) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // A deadline already passed must give 0, since a negative wait would make poll block for
        // ever. A wait too long for an int is cut to the largest one, and the outer loop waits for
        // the rest.
        wait = static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
      }
      return ::poll(&watched, 1, wait);
    });
    if (ready < 0) {
      return errno;
    }
    // A poll that ran out is not yet a timeout. The cast above rounds down, so 0.6 ms left polls
    // with 0 and returns at once, and a very long wait was cut short. Only the clock decides;
    // before the deadline the loop polls again.
    if (ready == 0) {
      if (limited && std::chrono::steady_clock::now() >= deadline) {
        return ETIMEDOUT;
      }
      continue;
    }
    // Being writable only says that the connect has ended, not how. SO_ERROR holds the outcome: 0
    // when connected, otherwise an errno such as ECONNREFUSED.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      return errno;
    }
    return error;
  }
}

// Connects `descriptor` to `endpoint`. Returns 0 or the errno of the failure.
int ConnectOne(int descriptor, const Endpoint& endpoint, std::chrono::milliseconds timeout) {
  // Zero or a negative timeout means no limit, so a caller whose time has run out must not pass
  // what is left as 0.
  const bool limited = timeout.count() > 0;
  if (endpoint.family == AF_UNIX) {
    // A Unix connect waits only for room in the listener's backlog; the send
    // timeout bounds that wait.
    if (limited) {
      SetSendTimeout(descriptor, timeout);
    }
    const int error = ConnectEndpoint(descriptor, endpoint);
    // The limit was meant for the connect alone; left in place, it would also bound later sends on
    // this socket.
    if (limited) {
      SetSendTimeout(descriptor, std::chrono::milliseconds(0));
    }
    // A Unix connect that outlasts the send timeout fails with EAGAIN. It is reported as ETIMEDOUT
    // so that callers see the same code as for TCP; without a limit EAGAIN is passed on as it is.
    return error == EAGAIN && limited ? ETIMEDOUT : error;
  }
  // TCP: non-blocking, so that the wait is ours to bound and to resume after
  // a signal; EALREADY and EISCONN are what a repeated connect gives then.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The flags are kept so that the socket goes back to its former blocking mode after the attempt,
  // whether it succeeded or not.
  const int flags = ::fcntl(descriptor, F_GETFL);
  ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
  int error = ConnectEndpoint(descriptor, endpoint);
  if (error == EISCONN) {
    error = 0;
  } else if (error == EINPROGRESS || error == EALREADY) {
    error = AwaitConnect(descriptor, limited, deadline);
  }
  ::fcntl(descriptor, F_SETFL, flags);
  return error;
}

const char kOtherUser[] = "Refusing a listener of another user";

// Closes `socket` and throws unless the listener behind it is of our
// effective user: checked before the socket is handed out, so that not a
// byte reaches a squatter.
void RequireSameUser(Descriptor& socket, const std::string& text) {
  // Credentials that cannot be had count as a refusal too: only a known user id equal to ours lets
  // the connection pass.
  const std::optional<PeerCredentials> peer = UnixPeerOf(socket.get());
  const uid_t self = ::geteuid();
  if (peer && peer->uid == self) {
    return;
  }
  socket.reset();
  IOException e;
  // EACCES: a listener is there, but not one we may talk to.
  e << TagFilename(text) << TagDescription(kOtherUser) << TagSystemErrorCode(EACCES);
  if (peer) {
    const std::string details =
        "it is served by user " + std::to_string(peer->uid) + ", not by user " + std::to_string(self);
    LOG(WARNING) << "Refused the socket " << text << ": " << details;
    e << TagDetails(details) << TagPeerUser(peer->uid);
  } else {
    LOG(WARNING) << "Refused the socket " << text << ": the kernel does not tell its user";
    e << TagDetails("the kernel does not tell its user");
  }
  BOOST_THROW_EXCEPTION(e << TagCallStack(GetCallStackFromSymbols()));
}

// TryConnect for an address parsed already, `text` its name in messages.
boost::intrusive_ptr<IByteDataInputOutput> TryConnectTo(const SocketAddress& address, const std::string& text,
                                                        const SocketOptions& options, int* error) {
  // Comes before the branch, so TLS addresses are checked as well.
  RequireWellFormed(address);
  if (address.family == SocketAddress::Family::kTls) {
    return TryConnectTls(address, text, options, error);
  }
  // On success the descriptor is released to the new object, whose destructor closes it. On
  // failure the result is null and the errno has been stored through the error pointer, if there
  // is one.
  Descriptor socket = ConnectSocket(address, text, options, error);
  return socket ? DataInputOutputSocket::Create(socket.release()) : nullptr;
}

// Turns the null result of TryConnectTo into an exception that carries the errno. Exceptions
// thrown further down, such as the refusal of another user's listener, pass through unchanged.
boost::intrusive_ptr<IByteDataInputOutput> ConnectTo(const SocketAddress& address, const std::string& text,
                                                     const SocketOptions& options) {
  int error = 0;
  boost::intrusive_ptr<IByteDataInputOutput> socket = TryConnectTo(address, text, options, &error);
  if (socket) {
    return socket;
  }
  LOG(ERROR) << "Failed to connect the socket " << text << ": " << ErrnoText(error);
  BOOST_THROW_EXCEPTION(SocketError(text, "Failed to connect socket", error));
}

// All options but the connect timeout keep their defaults.
SocketOptions WithTimeout(std::chrono::milliseconds timeout) {
  SocketOptions options;
  options.connectTimeout = timeout;
  return options;
}

}  // namespace

// Returns the first endpoint that connects, in the order Resolve gives them. If none does, the
// result is an empty Descriptor and the error is that of the last attempt, or ETIMEDOUT when the
// time ran out between attempts.
Descriptor ConnectSocket(const SocketAddress& address, const std::string& text, const SocketOptions& options,
                         int* error) {
  // One wait for all the addresses a name has, not one for each.
  const bool limited = options.connectTimeout.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + options.connectTimeout;
  // Stays as the error when the address resolves to no endpoint at all and the loop body never
  // runs.
  int failure = ENOENT;
  for (const Endpoint& endpoint : Resolve(address, text, false)) {
    std::chrono::milliseconds left(0);
    if (limited) {
      // Each attempt gets what the earlier ones left: of 1000 ms, a first address that fails after
      // 700 leaves 300 for the second. Rounding up matters because ConnectOne takes 0 as no limit;
      // 0.3 ms left becomes 1 ms, not an endless wait.
      left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        failure = ETIMEDOUT;
        break;
      }
    }
    Descriptor socket(::socket(endpoint.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
      failure = errno;
      // A socket that cannot be created, for instance because the system lacks that address
      // family, does not keep the other endpoints from being tried.
      continue;
    }
    failure = ConnectOne(socket.get(), endpoint, left);
    if (failure == 0) {
      // A user mismatch throws out of the loop, so no further endpoint is tried. Other families
      // are not checked, since the user id is asked of a Unix peer.
      if (options.requireSameUser && endpoint.family == AF_UNIX) {
        RequireSameUser(socket, text);
      }
      // Must follow ConnectOne, which sets the send timeout of a Unix socket back to 0 after a
      // limited connect and would undo one set earlier.
      ApplyOptions(socket.get(), endpoint.family, options);
      OSTREL_LOG_INFO << "The socket " << text << " has been connected, id == " << socket.get();
      return socket;
    }
  }
  OSTREL_LOG_INFO << "Could not connect the socket " << text << ": " << ErrnoText(failure);
  if (error != nullptr) {
    *error = failure;
  }
  return Descriptor();
}

boost::intrusive_ptr<IByteDataInputOutput> DataInputOutputSocket::Connect(const std::string& address) {
  return Connect(address, SocketOptions());
}

boost::intrusive_ptr<IByteDataInputOutput> DataInputOutputSocket::Connect(const std::string& address,
                                                                          std::chrono::milliseconds timeout) {
  return Connect(address, WithTimeout(timeout));
}

boost::intrusive_ptr<IByteDataInputOutput> DataInputOutputSocket::Connect(const std::string& address,
                                                                          const SocketOptions& options) {
  // Messages name the address as the caller wrote it, not a form rebuilt from the parsed address.
  return ConnectTo(SocketAddress::Parse(address), address, options);
}

boost::intrusive_ptr<IByteDataInputOutput> DataInputOutputSocket::Connect(const SocketAddress& address) {
  return Connect(address, SocketOptions());
}

boost::intrusive_ptr<IByteDataInputOutput> DataInputOutputSocket::Connect(const SocketAddress& address,
                                                                          std::chrono::milliseconds timeout) {
  return Connect(address, WithTimeout(timeout));
}

boost::intrusive_ptr<IByteDataInputOutput> DataInputOutputSocket::Connect(const SocketAddress& address,
                                                                          const SocketOptions& options) {
  return ConnectTo(address, address.ToString(), options);
}

// Null tells of a failed connection, but a refused listener of another user is still reported by
// an exception.
boost::intrusive_ptr<IByteDataInputOutput> DataInputOutputSocket::TryConnect(const std::string& address,
                                                                             const SocketOptions& options,
                                                                             int* error) {
  return TryConnectTo(SocketAddress::Parse(address), address, options, error);
}

boost::intrusive_ptr<IByteDataInputOutput> DataInputOutputSocket::TryConnect(const SocketAddress& address,
                                                                             const SocketOptions& options,
                                                                             int* error) {
  return TryConnectTo(address, address.ToString(), options, error);
}

// Takes over the descriptor, which must be connected already. Both default protocols are installed
// before the object is returned, as Read and Write go through them.
boost::intrusive_ptr<IByteDataInputOutput> DataInputOutputSocket::Create(int descriptor) {
  boost::intrusive_ptr<DataInputOutputSocket> socket(new DataInputOutputSocket(descriptor));
  InstallProtocol<DataInputOutputSocket>(
      socket, std::unique_ptr<IByteDataInputProtocol>(new ByteDataInputDefaultProtocol),
      &IByteDataInputProtocol::SetByteDataInput);
  return InstallProtocol<DataInputOutputSocket>(
      socket, std::unique_ptr<IByteDataOutputProtocol>(new ByteDataOutputDefaultProtocol),
      &IByteDataOutputProtocol::SetByteDataOutput);
}

DataInputOutputSocket::DataInputOutputSocket(int descriptor) : descriptor_(descriptor) {}

DataInputOutputSocket::~DataInputOutputSocket() {
  // The descriptor is closed while both protocols still exist; they are dropped afterwards, input
  // first.
  Descriptor(descriptor_).Close("Closing socket", "Failed to close descriptor of a socket");
  inputProtocol_.reset();
  outputProtocol_.reset();
}

// Only replaces the stored protocol and does not tell the new one about this socket. Bytes already
// received ahead belong to the socket, so they remain for the next raw read after a change.
void DataInputOutputSocket::SetProtocol(std::unique_ptr<IByteDataInputProtocol> protocol) {
  inputProtocol_ = std::move(protocol);
}

void DataInputOutputSocket::SetProtocol(std::unique_ptr<IByteDataOutputProtocol> protocol) {
  outputProtocol_ = std::move(protocol);
}

ioSize DataInputOutputSocket::Read(byte* buffer, ioSize size) {
  return ThroughProtocol(inputProtocol_, &IByteDataInputProtocol::Read, buffer, size);
}

ioSize DataInputOutputSocket::Write(const byte* buffer, ioSize size) {
  return ThroughProtocol(outputProtocol_, &IByteDataOutputProtocol::Write, buffer, size);
}

// Fills the buffer from bytes received ahead, then from the socket. With 10 bytes held, a read of
// 4 is a plain copy that leaves 6; a following read of 16 copies those 6 and receives 10 more, and
// any surplus becomes the new held data. The count in done is set on failure too, so a partial
// read can be told from an empty one.
bool DataInputOutputSocket::ReadRaw(byte* buffer, ioSize size, ioSize* done) {
  ioSize moved = 0;
  bool whole = true;
  // After a cancel even bytes held ahead are withheld, which the shutdown of the descriptor alone
  // would not achieve. A read of size 0 still succeeds.
  if (size != 0 && cancelled_.load(std::memory_order_acquire)) {
    whole = false;
  } else {
    moved = std::min(size, aheadEnd_ - aheadBegin_);
    if (moved != 0) {
      std::memcpy(buffer, readAhead_.get() + aheadBegin_, static_cast<std::size_t>(moved));
      aheadBegin_ += moved;
    }
    // Reaching this point means the held bytes are used up, as otherwise the copy would have met
    // the size. The buffer may therefore be overwritten and its range started again at 0.
    if (moved != size) {
      // Allocated on the first read that needs the socket. If memory is short the read goes on
      // with a spare size of 0, and the next such read tries the allocation again.
      if (!readAhead_) {
        readAhead_.reset(new (std::nothrow) byte[kReadAheadSize]);
      }
      ioSize received = 0;
      ioSize spare = 0;
      whole = ReceiveWithSpare(descriptor_, buffer + moved, size - moved, readAhead_.get(),
                               readAhead_ ? kReadAheadSize : 0, &received, &spare);
      moved += received;
      aheadBegin_ = 0;
      aheadEnd_ = spare;
    }
  }
  if (done != nullptr) {
    *done = moved;
  }
  return whole;
}

bool DataInputOutputSocket::WriteRaw(const byte* buffer, ioSize size, ioSize* done) {
  return SendInChunks(descriptor_, buffer, size, kNoChunkLimit, done);
}

namespace {

// The socket's sendmsg of two pieces, lent to its protocol for one call.
class SocketPieces final : public IByteDataOutputPiecesRaw {
 public:
  SocketPieces(IByteDataOutputEx* socket, int descriptor) : socket_(socket), descriptor_(descriptor) {}

  IByteDataOutputEx* GetByteDataOutput() const override { return socket_; }

  bool WritePiecesRaw(const byte* head, ioSize headSize, const byte* body, ioSize bodySize, ioSize* done) override {
    // A length head of zero with no body is the end marker and has its own send. The head size is
    // tested before decoding, so that a shorter head is not read past its end.
    if (bodySize == 0 && headSize == kMessageLengthSize && DecodeMessageLength(head) == 0) {
      return SendEndMarker(descriptor_, head, headSize, done);
    }
    return SendPieces(descriptor_, head, headSize, body, bodySize, done);
  }

 private:
  IByteDataOutputEx* const socket_;
  const int descriptor_;
};

}  // namespace

ioSize DataInputOutputSocket::WritePieces(const byte* head, ioSize headSize, const byte* body, ioSize bodySize) {
  // The one place the protocol's side is looked for: a protocol without it
  // sees the pieces as two Writes.
  auto* protocol = dynamic_cast<IByteDataOutputPiecesProtocol*>(outputProtocol_.get());
  if (protocol == nullptr) {
    Write(head, headSize);
    return Write(body, bodySize);
  }
  // Lives in this stack frame, so the protocol must not keep a reference to it after the call.
  SocketPieces raw(this, descriptor_);
  return protocol->WritePieces(head, headSize, body, bodySize, raw);
}

// Gives no credentials for sockets outside the Unix family, nor when the family cannot be
// determined.
std::optional<PeerCredentials> DataInputOutputSocket::GetPeerCredentials() const {
  // SO_PEERCRED answers on TCP too, with made-up ids.
  int domain = 0;
  socklen_t length = sizeof domain;
  if (::getsockopt(descriptor_, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) {
    return std::nullopt;
  }
  return UnixPeerOf(descriptor_);
}

std::uint64_t DataInputOutputSocket::GetMaxReadSizeAtTime() { return kNoChunkLimit; }

std::uint64_t DataInputOutputSocket::GetMaxWriteSizeAtTime() { return kNoChunkLimit; }

// Cancelling is final, as nothing here clears the flag. The flag is set before the shutdown, so a
// reader woken by the shutdown finds it set on its next raw read. Only the receiving side is shut
// down; writes can go on.
void DataInputOutputSocket::Cancel() {
  cancelled_.store(true, std::memory_order_release);
  // A recv blocked now, or started after the flag was read, returns 0 at
  // once: the shut-down state stays.
  ::shutdown(descriptor_, SHUT_RD);
  OSTREL_LOG_INFO << "Reads on socket " << descriptor_ << " have been cancelled";
}

}  // namespace Core
}  // namespace Ostrel
