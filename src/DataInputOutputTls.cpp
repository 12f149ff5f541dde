/*
 * Carries a byte stream over TLS on a TCP socket, using OpenSSL through a small BIO of its own. A
 * connecting stream comes from Open or TryConnectTls and an accepted one from Accepted; the
 * handshake, by Handshake or repeated StepAccept calls, must succeed before data moves. Read and
 * Write go to the installed protocols, while ReadRaw, WriteRaw and the piece writer reach the
 * shared TlsConnection. There OpenSSL is called under one lock, and waiting for the socket happens
 * in poll with the lock released, so a reader and a writer can work at the same time.
 */
#include <Ostrel/DataInputOutputTls.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>

#include <boost/exception/info.hpp>
#include <glog/logging.h>

#include <Ostrel/Exceptions.h>
#include <Ostrel/MessageFraming.h>
#include <Ostrel/Protocols/ByteDataInputDefaultProtocol.h>
#include <Ostrel/Protocols/ByteDataOutputDefaultProtocol.h>

#include "Descriptor.h"
#include "LogInfo.h"
#include "ProtocolPlumbing.h"
#include "SocketCalls.h"
#include "SystemError.h"
#include "TlsContext.h"

namespace Ostrel {
namespace Core {

namespace {

// The largest ssize_t, reported as the limit for reads and writes alike: this stream loops inside
// one call, so callers need not split a transfer.
constexpr ioSize kNoChunkLimit = static_cast<ioSize>(std::numeric_limits<ssize_t>::max());
// The most plaintext one TLS record carries.
constexpr ioSize kRecordSize = 16384;
// A head up to this size shares the body's first record.
constexpr ioSize kSmallHead = 64;

// The socket BIO of OpenSSL writes with write(), which raises SIGPIPE on a
// peer that has gone; this one sends with MSG_NOSIGNAL.
int BioWrite(BIO* bio, const char* data, int size) {
  // Start stores the descriptor number itself in the BIO's data pointer. The BIO does not own it;
  // TlsConnection closes the socket.
  const int descriptor = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  // A retry flag left from an earlier call would make SSL_get_error take a hard failure for a
  // wait.
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(descriptor, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    // An interrupted send counts as a retry as well: SSL_get_error then gives
    // SSL_ERROR_WANT_WRITE, and the caller polls and calls again.
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

// Hands OpenSSL what recv gives. A would-block or an interruption sets the retry flag and surfaces
// as SSL_ERROR_WANT_READ; an end of the stream sets a flag that BioControl reports back.
int BioRead(BIO* bio, char* data, int size) {
  const int descriptor = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(descriptor, data, static_cast<std::size_t>(size), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(bio);
  } else if (n == 0) {
    // What tells OpenSSL an end without close_notify from a failed read.
    BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  }
  return static_cast<int>(n);
}

// OpenSSL flushes its BIO while shaking hands and takes a result of 0 as a failure, so the flush
// reports success although nothing is buffered here. Commands not handled return 0.
long BioControl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* SocketMethod() {
  // Made once, on first use, and shared by the connections of the process. Initialising a
  // function's static is thread-safe in C++, and the method is never freed because a BIO may still
  // refer to it.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ostrel socket");
    BIO_meth_set_write(made, BioWrite);
    BIO_meth_set_read(made, BioRead);
    BIO_meth_set_ctrl(made, BioControl);
    BIO_meth_set_create(made, BioCreate);
    return made;
  }();
  return method;
}

// What one OpenSSL call gave, read under the lock.
struct Outcome {
  int error = SSL_ERROR_NONE;  // SSL_get_error's
  int systemError = 0;         // errno after it, for SSL_ERROR_SYSCALL
  int reasonCode = 0;          // SSL_R_..., 0 for none
  std::string reason;          // the OpenSSL reason text for a failure
  long verifyResult = X509_V_OK;
};

// How Await ended. After kFailed, errno still holds the error of poll, so a caller must read it
// before making another call.
enum class Woken { kReady, kTimedOut, kCancelled, kFailed };

// An IOException of a failed or refused handshake.
IOException HandshakeError(const std::string& text, const char* description, const std::string& details,
                           int systemError) {
  IOException e;
  e << TagFilename(text) << TagDescription(description);
  // 0 means that no system call failed, so the exception then carries no error code.
  if (systemError != 0) {
    e << TagSystemErrorCode(systemError);
  }
  e << TagDetails(details) << TagCallStack(GetCallStackFromSymbols());
  return e;
}

std::string VerifyText(long result) {
  // The pin error is not one of OpenSSL's own results, so its text is supplied here.
  return result == kTlsPinError ? kTlsPinMismatch : X509_verify_cert_error_string(result);
}

bool IsIpLiteral(const std::string& name) {
  // Sixteen bytes fit an IPv6 address, the longer of the two. The bytes are thrown away; whether
  // the name parses is the answer.
  unsigned char address[16];
  return ::inet_pton(AF_INET, name.c_str(), address) == 1 || ::inet_pton(AF_INET6, name.c_str(), address) == 1;
}

}  // namespace

// Owns the socket, the SSL object and the eventfd of one stream. lock_ is held for one OpenSSL
// call at a time, so reading and writing may overlap, but buffered_ belongs to the reader and
// pieceRecord_ to the writer: neither is guarded, so there may be one thread of each kind.
class TlsConnection {
 public:
  TlsConnection(Descriptor socket, std::shared_ptr<const TlsContext> context, std::string text)
      : socket_(std::move(socket)), context_(std::move(context)), text_(std::move(text)) {}
  ~TlsConnection() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (ssl_ != nullptr) {
        // close_notify when there is room for it: no wait for a peer that
        // does not read, nor for its close_notify.
        if (handshaken_.load(std::memory_order_acquire) && !failed_) {
          SSL_shutdown(ssl_);
        }
        // OpenSSL's error queue belongs to the thread, not to the connection, so what the shutdown
        // left there would show up in later calls on other connections.
        ERR_clear_error();
        // Frees the BIO too, which SSL_set_bio handed over. The descriptor stays open until the
        // Close below, as the shutdown above still needed it.
        SSL_free(ssl_);
      }
    }
    wake_.reset();
    socket_.Close("Closing TLS socket", "Failed to close descriptor of a TLS socket");
  }

