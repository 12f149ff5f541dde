#pragma once

// What the connecting and the listening side share: turning an address into
// socket addresses, the options of a connected socket, and the exception of a
// failed socket call.

#include <sys/socket.h>

#include <string>
#include <vector>

#include <Ostrel/DataInputOutputSocket.h>
#include <Ostrel/Exceptions.h>
#include <Ostrel/SocketAddress.h>

namespace Ostrel {
namespace Core {

struct Endpoint {
  sockaddr_storage storage;
  socklen_t length;
  int family;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The socket addresses `address` stands for, in the resolver's order: one for
// a Unix address; for TCP, what getaddrinfo gives (an empty host: 127.0.0.1).
// `passive` asks for addresses to bind. Throws IOException for a resolver
// failure, with TagFilename `text`.
std::vector<Endpoint> Resolve(const SocketAddress& address, const std::string& text, bool passive);

// The IOException of a failed socket call on `text`: TagFilename,
// TagDescription, TagSystemErrorCode, TagDetails (strerror), TagCallStack.
IOException SocketError(const std::string& text, const char* description, int error);

// Keepalive, TCP_USER_TIMEOUT and TCP_NODELAY on a connected TCP socket; a
// setting the kernel refuses is logged at WARNING and skipped.
void ApplyOptions(int descriptor, int family, const SocketOptions& options);

// The text form of a bound TCP address.
std::string TcpText(const sockaddr* address);

}  // namespace Core
}  // namespace Ostrel
