#include <Ostrel/SocketListener.h>

#include <fcntl.h>
#include <stdio.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <glog/logging.h>

#include <Ostrel/Exceptions.h>

#include "PipeTransfer.h"
#include "SocketCalls.h"
#include "SystemError.h"

namespace Ostrel {
namespace Core {

namespace {

const char kListenFailed[] = "Failed to listen on socket";
const char kRefused[] = "Refusing to replace a file that is not a stale socket";

// Closes a descriptor the constructor made unless it was handed on.
class DescriptorGuard {
 public:
  explicit DescriptorGuard(int descriptor) : descriptor_(descriptor) {}
  ~DescriptorGuard() {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
  }
  DescriptorGuard(const DescriptorGuard&) = delete;
  DescriptorGuard& operator=(const DescriptorGuard&) = delete;
  int get() const { return descriptor_; }
  void reset(int descriptor) {
    DescriptorGuard old(descriptor_);
    descriptor_ = descriptor;
  }
  int release() {
    const int descriptor = descriptor_;
    descriptor_ = -1;
    return descriptor;
  }

 private:
  int descriptor_;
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
  DescriptorGuard probing(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (probing.get() < 0) {
    BOOST_THROW_EXCEPTION(SocketError(text, kListenFailed, errno));
  }
  int error = 0;
  while (::connect(probing.get(), endpoint.get(), endpoint.length) != 0 && (error = errno) == EINTR) {
    error = 0;
  }
  return error;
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

boost::intrusive_ptr<SocketListener> SocketListener::Create(const std::string& address) {
  return Create(address, SocketOptions());
}

boost::intrusive_ptr<SocketListener> SocketListener::Create(const std::string& address,
                                                            const SocketOptions& options) {
  return boost::intrusive_ptr<SocketListener>(new SocketListener(SocketAddress::Parse(address), options));
}

SocketListener::SocketListener(const SocketAddress& address, const SocketOptions& options)
    : address_(address), options_(options) {
  const std::string text = address.ToString();
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    BOOST_THROW_EXCEPTION(SocketError(text, kListenFailed, errno));
  }
  DescriptorGuard wakeRead(wake_[0]), wakeWrite(wake_[1]);
  DescriptorGuard listening(-1);
  int error = 0;
  if (address.family == SocketAddress::Family::kUnixPath) {
    BindingFolder folder(address.path);
    if (!folder.made()) {
      BOOST_THROW_EXCEPTION(SocketError(text, kListenFailed, errno));
    }
    if (folder.socket().size() > SocketAddress::kMaxUnixPathLength) {
      BOOST_THROW_EXCEPTION(SocketError(text, kListenFailed, ENAMETOOLONG));
    }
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
    bound_ = text;
  } else {
    error = EADDRNOTAVAIL;
    for (const Endpoint& endpoint : Resolve(address, text, true)) {
      DescriptorGuard candidate(::socket(endpoint.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (candidate.get() < 0) {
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
      listening.reset(candidate.release());
      break;
    }
    if (listening.get() < 0) {
      LOG(ERROR) << "Failed to listen on " << text << ": " << ErrnoText(error);
      BOOST_THROW_EXCEPTION(SocketError(text, kListenFailed, error));
    }
    if (address.family == SocketAddress::Family::kTcp) {
      sockaddr_storage local{};
      socklen_t length = sizeof local;
      if (::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        BOOST_THROW_EXCEPTION(SocketError(text, kListenFailed, errno));
      }
      bound_ = TcpText(reinterpret_cast<const sockaddr*>(&local));
    } else {
      bound_ = text;
    }
  }
  descriptor_ = listening.release();
  wakeRead.release();
  wakeWrite.release();
  OSTREL_LOG_INFO << "Listening on " << bound_ << ", id == " << descriptor_;
}

SocketListener::~SocketListener() {
  ClosePipe(descriptor_, "Closing listener", "Failed to close descriptor of a listener");
  ::close(wake_[0]);
  ::close(wake_[1]);
  // A forked child that destroys its copy must not take the parent's file.
  if (address_.family == SocketAddress::Family::kUnixPath && ::getpid() == owner_) {
    struct stat status;
    if (::lstat(address_.path.c_str(), &status) == 0 && status.st_dev == fileDevice_ && status.st_ino == fileInode_) {
      ::unlink(address_.path.c_str());
    }
  }
}

boost::intrusive_ptr<IByteDataInputOutput> SocketListener::Accept() {
  // The TCP options are the same for IPv4 and IPv6.
  const int family = address_.family == SocketAddress::Family::kTcp ? AF_INET : AF_UNIX;
  for (;;) {
    if (cancelled_.load(std::memory_order_acquire)) {
      return nullptr;
    }
    pollfd watched[2] = {{descriptor_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      BOOST_THROW_EXCEPTION(SocketError(bound_, "Failed to accept connection", errno));
    }
    if (cancelled_.load(std::memory_order_acquire)) {
      return nullptr;
    }
    const int descriptor = ::accept4(descriptor_, nullptr, nullptr, SOCK_CLOEXEC);
    if (descriptor < 0) {
      const int error = errno;
      if (IsPassing(error)) {
        continue;
      }
      LOG(ERROR) << "Failed to accept a connection on " << bound_ << ": " << ErrnoText(error);
      BOOST_THROW_EXCEPTION(SocketError(bound_, "Failed to accept connection", error));
    }
    if (family == AF_UNIX && !options_.allowOtherUsers) {
      ucred peer{};
      socklen_t length = sizeof peer;
      const bool known = ::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
      if (!known || peer.uid != ::geteuid()) {
        LOG(WARNING) << "Refused a peer of user " << (known ? std::to_string(peer.uid) : std::string("unknown"))
                     << " on " << bound_;
        ::close(descriptor);
        continue;
      }
    }
    ApplyOptions(descriptor, family, options_);
    OSTREL_LOG_INFO << "Accepted a connection on " << bound_ << ", id == " << descriptor;
    return DataInputOutputSocket::Create(descriptor);
  }
}

void SocketListener::Cancel() {
  cancelled_.store(true, std::memory_order_release);
  const char wake = 1;
  // Full pipe: a wake-up is pending already.
  (void)!::write(wake_[1], &wake, 1);
}

}  // namespace Core
}  // namespace Ostrel