  // The SSL object over the socket, non-blocking; throws for a failure to
  // make either.
  void Start(bool connecting, const std::string& host) {
    // OpenSSL is called with lock_ held, so a blocking recv would keep a writer out until the peer
    // sent something. Non-blocking calls return at once and leave the waiting to Await.
    if (::fcntl(socket_.get(), F_SETFL, ::fcntl(socket_.get(), F_GETFL) | O_NONBLOCK) != 0) {
      BOOST_THROW_EXCEPTION(SocketError(text_, kTlsHandshakeFailed, errno));
    }
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) {
      BOOST_THROW_EXCEPTION(SocketError(text_, kTlsHandshakeFailed, errno));
    }
    ERR_clear_error();
    ssl_ = SSL_new(context_->get());
    // A failed SSL_new gives a null bio too, so one test covers both. If only the BIO failed, the
    // destructor frees ssl_.
    BIO* bio = ssl_ != nullptr ? BIO_new(SocketMethod()) : nullptr;
    if (bio == nullptr) {
      BOOST_THROW_EXCEPTION(HandshakeError(text_, kTlsHandshakeFailed, TakeOpenSslReason("out of memory"), 0));
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(socket_.get())));
    // One BIO serves both directions, and the SSL object takes over the single reference to it.
    SSL_set_bio(ssl_, bio, bio);
    if (!connecting) {
      SSL_set_accept_state(ssl_);
      return;
    }
    SSL_set_connect_state(ssl_);
    // Lets code that has only the SSL object reach confirmed_. The pointer stays valid because the
    // destructor frees ssl_ before the members go.
    SSL_set_app_data(ssl_, &confirmed_);
    const TlsOptions& options = context_->options();
    // The configured peer name wins over the host, and an empty host falls back to the loopback
    // address. With peerName "db.internal" and host "localhost", the certificate must match
    // "db.internal".
    const std::string name = !options.peerName.empty() ? options.peerName : host.empty() ? "127.0.0.1" : host;
    const bool literal = IsIpLiteral(name);
    // The server name extension carries DNS names, not address literals.
    if (!literal) {
      SSL_set_tlsext_host_name(ssl_, name.c_str());
    }
    if (options.verify != TlsOptions::Verify::kNone) {
      // Refuses a wildcard that covers part of a label, such as "f*.example.com"; "*.example.com"
      // still matches.
      SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // An address is compared with the certificate's IP entries and a name with its DNS names, so
      // the wrong setter would reject a good certificate.
      const int set = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str())
                              : SSL_set1_host(ssl_, name.c_str());
      if (set != 1) {
        BOOST_THROW_EXCEPTION(std::invalid_argument("TLS peer name '" + name + "' is no host name"));
      }
    }
  }

  // `call(ssl)` under the lock, which returns 1 for success as SSL_*_ex do.
  template <class Call>
  Outcome Locked(Call call) {
    Outcome outcome;
    std::lock_guard<std::mutex> hold(lock_);
    // SSL_get_error looks at the thread's error queue, so a stale entry would turn a plain wait
    // into a failure. Likewise errno starts at 0, so that a 0 afterwards means no system error was
    // reported.
    ERR_clear_error();
    errno = 0;
    const int result = call(ssl_);
    if (result == 1) {
      return outcome;
    }
    // Must follow the call on the same thread and under the same lock, before other OpenSSL calls
    // change the state it looks at.
    outcome.error = SSL_get_error(ssl_, result);
    outcome.systemError = errno;
    if (outcome.error == SSL_ERROR_SSL || outcome.error == SSL_ERROR_SYSCALL) {
      outcome.reason = TakeOpenSslReason(
          outcome.systemError != 0 ? ErrnoText(outcome.systemError).c_str() : "the peer closed the connection",
          &outcome.reasonCode);
      outcome.verifyResult = SSL_get_verify_result(ssl_);
      // After a fatal error OpenSSL does not allow SSL_shutdown; the destructor looks at this
      // flag. Waits and a close_notify from the peer do not set it.
      failed_ = true;
    }
    return outcome;
  }

  // Waits for `events` on the socket; for Cancel too when `cancellable`;
  // until `deadline` when `limited`.
  Woken Await(short events, bool cancellable, bool limited, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      // Tested before each poll. The eventfd stays readable after Cancel, so a wake-up that comes
      // from it ends here on the next pass.
      if (cancellable && cancelled_.load(std::memory_order_acquire)) {
        return Woken::kCancelled;
      }
      int wait = -1;
      if (limited) {
        // Rounded up, since poll counts whole milliseconds: 0.4 ms left becomes a wait of 1, where
        // rounding down would give 0 and report a timeout too early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          return Woken::kTimedOut;
        }
        // poll takes an int. A longer wait is cut to INT_MAX, and the loop then works out anew
        // what is left.
        wait = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
      }
      pollfd watched[2] = {{socket_.get(), events, 0}, {wake_.get(), POLLIN, 0}};
      // A wait that cannot be cancelled leaves the eventfd out; otherwise, after a Cancel, poll
      // would return at once every time and the loop would spin.
      const int ready = ::poll(watched, cancellable ? 2 : 1, wait);
      if (ready < 0) {
        if (errno == EINTR) {
          continue;  // the wait is taken again
        }
        return Woken::kFailed;
      }
      // Errors and hang-ups count as ready too: the OpenSSL call that follows meets the failure
      // and reports it.
      if (ready > 0 && watched[0].revents != 0) {
        return Woken::kReady;
      }
    }
  }

  // The description and details of a failed handshake.
  std::pair<const char*, std::string> Describe(const Outcome& outcome) const {
    // With verification off, a bad certificate did not stop the handshake, so the verify result
    // would name the wrong cause.
    if (outcome.verifyResult != X509_V_OK && context_->options().verify != TlsOptions::Verify::kNone) {
      return {kTlsVerifyFailed, VerifyText(outcome.verifyResult)};
    }
    return {kTlsHandshakeFailed, outcome.reason};
  }

  // The checks after a handshake, and the identity; a reason when refused.
  std::string Finish() {
    std::lock_guard<std::mutex> hold(lock_);
    const unsigned char* alpn = nullptr;
    unsigned int alpnLength = 0;
    SSL_get0_alpn_selected(ssl_, &alpn, &alpnLength);
    // The selected protocol is not null-terminated, so its length must go with it.
    const std::string protocol(reinterpret_cast<const char*>(alpn), alpnLength);
    if (protocol != kTlsAlpn) {
      return std::string("the peer does not speak ") + kTlsAlpn + " (ALPN)";
    }
    // A borrowed pointer: the SSL object keeps the certificate, and it must not be freed here.
    X509* peer = SSL_get0_peer_certificate(ssl_);
    // Without pins the certificate is not compared. With pins, a peer that sent none is refused
    // like one with the wrong fingerprint.
    if (!context_->options().pins.empty() && (peer == nullptr || !context_->Pinned(FingerprintOf(peer)))) {
      return kTlsPinMismatch;
    }
    identity_.protocol = protocol;
    identity_.version = SSL_get_version(ssl_);
    identity_.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_));
    if (peer != nullptr) {
      identity_.sha256Fingerprint = HexOf(FingerprintOf(peer));
      BIO* text = BIO_new(BIO_s_mem());
      X509_NAME_print_ex(text, X509_get_subject_name(peer), 0, XN_FLAG_RFC2253);
      char* data = nullptr;
      const long length = BIO_get_mem_data(text, &data);
      // The data lies inside the memory BIO, so it has to be copied before BIO_free.
      identity_.subject.assign(data, static_cast<std::size_t>(length));
      BIO_free(text);
      // Decodes the extension into a new object that is freed below, or gives null when the
      // certificate has none; the loop and GENERAL_NAMES_free both accept null.
      auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(peer, NID_subject_alt_name, nullptr, nullptr));
      for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS) {
          const ASN1_STRING* dns = name->d.dNSName;
          identity_.alternativeNames.push_back(
              "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                   static_cast<std::size_t>(ASN1_STRING_length(dns))));
        } else if (name->type == GEN_IPADD) {
          const ASN1_OCTET_STRING* ip = name->d.iPAddress;
          char shown[INET6_ADDRSTRLEN] = "";
          const int length = ASN1_STRING_length(ip);
          // An address entry holds raw octets, 4 for IPv4 and 16 for IPv6. Other lengths have no
          // text form and are left out.
          if (length == 4 || length == 16) {
            ::inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(ip), shown, sizeof shown);
            identity_.alternativeNames.push_back(std::string("IP:") + shown);
          }
        }
      }
      GENERAL_NAMES_free(names);
    }
    // Stored last, with release: a thread that loads it with acquire also sees the finished
    // identity_. A refused peer returns earlier, so its stream keeps rejecting reads and writes.
    handshaken_.store(true, std::memory_order_release);
    return std::string();
  }

  // Writes all `size` bytes, each SSL_write one record from the caller's
  // buffer. `ending`: a peer gone is the end it meant, logged at INFO.
  bool WriteAll(const byte* buffer, ioSize size, ioSize* done, bool ending) {
    ioSize moved = 0;
    bool whole = true;
    while (moved < size) {
      std::size_t wrote = 0;
      const Outcome outcome = Locked([&](SSL* ssl) {
        return SSL_write_ex(ssl, buffer + moved, static_cast<std::size_t>(size - moved), &wrote);
      });
      if (outcome.error == SSL_ERROR_NONE) {
        moved += wrote;
        continue;
      }
      if (outcome.error == SSL_ERROR_WANT_WRITE || outcome.error == SSL_ERROR_WANT_READ) {
        // TLS may have to read before it can write, hence POLLIN. Cancel does not end this wait
        // and there is no deadline. OpenSSL wants a waiting write repeated with the same data,
        // which holds because moved has not changed.
        const Woken woken = Await(outcome.error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, false, false, {});
        if (woken == Woken::kReady) {
          continue;
        }
      }
      const int error = outcome.systemError;
      // Changes the log level alone; the write still returns false.
      if (ending && (error == EPIPE || error == ECONNRESET)) {
        OSTREL_LOG_INFO << "The end marker did not reach the TLS peer on " << text_
                        << ", which has closed the connection already: " << ErrnoText(error);
      } else {
        LOG(ERROR) << "Write failed on the TLS stream " << text_ << ": "
                   << (outcome.reason.empty() ? ErrnoText(error) : outcome.reason);
      }
      whole = false;
      break;
    }
    if (done != nullptr) {
      *done = moved;
    }
    return whole;
  }

  // Returns true once all `size` bytes are there, and otherwise false with the bytes received so
  // far in `done`. A size of 0 succeeds without touching the socket.
  bool ReadAll(byte* buffer, ioSize size, ioSize* done) {
    ioSize moved = 0;
    bool whole = true;
    // With nothing held by OpenSSL, the socket is waited for before the
    // lock is taken: a writer holds it across its send, and a read that
    // queues behind it is woken only to find the socket empty.
    short wait = buffered_ ? 0 : POLLIN;
    while (moved < size) {
      // Comes before each attempt, so after Cancel even bytes that OpenSSL already holds are not
      // delivered.
      if (cancelled_.load(std::memory_order_acquire)) {
        LOG(WARNING) << "Reads on the TLS stream " << text_ << " have been cancelled";
        whole = false;
        break;
      }
      if (wait != 0) {
        const Woken woken = Await(wait, true, false, {});
        // Cleared so that the next pass tries to read instead of waiting again.
        wait = 0;
        if (woken == Woken::kReady || woken == Woken::kCancelled) {
          continue;  // the top of the loop tells Cancel
        }
        LOG(ERROR) << "Waiting on the TLS stream " << text_ << " failed: " << ErrnoText(errno);
        whole = false;
        break;
      }
      std::size_t got = 0;
      const Outcome outcome = Locked([&](SSL* ssl) {
        const int result = SSL_read_ex(ssl, buffer + moved, static_cast<std::size_t>(size - moved), &got);
        // Read under the same lock as the data. SSL_has_pending also counts bytes not yet
        // decrypted; polling the socket while OpenSSL held them could wait forever.
        buffered_ = SSL_has_pending(ssl) == 1;
        return result;
      });
      if (outcome.error == SSL_ERROR_NONE) {
        moved += got;
        continue;
      }
      if (outcome.error == SSL_ERROR_WANT_READ || outcome.error == SSL_ERROR_WANT_WRITE) {
        wait = outcome.error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        continue;
      }
      if (outcome.error == SSL_ERROR_ZERO_RETURN) {
        // An orderly end, yet the read still fails, because fewer bytes came than were asked for.
        LOG(WARNING) << "The TLS peer on " << text_ << " has ended the stream (close_notify)";
      } else if (outcome.reasonCode == SSL_R_UNEXPECTED_EOF_WHILE_READING || outcome.systemError == ECONNRESET ||
                 (outcome.error == SSL_ERROR_SYSCALL && outcome.systemError == 0)) {
        LOG(ERROR) << "The TLS stream " << text_ << " was cut without close_notify (" << outcome.reason
                   << "): what the peer sent last may be missing";
      } else {
        LOG(ERROR) << "Read failed on the TLS stream " << text_ << ": " << outcome.reason;
      }
      whole = false;
      break;
    }
    if (done != nullptr) {
      *done = moved;
    }
    return whole;
  }

  void Cancel() {
    // Set before the eventfd is written, so that a woken Await finds the flag already there.
    cancelled_.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    // A full counter still wakes every poll.
    (void)!::write(wake_.get(), &one, sizeof one);
    OSTREL_LOG_INFO << "Reads on the TLS stream " << text_ << " have been cancelled";
  }

  // Null until Start makes it; owned here and freed in the destructor.
  SSL* ssl_ = nullptr;
  Descriptor socket_;
  Descriptor wake_;  // an eventfd that Cancel makes readable for good
  std::mutex lock_;  // around every call on ssl_
  const std::shared_ptr<const TlsContext> context_;
  const std::string text_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> handshaken_{false};
  bool confirmed_ = false;  // the listener's ticket came; under lock_
  bool failed_ = false;     // a fatal error: no close_notify; under lock_
  // OpenSSL may hold bytes not yet read (the handshake may have read ahead);
  // the reading thread's.
  bool buffered_ = true;
  // Filled by Finish and not changed afterwards, so it can be read without the lock once
  // handshaken_ is set.
  TlsPeerIdentity identity_;
  // The first record of WritePieces: a small head and the body's first bytes.
  std::unique_ptr<byte[]> pieceRecord_;
};

