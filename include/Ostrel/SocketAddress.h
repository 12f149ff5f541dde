#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <Ostrel/Export.h>

namespace Ostrel {
namespace Core {

// The one text form of a socket address, shared by the library and the tool:
//
//   unix:/path/to/socket   a Unix socket file (a relative path is taken from
//                          the working directory)
//   unix:@name             a name in Linux's abstract namespace: no file
//   tcp://host:port        a TCP endpoint; host is a name (resolved through
//                          getaddrinfo when used), an IPv4 literal, or empty
//                          for the loopback address
//   tcp://[v6]:port        an IPv6 literal, in brackets (tcp://[::1]:7000)
//   tls://host:port        TCP carrying TLS, host and port as for tcp://
//   shm:/path/to/socket    a shared-memory frame link (FrameLink.h) whose
//   shm:@name              rendezvous is the Unix socket unix:/path or unix:@name
//
// A Unix path or abstract name is at most kMaxUnixPathLength bytes and holds
// no NUL byte; a port is 1 to 5 decimal digits up to 65535, and 0 asks a
// listener to choose one.
//
// A value of this type is what travels: Connect and SocketListener::Create
// take one as well as the text, so that a caller parses once.
struct OSTREL_IO_EXPORT SocketAddress {
  enum class Family { kUnixPath, kUnixAbstract, kTcp, kTls, kShmPath, kShmAbstract };

  // What fits in sockaddr_un's sun_path with its terminating (or, for an
  // abstract name, leading) NUL.
  static constexpr std::size_t kMaxUnixPathLength = 107;

  Family family = Family::kTcp;
  std::string path;        // unix, shm: the file path, or the abstract name (without '@')
  std::string host;        // tcp, tls: name or literal, without brackets; empty: loopback
  std::uint16_t port = 0;  // tcp, tls

  // Reached by host and port (tcp, tls), rather than by a Unix socket's path
  // or name (unix, shm).
  bool IsInternet() const { return family == Family::kTcp || family == Family::kTls; }
  // A Unix socket file (unix:/path, shm:/path).
  bool IsUnixFile() const { return family == Family::kUnixPath || family == Family::kShmPath; }
  // The plain socket the scheme runs over: tls://h:p gives tcp://h:p,
  // shm:/p gives unix:/p; unix and tcp give themselves.
  SocketAddress Plain() const;

  // Parses the text form above. Throws std::invalid_argument whose what()
  // quotes the text and names what is wrong with it. Resolves nothing.
  static SocketAddress Parse(const std::string& text);
  // The text form; Parse(a.ToString()) gives `a` back.
  std::string ToString() const;
};

OSTREL_IO_EXPORT bool operator==(const SocketAddress& a, const SocketAddress& b);
inline bool operator!=(const SocketAddress& a, const SocketAddress& b) { return !(a == b); }

// One scheme of the text form, as texts for a user show it.
struct SocketScheme {
  const char* prefix;  // "unix:"
  const char* forms;   // "unix:/path, unix:@name"
};

// Every scheme, in the order texts list them: the one table that Parse,
// IsSocketAddress and the tool's usage errors read, so that a new scheme is
// a row there (and a Family, with its case in ToString).
OSTREL_IO_EXPORT const std::vector<SocketScheme>& SocketSchemes();
// The forms of every scheme joined by ", ":
// "unix:/path, unix:@name, tcp://host:port".
OSTREL_IO_EXPORT std::string SocketAddressForms();

// True for a text that begins with a scheme's prefix ("unix:", "tcp://"),
// malformed or not: the tool uses it to tell an address from a FIFO path.
OSTREL_IO_EXPORT bool IsSocketAddress(const std::string& text);

}  // namespace Core
}  // namespace Ostrel
