#pragma once

// The TLS settings a command was given, apart from the command line's
// machinery, for the code that connects and listens with them.

#include <string>
#include <vector>

#include <Ostrel/SocketOptions.h>

namespace ostrelio {

// The TLS options of send, recv and the demo, for tls:// addresses: this
// side's certificate and key, the authorities trusted (a file or a folder),
// the name the peer's certificate must carry, and pins of it.
struct TlsChoice {
  std::string certificate;
  std::string key;
  std::string authority;
  std::string peerName;
  std::vector<std::string> pins;
};

// How the tool's sockets connect and listen with `tls`.
Ostrel::Core::SocketOptions SocketOptionsFor(const TlsChoice& tls);

}  // namespace ostrelio