namespace {

boost::intrusive_ptr<DataInputOutputTls> WithProtocols(boost::intrusive_ptr<DataInputOutputTls> stream) {
  InstallProtocol<DataInputOutputTls>(stream, std::unique_ptr<IByteDataInputProtocol>(new ByteDataInputDefaultProtocol),
                                      &IByteDataInputProtocol::SetByteDataInput);
  InstallProtocol<DataInputOutputTls>(stream,
                                      std::unique_ptr<IByteDataOutputProtocol>(new ByteDataOutputDefaultProtocol),
                                      &IByteDataOutputProtocol::SetByteDataOutput);
  return stream;
}

void RequireTls(const SocketAddress& address) {
  RequireWellFormed(address);
  if (address.family != SocketAddress::Family::kTls) {
    BOOST_THROW_EXCEPTION(std::invalid_argument("socket address '" + address.ToString() + "' is not tls://"));
  }
}

// Open's work: the connection before its handshake, or none, with the errno
// through `error`, where the TCP connection failed.
std::unique_ptr<TlsConnection> OpenTls(const SocketAddress& address, const std::string& text,
                                       const SocketOptions& options, int* error) {
  RequireTls(address);
  // The files first: a bad one fails without a connection made.
  std::shared_ptr<const TlsContext> context = TlsContext::Create(options.tls, TlsContext::Side::kConnecting, text);
  Descriptor socket = ConnectSocket(address.Plain(), text, options, error);
  // A failed connect is returned as null, so that each caller can choose between throwing and
  // trying again; a bad address and a TLS setup failure throw.
  if (!socket) {
    return nullptr;
  }
  std::unique_ptr<TlsConnection> connection(new TlsConnection(std::move(socket), std::move(context), text));
  connection->Start(true, address.host);
  return connection;
}

}  // namespace

