/*
 * Turns TlsOptions into an OpenSSL context for one side of a connection, and supplies the
 * callbacks that OpenSSL runs during its handshakes. Create parses the pins, makes the context,
 * loads certificate, key and trust in that order, then sets the peer checks and what differs
 * between listener and connecting side. The callbacks find their state through app data: the
 * SSL_CTX points to its TlsContext, an SSL to a bool of its connection. Errors pass through
 * OpenSSL's per-thread queue, so it is cleared before the first call and drained when a reason is
 * taken.
 */
#include "TlsContext.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>

#include <boost/exception/info.hpp>
#include <glog/logging.h>

#include "SystemError.h"

namespace Ostrel {
namespace Core {

namespace {

// The order counts: a listener sets SSL_OP_CIPHER_SERVER_PREFERENCE, so its own order decides
// among the suites a client offers.
const char kSuites[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// ALPN's wire form: a length byte, then the name.
const unsigned char kAlpnWire[] = {8, 'o', 's', 't', 'r', 'e', 'l', '/', '1'};

// The caller's `text` goes into the filename tag, so the path of a file that failed to load has to
// be part of `details`.
[[noreturn]] void ThrowLoad(const std::string& text, const char* description, const std::string& details) {
  IOException e;
  e << TagFilename(text) << TagDescription(description) << TagDetails(details)
    << TagCallStack(GetCallStackFromSymbols());
  BOOST_THROW_EXCEPTION(e);
}

// A missing file gives details such as "cert.pem: No such file or directory"; "unreadable" stands
// in only when OpenSSL left no usable reason.
[[noreturn]] void ThrowLoadOf(const std::string& text, const char* description, const std::string& file) {
  ThrowLoad(text, description, file + ": " + TakeOpenSslReason("unreadable"));
}

// The 16 bytes hold either result, 4 for IPv4 and 16 for IPv6; the address itself is not used.
bool IsIpLiteral(const std::string& name) {
  unsigned char address[16];
  return ::inet_pton(AF_INET, name.c_str(), address) == 1 || ::inet_pton(AF_INET6, name.c_str(), address) == 1;
}

// Checks the leaf against the pins inside the handshake, so that a refused
// peer learns it there; with Verify::kNone the connection checks them after.
int VerifyPeer(int ok, X509_STORE_CTX* store) {
  // A failure already found in the chain stays a failure, and issuers (depth above 0) are not
  // compared. A pin therefore narrows what the authorities accept and cannot replace them.
  if (ok == 0 || X509_STORE_CTX_get_error_depth(store) != 0) {
    return ok;
  }
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* context = static_cast<const TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (context->Pinned(FingerprintOf(X509_STORE_CTX_get_current_cert(store)))) {
    return 1;
  }
  // Set before refusing, since the chain itself passed and the store would otherwise hold no error
  // that tells a pin mismatch apart.
  X509_STORE_CTX_set_error(store, kTlsPinError);
  return 0;
}

// A client that does not offer ALPN "ostrel/1" is refused here; one that
// offers no ALPN at all never reaches this, and the listener checks after.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*) {
  unsigned char* selected = nullptr;
  // The result must be tested: without a common protocol the call still fills `selected`, with a
  // fallback that was not agreed.
  if (SSL_select_next_proto(&selected, outLength, kAlpnWire, sizeof kAlpnWire, in, inLength) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// The listener's session ticket is the connecting side's proof that its
// certificate was accepted. Nothing is kept: sessions are never resumed.
int OnTicket(SSL* ssl, SSL_SESSION*) {
  // Null unless the connection has stored the address of its flag, which must stay valid while
  // this SSL can still read a ticket.
  bool* confirmed = static_cast<bool*>(SSL_get_app_data(ssl));
  if (confirmed != nullptr) {
    *confirmed = true;
  }
  // Zero tells OpenSSL that no reference to the session was taken; any other value would leak it.
  return 0;
}

// Accepts upper or lower case, with or without colons: "AB:CD:..." of 32 pairs has 95 characters
// and shrinks to 64.
TlsContext::Fingerprint ParsePin(const std::string& pin) {
  std::string hex;
  for (const char c : pin) {
    if (c != ':') {
      hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  TlsContext::Fingerprint fingerprint{};
  // Checked before the conversion because std::stoul would also take blanks, signs and a "0x"
  // prefix.
  if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
    BOOST_THROW_EXCEPTION(std::invalid_argument("TLS pin '" + pin + "' is not 64 hex digits"));
  }
  for (std::size_t i = 0; i < fingerprint.size(); ++i) {
    // Byte i comes from digits 2i and 2i + 1: for i = 1, digits 2 and 3, where "a0" gives 160.
    fingerprint[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  return fingerprint;
}

}  // namespace

std::string TakeOpenSslReason(const char* fallback, int* reason) {
  // The oldest entry is nearest to the cause; later ones are often added by the callers it passed
  // through on the way out.
  const unsigned long oldest = ERR_get_error();
  ERR_clear_error();
  if (reason != nullptr) {
    *reason = oldest == 0 || ERR_SYSTEM_ERROR(oldest) ? 0 : ERR_GET_REASON(oldest);
  }
  if (oldest == 0) {
    return fallback;
  }
  // For a system error the reason field is an errno, so it needs the C library's text; `reason`
  // stays 0 there, as the number could equal an unrelated SSL_R code.
  if (ERR_SYSTEM_ERROR(oldest)) {
    return ErrnoText(static_cast<int>(ERR_GET_REASON(oldest)));
  }
  const char* text = ERR_reason_error_string(oldest);
  return text != nullptr ? text : fallback;
}

TlsContext::Fingerprint FingerprintOf(X509* certificate) {
  TlsContext::Fingerprint fingerprint{};
  unsigned int length = 0;
  // SHA-256 writes exactly the 32 bytes of the array. The whole certificate is hashed, so a
  // renewed one has a new fingerprint even with the same key.
  X509_digest(certificate, EVP_sha256(), fingerprint.data(), &length);
  return fingerprint;
}

std::string HexOf(const TlsContext::Fingerprint& fingerprint) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const std::uint8_t b : fingerprint) {
    // High half first: 0xA3 gives 'a', then '3', the digit order that ParsePin reads.
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

TlsContext::TlsContext(const TlsOptions& options, Side side) : side_(side), options_(options) {}

// Accepts the null left when Create throws before making a context. It drops one reference only;
// an SSL still alive holds its own.
TlsContext::~TlsContext() { SSL_CTX_free(context_); }

bool TlsContext::Pinned(const Fingerprint& fingerprint) const {
  return pins_.empty() || std::find(pins_.begin(), pins_.end(), fingerprint) != pins_.end();
}

std::shared_ptr<const TlsContext> TlsContext::Create(const TlsOptions& options, Side side, const std::string& text) {
  // Owned from the start, so each throw below also frees the SSL_CTX once it is stored in
  // context_.
  std::shared_ptr<TlsContext> made(new TlsContext(options, side));
  for (const std::string& pin : options.pins) {
    made->pins_.push_back(ParsePin(pin));
  }
  const bool listening = side == Side::kListening;
  // TakeOpenSslReason reports the oldest error, so one left by earlier work on this thread would
  // be named as the cause here.
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(listening ? TLS_server_method() : TLS_client_method());
  if (context == nullptr) {
    ThrowLoad(text, kTlsCertificateLoadFailed, TakeOpenSslReason("no TLS context"));
  }
  made->context_ = context;
  // A plain pointer that VerifyPeer follows: the TlsContext must outlive the handshakes made from
  // it, as the reference an SSL holds on the SSL_CTX does not extend its life.
  SSL_CTX_set_app_data(context, made.get());
  SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(context, kSuites);
  // A write may report fewer bytes than asked once a record is out, and a repeated write may pass
  // the same bytes at another address.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Whole records, and what follows them, in one read: several 16 KiB
  // records a recv for large messages.
  SSL_CTX_set_read_ahead(context, 1);
  // 65536 bytes hold nearly four full records of 16406 each: 5 of header, 16384 of data, 1 of type
  // and 16 of tag.
  SSL_CTX_set_default_read_buffer_len(context, 64 << 10);

  if (listening && (options.certificateFile.empty() || options.keyFile.empty())) {
    ThrowLoad(text, kTlsCertificateLoadFailed, "a listener needs a certificateFile and a keyFile");
  }
  if (!options.certificateFile.empty() &&
      SSL_CTX_use_certificate_chain_file(context, options.certificateFile.c_str()) != 1) {
    ThrowLoadOf(text, kTlsCertificateLoadFailed, options.certificateFile);
  }
  if (!options.keyFile.empty()) {
    if (SSL_CTX_use_PrivateKey_file(context, options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      ThrowLoadOf(text, kTlsKeyLoadFailed, options.keyFile);
    }
    // Needs the certificate loaded above: a key that belongs to another one, or a keyFile given
    // alone, ends here.
    if (SSL_CTX_check_private_key(context) != 1) {
      ThrowLoadOf(text, kTlsKeyLoadFailed, options.keyFile);
    }
  }
  // Loaded even with Verify::kNone, so a wrong path is reported in that case too. File and folder
  // may both be set; their authorities add up.
  if (!options.authorityFile.empty() && SSL_CTX_load_verify_file(context, options.authorityFile.c_str()) != 1) {
    ThrowLoadOf(text, kTlsAuthorityLoadFailed, options.authorityFile);
  }
  if (!options.authorityFolder.empty()) {
    // The folder is searched only when a peer is checked: its absence is
    // told now.
    struct stat status;
    if (::stat(options.authorityFolder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      ThrowLoad(text, kTlsAuthorityLoadFailed, options.authorityFolder + ": not a folder");
    }
    if (SSL_CTX_load_verify_dir(context, options.authorityFolder.c_str()) != 1) {
      ThrowLoadOf(text, kTlsAuthorityLoadFailed, options.authorityFolder);
    }
  }
  const bool checking = options.verify != TlsOptions::Verify::kNone;
  if (checking && options.authorityFile.empty() && options.authorityFolder.empty()) {
    // A listener trusting every public authority would take any holder of
    // any certificate for a client.
    if (listening) {
      ThrowLoad(text, kTlsAuthorityLoadFailed, "a listener that checks its peers needs an authorityFile or folder");
    }
    SSL_CTX_set_default_verify_paths(context);
  }

  if (!checking) {
    // One flag for the process: later contexts, reloaded ones included, do not repeat the warning.
    static std::once_flag warned;
    std::call_once(warned, [] {
      LOG(WARNING) << "TLS peer verification is off (Verify::kNone): anyone on the path can pose as the peer";
    });
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  } else if (listening) {
    // Without the second flag a client may send no certificate and still connect, but one that it
    // does send is checked.
    const int mode = SSL_VERIFY_PEER |
                     (options.verify == TlsOptions::Verify::kRequired ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
    SSL_CTX_set_verify(context, mode, VerifyPeer);
  } else {
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, VerifyPeer);
  }

  if (listening) {
    SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_alpn_select_cb(context, SelectAlpn, nullptr);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    // At least one is needed, as OnTicket on the connecting side takes it for the acceptance; more
    // would serve nothing without resumption.
    SSL_CTX_set_num_tickets(context, 1);
    if (checking && !options.peerName.empty()) {
      X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
      const int set = IsIpLiteral(options.peerName)
                          ? X509_VERIFY_PARAM_set1_ip_asc(param, options.peerName.c_str())
                          : X509_VERIFY_PARAM_set1_host(param, options.peerName.c_str(), 0);
      if (set != 1) {
        BOOST_THROW_EXCEPTION(std::invalid_argument("TLS peer name '" + options.peerName + "' is no host name"));
      }
    }
  } else {
    // Returns 0 on success, unlike its neighbours.
    SSL_CTX_set_alpn_protos(context, kAlpnWire, sizeof kAlpnWire);
    // OpenSSL calls OnTicket only while client caching is on; the second flag keeps the sessions
    // out of its internal store.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context, OnTicket);
  }
  return made;
}

}  // namespace Core
}  // namespace Ostrel
