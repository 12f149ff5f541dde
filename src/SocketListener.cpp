#include <Ostrel/SocketListener.h>

#include <fcntl.h>
#include <stdio.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <mutex>
#include <cstdlib>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include <Ostrel/DataInputOutputTls.h>
#include <Ostrel/Exceptions.h>

#include "Descriptor.h"
#include "LogInfo.h"
#include "RetryInterrupted.h"
#include "SocketCalls.h"
#include "SystemError.h"
#include "TlsContext.h"

namespace Ostrel {
namespace Core {

namespace {

const char kListenFailed[] = "Failed to listen on socket";
const char kRefused[] = "Refusing to replace a file that is not a stale socket";
const char kAcceptFailed[] = "Failed to accept connection";

// At most one line of refused peers a listener logs in this time.
constexpr std::chrono::seconds kRefusalLinePeriod(1);
// The most TLS handshakes a listener runs at once.
constexpr std::size_t kMaxHandshakes = 64;

// The lock file beside the socket file at `path`.
std::string LockPath(const std::string& path) { return path + ".lock"; }

bool IsSameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Takes the lock file at `path` and returns its descriptor, held. Opened
// read-only, which flock needs no more than, so that another user's readable
// lock file serves as it is; made with mode 0600 when missing; a link there
// is never followed. Throws kRefused with EADDRINUSE when another holds it.
Descriptor TakeLock(const std::string& path, const std::string& text) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  for (;;) {
    Descriptor lock(::open(path.c_str(), flags));
    if (!lock && errno == ENOENT) {
      lock.reset(::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600));
      if (!lock && errno == EEXIST) {
        continue;  // made meanwhile: take that one
      }
    }
    if (!lock) {
      BOOST_THROW_EXCEPTION(SocketError(text, kListenFailed, errno));
    }
    struct stat held;
    if (::fstat(lock.get(), &held) != 0) {
      BOOST_THROW_EXCEPTION(SocketError(text, kListenFailed, errno));
    }
    if (!S_ISREG(held.st_mode)) {
      BOOST_THROW_EXCEPTION(SocketError(text, kListenFailed, EEXIST));
    }
    const int error = RetryInterrupted([&] { return ::flock(lock.get(), LOCK_EX | LOCK_NB); }) == 0 ? 0 : errno;
    if (error == EWOULDBLOCK) {
      BOOST_THROW_EXCEPTION(SocketError(text, kRefused, EADDRINUSE));
    }
    if (error != 0) {
      BOOST_THROW_EXCEPTION(SocketError(text, kListenFailed, error));
    }
    // Its last holder may have removed it between our open and our flock; a
    // new one at the path may then be held by another listener already.
    struct stat named;
    if (::lstat(path.c_str(), &named) == 0 && IsSameFile(named, held)) {
      return lock;
    }
  }
}

// Removes the lock file at `path` while `lock` still holds it, so that a
// listener that opened it meanwhile finds it gone once it has it, then
// closes it. Only our own file is removed.
void DropLock(const std::string& path, Descriptor lock) {
  struct stat held, named;
  if (::fstat(lock.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 && IsSameFile(held, named)) {
    ::unlink(path.c_str());
  }
}

// The lock a constructor took, dropped unless it was handed on.
class LockGuard {
 public:
  LockGuard(const std::string& path, Descriptor lock) : path_(path), lock_(std::move(lock)) {}
  ~LockGuard() {
    if (lock_) {
      DropLock(path_, std::move(lock_));
    }
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  int release() { return lock_.release(); }

 private:
  std::string path_;
  Descriptor lock_;
};

// The private folder a Unix socket is bound in before it gets its name, and
// the name it has there; removed when done.
class BindingFolder {
 public:
  explicit BindingFolder(const std::string& path) {
    // Beside the path, so that the link stays on one file system.
    const std::string::size_type slash = path.rfind('/');
    const std::string folder = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".XXXXXX";
    std::vector<char> buffer(folder.begin(), folder.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) != nullptr) {
      folder_ = buffer.data();
      socket_ = folder_ + "/s";
      aside_ = folder_ + "/t";
    }
  }
  ~BindingFolder() {
    if (!folder_.empty()) {
      ::unlink(socket_.c_str());
      ::rmdir(folder_.c_str());
    }
  }
  BindingFolder(const BindingFolder&) = delete;
  BindingFolder& operator=(const BindingFolder&) = delete;

  bool made() const { return !folder_.empty(); }
  const std::string& socket() const { return socket_; }
  // Where a stale file waits to be removed; as short as socket(), so that
  // it can be probed there too.
  const std::string& aside() const { return aside_; }

 private:
  std::string folder_;
  std::string socket_;
  std::string aside_;
};

// Gives the socket file at `from` the name `to` unless `to` exists. Returns
// 0 or the errno of the failure (EEXIST: `to` was taken).
int PutInPlace(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) {
    return 0;
  }
  const int error = errno;
  // File systems without hard links can still rename without replacing.
  if (error != EPERM && error != EOPNOTSUPP && error != EMLINK) {
    return error;
  }
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

// Connects to the socket file at `path` without waiting and gives the
// outcome: 0 or EAGAIN (a live listener, its backlog perhaps full), ENOENT,
// ECONNREFUSED (nobody listens), or another errno.
int ProbeSocketFile(const std::string& path, const std::string& text) {
  SocketAddress probe;
  probe.family = SocketAddress::Family::kUnixPath;
  probe.path = path;
  const Endpoint endpoint = Resolve(probe, text, false).front();
  const Descriptor probing(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probing) {
    BOOST_THROW_EXCEPTION(SocketError(text, kListenFailed, errno));
  }
  return ConnectEndpoint(probing.get(), endpoint);
}

// Clears the way for a socket file at `path`: nothing there, or a socket
// nobody listens on (removed by way of `aside`, a name in the private
// folder). Throws for anything else.
void ClearStaleSocket(const std::string& path, const std::string& text, const std::string& aside) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) {
      return;
    }
    BOOST_THROW_EXCEPTION(SocketError(text, kListenFailed, errno));
  }
  if (!S_ISSOCK(status.st_mode)) {
    BOOST_THROW_EXCEPTION(SocketError(text, kRefused, EEXIST));
  }
  const int error = ProbeSocketFile(path, text);
  if (error == 0 || error == EAGAIN) {
    BOOST_THROW_EXCEPTION(SocketError(text, kRefused, EADDRINUSE));
  }
  if (error == ENOENT) {
    return;  // removed meanwhile
  }
  if (error != ECONNREFUSED) {
    BOOST_THROW_EXCEPTION(SocketError(text, kListenFailed, error));
  }
  // Moved aside before it goes, since another listener may have put its live
  // socket there since the probe: only the file probed is removed.
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    if (errno == ENOENT) {
      return;
    }
    BOOST_THROW_EXCEPTION(SocketError(text, kListenFailed, errno));
  }
  // The inode number alone may be the probed one's reused: the file moved
  // must also still refuse a connect.
  struct stat moved;
  if (::lstat(aside.c_str(), &moved) == 0 && moved.st_dev == status.st_dev && moved.st_ino == status.st_ino &&
      ProbeSocketFile(aside, text) == ECONNREFUSED) {
    ::unlink(aside.c_str());
    LOG(WARNING) << "Removed the stale socket file " << path;
    return;
  }
  if (PutInPlace(aside, path) == 0) {
    ::unlink(aside.c_str());
  } else {
    LOG(WARNING) << "Could not give " << path << " back the file that took its place; it is at " << aside;
  }
  BOOST_THROW_EXCEPTION(SocketError(text, kRefused, EADDRINUSE));
}