DataInputOutputTls::DataInputOutputTls(std::unique_ptr<TlsConnection> connection)
    : connection_(std::move(connection)) {}

DataInputOutputTls::~DataInputOutputTls() {
  // The explicit resets close the connection while both protocols still exist, whatever the order
  // of the members.
  connection_.reset();
  inputProtocol_.reset();
  outputProtocol_.reset();
}

// Returns a connected stream that has not shaken hands yet: the caller has to run Handshake before
// it reads or writes.
boost::intrusive_ptr<DataInputOutputTls> DataInputOutputTls::Open(const SocketAddress& address,
                                                                  const SocketOptions& options) {
  const std::string text = address.ToString();
  int error = 0;
  std::unique_ptr<TlsConnection> connection = OpenTls(address, text, options, &error);
  if (!connection) {
    LOG(ERROR) << "Failed to connect the socket " << text << ": " << ErrnoText(error);
    BOOST_THROW_EXCEPTION(SocketError(text, "Failed to connect socket", error));
  }
  return WithProtocols(boost::intrusive_ptr<DataInputOutputTls>(new DataInputOutputTls(std::move(connection))));
}

// Unlike Open, gives null with the errno in `error` when the TCP connection fails, and completes
// the handshake before returning. A failed handshake throws.
boost::intrusive_ptr<IByteDataInputOutput> TryConnectTls(const SocketAddress& address, const std::string& text,
                                                         const SocketOptions& options, int* error) {
  std::unique_ptr<TlsConnection> connection = OpenTls(address, text, options, error);
  if (!connection) {
    return nullptr;
  }
  boost::intrusive_ptr<DataInputOutputTls> stream =
      WithProtocols(boost::intrusive_ptr<DataInputOutputTls>(new DataInputOutputTls(std::move(connection))));
  stream->Handshake();
  return stream;
}

