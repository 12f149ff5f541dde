// The channel over tls:// between two processes on loopback, both sides
// proving themselves with certificates of one trial authority, against the
// same channel over tcp:// (the baseline).
//
// TlsPingPong: round trips of an 8-byte message; the peer echoes.
// TlsRoundTrip1KiB: the same with 1 KiB. The rows of both report "us", the
// median round trip in microseconds, so that bench/ratios prints what TLS
// adds (/+us). In "unthreaded" both sides read with ReadHeader and Read on
// the calling thread: set beside "ostrel" it shows what the reader thread's
// hand-off costs over TLS.
// TlsThroughput<size>: the peer streams messages of one size; the timed side
// takes one whole message per iteration.
// TlsHandshake: per iteration a Connect (the TCP connection, the mutual
// handshake with its certificate checks and the listener's ticket), the
// listener's first byte, and the close; against a tcp:// Connect and its
// first byte. Both rows report "us", the median from Connect to the first
// byte.
//
// Variants of the throughput pairs, in this one process, without sockets,
// to tell where the CPU time of TLS goes (set their /cpu beside the pair's):
//   memory    a client and a listener of OpenSSL itself with the settings
//             of ours, over a pair of memory BIOs: the record layer's
//             sealing, opening and copies, no system call, lock or wait
//   sealOpen  AES-128-GCM (the suite the handshake picks) sealing and
//             opening the message in records as TLS 1.3 frames them, no
//             copy: the cryptography alone
//
// Every two-process row also reports "switches_per_iteration": voluntary
// context switches of both processes per iteration, the wake-ups.
//
// INFO records are below glog's minimum severity, as in production. Rates are
// over wall-clock time; each row also reports the CPU time of both processes
// per iteration.

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <Ostrel/CommunicationChannel.h>
#include <Ostrel/DataInputOutputSocket.h>
#include <Ostrel/SocketListener.h>

#include "ChannelLoops.h"
#include "PeerProcess.h"
#include "TrialKeys.h"

namespace {

using Ostrel::byte;
using Ostrel::ioSize;
using namespace Ostrel::Core;
using namespace Ostrel::Bench;
typedef boost::intrusive_ptr<IByteDataInputOutput> StreamPtr;
typedef std::chrono::steady_clock Clock;

constexpr ioSize kPingSize = 8;
constexpr ioSize kRoundTripSize = 1024;
// The most plaintext one TLS record carries.
constexpr ioSize kRecordSize = 16384;
constexpr char kSuite[] = "TLS_AES_128_GCM_SHA256";

// The trial authority's certificate and the two leaves it signs, made once
// per process in a folder of its own, before any peer is forked.
class Keys {
 public:
  Keys() {
    char pattern[] = "/tmp/ostrel-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    dir_ = pattern;
    const ostrelio::TrialAuthority authority("ostrel bench authority");
    authority.WriteCertificate(File(kAuthority));
    ostrelio::LeafRequest listener;
    listener.commonName = "ostrel bench listener";
    listener.ipAddresses = {"127.0.0.1"};
    listener.usage = ostrelio::LeafRequest::Usage::kServer;
    authority.Issue(listener, File(kListenerCertificate), File(kListenerKey));
    ostrelio::LeafRequest peer;
    peer.commonName = "ostrel bench peer";
    peer.dnsNames = {"peer.bench.invalid"};
    peer.usage = ostrelio::LeafRequest::Usage::kClient;
    authority.Issue(peer, File(kPeerCertificate), File(kPeerKey));
  }
  ~Keys() {
    for (const char* name : {kAuthority, kListenerCertificate, kListenerKey, kPeerCertificate, kPeerKey}) {
      unlink(File(name).c_str());
    }
    rmdir(dir_.c_str());
  }
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;

  std::string Authority() const { return File(kAuthority); }
  std::string Certificate(bool listening) const { return File(listening ? kListenerCertificate : kPeerCertificate); }
  std::string Key(bool listening) const { return File(listening ? kListenerKey : kPeerKey); }

 private:
  static constexpr const char* kAuthority = "authority.pem";
  static constexpr const char* kListenerCertificate = "listener.pem";
  static constexpr const char* kListenerKey = "listener.key";
  static constexpr const char* kPeerCertificate = "peer.pem";
  static constexpr const char* kPeerKey = "peer.key";

  std::string File(const char* name) const { return dir_ + "/" + name; }

