#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <Ostrel/Export.h>

namespace Ostrel {
namespace Core {

// How a tls:// socket proves who it is and checks its peer. Only TLS 1.3 is
// spoken, and both sides require the ALPN protocol "ostrel/1", so that a TLS
// peer of another protocol is refused in the handshake.
struct OSTREL_IO_EXPORT TlsOptions {
  // How the peer's certificate is checked.
  enum class Verify {
    // The default, on both sides: the peer must present a certificate that
    // chains to `authorityFile` or `authorityFolder` (and, when connecting,
    // names `peerName`).
    kRequired,
    // A listener asks for a client certificate and checks one that is
    // presented, but accepts a client without one. Connecting, as kRequired.
    kOptional,
    // No check at all: anyone on the path can pose as the peer. Logged at
    // WARNING once per process; must be asked for by name.
    kNone,
  };

  // This side's certificate chain and private key, PEM files. A listener
  // needs both; a connecting side needs them when its listener requires a
  // client certificate.
  std::string certificateFile;
  std::string keyFile;
  // The authorities trusted to sign the peer's certificate: a PEM file of
  // certificates, a folder hashed as `openssl rehash` makes it, or both.
  std::string authorityFile;
  std::string authorityFolder;
  Verify verify = Verify::kRequired;
  // Connecting: the name the listener's certificate must carry among its
  // subject alternative names (a DNS name or an IP address); empty takes the
  // host of the address. Listening: when set, a client's certificate must
  // carry it.
  std::string peerName;
  // SHA-256 fingerprints of the peer certificates accepted (64 hex digits,
  // colons allowed, any case); empty accepts any the other checks pass.
  std::vector<std::string> pins;
  // The longest a handshake may take, once the TCP connection is made.
  std::chrono::milliseconds handshakeTimeout{10000};
};

}  // namespace Core
}  // namespace Ostrel
