// tls://: handshakes refused on either side with the texts they give, the
// channel over TLS between two processes, Cancel of stalled handshakes and
// reads, silent peers, certificate reload, and the peer's identity.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Ostrel/CommunicationChannel.h>
#include <Ostrel/DataInputOutputSocket.h>
#include <Ostrel/DataInputOutputTls.h>
#include <Ostrel/Exceptions.h>
#include <Ostrel/SocketListener.h>

#include "CommunicationChannelDoubles.h"
#include "ErrorItems.h"
#include "TestSupport.h"
#include "TrialKeys.h"

namespace Ostrel {
namespace Core {
namespace {

using ostrelio::LeafRequest;
using ostrelio::TrialAuthority;
using Testing::CatchAs;
using Testing::ChildProcess;
using Testing::ItemsOf;
using Testing::LogCapture;
using Testing::TempDir;
using Testing::Watchdog;
using ::testing::HasSubstr;

// Runs TLS clients against listeners on the loopback and compares exceptions, log lines, peer
// identities and bytes with exact expected texts. Certificates come from one set of keys made on
// first use; the option helpers turn them into settings that should succeed, and each failure case
// spoils one of them. Connecting returns only once the handshake is over, so a test needs the
// accepting side running elsewhere: a serving thread, an async task or a forked child. Many
// expected texts are OpenSSL's own reasons, so they depend on its wording.
typedef boost::intrusive_ptr<IByteDataInputOutput> StreamPtr;

// The certificate and key are paths of files, not their contents. The fingerprint is what the
// authority returned on issuing, and tests compare it directly with the one a connection reports.
struct Leaf {
  std::string certificate;
  std::string key;
  std::string fingerprint;
};

// The certificates every test draws on, made once in a folder of their own.
struct Keys {
  // Must stay above authorityFile, whose initializer asks it for a path: members are initialized
  // in the order they are declared.
  TempDir dir;
  TrialAuthority authority{"ostrel trial authority"};
  // Signs only the unknown leaf. Its certificate is not written to ca.pem, so a client that trusts
  // that file finds no issuer for the leaf.
  TrialAuthority stranger{"stranger authority"};
  std::string authorityFile = dir.File("ca.pem");
  Leaf server, client, expired, future, unknown, renewed;

  Keys() {
    authority.WriteCertificate(authorityFile);
    LeafRequest request;
    request.commonName = "ostrel server";
    request.dnsNames = {"localhost"};
    request.ipAddresses = {"127.0.0.1"};
    request.usage = LeafRequest::Usage::kServer;
    server = Issue(authority, request, "server");
    renewed = Issue(authority, request, "renewed");
    unknown = Issue(stranger, request, "unknown");
    // The past and later requests copy the server's names and usage and move only the validity
    // window: two hours ago to one hour ago, and one hour to two hours ahead. The dates are thus
    // the only reason to refuse them, with an hour's margin for clock differences.
    LeafRequest past = request;
    past.notBefore = std::chrono::seconds(-7200);
    past.notAfter = std::chrono::seconds(-3600);
    expired = Issue(authority, past, "expired");
    LeafRequest later = request;
    later.notBefore = std::chrono::seconds(3600);
    later.notAfter = std::chrono::seconds(7200);
    future = Issue(authority, later, "future");
    // Starts from an empty request, not from the server's, so the client certificate carries one
    // DNS name and no IP address. The identity test expects exactly that list.
    LeafRequest user;
    user.commonName = "ostrel client";
    user.dnsNames = {"render-3.example.org"};
    user.usage = LeafRequest::Usage::kClient;
    client = Issue(authority, user, "client");
  }

