/*
 * Takes an address from a parsed value to kernel calls and back, without keeping state between
 * calls. A caller checks a value with RequireWellFormed first, because Resolve copies Unix names
 * without measuring them, then tries the resulting endpoints with its own bind or with
 * ConnectEndpoint. Connected TCP sockets then pass through ApplyOptions, where a refused setting
 * does not end the connection, while resolver failures are thrown.
 */
#include "SocketCalls.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <boost/exception/info.hpp>
#include <glog/logging.h>

#include "RetryInterrupted.h"
#include "SystemError.h"

namespace Ostrel {
namespace Core {

void RequireWellFormed(const SocketAddress& address) {
  if (address.family == SocketAddress::Family::kShmPath || address.family == SocketAddress::Family::kShmAbstract) {
    BOOST_THROW_EXCEPTION(std::invalid_argument("socket address '" + address.ToString() +
                                                "': a shared-memory link carries frames, not a byte stream"));
  }
  if (address.IsInternet()) {
    return;  // getaddrinfo refuses what is no host
  }
  const std::string& name = address.path;
  // This bound protects the memcpy into sun_path in Resolve, so it must hold before any Unix
  // address gets there.
  if (name.empty() || name.size() > SocketAddress::kMaxUnixPathLength || name.find('\0') != std::string::npos) {
    // Its text fails Parse with the words a caller of the text overloads sees.
    SocketAddress::Parse(address.ToString());
    // Reached only when Parse accepts the text, so a malformed value never returns normally.
    BOOST_THROW_EXCEPTION(std::invalid_argument("socket address '" + address.ToString() + "' is malformed"));
  }
}

std::vector<Endpoint> Resolve(const SocketAddress& address, const std::string& text, bool passive) {
  std::vector<Endpoint> endpoints;
  if (!address.IsInternet()) {
    // Zeroed storage supplies both the leading NUL of an abstract name and the terminator of a
    // file path.
    Endpoint endpoint{};
    sockaddr_un* un = reinterpret_cast<sockaddr_un*>(&endpoint.storage);
    un->sun_family = AF_UNIX;
    // An abstract name starts with a NUL and is as long as the length says.
    const std::size_t offset = address.IsUnixFile() ? 0 : 1;
    std::memcpy(un->sun_path + offset, address.path.data(), address.path.size());
    // With sun_path at offset 2, the file path "/tmp/a" gives 2 + 0 + 6 + 1 = 9, its terminator
    // counted. The abstract name "ab" gives 2 + 1 + 2 + 0 = 5: a counted trailing NUL would become
    // part of the name.
    endpoint.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + address.path.size() +
                                             (offset == 0 ? 1 : 0));
    endpoint.family = AF_UNIX;
    endpoints.push_back(endpoint);
    return endpoints;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  // The substitution also applies to passive requests, so a listener without a host binds
  // loopback, not every interface.
  const std::string host = address.host.empty() ? "127.0.0.1" : address.host;
  const std::string port = std::to_string(address.port);
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (status != 0) {
    // Saved at once, since building the exception may change errno; it has meaning only for
    // EAI_SYSTEM.
    const int error = errno;
    IOException e;
    e << TagFilename(text) << TagDescription("Failed to resolve host");
    if (status == EAI_SYSTEM) {
      e << TagSystemErrorCode(error) << TagDetails(ErrnoText(error));
    } else {
      e << TagDetails(::gai_strerror(status));
    }
    BOOST_THROW_EXCEPTION(e << TagCallStack(GetCallStackFromSymbols()));
  }
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    if (at->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    Endpoint endpoint{};
    std::memcpy(&endpoint.storage, at->ai_addr, at->ai_addrlen);
    endpoint.length = at->ai_addrlen;
    endpoint.family = at->ai_family;
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  return endpoints;
}

// Returned rather than thrown, so that BOOST_THROW_EXCEPTION records the caller's location.
IOException SocketError(const std::string& text, const char* description, int error) {
  IOException e;
  e << TagFilename(text) << TagDescription(description) << TagSystemErrorCode(error) << TagDetails(ErrnoText(error))
    << TagCallStack(GetCallStackFromSymbols());
  return e;
}

// On a non-blocking Unix socket a full backlog comes back as EAGAIN, which the listener's
// stale-socket probe counts as a live listener.
int ConnectEndpoint(int descriptor, const Endpoint& endpoint) {
  return RetryInterrupted([&] { return ::connect(descriptor, endpoint.get(), endpoint.length); }) == 0 ? 0 : errno;
}

namespace {

void Set(int descriptor, int level, int name, int value, const char* what) {
  if (::setsockopt(descriptor, level, name, &value, sizeof value) != 0) {
    const int error = errno;
    LOG(WARNING) << "Could not set " << what << " on socket " << descriptor << ": " << ErrnoText(error);
  }
}

}  // namespace

void ApplyOptions(int descriptor, int family, const SocketOptions& options) {
  if (family != AF_INET && family != AF_INET6) {
    return;
  }
  if (options.noDelay) {
    Set(descriptor, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY");
  }
  if (options.keepAlive) {
    Set(descriptor, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE");
    // The kernel reads this and the interval below in seconds, but TCP_USER_TIMEOUT in
    // milliseconds; the counts are passed on unconverted.
    Set(descriptor, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(options.keepAliveIdle.count()), "TCP_KEEPIDLE");
    Set(descriptor, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(options.keepAliveInterval.count()), "TCP_KEEPINTVL");
    Set(descriptor, IPPROTO_TCP, TCP_KEEPCNT, options.keepAliveCount, "TCP_KEEPCNT");
  }
  // Zero leaves the system's own timeout in force.
  if (options.userTimeout.count() > 0) {
    Set(descriptor, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(options.userTimeout.count()), "TCP_USER_TIMEOUT");
  }
}

// Any family but AF_INET6 is read as IPv4. The result's family is not set here: the listener
// assigns it afterwards, which keeps tls apart from tcp.
SocketAddress TcpAddress(const sockaddr* address) {
  SocketAddress bound;
  char host[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET6) {
    const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    bound.port = ntohs(in6->sin6_port);
  } else {
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    bound.port = ntohs(in->sin_port);
  }
  bound.host = host;
  return bound;
}

// The listener treats an empty result like a foreign user and refuses the peer, unless other users
// are allowed.
std::optional<PeerCredentials> UnixPeerOf(int descriptor) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    return std::nullopt;
  }
  return PeerCredentials{peer.pid, peer.uid, peer.gid};
}

}  // namespace Core
}  // namespace Ostrel