boost::intrusive_ptr<DataInputOutputTls> DataInputOutputTls::Accepted(int descriptor,
                                                                      std::shared_ptr<const TlsContext> context,
                                                                      const std::string& text) {
  // Takes over the descriptor at once, so it is closed even if Start throws.
  std::unique_ptr<TlsConnection> connection(new TlsConnection(Descriptor(descriptor), std::move(context), text));
  connection->Start(false, std::string());
  return WithProtocols(boost::intrusive_ptr<DataInputOutputTls>(new DataInputOutputTls(std::move(connection))));
}

// Blocks until the handshake is done, refused, cancelled or out of time, and returns at once if it
// was done before. Failures throw an IOException.
void DataInputOutputTls::Handshake() {
  TlsConnection& c = *connection_;
  if (c.handshaken_.load(std::memory_order_acquire)) {
    return;
  }
  // One deadline for the whole exchange: a peer that sends a little at a time does not gain time
  // with each wait.
  const auto deadline = std::chrono::steady_clock::now() + c.context_->options().handshakeTimeout;
  // The handshake, then the listener's ticket: the proof that it took our
  // certificate, or its alert saying why not.
  for (;;) {
    bool confirmed = false;
    const Outcome outcome = c.Locked([&](SSL* ssl) {
      if (SSL_is_init_finished(ssl) == 0) {
        return SSL_do_handshake(ssl);
      }
      byte first;
      std::size_t got = 0;
      // Peeking makes OpenSSL process the messages that follow the handshake, and leaves a first
      // data byte in place for ReadAll. Data proves acceptance as well as the ticket does.
      const int result = SSL_peek_ex(ssl, &first, 1, &got);
      confirmed = result == 1 || c.confirmed_;
      return result;
    });
    // Tested before the error, since a peek that took in just the ticket ends with
    // SSL_ERROR_WANT_READ, which would otherwise lead to a needless wait.
    if (confirmed) {
      break;
    }
    short wait = 0;
    if (outcome.error == SSL_ERROR_NONE) {
      continue;  // the handshake is done: on to the ticket
    } else if (outcome.error == SSL_ERROR_WANT_READ) {
      wait = POLLIN;
    } else if (outcome.error == SSL_ERROR_WANT_WRITE) {
      wait = POLLOUT;
    } else {
      auto described = c.Describe(outcome);
      if (outcome.error == SSL_ERROR_ZERO_RETURN) {
        described.second = "the peer closed the connection";
      }
      LOG(ERROR) << described.first << " on " << c.text_ << ": " << described.second;
      // errno is passed on for SSL_ERROR_SYSCALL alone; after other errors it need not belong to
      // the failure.
      BOOST_THROW_EXCEPTION(HandshakeError(c.text_, described.first, described.second,
                                           outcome.error == SSL_ERROR_SYSCALL ? outcome.systemError : 0));
    }
    const Woken woken = c.Await(wait, true, true, deadline);
    if (woken == Woken::kReady) {
      continue;
    }
    const int error = woken == Woken::kTimedOut ? ETIMEDOUT : woken == Woken::kCancelled ? ECANCELED : errno;
    LOG(ERROR) << kTlsHandshakeFailed << " on " << c.text_ << ": " << ErrnoText(error);
    BOOST_THROW_EXCEPTION(HandshakeError(c.text_, kTlsHandshakeFailed, ErrnoText(error), error));
  }
  const std::string refused = c.Finish();
  if (!refused.empty()) {
    // Both a pin mismatch and a missing protocol come from Finish, but the first is reported as a
    // failed verification.
    const char* description = refused == kTlsPinMismatch ? kTlsVerifyFailed : kTlsHandshakeFailed;
    LOG(ERROR) << description << " on " << c.text_ << ": " << refused;
    BOOST_THROW_EXCEPTION(HandshakeError(c.text_, description, refused, 0));
  }
  OSTREL_LOG_INFO << "TLS handshake done on " << c.text_ << " with " << c.identity_.subject;
}

