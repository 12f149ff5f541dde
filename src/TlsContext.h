#pragma once

// The SSL_CTX a tls:// socket is made from: TLS 1.3 only, the AES-GCM suites
// first, ALPN "ostrel/1" on both sides, the certificates, trust and checks of
// TlsOptions. A listener shares one among all its handshakes until ReloadTls
// swaps in a new one; connections hold theirs for as long as they live.

#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Ostrel/DataInputOutputTls.h>
#include <Ostrel/Exceptions.h>
#include <Ostrel/TlsOptions.h>

namespace Ostrel {
namespace Core {

// The one protocol both sides require.
constexpr char kTlsAlpn[] = "ostrel/1";

class TlsContext {
 public:
  enum class Side { kConnecting, kListening };
  typedef std::array<std::uint8_t, 32> Fingerprint;

  // Reads the files `options` name. Throws IOException with TagFilename
  // `text` and one of the load texts of DataInputOutputTls.h; the pins'
  // malformed text throws std::invalid_argument.
  static std::shared_ptr<const TlsContext> Create(const TlsOptions& options, Side side, const std::string& text);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* get() const { return context_; }
  Side side() const { return side_; }
  const TlsOptions& options() const { return options_; }
  // True when no pin is set or `fingerprint` is one of them.
  bool Pinned(const Fingerprint& fingerprint) const;

 private:
  TlsContext(const TlsOptions& options, Side side);

  SSL_CTX* context_ = nullptr;
  const Side side_;
  const TlsOptions options_;
  std::vector<Fingerprint> pins_;
};

// The SHA-256 of a certificate's DER form.
TlsContext::Fingerprint FingerprintOf(X509* certificate);
// Lowercase hex, no separators.
std::string HexOf(const TlsContext::Fingerprint& fingerprint);

// The reason of the oldest error on this thread's OpenSSL queue ("certificate
// verify failed", "unexpected eof while reading"), then the queue cleared;
// `fallback` when it is empty. Its reason code (SSL_R_...) through `reason`
// when not null, 0 for a system error or none.
std::string TakeOpenSslReason(const char* fallback, int* reason = nullptr);

// Connect and TryConnect of a tls:// address: the TCP connection as for
// tcp://, then the handshake. Null with the errno through `error` where the
// TCP connection failed; a failed handshake throws.
boost::intrusive_ptr<IByteDataInputOutput> TryConnectTls(const SocketAddress& address, const std::string& text,
                                                         const SocketOptions& options, int* error);

// The verify error that the pin check sets; its text is kTlsPinMismatch.
constexpr int kTlsPinError = X509_V_ERR_APPLICATION_VERIFICATION;

}  // namespace Core
}  // namespace Ostrel
