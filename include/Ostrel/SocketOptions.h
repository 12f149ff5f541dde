#pragma once

#include <chrono>

#include <Ostrel/Export.h>
#include <Ostrel/TlsOptions.h>

namespace Ostrel {
namespace Core {

// How a socket is connected or accepted, and how a listener accepts. The
// defaults find a dead TCP peer in about a minute: keepalive probes start
// after 30 s of silence and repeat every 10 s, and the connection ends once
// the peer has acknowledged nothing for the 60 s of TCP_USER_TIMEOUT, be it
// probes or data (without a user timeout, after three unanswered probes). A
// Read or Write then fails (ETIMEDOUT), which ends a channel's reader thread.
// The TCP settings are ignored on Unix sockets, the user settings on TCP,
// which tells nothing of a peer's user.
struct OSTREL_IO_EXPORT SocketOptions {
  // The longest a Connect waits; zero waits as long as the kernel does (for
  // TCP about two minutes of SYN retries).
  std::chrono::milliseconds connectTimeout{0};
  // SO_KEEPALIVE with TCP_KEEPIDLE, TCP_KEEPINTVL and TCP_KEEPCNT.
  bool keepAlive = true;
  std::chrono::seconds keepAliveIdle{30};
  std::chrono::seconds keepAliveInterval{10};
  int keepAliveCount = 3;
  // TCP_USER_TIMEOUT: how long sent data may stay unacknowledged; zero keeps
  // the kernel's (retransmissions for up to about 15 minutes).
  std::chrono::milliseconds userTimeout{60000};
  // TCP_NODELAY: Nagle's algorithm would hold a small message back until the
  // peer's delayed ACK of the one before.
  bool noDelay = true;
  // Listeners on Unix sockets: accept peers of any user, not only of the
  // listener's own effective user.
  bool allowOtherUsers = false;
  // Connect and TryConnect on Unix sockets: refuse a listener whose process
  // was not of our own effective user when it listened (SO_PEERCRED). Any
  // user may take an abstract name, or a path in a shared folder, first;
  // with this set nothing is sent to such a squatter. Off by default, as a
  // client of a system service connects to another user on purpose.
  bool requireSameUser = false;
  // Listeners: the listen() backlog.
  int backlog = 64;
  // tls:// addresses: certificates, trust and peer checks. Ignored on the
  // other schemes.
  TlsOptions tls;
};

}  // namespace Core
}  // namespace Ostrel