// One handshake step without waiting. Gives 0 when done, -1 with the cause in `failure`, or the
// poll event, POLLIN or POLLOUT, to wait for before the next call. Keeping a time limit is up to
// the caller.
int DataInputOutputTls::StepAccept(std::string* failure) {
  TlsConnection& c = *connection_;
  const Outcome outcome = c.Locked([](SSL* ssl) { return SSL_do_handshake(ssl); });
  if (outcome.error == SSL_ERROR_NONE) {
    *failure = c.Finish();
    return failure->empty() ? 0 : -1;
  }
  if (outcome.error == SSL_ERROR_WANT_READ) {
    return POLLIN;
  }
  if (outcome.error == SSL_ERROR_WANT_WRITE) {
    return POLLOUT;
  }
  const auto described = c.Describe(outcome);
  *failure = std::string(described.first) + ": " + described.second;
  return -1;
}

void DataInputOutputTls::SetProtocol(std::unique_ptr<IByteDataInputProtocol> protocol) {
  inputProtocol_ = std::move(protocol);
}

void DataInputOutputTls::SetProtocol(std::unique_ptr<IByteDataOutputProtocol> protocol) {
  outputProtocol_ = std::move(protocol);
}

// The reference lives as long as the stream, and the fields are filled once the handshake has
// succeeded.
const TlsPeerIdentity& DataInputOutputTls::GetPeerIdentity() const { return connection_->identity_; }

