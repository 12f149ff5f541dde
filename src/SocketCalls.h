#pragma once

// What the connecting and the listening side share: turning an address into
// socket addresses, the options of a connected socket, the peer's user, and
// the exception of a failed socket call.

#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

#include <Ostrel/DataInputOutputSocket.h>
#include <Ostrel/Exceptions.h>
#include <Ostrel/SocketAddress.h>

#include "Descriptor.h"

namespace Ostrel {
namespace Core {

struct Endpoint {
  sockaddr_storage storage;
  socklen_t length;
  int family;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Throws std::invalid_argument, as Parse would for its text, for a value
// made by hand that Parse would refuse in a way that matters here: a Unix
// name that is empty, holds a NUL or would overflow sun_path. A value Parse
// made passes without being parsed again.
void RequireWellFormed(const SocketAddress& address);

// The socket addresses `address` stands for, in the resolver's order: one for
// a Unix address; for TCP, what getaddrinfo gives (an empty host: 127.0.0.1).
// `passive` asks for addresses to bind. Throws IOException for a resolver
// failure, with TagFilename `text`.
std::vector<Endpoint> Resolve(const SocketAddress& address, const std::string& text, bool passive);

// The IOException of a failed socket call on `text`: TagFilename,
// TagDescription, TagSystemErrorCode, TagDetails (strerror), TagCallStack.
IOException SocketError(const std::string& text, const char* description, int error);

// connect, repeated after EINTR. Returns 0 or the errno of the failure.
int ConnectEndpoint(int descriptor, const Endpoint& endpoint);

// The connected socket of Connect (defined beside it), with the options
// applied and requireSameUser checked: every address of a name tried within
// one connect timeout. None, with the errno through `error`, when no connect
// succeeded; throws for a resolver failure and a refused Unix listener.
Descriptor ConnectSocket(const SocketAddress& address, const std::string& text, const SocketOptions& options,
                         int* error);

// Keepalive, TCP_USER_TIMEOUT and TCP_NODELAY on a connected TCP socket; a
// setting the kernel refuses is logged at WARNING and skipped.
void ApplyOptions(int descriptor, int family, const SocketOptions& options);

// A bound TCP address as a value.
SocketAddress TcpAddress(const sockaddr* address);

// SO_PEERCRED of a connected Unix socket; nothing when the kernel refuses.
std::optional<PeerCredentials> UnixPeerOf(int descriptor);

}  // namespace Core
}  // namespace Ostrel
