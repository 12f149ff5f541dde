#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include <Ostrel/Interfaces.h>
#include <Ostrel/RefCounted.h>
#include <Ostrel/SocketAddress.h>
#include <Ostrel/SocketOptions.h>

namespace Ostrel {
namespace Core {

class TlsConnection;
class TlsContext;

// The descriptions (TagDescription) of TLS failures. TagFilename is the
// address text, TagDetails OpenSSL's reason: for a refused certificate the
// verify error's text ("certificate has expired", "hostname mismatch",
// "unable to get local issuer certificate", kTlsPinMismatch), else the
// error's reason ("tlsv13 alert certificate required", "unexpected eof while
// reading", "wrong version number").
// The handshake failed: refused by the peer, cut, timed out (with
// TagSystemErrorCode ETIMEDOUT) or cancelled (ECANCELED), or the peer does
// not speak ALPN "ostrel/1".
constexpr char kTlsHandshakeFailed[] = "TLS handshake failed";
// This side refused the peer's certificate.
constexpr char kTlsVerifyFailed[] = "TLS peer verification failed";
// The files of TlsOptions, or their absence; TagDetails is "FILE: reason".
constexpr char kTlsCertificateLoadFailed[] = "Failed to load TLS certificate";
constexpr char kTlsKeyLoadFailed[] = "Failed to load TLS private key";
constexpr char kTlsAuthorityLoadFailed[] = "Failed to load TLS authorities";
// TagDetails of kTlsVerifyFailed when only the pins refused the certificate.
constexpr char kTlsPinMismatch[] = "the certificate's SHA-256 fingerprint matches no pin";

// Who the peer proved to be in the handshake.
struct OSTREL_IO_EXPORT TlsPeerIdentity {
  // The certificate's subject, RFC 2253 ("CN=render-3,O=Studio"); empty
  // when the peer presented none (a listener with Verify::kOptional or kNone).
  std::string subject;
  // Its subject alternative names, in order: "DNS:render-3.example.org",
  // "IP:10.0.0.7", "IP:::1".
  std::vector<std::string> alternativeNames;
  // The SHA-256 of its DER form, 64 lowercase hex digits (the form pins take).
  std::string sha256Fingerprint;
  std::string protocol;  // ALPN: "ostrel/1"
  std::string version;   // "TLSv1.3"
  std::string cipher;    // "TLS_AES_128_GCM_SHA256"
};

// A duplex byte stream over TLS 1.3 on a TCP connection (tls:// addresses),
// used as DataInputOutputSocket is: DataInputOutputSocket::Connect and
// SocketListener::Accept hand it out for tls:// with the Default protocols
// installed, so a CommunicationChannel runs over it unchanged.
//
// A connecting side's handshake ends only once the listener has accepted its
// certificate (the listener's session ticket confirms it), so that a refused
// client fails in Connect, not in its first Read.
//
// Threads: one thread may read while another writes and a third cancels;
// each OpenSSL call is made under one lock, waits are made outside it.
//
// The destructor sends close_notify when the socket has room for it (no
// wait), then closes: the peer reads end of stream. A stream cut without
// close_notify is a failed Read on the other side, never an end.
class OSTREL_IO_EXPORT DataInputOutputTls : public RefCounted<IByteDataInputOutput>,
                                            public virtual IByteDataInputEx,
                                            public virtual IByteDataOutputEx,
                                            public virtual IByteDataOutputPieces {
 public:
  // Connects TCP to `address` (tls://) as DataInputOutputSocket::Connect
  // does, throwing as it does, and returns the stream before its handshake,
  // so that another thread can Cancel a handshake that stalls. Also throws
  // the load failures above.
  static boost::intrusive_ptr<DataInputOutputTls> Open(const SocketAddress& address, const SocketOptions& options);

  // Runs the connecting side's handshake, within TlsOptions'
  // handshakeTimeout; Cancel ends it. Throws IOException with TagFilename,
  // TagDescription kTlsHandshakeFailed or kTlsVerifyFailed, TagDetails,
  // TagSystemErrorCode where an errno tells the cause, and TagCallStack.
  // Once done it returns at once.
  void Handshake();

  void SetProtocol(std::unique_ptr<IByteDataInputProtocol> protocol);
  void SetProtocol(std::unique_ptr<IByteDataOutputProtocol> protocol);

  // Filled in by the handshake; empty before.
  const TlsPeerIdentity& GetPeerIdentity() const;
  // The TCP socket beneath. Bytes on it are TLS records.
  int GetSocketHandle() const;

  // As DataInputOutputSocket's, through the protocols.
  ioSize Read(byte* buffer, ioSize size) override;
  ioSize Write(const byte* buffer, ioSize size) override;
  // Decrypts until `size` bytes are in `buffer`. Stops early when the peer
  // ended with close_notify (WARNING, end of stream), when the stream was
  // cut without it (ERROR: a truncation), on any other failure (ERROR), and
  // after Cancel, at once. Never throws.
  bool ReadRaw(byte* buffer, ioSize size, ioSize* done) override;
  // Encrypts all of `buffer` in records straight from it. False, with an
  // ERROR line, when the peer has gone. Never throws.
  bool WriteRaw(const byte* buffer, ioSize size, ioSize* done) override;
  // `head`, then `body`: a small head goes in one record with the body's
  // first bytes, the rest of the body straight from the caller's buffer. The
  // channel's end marker finding the peer gone is logged at INFO.
  ioSize WritePieces(const byte* head, ioSize headSize, const byte* body, ioSize bodySize) override;
  std::uint64_t GetMaxReadSizeAtTime() override;
  std::uint64_t GetMaxWriteSizeAtTime() override;

  // Ends a pending handshake or Read promptly and makes later ones fail at
  // once. Writes are not affected. From any thread, more than once.
  void Cancel() override;


 protected:
  ~DataInputOutputTls() override;

 private:
  friend class SocketListener;
  friend boost::intrusive_ptr<IByteDataInputOutput> TryConnectTls(const SocketAddress& address,
                                                                  const std::string& text,
                                                                  const SocketOptions& options, int* error);
  explicit DataInputOutputTls(std::unique_ptr<TlsConnection> connection);

  // One step of a listener's handshake, without waiting: 0 once done (the
  // checks passed), POLLIN or POLLOUT to wait for, -1 when it failed, with
  // the reason through `failure`.
  int StepAccept(std::string* failure);
  // The listener's side over an accepted `descriptor`, before its handshake.
  static boost::intrusive_ptr<DataInputOutputTls> Accepted(int descriptor,
                                                           std::shared_ptr<const TlsContext> context,
                                                           const std::string& text);

  std::unique_ptr<IByteDataInputProtocol> inputProtocol_;
  std::unique_ptr<IByteDataOutputProtocol> outputProtocol_;
  std::unique_ptr<TlsConnection> connection_;
};

}  // namespace Core
}  // namespace Ostrel