  std::string dir_;
};

const Keys& TheKeys() {
  static const Keys keys;
  return keys;
}

enum class Transport { kTcp, kTls };

// Each side's certificate, the one authority trusted by both, every check on.
SocketOptions OptionsOf(Transport transport, bool listening) {
  SocketOptions options;
  if (transport == Transport::kTls) {
    options.tls.certificateFile = TheKeys().Certificate(listening);
    options.tls.keyFile = TheKeys().Key(listening);
    options.tls.authorityFile = TheKeys().Authority();
  }
  return options;
}

// A listener made before the peer is forked, so that the peer can connect
// at once.
class Listener {
 public:
  explicit Listener(Transport transport)
      : transport_(transport),
        listener_(SocketListener::Create(transport == Transport::kTls ? "tls://127.0.0.1:0" : "tcp://127.0.0.1:0",
                                         OptionsOf(transport, true))) {}

  StreamPtr Connect() const {
    return DataInputOutputSocket::Connect(listener_->GetSocketAddress(), OptionsOf(transport_, false));
  }
  StreamPtr Accept() const { return listener_->Accept(); }

 private:
  const Transport transport_;
  const boost::intrusive_ptr<SocketListener> listener_;
};

long SwitchesOf(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_nvcsw;
}

// Made before the peer, as CpuMeter; reported after CpuMeter's, which waits
// for the peer.
class SwitchMeter {
 public:
  SwitchMeter() : self_(SwitchesOf(RUSAGE_SELF)), children_(SwitchesOf(RUSAGE_CHILDREN)) {}
  void Report(benchmark::State& state) const {
    const double switches =
        static_cast<double>(SwitchesOf(RUSAGE_SELF) - self_ + SwitchesOf(RUSAGE_CHILDREN) - children_);
    state.counters["switches_per_iteration"] = benchmark::Counter(switches, benchmark::Counter::kAvgIterations);
  }