int DataInputOutputTls::GetSocketHandle() const { return connection_->socket_.get(); }

ioSize DataInputOutputTls::Read(byte* buffer, ioSize size) {
  return ThroughProtocol(inputProtocol_, &IByteDataInputProtocol::Read, buffer, size);
}

ioSize DataInputOutputTls::Write(const byte* buffer, ioSize size) {
  return ThroughProtocol(outputProtocol_, &IByteDataOutputProtocol::Write, buffer, size);
}

bool DataInputOutputTls::ReadRaw(byte* buffer, ioSize size, ioSize* done) {
  // An empty read is let through even before the handshake, as it needs nothing from the peer.
  if (!connection_->handshaken_.load(std::memory_order_acquire) && size != 0) {
    LOG(ERROR) << "Read on the TLS stream " << connection_->text_ << " before its handshake";
    if (done != nullptr) *done = 0;
    return false;
  }
  return connection_->ReadAll(buffer, size, done);
}

bool DataInputOutputTls::WriteRaw(const byte* buffer, ioSize size, ioSize* done) {
  if (!connection_->handshaken_.load(std::memory_order_acquire) && size != 0) {
    LOG(ERROR) << "Write on the TLS stream " << connection_->text_ << " before its handshake";
    if (done != nullptr) *done = 0;
    return false;
  }
  return connection_->WriteAll(buffer, size, done, false);
}