  // The name becomes the file name of both the certificate and the key, so two leaves with one
  // name would overwrite each other's files.
  Leaf Issue(const TrialAuthority& by, const LeafRequest& request, const std::string& name) {
    Leaf leaf{dir.File(name + ".pem"), dir.File(name + ".key"), ""};
    leaf.fingerprint = by.Issue(request, leaf.certificate, leaf.key);
    return leaf;
  }
};

// Made on the first call, under the language's guard for static locals, and not deleted, so
// references and paths taken from it stay valid until the process ends.
const Keys& TheKeys() {
  static const Keys* const keys = new Keys;
  return *keys;
}

// Both sides trust the same authority file and leave peer checking at its default, so the client
// is checked by the listener as well as the other way round.
SocketOptions ListenerOptions(const Leaf& leaf) {
  SocketOptions options;
  options.tls.certificateFile = leaf.certificate;
  options.tls.keyFile = leaf.key;
  options.tls.authorityFile = TheKeys().authorityFile;
  return options;
}

// A client needs the same three files as a listener, hence the reuse. The timeout keeps a connect
// that gets no answer from hanging a test.
SocketOptions ClientOptions() {
  SocketOptions options = ListenerOptions(TheKeys().client);
  options.connectTimeout = std::chrono::seconds(10);
  return options;
}

// Truncates the target, so a shorter file leaves no tail of a longer one. The output stream closes
// on return, so a ReloadTls right after the call reads the whole file.
void CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
}

// Makes a single Read and shrinks the string to the count it returned. An ended or cancelled
// stream therefore gives an empty string, and a short read gives a shorter text that fails the
// caller's comparison.
std::string Text(const StreamPtr& stream, std::size_t size) {
  std::string got(size, '\0');
  got.resize(stream->Read(reinterpret_cast<byte*>(&got[0]), size));
  return got;
}

// A failed ASSERT leaves only this helper: the calling test is marked as failed but runs on.
void Send(const StreamPtr& stream, const std::string& text) {
  ASSERT_EQ(text.size(), stream->Write(reinterpret_cast<const byte*>(text.data()), text.size()));
}

// The cast to a reference throws std::bad_cast for a stream that is not TLS. The identity returned
// belongs to the stream, so the caller must keep the stream alive while using it.
const TlsPeerIdentity& IdentityOf(const StreamPtr& stream) {
  return dynamic_cast<DataInputOutputTls&>(*stream).GetPeerIdentity();
}

// A listener that hands every peer "hello" and keeps it, on a thread of its
// own, until it is destroyed.
class Serving {
 public:
  // The thread starts in the constructor's body, when the listener and the list of peers already
  // exist. It runs until Accept returns null, which is what Cancel in the destructor brings about.
  explicit Serving(boost::intrusive_ptr<SocketListener> listener) : listener_(std::move(listener)) {
    thread_ = std::thread([this] {
      while (StreamPtr peer = listener_->Accept()) {
        peer->Write(reinterpret_cast<const byte*>("hello"), 5);
        // Holding the reference keeps the connection open after the greeting, so a client can read
        // it much later, even after a reload. Only the thread touches the list until it is joined,
        // so it needs no lock.
        peers_.push_back(peer);
      }
    });
  }
  // Cancel has to come before join: the thread would otherwise stay in Accept and the join would
  // not return. Without the join, destroying a running std::thread would end the process.
  ~Serving() {
    listener_->Cancel();
    thread_.join();
  }
  std::uint16_t port() const { return listener_->GetSocketAddress().port; }
  std::string address() const { return listener_->GetAddress(); }
  SocketListener& listener() { return *listener_; }