 private:
  const long self_;
  const long children_;
};

// The median of `samples` as the counter `name`, in units of `unit` seconds.
void ReportMedian(benchmark::State& state, const char* name, std::vector<double> samples, double unit) {
  if (samples.empty()) return;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  state.counters[name] = samples[samples.size() / 2] / unit;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// --- the channel over either transport ---

void RoundTrips(benchmark::State& state, Transport transport, ioSize size, bool threaded = true) {
  const CpuMeter cpu;
  const SwitchMeter switches;
  const Listener listener(transport);
  PeerProcess peer([&listener, size, threaded] {
    const StreamPtr socket = listener.Connect();
    EchoMessages(*CommunicationChannel::Create(socket, socket, threaded), threaded, size);
  });
  std::vector<double> times;
  {
    const StreamPtr socket = listener.Accept();
    const auto channel = CommunicationChannel::Create(socket, socket, threaded);
    std::vector<byte> message(size, 1);
    for (auto _ : state) {
      const auto start = Clock::now();
      channel->Write(message.data(), size);
      if (!ReadMessage(*channel, threaded, message.data(), size)) state.SkipWithError("the peer went away");
      times.push_back(SecondsSince(start));
    }
    channel->Write(nullptr, 0);
    // The peer's end marker.
    if (threaded) {
      channel->Read(message.data(), 1);
    } else {
      channel->ReadHeader();
    }
  }
  cpu.Report(state, peer);
  switches.Report(state);
  ReportMedian(state, "us", std::move(times), 1e-6);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void Messages(benchmark::State& state, Transport transport, ioSize size) {
  const CpuMeter cpu;
  const SwitchMeter switches;
  const Listener listener(transport);
  PeerProcess peer([&listener, size] {
    const StreamPtr socket = listener.Connect();
    StreamMessages(*CommunicationChannel::Create(socket, socket, false), size);
  });
  {
    // Its end closes the socket: the peer's next write fails.
    const StreamPtr socket = listener.Accept();
    TimeMessages(state, *CommunicationChannel::Create(socket, socket, true), true, size);
  }
  cpu.Report(state, peer);
  switches.Report(state);
}

// The listener's side hands each peer one byte and keeps it until the next
// is accepted; it has no other way to learn that the timed side is done.
void Handshakes(benchmark::State& state, Transport transport) {
  const CpuMeter cpu;
  const SwitchMeter switches;
  const Listener listener(transport);
  PeerProcess peer([&listener] {
    const byte first = 0x5a;
    for (StreamPtr last; (last = listener.Accept());) {
      last->Write(&first, 1);
    }
  });
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = Clock::now();
    const StreamPtr socket = listener.Connect();
    byte first = 0;
    if (socket->Read(&first, 1) != 1) state.SkipWithError("no first byte");
    times.push_back(SecondsSince(start));
  }
  peer.Stop();
  cpu.Report(state, peer);
  switches.Report(state);
  ReportMedian(state, "us", std::move(times), 1e-6);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// --- in this one process ---

// A context of OpenSSL's own with the settings of ours: TLS 1.3 only, the
// suite ours pick, whole records read ahead, the peer's certificate required.
SSL_CTX* RawContext(bool listening) {
  SSL_CTX* context = SSL_CTX_new(listening ? TLS_server_method() : TLS_client_method());
  SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(context, kSuite);
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_read_ahead(context, 1);
  if (SSL_CTX_use_certificate_chain_file(context, TheKeys().Certificate(listening).c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, TheKeys().Key(listening).c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_file(context, TheKeys().Authority().c_str()) != 1) {
    std::abort();
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return context;
}

// A client and a listener joined by memory BIOs; the client writes.
class MemoryPair {
 public:
  MemoryPair() : clientContext_(RawContext(false)), listenerContext_(RawContext(true)) {
    client_ = SSL_new(clientContext_);
    listener_ = SSL_new(listenerContext_);
    BIO* clientEnd = nullptr;
    BIO* listenerEnd = nullptr;
    // Room for several records, as a socket's buffer has.
    BIO_new_bio_pair(&clientEnd, 256 << 10, &listenerEnd, 256 << 10);
    SSL_set_bio(client_, clientEnd, clientEnd);
    SSL_set_bio(listener_, listenerEnd, listenerEnd);
    SSL_set_connect_state(client_);
    SSL_set_accept_state(listener_);
    for (int step = 0; SSL_is_init_finished(client_) == 0 || SSL_is_init_finished(listener_) == 0; ++step) {
      if (step == 100) std::abort();
      SSL_do_handshake(client_);
      SSL_do_handshake(listener_);
    }
    ERR_clear_error();
  }
  ~MemoryPair() {
    SSL_free(client_);
    SSL_free(listener_);
    SSL_CTX_free(clientContext_);
    SSL_CTX_free(listenerContext_);
  }
  MemoryPair(const MemoryPair&) = delete;
  MemoryPair& operator=(const MemoryPair&) = delete;

  // Sends `size` bytes of `data` to the listener, which reads them into `into`.
  bool Move(const byte* data, byte* into, ioSize size) {
    ioSize sent = 0;
    ioSize got = 0;
    while (got < size) {
      const ioSize before = got;
      std::size_t n = 0;
      while (sent < size && SSL_write_ex(client_, data + sent, size - sent, &n) == 1) sent += n;
      // The listener's ticket waits for the client's first read.
      SSL_read_ex(client_, nullptr, 0, &n);
      while (got < size && SSL_read_ex(listener_, into + got, size - got, &n) == 1) got += n;
      if (got == before) return false;
    }
    ERR_clear_error();
    return true;
  }

 private:
  SSL_CTX* const clientContext_;
  SSL_CTX* const listenerContext_;
  SSL* client_ = nullptr;
  SSL* listener_ = nullptr;
};

// AES-128-GCM on records as TLS 1.3 frames them: the 5-byte header as
// associated data, the content type after the text, a 16-byte tag.
class RecordCipher {
 public:
  RecordCipher() : seal_(EVP_CIPHER_CTX_new()), open_(EVP_CIPHER_CTX_new()), sealed_(kRecordSize + 1) {
    const unsigned char key[16] = {7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8, 5, 7, 1, 4, 2};
    EVP_EncryptInit_ex(seal_, EVP_aes_128_gcm(), nullptr, key, nullptr);
    EVP_DecryptInit_ex(open_, EVP_aes_128_gcm(), nullptr, key, nullptr);
  }
  ~RecordCipher() {
    EVP_CIPHER_CTX_free(seal_);
    EVP_CIPHER_CTX_free(open_);
  }
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  // Seals `data` record by record and opens each into `into`.
  bool SealOpen(const byte* data, byte* into, ioSize size) {
    const unsigned char kApplicationData = 23;
    for (ioSize at = 0; at < size; at += kRecordSize) {
      const int n = static_cast<int>(std::min(kRecordSize, size - at));
      const int wire = n + 1 + kTagSize;
      const unsigned char header[5] = {kApplicationData, 3, 3, static_cast<unsigned char>(wire >> 8),
                                       static_cast<unsigned char>(wire)};
      ++nonce_[11];
      unsigned char tag[kTagSize];
      unsigned char type = 0;
      int length = 0;
      const bool sealed = EVP_EncryptInit_ex(seal_, nullptr, nullptr, nullptr, nonce_) == 1 &&
                          EVP_EncryptUpdate(seal_, nullptr, &length, header, sizeof header) == 1 &&
                          EVP_EncryptUpdate(seal_, sealed_.data(), &length, data + at, n) == 1 &&
                          EVP_EncryptUpdate(seal_, sealed_.data() + n, &length, &kApplicationData, 1) == 1 &&
                          EVP_EncryptFinal_ex(seal_, sealed_.data() + n + 1, &length) == 1 &&
                          EVP_CIPHER_CTX_ctrl(seal_, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
      const bool opened = sealed && EVP_DecryptInit_ex(open_, nullptr, nullptr, nullptr, nonce_) == 1 &&
                          EVP_DecryptUpdate(open_, nullptr, &length, header, sizeof header) == 1 &&
                          EVP_DecryptUpdate(open_, into + at, &length, sealed_.data(), n) == 1 &&
                          EVP_DecryptUpdate(open_, &type, &length, sealed_.data() + n, 1) == 1 &&
                          EVP_CIPHER_CTX_ctrl(open_, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
                          EVP_DecryptFinal_ex(open_, &type, &length) == 1;
      if (!opened) return false;
    }
    return true;
  }

 private:
  static constexpr int kTagSize = 16;

  EVP_CIPHER_CTX* const seal_;
  EVP_CIPHER_CTX* const open_;
  std::vector<byte> sealed_;
  unsigned char nonce_[12] = {};
};

bool Move(MemoryPair& pair, const byte* data, byte* into, ioSize size) { return pair.Move(data, into, size); }
bool Move(RecordCipher& cipher, const byte* data, byte* into, ioSize size) {
  return cipher.SealOpen(data, into, size);
}

// One message of `size` through a Mover per iteration, with the CPU time of
// this process.
template <class Mover>
void InProcess(benchmark::State& state, ioSize size) {
  const double start = CpuSeconds(RUSAGE_SELF);
  Mover mover;
  const std::vector<byte> message(size, 0x5a);
  std::vector<byte> into(size);
  for (auto _ : state) {
    if (!Move(mover, message.data(), into.data(), size)) state.SkipWithError("OpenSSL refused");
  }
  state.counters["cpu_per_iteration"] =
      benchmark::Counter(CpuSeconds(RUSAGE_SELF) - start, benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void Register(const std::string& name, const std::function<void(benchmark::State&)>& run) {
  benchmark::RegisterBenchmark(name.c_str(), run)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  // WARNING too: each run ends by cancelling the reader thread's read.
  FLAGS_minloglevel = google::GLOG_ERROR;
  FLAGS_logtostderr = true;
  google::InitGoogleLogging(argv[0]);

  const struct {
    Transport transport;
    const char* role;
  } kSides[] = {{Transport::kTls, "ostrel"}, {Transport::kTcp, "baseline"}};
  const struct {
    ioSize size;
    const char* name;
    bool inProcess;
  } kSizes[] = {{ioSize{4} << 10, "4KiB", true}, {ioSize{1} << 20, "1MiB", true}, {ioSize{8} << 20, "8MiB", false}};
  for (const auto& side : kSides) {
    const Transport transport = side.transport;
    const std::string role = side.role;
    Register("TlsPingPong/" + role, [=](benchmark::State& s) { RoundTrips(s, transport, kPingSize); });
    Register("TlsRoundTrip1KiB/" + role, [=](benchmark::State& s) { RoundTrips(s, transport, kRoundTripSize); });
    for (const auto& size : kSizes) {
      const ioSize bytes = size.size;
      Register("TlsThroughput" + std::string(size.name) + "/" + role,
               [=](benchmark::State& s) { Messages(s, transport, bytes); });
    }
    Register("TlsHandshake/" + role, [=](benchmark::State& s) { Handshakes(s, transport); });
  }
  Register("TlsRoundTrip1KiB/unthreaded",
           [](benchmark::State& s) { RoundTrips(s, Transport::kTls, kRoundTripSize, false); });
  for (const auto& size : kSizes) {
    if (!size.inProcess) continue;
    const ioSize bytes = size.size;
    const std::string pair = "TlsThroughput" + std::string(size.name);
    Register(pair + "/memory", [=](benchmark::State& s) { InProcess<MemoryPair>(s, bytes); });
    Register(pair + "/sealOpen", [=](benchmark::State& s) { InProcess<RecordCipher>(s, bytes); });
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