namespace {

// The stream's writes of two pieces, lent to its protocol for one call.
class TlsPieces final : public IByteDataOutputPiecesRaw {
 public:
  // Borrows both the stream and its connection, so it must not outlive the call it was made for.
  TlsPieces(IByteDataOutputEx* stream, TlsConnection& connection) : stream_(stream), connection_(connection) {}

  IByteDataOutputEx* GetByteDataOutput() const override { return stream_; }

  bool WritePiecesRaw(const byte* head, ioSize headSize, const byte* body, ioSize bodySize, ioSize* done) override {
    ioSize moved = 0;
    bool whole = true;
    if (!connection_.handshaken_.load(std::memory_order_acquire)) {
      LOG(ERROR) << "Write on the TLS stream " << connection_.text_ << " before its handshake";
      // Nothing can be sent yet, so this succeeds only when both pieces are empty.
      whole = headSize + bodySize == 0;
    } else if (bodySize == 0 && headSize == kMessageLengthSize && DecodeMessageLength(head) == 0) {
      // A message length of 0 with no body is the end marker. A peer that has already closed is no
      // surprise then, hence `ending`.
      whole = connection_.WriteAll(head, headSize, &moved, true);
    } else if (headSize <= kSmallHead && bodySize != 0) {
      // One record for the head and the body's first bytes; the rest goes
      // straight from the caller's buffer.
      if (!connection_.pieceRecord_) {
        // Allocated on first use and kept for later messages. It is filled outside lock_, so two
        // piece writes on one stream must not overlap.
        connection_.pieceRecord_.reset(new byte[kRecordSize]);
      }
      // A head of 4 and a body of 20000 give 16380 here: a full record of 16384 bytes, then the
      // other 3620 straight from the body. A body of 100 goes out whole in one write of 104.
      const ioSize first = std::min(bodySize, kRecordSize - headSize);
      std::memcpy(connection_.pieceRecord_.get(), head, static_cast<std::size_t>(headSize));
      std::memcpy(connection_.pieceRecord_.get() + headSize, body, static_cast<std::size_t>(first));
      whole = connection_.WriteAll(connection_.pieceRecord_.get(), headSize + first, &moved, false);
      if (whole && first != bodySize) {
        ioSize rest = 0;
        whole = connection_.WriteAll(body + first, bodySize - first, &rest, false);
        moved += rest;
      }
    } else {
      // A large head gains little from sharing a record, so nothing is copied. With an empty body
      // the second write returns true at once.
      whole = connection_.WriteAll(head, headSize, &moved, false);
      if (whole) {
        ioSize rest = 0;
        whole = connection_.WriteAll(body, bodySize, &rest, false);
        moved += rest;
      }
    }
    if (done != nullptr) {
      *done = moved;
    }
    return whole;
  }

 private:
  IByteDataOutputEx* const stream_;
  TlsConnection& connection_;
};

}  // namespace

ioSize DataInputOutputTls::WritePieces(const byte* head, ioSize headSize, const byte* body, ioSize bodySize) {
  auto* protocol = dynamic_cast<IByteDataOutputPiecesProtocol*>(outputProtocol_.get());
  // A protocol that cannot take pieces gets the head and the body as two ordinary writes, in that
  // order.
  if (protocol == nullptr) {
    Write(head, headSize);
    return Write(body, bodySize);
  }
  // Lives on the stack, so the protocol must not keep a reference to it.
  TlsPieces raw(this, *connection_);
  return protocol->WritePieces(head, headSize, body, bodySize, raw);
}

std::uint64_t DataInputOutputTls::GetMaxReadSizeAtTime() { return kNoChunkLimit; }

std::uint64_t DataInputOutputTls::GetMaxWriteSizeAtTime() { return kNoChunkLimit; }

// Lasting: later reads fail as well, and so does a Handshake that has to wait. Writes go on.
void DataInputOutputTls::Cancel() { connection_->Cancel(); }

}  // namespace Core
}  // namespace Ostrel