 private:
  boost::intrusive_ptr<SocketListener> listener_;
  std::vector<StreamPtr> peers_;
  std::thread thread_;
};

// A client of ours is served by `serving`: it reads the greeting.
bool Served(const Serving& serving) {
  // A refused handshake leaves here as Connect's exception, so false means only that the
  // connection stood but its greeting was wrong.
  const StreamPtr stream = DataInputOutputSocket::Connect(serving.address(), ClientOptions());
  return Text(stream, 5) == "hello";
}

// Gives a connected socket on which no TLS byte has been sent, for playing silent or foreign
// peers. The caller closes it.
int ConnectTcp(std::uint16_t port) {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(0, ::connect(descriptor, reinterpret_cast<sockaddr*>(&to), sizeof to)) << std::strerror(errno);
  return descriptor;
}

// A raw OpenSSL client, `configure`d, handshaking with the listener at
// `port`: "" once done, else OpenSSL's reason.
std::string RawHandshake(std::uint16_t port, const std::function<void(SSL_CTX*)>& configure) {
  // The context does not verify the listener's certificate, which is OpenSSL's default for
  // clients, so a failure here comes from the listener's refusal. Our client certificate is loaded
  // first and configure runs after it, so that a case changes just the one setting it is about.
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_use_certificate_chain_file(context, TheKeys().client.certificate.c_str());
  SSL_CTX_use_PrivateKey_file(context, TheKeys().client.key.c_str(), SSL_FILETYPE_PEM);
  configure(context);
  SSL* ssl = SSL_new(context);
  const int descriptor = ConnectTcp(port);
  SSL_set_fd(ssl, descriptor);
  std::string reason;
  if (SSL_connect(ssl) != 1) {
    // ERR_get_error takes the oldest entry of this thread's error queue. The queue may be empty or
    // the code may have no text, hence the fallback. Clearing the queue afterwards keeps leftovers
    // from being taken for the reason of a later OpenSSL call on this thread.
    const char* text = ERR_reason_error_string(ERR_get_error());
    reason = text != nullptr ? text : "failed";
  }
  ERR_clear_error();
  SSL_free(ssl);
  // SSL_set_fd does not hand over ownership of the descriptor, so freeing the SSL object leaves it
  // open and it is closed by hand.
  SSL_CTX_free(context);
  ::close(descriptor);
  return reason;
}

// Waits for the listener's refusal line and returns its text after the
// listener's address: "TLS handshake failed: ...".
std::string RefusalOf(const LogCapture& log, const std::string& listener) {
  // The listener logs from its own side, possibly after the client has already seen its failure,
  // so this polls every 5 ms. It has no limit of its own: if the line does not come, only the
  // calling test's Watchdog is there to stop it.
  for (;;) {
    for (const std::string& line : log.Texts(google::GLOG_WARNING)) {
      const std::string marker = " on " + listener + ": ";
      const std::size_t at = line.find(marker);
      // rfind with position 0 tests for a prefix. The peer's port changes with each connection, so
      // it is skipped by searching for the marker: a line ending in " on L: TLS handshake failed:
      // x" for listener L gives "TLS handshake failed: x".
      if (line.rfind("Refused the TLS peer tls://127.0.0.1:", 0) == 0 && at != std::string::npos) {
        return line.substr(at + marker.size());
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// ---------------------------------------------------------------------------
// Handshakes that must fail

enum class Client { kOurs, kTls12Only, kOtherAlpn, kPlainGarbage };

// One refused handshake as both ends tell it. Where our client refuses the listener, details holds
// its own check's reason and refusal names the alert it sent. For the client without a certificate
// it is the other way round: the listener states the reason and the client reports the alert.
struct RefusedCase {
  const char* name;
  // A pointer to member names a leaf without needing a Keys object, so the table of cases can be
  // built before the certificates exist. The test applies it to TheKeys() when it runs.
  const Leaf Keys::*listenerLeaf;
  Client client;
  // Null where the client's options need no change, so the test checks it before calling it.
  std::function<void(SocketOptions&)> adjust;  // of our client's options
  // Our client's exception; empty for the raw clients.
  const char* description;
  const char* details;
  // The listener's refusal line, after its address.
  const char* refusal;
};

// GoogleTest finds this function by its name and argument type and prints the row's name with a
// failure, in place of the bytes of the struct.
void PrintTo(const RefusedCase& row, std::ostream* out) { *out << row.name; }

class RefusedHandshake : public ::testing::TestWithParam<RefusedCase> {};

// Each row runs three steps against one listener: the handshake that must fail, the listener's log
// line about it, and then a reload with good files and an ordinary client. The last step shows
// that the refusal did not stop the listener from accepting.
TEST_P(RefusedHandshake, FailsWithItsTextsAndTheListenerServesTheNextPeer) {
  Watchdog watchdog(60);
  const RefusedCase& row = GetParam();
  const Keys& keys = TheKeys();
  TempDir dir;
  // The listener's files: the row's, then good ones for the next peer.
  SocketOptions options = ListenerOptions(keys.*row.listenerLeaf);
  // The listener gets copies in a folder of this test's own, because they are overwritten below
  // and ReloadTls reads the same paths again. Writing over the shared files would spoil them for
  // the other tests.
  options.tls.certificateFile = dir.File("listener.pem");
  options.tls.keyFile = dir.File("listener.key");
  CopyFile((keys.*row.listenerLeaf).certificate, options.tls.certificateFile);
  CopyFile((keys.*row.listenerLeaf).key, options.tls.keyFile);
  LogCapture log;
  Serving serving(SocketListener::Create("tls://:0", options));

  switch (row.client) {
    case Client::kOurs: {
      SocketOptions client = ClientOptions();
      if (row.adjust) row.adjust(client);
      const auto e = CatchAs<IOException>([&] { DataInputOutputSocket::Connect(serving.address(), client); });
      // Has to be an ASSERT, as the lines after it dereference the exception.
      ASSERT_TRUE(e) << row.name;
      EXPECT_EQ(row.description, *boost::get_error_info<TagDescription>(*e));
      EXPECT_EQ(row.details, *boost::get_error_info<TagDetails>(*e));
      EXPECT_EQ(serving.address(), *boost::get_error_info<TagFilename>(*e));
      EXPECT_EQ("TagFilename TagDescription TagDetails TagCallStack", ItemsOf(*e));
      break;
    }
    case Client::kTls12Only:
      EXPECT_EQ("tlsv1 alert protocol version", RawHandshake(serving.port(), [](SSL_CTX* context) {
                  SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
                }));
      break;
    case Client::kOtherAlpn:
      EXPECT_EQ("tlsv1 alert no application protocol", RawHandshake(serving.port(), [](SSL_CTX* context) {
                  // ALPN's wire form puts a length byte before each protocol name: 8, then the
                  // eight characters of http/1.1, nine bytes in all. There is no terminating zero,
                  // which is why this is an array and not a string literal.
                  static const unsigned char kHttp[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
                  SSL_CTX_set_alpn_protos(context, kHttp, sizeof kHttp);
                }));
      break;
    case Client::kPlainGarbage: {
      const int descriptor = ConnectTcp(serving.port());
      const char request[] = "GET / HTTP/1.0\r\n\r\n";
      // The array has 19 bytes with its final zero, and sizeof minus 1 sends the 18 of the
      // request.
      ASSERT_EQ(static_cast<ssize_t>(sizeof request - 1), ::send(descriptor, request, sizeof request - 1, 0));
      char answer[256];
      // Discards whatever the listener answers until it closes the connection or the read fails.
      // Closing our end only then keeps the listener's error about the request itself, not about a
      // vanished peer.
      while (::recv(descriptor, answer, sizeof answer, 0) > 0) {
      }
      ::close(descriptor);
      break;
    }
  }
  EXPECT_EQ(row.refusal, RefusalOf(log, serving.address())) << row.name;

  CopyFile(keys.server.certificate, options.tls.certificateFile);
  CopyFile(keys.server.key, options.tls.keyFile);
  serving.listener().ReloadTls();
  EXPECT_TRUE(Served(serving)) << row.name;
}

// For the rows whose fault lies with the client: the listener's certificate is in order there.
const Leaf Keys::*const kGood = &Keys::server;

INSTANTIATE_TEST_SUITE_P(
    Tls, RefusedHandshake,
    ::testing::Values(
        RefusedCase{"unknown authority", &Keys::unknown, Client::kOurs, nullptr, kTlsVerifyFailed,
                    "unable to get local issuer certificate", "TLS handshake failed: tlsv1 alert unknown ca"},
        RefusedCase{"expired", &Keys::expired, Client::kOurs, nullptr, kTlsVerifyFailed, "certificate has expired",
                    "TLS handshake failed: sslv3 alert certificate expired"},
        RefusedCase{"not yet valid", &Keys::future, Client::kOurs, nullptr, kTlsVerifyFailed,
                    "certificate is not yet valid", "TLS handshake failed: sslv3 alert bad certificate"},
        RefusedCase{"wrong peer name", kGood, Client::kOurs,
                    [](SocketOptions& o) { o.tls.peerName = "render-9.example.org"; }, kTlsVerifyFailed,
                    "hostname mismatch", "TLS handshake failed: sslv3 alert bad certificate"},
        RefusedCase{"client without a certificate", kGood, Client::kOurs,
                    [](SocketOptions& o) {
                      // Both files are cleared, since a certificate and its key belong together.
                      // The client then offers no certificate, and it is the listener that
                      // objects.
                      o.tls.certificateFile.clear();
                      o.tls.keyFile.clear();
                    },
                    kTlsHandshakeFailed, "tlsv13 alert certificate required",
                    "TLS handshake failed: peer did not return a certificate"},
        RefusedCase{"wrong pin", kGood, Client::kOurs,
                    [](SocketOptions& o) { o.tls.pins = {std::string(64, '0')}; }, kTlsVerifyFailed, kTlsPinMismatch,
                    "TLS handshake failed: sslv3 alert handshake failure"},
        RefusedCase{"TLS 1.2 only", kGood, Client::kTls12Only, nullptr, "", "",
                    "TLS handshake failed: unsupported protocol"},
        RefusedCase{"another ALPN", kGood, Client::kOtherAlpn, nullptr, "", "",
                    "TLS handshake failed: no application protocol"},
        RefusedCase{"plain TCP", kGood, Client::kPlainGarbage, nullptr, "", "",
                    "TLS handshake failed: http request"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) {
      // Test names cannot hold spaces or dots, so "TLS 1.2 only" becomes TLS_1_2_only. The cast
      // matters because isalnum is undefined for negative char values.
      std::string name;
      for (const char c : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(Tls, ClientOfAPlainListenerFailsItsHandshakeAndThatListenerServesOn) {
  Watchdog watchdog(30);
  const boost::intrusive_ptr<SocketListener> plain = SocketListener::Create("tcp://:0");
  std::thread server([&] {
    // Two accepts for the two connects below, the TLS one that fails and the plain one after it.
    // Changing the number of connects means changing this count, or the join at the end waits
    // forever.
    for (int i = 0; i < 2; ++i) {
      const StreamPtr peer = plain->Accept();
      const char answer[] = "not TLS, sorry\n";
      peer->Write(reinterpret_cast<const byte*>(answer), sizeof answer - 1);
    }
  });
  SocketAddress tls = plain->GetSocketAddress();
  // Keeps the plain listener's host and port and changes only the scheme, so the client begins TLS
  // with a peer that answers in plain text. OpenSSL reads those bytes as a record header, hence
  // "wrong version number".
  tls.family = SocketAddress::Family::kTls;
  const auto e = CatchAs<IOException>([&] { DataInputOutputSocket::Connect(tls, ClientOptions()); });
  ASSERT_TRUE(e);
  EXPECT_EQ(kTlsHandshakeFailed, *boost::get_error_info<TagDescription>(*e));
  EXPECT_EQ("wrong version number", *boost::get_error_info<TagDetails>(*e));
  EXPECT_EQ(tls.ToString(), *boost::get_error_info<TagFilename>(*e));
  const StreamPtr good = DataInputOutputSocket::Connect(plain->GetAddress());
  EXPECT_EQ("not TLS", Text(good, 7));
  server.join();
}

TEST(Tls, LoadFailuresNameTheFileAndTheReason) {
  const Keys& keys = TheKeys();
  TempDir dir;
  const std::string missing = dir.File("missing.pem");
  struct Row {
    const char* name;
    std::function<void(SocketOptions&)> adjust;
    const char* description;
    std::string details;
  } rows[] = {
      {"missing certificate", [&](SocketOptions& o) { o.tls.certificateFile = missing; }, kTlsCertificateLoadFailed,
       missing + ": No such file or directory"},
      {"key of another certificate", [&](SocketOptions& o) { o.tls.keyFile = keys.client.key; }, kTlsKeyLoadFailed,
       keys.client.key + ": key values mismatch"},
      {"authority file that is a key", [&](SocketOptions& o) { o.tls.authorityFile = keys.client.key; },
       kTlsAuthorityLoadFailed, keys.client.key + ": no certificate or crl found"},
      {"authority folder missing", [&](SocketOptions& o) { o.tls.authorityFolder = missing; },
       kTlsAuthorityLoadFailed, missing + ": not a folder"},
      {"no key", [&](SocketOptions& o) { o.tls.keyFile.clear(); }, kTlsCertificateLoadFailed,
       "a listener needs a certificateFile and a keyFile"},
      {"no authority", [&](SocketOptions& o) { o.tls.authorityFile.clear(); }, kTlsAuthorityLoadFailed,
       "a listener that checks its peers needs an authorityFile or folder"},
  };
  for (const Row& row : rows) {
    // Every row starts from fresh, valid options, so its one change is the only possible cause of
    // the failure.
    SocketOptions options = ListenerOptions(keys.server);
    row.adjust(options);
    const auto e = CatchAs<IOException>([&] { SocketListener::Create("tls://:0", options); });
    ASSERT_TRUE(e) << row.name;
    EXPECT_EQ(row.description, *boost::get_error_info<TagDescription>(*e)) << row.name;
    EXPECT_EQ(row.details, *boost::get_error_info<TagDetails>(*e)) << row.name;
    EXPECT_EQ("tls://:0", *boost::get_error_info<TagFilename>(*e)) << row.name;
    EXPECT_EQ("TagFilename TagDescription TagDetails TagCallStack", ItemsOf(*e)) << row.name;
  }
  SocketOptions badPin = ListenerOptions(keys.server);
  badPin.tls.pins = {"12:34"};
  // A pin that is not a fingerprint at all is a wrong argument, not a file that failed to load, so
  // it has another exception type than the rows above.
  EXPECT_THROW(SocketListener::Create("tls://:0", badPin), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// The channel over TLS, between two processes

std::vector<byte> Pattern(std::size_t size, unsigned seed) {
  std::vector<byte> data(size);
  std::mt19937 random(seed);
  // Keeps the low byte of each number drawn. The same seed gives the same bytes again, and the
  // message loop below uses a new seed for each message, so an echo of the wrong message would not
  // compare equal.
  for (byte& b : data) b = static_cast<byte>(random());
  return data;
}

TEST(TlsChannel, CarriesRandomMessagesBothWaysBetweenProcesses) {
  Watchdog watchdog(60);
  const boost::intrusive_ptr<SocketListener> listener =
      SocketListener::Create("tls://:0", ListenerOptions(TheKeys().server));
  const std::string address = listener->GetAddress();
  // The child echoes every message until the end marker, unthreaded: its
  // lengths tell it where each message ends.
  ChildProcess child([&] {
    const StreamPtr stream = DataInputOutputSocket::Connect(address, ClientOptions());
    const boost::intrusive_ptr<IDataChannel> channel = CommunicationChannel::Create(stream, stream, false);
    // As large as the largest message the parent sends, 4 MiB. The length read from the header is
    // not checked against it, so a larger entry in the list of sizes needs a larger buffer here.
    std::vector<byte> message(4 << 20);
    for (;;) {
      const ioSize length = channel->ReadHeader();
      // A length of zero is the end marker, which the parent sends by writing an empty message.
      // The child answers with its own, and the parent's last Read returns 0 on it.
      if (length == 0) break;
      ioSize got = 0;
      while (got < length) {
        const ioSize n = channel->Read(message.data() + got, length - got);
        // Different exit codes tell the two failures apart in the parent's final check: 2 for a
        // message that ended early, 3 for an echo that was not fully written.
        if (n == 0) return 2;
        got += n;
      }
      if (channel->Write(message.data(), length) != length) return 3;
    }
    channel->Write(nullptr, 0);
    return 0;
  });
  const StreamPtr peer = listener->Accept(std::chrono::seconds(20));
  ASSERT_TRUE(peer);
  const boost::intrusive_ptr<IDataChannel> channel = CommunicationChannel::Create(peer, peer, true);
  // The sizes sit around the limits of a TLS record, which holds at most 16384 bytes of plaintext.
  // With the 8-byte length before it, a message of 16376 fills one record exactly and one of 16377
  // goes a byte over. Small sizes after large ones would show bytes left over from the message
  // before.
  const std::size_t sizes[] = {1, 8, 16376, 16377, 16384, 65536, 100000, 1 << 20, 4 << 20, 3, 2999999};
  unsigned seed = 1;
  for (const std::size_t size : sizes) {
    const std::vector<byte> sent = Pattern(size, seed++);
    ASSERT_EQ(size, channel->Write(sent.data(), sent.size()));
    std::vector<byte> echo(size);
    ioSize got = 0;
    while (got < size) {
      const ioSize n = channel->Read(echo.data() + got, size - got);
      ASSERT_NE(0u, n) << "echo of " << size << " ended at " << got;
      got += n;
    }
    ASSERT_TRUE(echo == sent) << "echo of " << size << " differs";
  }
  channel->Write(nullptr, 0);
  std::vector<byte> rest(16);
  EXPECT_EQ(0u, channel->Read(rest.data(), rest.size()));
  EXPECT_EQ(0, child.ExitCode());
}

TEST(TlsChannel, PeerKilledMidMessageIsATruncationNotAMessage) {
  Watchdog watchdog(60);
  const boost::intrusive_ptr<SocketListener> listener =
      SocketListener::Create("tls://:0", ListenerOptions(TheKeys().server));
  const std::string address = listener->GetAddress();
  int ready[2];
  ASSERT_EQ(0, ::pipe(ready));
  // Half of a 4 MiB message, then a word on the pipe, then nothing.
  ChildProcess child([&] {
    const StreamPtr stream = DataInputOutputSocket::Connect(address, ClientOptions());
    // The header announces 4 MiB while only the 2 MiB below follow, so the message cannot be
    // complete whenever the child dies.
    const std::string header = Testing::LengthOnly(4 << 20);
    const std::vector<byte> half = Pattern(2 << 20, 7);
    stream->Write(reinterpret_cast<const byte*>(header.data()), header.size());
    stream->Write(half.data(), half.size());
    (void)!::write(ready[1], "x", 1);
    ::pause();
    return 0;
  });
  LogCapture log;
  const StreamPtr peer = listener->Accept(std::chrono::seconds(20));
  ASSERT_TRUE(peer);
  const boost::intrusive_ptr<IDataChannel> channel = CommunicationChannel::Create(peer, peer, true);
  char word;
  // Waits until the child has written its half, so that the kill falls inside the message and not
  // before it. The pipe was made before the fork, which is how both processes come to share it.
  ASSERT_EQ(1, ::read(ready[0], &word, 1));
  ::kill(child.pid(), SIGKILL);
  std::vector<byte> buffer(4 << 20);
  // Nothing of the 2 MiB that were sent is handed out: the reader sees a failed Read, and the log
  // line checked below is what marks it as a truncation.
  EXPECT_EQ(0u, channel->Read(buffer.data(), buffer.size()));
  EXPECT_FALSE(channel->IsDataAvaliable());
  bool cut = false;
  for (const std::string& line : log.Texts(google::GLOG_ERROR)) {
    cut = cut || line.find("was cut without close_notify") != std::string::npos;
  }
  EXPECT_TRUE(cut);
  EXPECT_EQ(-SIGKILL, child.ExitCode());
  ::close(ready[0]);
  ::close(ready[1]);
}

// ---------------------------------------------------------------------------
// Cancel, and peers that say nothing

TEST(TlsCancel, EndsAConnectingHandshakeAgainstASilentListener) {
  Watchdog watchdog(30);
  // Listens but does not answer. The kernel completes the TCP connection from the listen queue by
  // itself, so the client gets as far as its handshake and waits there.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  ASSERT_EQ(0, ::bind(silent, reinterpret_cast<sockaddr*>(&local), sizeof local));
  ASSERT_EQ(0, ::listen(silent, 4));
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&local), &length);
  // Port 0 was bound, so the kernel chose one, and getsockname has written it back into local in
  // network byte order.
  SocketAddress address = SocketAddress::Parse("tls://127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
  // Open and Handshake are called apart here, where Connect would do both, so that the test holds
  // the stream while its handshake is under way and can cancel it.
  const boost::intrusive_ptr<DataInputOutputTls> stream = DataInputOutputTls::Open(address, ClientOptions());
  auto handshake = std::async(std::launch::async, [&] {
    return CatchAs<IOException>([&] { stream->Handshake(); });
  });
  // Its ClientHello has come: the handshake waits for an answer.
  const int accepted = ::accept(silent, nullptr, nullptr);
  pollfd hello = {accepted, POLLIN, 0};
  ASSERT_EQ(1, ::poll(&hello, 1, -1));
  stream->Cancel();
  const auto e = handshake.get();
  ASSERT_TRUE(e);
  EXPECT_EQ(kTlsHandshakeFailed, *boost::get_error_info<TagDescription>(*e));
  // The system code tells a cancelled handshake from one that failed by itself, as the description
  // is the same for both.
  EXPECT_EQ(ECANCELED, *boost::get_error_info<TagSystemErrorCode>(*e));
  ::close(accepted);
  ::close(silent);
}

TEST(TlsCancel, EndsAnAcceptWhoseOnlyPeerIsSilent) {
  Watchdog watchdog(30);
  const boost::intrusive_ptr<SocketListener> listener =
      SocketListener::Create("tls://:0", ListenerOptions(TheKeys().server));
  auto accept = std::async(std::launch::async, [&] { return listener->Accept(); });
  const int silent = ConnectTcp(listener->GetSocketAddress().port);
  // Nothing makes this wait for the other thread to enter Accept or for the silent peer to be
  // picked up. A null result is expected in whichever order they happen.
  listener->Cancel();
  EXPECT_FALSE(accept.get());
  ::close(silent);
}

TEST(TlsCancel, EndsAPendingReadAndEveryLaterOne) {
  Watchdog watchdog(30);
  const boost::intrusive_ptr<SocketListener> listener =
      SocketListener::Create("tls://:0", ListenerOptions(TheKeys().server));
  // Connecting needs the listener to take part in the handshake, so it runs on another thread
  // while this one accepts. Doing both in turn on one thread would block.
  auto connecting = std::async(std::launch::async, [&] {
    return DataInputOutputSocket::Connect(listener->GetAddress(), ClientOptions());
  });
  const StreamPtr served = listener->Accept();
  const StreamPtr client = connecting.get();
  auto reading = std::async(std::launch::async, [&] { return Text(client, 5); });
  // May come before the other thread has begun its Read. The result is the same, because a
  // cancelled stream also fails the reads that start later, as the next lines check with data that
  // was sent after the cancel.
  client->Cancel();
  EXPECT_EQ("", reading.get());
  Send(served, "later");
  EXPECT_EQ("", Text(client, 5));
  // Writes go on.
  Send(client, "still");
  EXPECT_EQ("still", Text(served, 5));
}

TEST(TlsListener, ServesAGoodPeerWhileTenSilentOnesHandshake) {
  Watchdog watchdog(30);
  const boost::intrusive_ptr<SocketListener> listener =
      SocketListener::Create("tls://:0", ListenerOptions(TheKeys().server));
  std::vector<int> silent;
  for (int i = 0; i < 10; ++i) silent.push_back(ConnectTcp(listener->GetSocketAddress().port));
  // Accepted before the good peer comes: their handshakes are under way.
  EXPECT_FALSE(listener->Accept(std::chrono::milliseconds(50)));
  auto connecting = std::async(std::launch::async, [&] {
    return DataInputOutputSocket::Connect(listener->GetAddress(), ClientOptions());
  });
  const StreamPtr served = listener->Accept(std::chrono::seconds(20));
  ASSERT_TRUE(served);
  // The subject shows that the stream handed out is the good client's and not one of the ten that
  // connected before it.
  EXPECT_EQ("CN=ostrel client", IdentityOf(served).subject);
  const StreamPtr client = connecting.get();
  Send(served, "hi");
  EXPECT_EQ("hi", Text(client, 2));
  // Closed only here, so that all ten handshakes are still pending while the good peer is served.
  for (const int descriptor : silent) ::close(descriptor);
}

// ---------------------------------------------------------------------------
// Reload, verification off, identity

TEST(TlsListener, ReloadServesTheNewCertificateAndKeepsTheOldConnections) {
  Watchdog watchdog(30);
  const Keys& keys = TheKeys();
  TempDir dir;
  SocketOptions options = ListenerOptions(keys.server);
  options.tls.certificateFile = dir.File("listener.pem");
  options.tls.keyFile = dir.File("listener.key");
  CopyFile(keys.server.certificate, options.tls.certificateFile);
  CopyFile(keys.server.key, options.tls.keyFile);
  Serving serving(SocketListener::Create("tls://:0", options));
  // Connected before the reload, but its greeting is read only after it, which shows that the old
  // connection outlives the change of certificate.
  const StreamPtr before = DataInputOutputSocket::Connect(serving.address(), ClientOptions());
  EXPECT_EQ(keys.server.fingerprint, IdentityOf(before).sha256Fingerprint);

  CopyFile(keys.renewed.certificate, options.tls.certificateFile);
  CopyFile(keys.renewed.key, options.tls.keyFile);
  serving.listener().ReloadTls();
  const StreamPtr after = DataInputOutputSocket::Connect(serving.address(), ClientOptions());
  EXPECT_EQ(keys.renewed.fingerprint, IdentityOf(after).sha256Fingerprint);
  EXPECT_EQ("hello", Text(before, 5));
  EXPECT_EQ("hello", Text(after, 5));

  // A key that fits no certificate: refused, and the files in use stay.
  CopyFile(keys.client.key, options.tls.keyFile);
  const auto e = CatchAs<IOException>([&] { serving.listener().ReloadTls(); });
  ASSERT_TRUE(e);
  EXPECT_EQ(kTlsKeyLoadFailed, *boost::get_error_info<TagDescription>(*e));
  const StreamPtr still = DataInputOutputSocket::Connect(serving.address(), ClientOptions());
  // The certificate is still the renewed one: the failed reload did not replace part of what was
  // in use, although the key file on disk is now wrong.
  EXPECT_EQ(keys.renewed.fingerprint, IdentityOf(still).sha256Fingerprint);
  EXPECT_THROW(SocketListener::Create("tcp://:0")->ReloadTls(), std::logic_error);
}

TEST(Tls, VerificationOffIsLoggedOncePerProcess) {
  Watchdog watchdog(30);
  LogCapture log;
  // This listener still checks its peers. Only the client turns verification off, so it keeps its
  // own certificate and can do without an authority.
  Serving serving(SocketListener::Create("tls://:0", ListenerOptions(TheKeys().server)));
  SocketOptions options = ClientOptions();
  options.tls.verify = TlsOptions::Verify::kNone;
  options.tls.authorityFile.clear();
  options.tls.peerName = "anyone.example";  // not checked
  for (int i = 0; i < 2; ++i) {
    const StreamPtr stream = DataInputOutputSocket::Connect(serving.address(), options);
    EXPECT_EQ("hello", Text(stream, 5));
  }
  int warnings = 0;
  for (const std::string& line : log.Texts(google::GLOG_WARNING)) {
    warnings += line.find("TLS peer verification is off") != std::string::npos ? 1 : 0;
  }
  // Two connections, one warning. The count holds for the whole process, so another test that
  // connected with verification off before this one would use the warning up and leave none to
  // count here.
  EXPECT_EQ(1, warnings);
}

// The fingerprint as the openssl command prints it, colons dropped, lowercase.
std::string CommandFingerprint(const std::string& certificate) {
  const std::string command = "openssl x509 -noout -fingerprint -sha256 -in '" + certificate + "'";
  // If the command cannot be started, the result is an empty string, which then fails the
  // comparison with the real fingerprint.
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[256];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (pipe != nullptr) ::pclose(pipe);
  std::string hex;
  // Starts after the equals sign because the label before it also contains hex digits. For
  // example, "Fingerprint=AB:0C" gives "ab0c".
  for (const char c : out.substr(out.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  }
  return hex;
}

TEST(Tls, PeerIdentityIsWhatTheCertificatesSay) {
  Watchdog watchdog(30);
  const Keys& keys = TheKeys();
  const boost::intrusive_ptr<SocketListener> listener =
      SocketListener::Create("tls://:0", ListenerOptions(keys.server));
  // A name, not the literal: checked against the DNS name, sent as SNI.
  SocketOptions options = ClientOptions();
  options.tls.peerName = "localhost";
  // The task reads options by reference, so they must not change until connecting.get() has
  // returned. The pins are set only after that.
  auto connecting = std::async(std::launch::async, [&] {
    return DataInputOutputSocket::Connect(listener->GetAddress(), options);
  });
  const StreamPtr served = listener->Accept(std::chrono::seconds(20));
  ASSERT_TRUE(served);
  const StreamPtr client = connecting.get();

  const TlsPeerIdentity& server = IdentityOf(client);
  EXPECT_EQ("CN=ostrel server", server.subject);
  EXPECT_EQ((std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1"}), server.alternativeNames);
  // Compared with a separate program's reading of the file as well as with the value from issuing,
  // so an error shared by the test's own helpers would still show.
  EXPECT_EQ(CommandFingerprint(keys.server.certificate), server.sha256Fingerprint);
  EXPECT_EQ(keys.server.fingerprint, server.sha256Fingerprint);
  EXPECT_EQ("ostrel/1", server.protocol);
  EXPECT_EQ("TLSv1.3", server.version);
  EXPECT_EQ("TLS_AES_128_GCM_SHA256", server.cipher);

  const TlsPeerIdentity& user = IdentityOf(served);
  EXPECT_EQ("CN=ostrel client", user.subject);
  EXPECT_EQ(std::vector<std::string>{"DNS:render-3.example.org"}, user.alternativeNames);
  EXPECT_EQ(CommandFingerprint(keys.client.certificate), user.sha256Fingerprint);

  // The pin of the right certificate, in the colon form, passes.
  std::string colons;
  // Puts a colon before each pair but the first: "ab0c" becomes "ab:0c". The 64 digits of a
  // SHA-256 fingerprint make 32 pairs and 95 characters.
  for (std::size_t i = 0; i < keys.server.fingerprint.size(); i += 2) {
    colons += (i ? ":" : "") + keys.server.fingerprint.substr(i, 2);
  }
  // One malformed pin rejects the whole list, although the other pin in it is right.
  options.tls.pins = {"00", colons};
  EXPECT_THROW(DataInputOutputSocket::Connect(listener->GetAddress(), options), std::invalid_argument);
  // A well-formed pin that does not match is no obstacle, as it is enough for one of the list to
  // match.
  options.tls.pins = {std::string(64, 'f'), colons};
  auto pinned = std::async(std::launch::async, [&] {
    return DataInputOutputSocket::Connect(listener->GetAddress(), options);
  });
  EXPECT_TRUE(listener->Accept(std::chrono::seconds(20)));
  // The stream from pinned.get() is a temporary that lives to the end of this statement, so the
  // fingerprint is compared before the identity it belongs to goes away.
  EXPECT_EQ(keys.server.fingerprint, IdentityOf(pinned.get()).sha256Fingerprint);
}

}  // namespace
}  // namespace Core
}  // namespace Ostrel