// An accept error that concerns one peer, or none: another wake-up, a
// signal, a peer that left while queued, or a network error pending on the
// new connection, which Linux reports through accept.
bool IsPassing(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct SocketListener::TlsAccepting {
  struct Handshake {
    boost::intrusive_ptr<DataInputOutputTls> stream;
    std::string peer;  // "the TLS peer tls://HOST:PORT"
    std::chrono::steady_clock::time_point deadline;
    short events;
  };

  std::mutex lock;  // around context, which ReloadTls swaps
  std::shared_ptr<const TlsContext> context;
  std::deque<Handshake> handshakes;  // the oldest first
};

boost::intrusive_ptr<SocketListener> SocketListener::Create(const std::string& address) {
  return Create(address, SocketOptions());
}

boost::intrusive_ptr<SocketListener> SocketListener::Create(const std::string& address,
                                                            const SocketOptions& options) {
  return Create(SocketAddress::Parse(address), options);
}

boost::intrusive_ptr<SocketListener> SocketListener::Create(const SocketAddress& address) {
  return Create(address, SocketOptions());
}

boost::intrusive_ptr<SocketListener> SocketListener::Create(const SocketAddress& address,
                                                            const SocketOptions& options) {
  return boost::intrusive_ptr<SocketListener>(new SocketListener(address, options));
}

SocketListener::SocketListener(const SocketAddress& address, const SocketOptions& options)
    : address_(address), options_(options) {
  RequireWellFormed(address);
  const std::string text = address.ToString();
  if (address.family == SocketAddress::Family::kTls) {
    // The files first: a bad one fails before anything is bound.
    tls_.reset(new TlsAccepting);
    tls_->context = TlsContext::Create(options.tls, TlsContext::Side::kListening, text);
  }
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    BOOST_THROW_EXCEPTION(SocketError(text, kListenFailed, errno));
  }
  Descriptor wakeRead(wake_[0]), wakeWrite(wake_[1]);
  Descriptor listening;
  int error = 0;
  if (address.IsUnixFile()) {
    BindingFolder folder(address.path);
    if (!folder.made()) {
      BOOST_THROW_EXCEPTION(SocketError(text, kListenFailed, errno));
    }
    if (folder.socket().size() > SocketAddress::kMaxUnixPathLength) {
      BOOST_THROW_EXCEPTION(SocketError(text, kListenFailed, ENAMETOOLONG));
    }
    // A live listener of ours holds the lock: refused before any probe, which
    // it would take for a peer. Held, the lock leaves the probe only sockets
    // of nobody's or of foreign programs.
    const std::string lockPath = LockPath(address.path);
    LockGuard lock(lockPath, TakeLock(lockPath, text));
    ClearStaleSocket(address.path, text, folder.aside());
    SocketAddress hidden = address;
    hidden.path = folder.socket();
    const Endpoint endpoint = Resolve(hidden, text, true).front();
    listening.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    struct stat status;
    // Nobody else can reach the folder, so the mode is set before the socket
    // can be found; link then refuses a path taken in the meantime.
    if (listening.get() < 0 || ::bind(listening.get(), endpoint.get(), endpoint.length) != 0 ||
        ::chmod(folder.socket().c_str(), 0600) != 0 || ::listen(listening.get(), options.backlog) != 0 ||
        ::stat(folder.socket().c_str(), &status) != 0) {
      BOOST_THROW_EXCEPTION(SocketError(text, kListenFailed, errno));
    }
    error = PutInPlace(folder.socket(), address.path);
    if (error != 0) {
      BOOST_THROW_EXCEPTION(SocketError(text, error == EEXIST ? kRefused : kListenFailed, error));
    }
    fileDevice_ = status.st_dev;
    fileInode_ = status.st_ino;
    owner_ = ::getpid();
    lock_ = lock.release();
    boundAddress_ = address;
  } else {
    error = EADDRNOTAVAIL;
    for (const Endpoint& endpoint : Resolve(address, text, true)) {
      Descriptor candidate(::socket(endpoint.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!candidate) {
        error = errno;
        continue;
      }
      const int on = 1;
      if (endpoint.family != AF_UNIX) {
        // A restarted listener may bind while old connections linger.
        ::setsockopt(candidate.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      }
      if (::bind(candidate.get(), endpoint.get(), endpoint.length) != 0 ||
          ::listen(candidate.get(), options.backlog) != 0) {
        error = errno;
        continue;
      }
      listening = std::move(candidate);
      break;
    }
    if (!listening) {
      LOG(ERROR) << "Failed to listen on " << text << ": " << ErrnoText(error);
      BOOST_THROW_EXCEPTION(SocketError(text, kListenFailed, error));
    }
    if (address.IsInternet()) {
      sockaddr_storage local{};
      socklen_t length = sizeof local;
      if (::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        BOOST_THROW_EXCEPTION(SocketError(text, kListenFailed, errno));
      }
      boundAddress_ = TcpAddress(reinterpret_cast<const sockaddr*>(&local));
      boundAddress_.family = address.family;
    } else {
      boundAddress_ = address;
    }
  }
  bound_ = boundAddress_.ToString();
  descriptor_ = listening.release();
  wakeRead.release();
  wakeWrite.release();
  OSTREL_LOG_INFO << "Listening on " << bound_ << ", id == " << descriptor_;
}

SocketListener::~SocketListener() {
  ReportUnlogged();
  // The header keeps plain numbers; they are closed as every descriptor is.
  Descriptor listening(descriptor_), wakeRead(wake_[0]), wakeWrite(wake_[1]);
  Descriptor lock(lock_);
  listening.Close("Closing listener", "Failed to close descriptor of a listener");
  wakeRead.reset();
  wakeWrite.reset();
  // A forked child that destroys its copy must not take the parent's files.
  if (address_.IsUnixFile() && ::getpid() == owner_) {
    struct stat status;
    if (::lstat(address_.path.c_str(), &status) == 0 && status.st_dev == fileDevice_ && status.st_ino == fileInode_) {
      ::unlink(address_.path.c_str());
    }
    // Last: the next listener finds no socket file of ours.
    DropLock(LockPath(address_.path), std::move(lock));
  }
}

boost::intrusive_ptr<IByteDataInputOutput> SocketListener::Accept() {
  return AcceptWithin(false, std::chrono::milliseconds(0));
}

boost::intrusive_ptr<IByteDataInputOutput> SocketListener::Accept(std::chrono::milliseconds timeout) {
  return AcceptWithin(true, timeout);
}

boost::intrusive_ptr<IByteDataInputOutput> SocketListener::AcceptWithin(bool timed, std::chrono::milliseconds timeout) {
  using std::chrono::milliseconds;
  // The TCP options are the same for IPv4 and IPv6.
  const int family = address_.IsInternet() ? AF_INET : AF_UNIX;
  const auto start = std::chrono::steady_clock::now();
  // Not negative, so that the time left cannot overflow.
  timeout = std::max(timeout, milliseconds(0));
  for (;;) {
    if (cancelled_.load(std::memory_order_acquire)) {
      return nullptr;
    }
    const auto now = std::chrono::steady_clock::now();
    // Truncated, the time taken leaves the wait rounded up.
    const milliseconds left = timeout - std::chrono::duration_cast<milliseconds>(now - start);
    int wait = -1;
    if (timed) {
      wait = static_cast<int>(std::min<milliseconds::rep>(std::max<milliseconds::rep>(left.count(), 0), INT_MAX));
    }
    // Refusals counted wait for the next refused peer to report them, or for
    // a quiet moment once their second is over.
    const auto due = lastRefusalLine_ + kRefusalLinePeriod;
    if (refusalsUnlogged_ != 0) {
      const int untilDue = due <= now ? 0 : static_cast<int>(std::chrono::ceil<milliseconds>(due - now).count());
      wait = wait < 0 ? untilDue : std::min(wait, untilDue);
    }
    std::vector<pollfd> watched = {{descriptor_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (tls_) {
      auto& handshakes = tls_->handshakes;
      for (auto at = handshakes.begin(); at != handshakes.end();) {
        if (at->deadline <= now) {
          ReportRefusal(at->peer, std::string(kTlsHandshakeFailed) + ": " + ErrnoText(ETIMEDOUT));
          at = handshakes.erase(at);
          continue;
        }
        const int untilDeadline = static_cast<int>(std::min<milliseconds::rep>(
            std::chrono::ceil<milliseconds>(at->deadline - now).count(), INT_MAX));
        wait = wait < 0 ? untilDeadline : std::min(wait, untilDeadline);
        watched.push_back({at->stream->GetSocketHandle(), at->events, 0});
        ++at;
      }
    }
    const int ready = ::poll(watched.data(), watched.size(), wait);
    if (ready < 0) {
      // A signal goes round the loop, which takes the wait again and looks
      // for Cancel: RetryInterrupted would wait the whole time once more.
      if (errno == EINTR) {
        continue;
      }
      BOOST_THROW_EXCEPTION(SocketError(bound_, kAcceptFailed, errno));
    }
    if (cancelled_.load(std::memory_order_acquire)) {
      return nullptr;
    }
    if (ready == 0) {
      if (refusalsUnlogged_ != 0 && std::chrono::steady_clock::now() >= due) {
        ReportUnlogged();
      }
      if (timed && left.count() <= 0) {
        return nullptr;
      }
      continue;
    }
    if (tls_) {
      // watched[2 + i] is handshakes[i]: none was added or removed since.
      auto& handshakes = tls_->handshakes;
      std::size_t i = 0;
      for (auto at = handshakes.begin(); at != handshakes.end(); ++i) {
        if (watched[2 + i].revents == 0) {
          ++at;
          continue;
        }
        std::string failure;
        const int step = at->stream->StepAccept(&failure);
        if (step == 0) {
          boost::intrusive_ptr<IByteDataInputOutput> done = at->stream;
          OSTREL_LOG_INFO << "Accepted " << at->peer << " on " << bound_;
          handshakes.erase(at);
          return done;
        }
        if (step < 0) {
          ReportRefusal(at->peer, failure);
          at = handshakes.erase(at);
          continue;
        }
        at->events = static_cast<short>(step);
        ++at;
      }
    }
    if (watched[0].revents == 0) {
      continue;
    }
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    Descriptor accepted(::accept4(descriptor_, reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_CLOEXEC));
    if (!accepted) {
      const int error = errno;
      if (IsPassing(error)) {
        continue;
      }
      LOG(ERROR) << "Failed to accept a connection on " << bound_ << ": " << ErrnoText(error);
      BOOST_THROW_EXCEPTION(SocketError(bound_, kAcceptFailed, error));
    }
    if (family == AF_UNIX && !options_.allowOtherUsers) {
      const std::optional<PeerCredentials> peer = UnixPeerOf(accepted.get());
      if (!peer || peer->uid != ::geteuid()) {
        accepted.reset();
        ReportRefusal("a peer of user " + (peer ? std::to_string(peer->uid) : std::string("unknown")));
        continue;
      }
    }
    ApplyOptions(accepted.get(), family, options_);
    if (tls_) {
      SocketAddress peer = TcpAddress(reinterpret_cast<const sockaddr*>(&from));
      peer.family = SocketAddress::Family::kTls;
      StartHandshake(accepted.release(), "the TLS peer " + peer.ToString());
      continue;
    }
    OSTREL_LOG_INFO << "Accepted a connection on " << bound_ << ", id == " << accepted.get();
    return DataInputOutputSocket::Create(accepted.release());
  }
}

void SocketListener::StartHandshake(int descriptor, const std::string& peer) {
  std::shared_ptr<const TlsContext> context;
  {
    std::lock_guard<std::mutex> hold(tls_->lock);
    context = tls_->context;
  }
  const auto deadline = std::chrono::steady_clock::now() + context->options().handshakeTimeout;
  boost::intrusive_ptr<DataInputOutputTls> stream;
  try {
    stream = DataInputOutputTls::Accepted(descriptor, std::move(context), bound_);
  } catch (const std::exception& e) {
    ReportRefusal(peer, ExceptionMessage(e));
    return;
  }
  auto& handshakes = tls_->handshakes;
  if (handshakes.size() == kMaxHandshakes) {
    ReportRefusal(handshakes.front().peer, "too many TLS handshakes at once, the oldest is dropped");
    handshakes.pop_front();
  }
  // Its first step waits for the ClientHello.
  handshakes.push_back({stream, peer, deadline, POLLIN});
}

void SocketListener::ReloadTls() {
  if (!tls_) {
    BOOST_THROW_EXCEPTION(std::logic_error("ReloadTls on " + bound_ + ", which is not tls://"));
  }
  std::shared_ptr<const TlsContext> fresh = TlsContext::Create(options_.tls, TlsContext::Side::kListening, bound_);
  std::lock_guard<std::mutex> hold(tls_->lock);
  tls_->context.swap(fresh);
  LOG(INFO) << "Reloaded the TLS files of " << bound_;
}

void SocketListener::ReportRefusal(const std::string& peer, const std::string& why) {
  const auto now = std::chrono::steady_clock::now();
  // A flood of peers must not flood the log.
  if (refusalLogged_ && now - lastRefusalLine_ < kRefusalLinePeriod) {
    ++refusalsUnlogged_;
    return;
  }
  LOG(WARNING) << "Refused " << peer << " on " << bound_ << (why.empty() ? std::string() : ": " + why)
               << (refusalsUnlogged_ != 0
                       ? " (and " + std::to_string(refusalsUnlogged_) + " more refused since the last report)"
                       : std::string());
  refusalLogged_ = true;
  lastRefusalLine_ = now;
  refusalsUnlogged_ = 0;
}

void SocketListener::ReportUnlogged() {
  if (refusalsUnlogged_ == 0) {
    return;
  }
  LOG(WARNING) << "Refused " << refusalsUnlogged_ << " more " << (refusalsUnlogged_ == 1 ? "peer" : "peers") << " on "
               << bound_ << " since the last report";
  lastRefusalLine_ = std::chrono::steady_clock::now();
  refusalsUnlogged_ = 0;
}

void SocketListener::Cancel() {
  cancelled_.store(true, std::memory_order_release);
  const char wake = 1;
  // Full pipe: a wake-up is pending already.
  (void)!::write(wake_[1], &wake, 1);
}

}  // namespace Core
}  // namespace Ostrel
