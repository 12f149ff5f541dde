// tls:// between hosts, one process in each: the channel carries messages of
// random sizes both ways with both sides authenticated, over each kind of
// link; a listener certificate that names another address is refused; and a
// relay on a host in the middle that flips one byte of the encrypted stream,
// or cuts it without close_notify, has the receiver fail its Read after
// every whole message before the damaged record, never delivering a changed
// byte, never ending cleanly.
//
// Children are forked while the parent runs no thread of its own (channels
// are made after the fork), as TSan requires.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <Ostrel/CommunicationChannel.h>
#include <Ostrel/DataInputOutputSocket.h>
#include <Ostrel/DataInputOutputTls.h>
#include <Ostrel/Exceptions.h>
#include <Ostrel/SocketListener.h>

#include "CommunicationChannelDoubles.h"
#include "NetNamespace.h"
#include "TestSupport.h"
#include "TrialKeys.h"

namespace Ostrel {
namespace Testing {
namespace {

using Core::CommunicationChannel;
using Core::DataInputOutputSocket;
using Core::DataInputOutputTls;
using Core::IByteDataInputOutput;
using Core::IDataChannel;
using Core::SocketListener;
using Core::SocketOptions;
using ostrelio::LeafRequest;
using ostrelio::TrialAuthority;

typedef boost::intrusive_ptr<IDataChannel> ChannelPtr;
typedef boost::intrusive_ptr<IByteDataInputOutput> StreamPtr;

constexpr ioSize kMiB = 1 << 20;
const char kClientName[] = "render-3.example.org";

// An authority of the test's own, a client certificate and listener
// certificates for the addresses asked for.
class Keys {
 public:
  Keys() {
    authority_.WriteCertificate(authorityFile_);
    LeafRequest client;
    client.commonName = "ostrel client";
    client.dnsNames = {kClientName};
    client.usage = LeafRequest::Usage::kClient;
    authority_.Issue(client, dir_.File("client.pem"), dir_.File("client.key"));
  }

  // A listener's options whose certificate names `address`; the client must
  // carry kClientName.
  SocketOptions Listener(const std::string& address) const {
    LeafRequest request;
    request.commonName = "ostrel listener";
    request.ipAddresses = {address};
    request.usage = LeafRequest::Usage::kServer;
    const std::string name = "listener-" + std::to_string(listeners_++);
    SocketOptions options;
    options.tls.certificateFile = dir_.File(name + ".pem");
    options.tls.keyFile = dir_.File(name + ".key");
    authority_.Issue(request, options.tls.certificateFile, options.tls.keyFile);
    options.tls.authorityFile = authorityFile_;
    options.tls.peerName = kClientName;
    return options;
  }

  SocketOptions Client() const {
    SocketOptions options;
    options.tls.certificateFile = dir_.File("client.pem");
    options.tls.keyFile = dir_.File("client.key");
    options.tls.authorityFile = authorityFile_;
    options.connectTimeout = std::chrono::seconds(10);
    return options;
  }

 private:
  TempDir dir_;
  TrialAuthority authority_{"ostrel hosts authority"};
  std::string authorityFile_ = dir_.File("ca.pem");
  mutable int listeners_ = 0;
};

const Core::TlsPeerIdentity& IdentityOf(const StreamPtr& stream) {
  return dynamic_cast<DataInputOutputTls&>(*stream).GetPeerIdentity();
}

enum class Taken { kWhole, kEnded, kBroken };

// Takes message i of `size` bytes in Reads of at most 256 KiB: kWhole when
// every byte came right, kEnded when the channel had ended before its first
// byte, kBroken for a wrong byte or count, or an end inside the message.
Taken ReadMessage(IDataChannel& channel, unsigned seed, std::size_t i, ioSize size) {
  std::vector<byte> buffer(256 * 1024);
  ioSize taken = 0;
  while (taken < size) {
    const ioSize count = channel.Read(buffer.data(), buffer.size());
    if (count == 0) return taken == 0 ? Taken::kEnded : Taken::kBroken;
    if (count > size - taken) return Taken::kBroken;
    for (ioSize k = 0; k < count; ++k) {
      if (buffer[k] != PayloadByte(seed, i, taken + k)) return Taken::kBroken;
    }
    taken += count;
  }
  return Taken::kWhole;
}

// Sizes up to 4 MiB spread over the orders of magnitude, one of 4 MiB itself.
std::vector<ioSize> RandomSizes(unsigned seed, std::size_t count) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> magnitude(0, 22);
  std::vector<ioSize> sizes;
  for (std::size_t i = 0; i < count; ++i) sizes.push_back(static_cast<ioSize>(std::exp2(magnitude(random))));
  sizes[std::uniform_int_distribution<std::size_t>(0, count - 1)(random)] = 4 * kMiB;
  return sizes;
}

// One side of a duplex exchange: a thread writes `mine` (tagged `mySeed`),
// then the end marker, while the caller's thread checks the peer's `theirs`
// and its end marker. 0 when all went right, else what failed.
int Exchange(IDataChannel& channel, unsigned mySeed, const std::vector<ioSize>& mine, unsigned theirSeed,
             const std::vector<ioSize>& theirs) {
  std::atomic<bool> wrote{true};
  std::thread writer([&] {
    for (std::size_t i = 0; i < mine.size(); ++i) {
      const std::vector<byte> payload = Payload(mySeed, i, mine[i]);
      if (channel.Write(payload.data(), payload.size()) != mine[i]) wrote = false;
    }
    channel.Write(nullptr, 0);
  });
  int result = 0;
  for (std::size_t i = 0; i < theirs.size() && result == 0; ++i) {
    if (ReadMessage(channel, theirSeed, i, theirs[i]) != Taken::kWhole) result = 10 + static_cast<int>(i);
  }
  byte one;
  if (result == 0 && channel.Read(&one, 1) != 0) result = 3;  // the end marker
  writer.join();
  return result != 0 ? result : wrote ? 0 : 2;
}

ChannelPtr Channel(const StreamPtr& stream, ioSize largest) {
  return CommunicationChannel::Create(stream, stream, true, nullptr, largest);
}

boost::intrusive_ptr<SocketListener> ListenIn(const NetNamespace& ns, const std::string& address,
                                              const SocketOptions& options) {
  InsideNamespace inside(ns);
  return SocketListener::Create("tls://" + address + ":0", options);
}

class TlsBetweenHostsTest : public ::testing::TestWithParam<LinkKind> {};

// The second host connects with its client certificate; each side checks the
// other's identity, then both send at once and check every byte.
TEST_P(TlsBetweenHostsTest, ChannelCarriesRandomMessagesBothWaysWithBothSidesAuthenticated) {
  Watchdog watchdog(120);
  std::unique_ptr<HostPair> hosts;
  try {
    hosts = GetParam().make();
  } catch (const NetUnavailable& e) {
    GTEST_SKIP() << e.what();
  }
  const Keys keys;
  const auto listener = ListenIn(hosts->first(), HostPair::firstAddress(), keys.Listener(HostPair::firstAddress()));
  const std::string address = listener->GetAddress();
  ASSERT_EQ("tls://" + HostPair::firstAddress() + ":", address.substr(0, address.rfind(':') + 1));
  const std::vector<ioSize> toListener = RandomSizes(11, 12), toClient = RandomSizes(12, 12);
  const ioSize largest = 4 * kMiB;

  ChildProcess child([&] {
    alarm(90);
    hosts->second().Enter();
    const StreamPtr stream = DataInputOutputSocket::Connect(address, keys.Client());
    const Core::TlsPeerIdentity& listenerIs = IdentityOf(stream);
    if (listenerIs.subject != "CN=ostrel listener" ||
        listenerIs.alternativeNames != std::vector<std::string>{"IP:" + HostPair::firstAddress()} ||
        listenerIs.version != "TLSv1.3") {
      return 4;
    }
    return Exchange(*Channel(stream, largest), 1, toListener, 2, toClient);
  });

  const StreamPtr stream = listener->Accept(std::chrono::seconds(30));
  ASSERT_TRUE(stream);
  const Core::TlsPeerIdentity& clientIs = IdentityOf(stream);
  EXPECT_EQ("CN=ostrel client", clientIs.subject);
  EXPECT_EQ(std::vector<std::string>{std::string("DNS:") + kClientName}, clientIs.alternativeNames);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, Exchange(*Channel(stream, largest), 2, toClient, 1, toListener))
      << "2: a Write fell short, 3: no end marker, 10 + i: message i broken";
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(0, child.ExitCode()) << "2: a Write fell short, 3: no end marker, 4: the listener's identity, "
                                    "10 + i: message i broken";
  ioSize total = 0;
  for (const ioSize size : toListener) total += size;
  for (const ioSize size : toClient) total += size;
  std::cout << GetParam().name << ": " << static_cast<double>(total) / kMiB << " MiB both ways over TLS in " << seconds
            << " s" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Links, TlsBetweenHostsTest, ::testing::ValuesIn(LinkKinds()), LinkKindName);

// The listener's certificate names the second host, not the first, where it
// listens: the client refuses it, whatever else about it is right.
TEST(TlsBetweenHosts, ListenerCertificateNamingAnotherAddressIsRefused) {
  Watchdog watchdog(60);
  std::unique_ptr<HostPair> hosts;
  try {
    hosts = HostPair::Veth();
  } catch (const NetUnavailable& e) {
    GTEST_SKIP() << e.what();
  }
  const Keys keys;
  const auto listener = ListenIn(hosts->first(), HostPair::firstAddress(), keys.Listener(HostPair::secondAddress()));
  std::string description, details;
  bool connected = false;
  std::thread client([&] {
    InsideNamespace inside(hosts->second());
    try {
      DataInputOutputSocket::Connect(listener->GetAddress(), keys.Client());
      connected = true;
    } catch (const Core::IOException& e) {
      description = *boost::get_error_info<TagDescription>(e);
      details = *boost::get_error_info<TagDetails>(e);
    }
    listener->Cancel();
  });
  EXPECT_FALSE(listener->Accept(std::chrono::seconds(30)));
  client.join();
  EXPECT_FALSE(connected);
  EXPECT_EQ(Core::kTlsVerifyFailed, description);
  EXPECT_EQ("IP address mismatch", details);
}

// ---------------------------------------------------------------------------
// A relay in the middle

// Three hosts in a row: the connecting one, the relay, the listening one,
// each neighbour pair joined by a veth pair. Nothing routes between the two
// links: every byte goes through the relay's process.
class RelayedHosts {
 public:
  static constexpr const char* kConnecting = "10.213.1.1";
  static constexpr const char* kRelayNear = "10.213.1.2";  // what the connecting host dials
  static constexpr const char* kRelayFar = "10.213.2.1";
  static constexpr const char* kListening = "10.213.2.2";

  RelayedHosts() {
    relay_.Run({"ip", "link", "add", "near", "type", "veth", "peer", "name", "ostrel0", "netns",
                std::to_string(connecting_.holder())});
    relay_.Run({"ip", "link", "add", "far", "type", "veth", "peer", "name", "ostrel0", "netns",
                std::to_string(listening_.holder())});
    const Link links[] = {{&connecting_, "ostrel0", kConnecting},
                          {&relay_, "near", kRelayNear},
                          {&relay_, "far", kRelayFar},
                          {&listening_, "ostrel0", kListening}};
    for (const Link& link : links) {
      link.ns->Run({"ip", "address", "add", std::string(link.address) + "/30", "dev", link.interface});
      link.ns->Run({"ip", "link", "set", link.interface, "up"});
    }
    for (const Link& link : links) {
      for (int tries = 0;; ++tries) {
        if (link.ns->Output({"ip", "-o", "link", "show", "dev", link.interface}).find("LOWER_UP") != std::string::npos) {
          break;
        }
        if (tries == 250) throw std::runtime_error(std::string("the link ") + link.interface + " does not carry");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }

  const NetNamespace& connecting() const { return connecting_; }
  const NetNamespace& relay() const { return relay_; }
  const NetNamespace& listening() const { return listening_; }

 private:
  struct Link {
    const NetNamespace* ns;
    const char* interface;
    const char* address;
  };
  NetNamespace connecting_, relay_, listening_;
};

// What the relay does to one direction of the stream, once armed after the
// handshake. Offsets count from the first byte after the handshake.
struct Damage {
  enum class Kind {
    kFlip,         // XORs the byte at `at` with `mask`
    kCut,          // forwards the bytes before `at`, then ends both connections
    kCutAtRecord,  // as kCut, at the first record after `at` bytes of plaintext
  };
  Kind kind;
  std::uint64_t at;
  byte mask;
};

// Where the damage fell: the plaintext of the records wholly before the one
// it hit (a TLS 1.3 record of length L carries L - 17 bytes: one byte of
// content type and a 16-byte tag, no padding), and that record's index. All
// ones when the stream ended first.
struct Hit {
  std::uint64_t plaintextBefore = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t record = std::numeric_limits<std::uint64_t>::max();
};

// The TLS records of one direction, from the first byte after the handshake.
class Records {
 public:
  explicit Records(std::uint64_t start) : start_(start) {}

  // Takes the byte at stream offset `at`, as sent.
  void Feed(std::uint64_t at, byte b) {
    if (end_ != 0 && at == end_) {
      plaintextBefore_ += end_ - start_ - 5 - 17;
      ++index_;
      start_ = end_;
      end_ = 0;
    }
    if (at - start_ < 5) {
      header_[at - start_] = b;
      if (at - start_ == 4) end_ = start_ + 5 + ((std::uint64_t{header_[3]} << 8) | header_[4]);
    }
  }
  bool AtRecordStart(std::uint64_t at) const { return at == start_; }
  Hit Here() const { return Hit{plaintextBefore_, index_}; }
  std::uint64_t plaintextBefore() const { return plaintextBefore_; }

 private:
  std::uint64_t start_;
  std::uint64_t end_ = 0;  // known once the header is in
  byte header_[5] = {};
  std::uint64_t plaintextBefore_ = 0;
  std::uint64_t index_ = 0;
};

// The control messages between the test and its relay.
struct Arm {
  int direction;  // 0: connecting to listening, 1: back
  Damage damage;
};

bool SendAll(int fd, const byte* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

template <class T>
bool ReadWhole(int fd, T* value) {
  return ::read(fd, value, sizeof *value) == static_cast<ssize_t>(sizeof *value);
}

template <class T>
bool WriteWhole(int fd, const T& value) {
  return ::write(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

// The relay's process: takes one connection on `listening`, connects it to
// the listening host's `port`, and forwards both ways. An Arm on `control`
// answers with the bytes that went that way so far and damages what follows;
// the Hit goes to `report` once the damage is done, or when the stream ended
// first. Ends when both directions have, 0 when all went as meant. Every
// wait is bounded: a stall of 20 s ends it with 3.
int RunRelay(int listening, std::uint16_t port, int control, int report) {
  constexpr int kStall = 20000;
  pollfd first{listening, POLLIN, 0};
  if (::poll(&first, 1, kStall) != 1) return 3;
  int ends[2] = {::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC), ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, RelayedHosts::kListening, &to.sin_addr);
  if (ends[0] < 0 || ends[1] < 0 || ::connect(ends[1], reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 4;

  std::uint64_t forwarded[2] = {0, 0};
  bool open[2] = {true, true};
  bool armed = false, reported = false;
  Arm arm{};
  Records records(0);
  std::vector<byte> buffer(64 * 1024);
  auto tell = [&](const Hit& hit) {
    reported = true;
    return WriteWhole(report, hit);
  };
  while (open[0] || open[1]) {
    // A direction that has ended is left out: its hangup would wake each poll.
    pollfd watched[3] = {{open[0] ? ends[0] : -1, POLLIN, 0},
                         {open[1] ? ends[1] : -1, POLLIN, 0},
                         {armed ? -1 : control, POLLIN, 0}};
    const int ready = ::poll(watched, 3, kStall);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return 3;
    if (watched[2].revents != 0) {
      if (!ReadWhole(control, &arm)) return 5;
      armed = true;
      records = Records(forwarded[arm.direction]);
      if (arm.damage.kind != Damage::Kind::kCutAtRecord) arm.damage.at += forwarded[arm.direction];
      if (!WriteWhole(report, forwarded[arm.direction])) return 5;
    }
    for (int d = 0; d < 2; ++d) {
      if (!open[d] || watched[d].revents == 0) continue;
      const int from = ends[d], into = ends[1 - d];
      const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // An end or a reset: the other side is told the same way.
        open[d] = false;
        if (n == 0) {
          ::shutdown(into, SHUT_WR);
        } else {
          open[0] = open[1] = false;
        }
        continue;
      }
      std::size_t send = static_cast<std::size_t>(n);
      bool cut = false;
      if (armed && d == arm.direction && !reported) {
        const std::uint64_t base = forwarded[d];
        for (std::size_t i = 0; i < send; ++i) {
          const std::uint64_t at = base + i;
          records.Feed(at, buffer[i]);
          const Damage& damage = arm.damage;
          bool hit = false;
          if (damage.kind == Damage::Kind::kCutAtRecord) {
            hit = records.AtRecordStart(at) && records.plaintextBefore() >= damage.at;
          } else {
            hit = at == damage.at;
          }
          if (!hit) continue;
          if (!tell(records.Here())) return 5;
          if (damage.kind == Damage::Kind::kFlip) {
            buffer[i] ^= damage.mask;
          } else {
            send = i;
            cut = true;
          }
          break;
        }
      }
      if (!SendAll(into, buffer.data(), send)) {
        open[0] = open[1] = false;
        continue;
      }
      forwarded[d] += send;
      if (cut) {
        // No close_notify: what was forwarded, then the end of TCP. The
        // sender's side is dropped; the receiver's is drained until it goes.
        ::shutdown(into, SHUT_WR);
        ::close(from);
        ends[d] = -1;
        for (;;) {
          pollfd last{into, POLLIN, 0};
          if (::poll(&last, 1, kStall) != 1) return 3;
          if (::recv(into, buffer.data(), buffer.size(), 0) <= 0) break;
        }
        open[0] = open[1] = false;
        break;
      }
    }
  }
  if (armed && !reported && !tell(Hit())) return 5;
  for (const int end : ends) {
    if (end >= 0) ::close(end);
  }
  return armed ? 0 : 6;
}

// The messages the relayed stream carries, end to end about 4.3 MiB.
const std::vector<ioSize>& RelayedSizes() {
  static const std::vector<ioSize> sizes = {1, 100, 16376, 16377, 70000, kMiB + 3, 5, 3 * kMiB + 17, 64};
  return sizes;
}

// The number of messages whose frames lie wholly in the first `plaintext`
// bytes of the channel's stream.
std::size_t WholeWithin(std::uint64_t plaintext) {
  std::size_t whole = 0;
  std::uint64_t end = 0;
  for (const ioSize size : RelayedSizes()) {
    end += 8 + size;
    if (end > plaintext) break;
    ++whole;
  }
  return whole;
}

struct DamageCase {
  const char* name;
  bool toListener;  // the direction damaged, and so the receiver
  Damage damage;
  // For kCutAtRecord: the cut comes right after this many whole messages.
  std::size_t afterMessages;
};

void PrintTo(const DamageCase& row, std::ostream* out) { *out << row.name; }

class TlsRelayTest : public ::testing::TestWithParam<DamageCase> {};

// One side sends RelayedSizes() through the relay, which damages the stream
// toward the other, the receiver in the test's process. The receiver gets
// every message of the records before the damaged one, each byte right, and
// then a failed Read: the channel delivers nothing more, and the stream
// logs an error, never an end by close_notify.
TEST_P(TlsRelayTest, ReceiverFailsAfterTheWholeMessagesBeforeTheDamage) {
  Watchdog watchdog(60);
  const DamageCase& row = GetParam();
  std::unique_ptr<RelayedHosts> hosts;
  try {
    hosts = std::make_unique<RelayedHosts>();
  } catch (const NetUnavailable& e) {
    GTEST_SKIP() << e.what();
  }
  const Keys keys;
  // The certificate names the address the client dials: the relay's.
  const auto listener = ListenIn(hosts->listening(), RelayedHosts::kListening, keys.Listener(RelayedHosts::kRelayNear));
  const std::uint16_t port = listener->GetSocketAddress().port;
  int relaySocket;
  {
    InsideNamespace inside(hosts->relay());
    relaySocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  sockaddr_in near{};
  near.sin_family = AF_INET;
  ::inet_pton(AF_INET, RelayedHosts::kRelayNear, &near.sin_addr);
  socklen_t length = sizeof near;
  ASSERT_EQ(0, ::bind(relaySocket, reinterpret_cast<sockaddr*>(&near), sizeof near)) << std::strerror(errno);
  ASSERT_EQ(0, ::listen(relaySocket, 4));
  ASSERT_EQ(0, ::getsockname(relaySocket, reinterpret_cast<sockaddr*>(&near), &length));
  const std::string dialed = std::string("tls://") + RelayedHosts::kRelayNear + ":" + std::to_string(ntohs(near.sin_port));

  int control[2], report[2], go[2], ready[2];
  ASSERT_EQ(0, ::pipe2(control, O_CLOEXEC));
  ASSERT_EQ(0, ::pipe2(report, O_CLOEXEC));
  ASSERT_EQ(0, ::pipe2(go, O_CLOEXEC));
  ASSERT_EQ(0, ::pipe2(ready, O_CLOEXEC));
  // Each process keeps only its own ends: one that dies is an end of file
  // to the others, not a wait.
  ChildProcess relay([&] {
    alarm(50);
    for (const int fd : {control[1], report[0], go[0], go[1], ready[0], ready[1]}) ::close(fd);
    hosts->relay().Enter();
    return RunRelay(relaySocket, port, control[0], report[1]);
  });
  ::close(relaySocket);

  // The sender: once its handshake is done it says so and waits for the
  // word, so that the relay is armed at the first byte after the handshake.
  // It sends whatever becomes of its stream; only a crash or a hang counts.
  ChildProcess sender([&] {
    alarm(50);
    for (const int fd : {control[0], control[1], report[0], report[1], go[1], ready[0]}) ::close(fd);
    StreamPtr stream;
    if (row.toListener) {
      hosts->connecting().Enter();
      stream = DataInputOutputSocket::Connect(dialed, keys.Client());
    } else {
      stream = listener->Accept(std::chrono::seconds(30));
      if (!stream) return 2;
    }
    char word = 'r';
    if (::write(ready[1], &word, 1) != 1 || ::read(go[0], &word, 1) != 1) return 3;
    ChannelPtr channel = CommunicationChannel::Create(stream, stream, false);
    for (std::size_t i = 0; i < RelayedSizes().size(); ++i) {
      const std::vector<byte> payload = Payload(7, i, RelayedSizes()[i]);
      if (channel->Write(payload.data(), payload.size()) != payload.size()) break;
    }
    channel->Write(nullptr, 0);
    return 0;
  });
  for (const int fd : {control[0], report[1], go[0], ready[1]}) ::close(fd);

  LogCapture log;
  StreamPtr stream;
  if (row.toListener) {
    stream = listener->Accept(std::chrono::seconds(30));
  } else {
    InsideNamespace inside(hosts->connecting());
    stream = DataInputOutputSocket::Connect(dialed, keys.Client());
  }
  ASSERT_TRUE(stream);
  char word;
  ASSERT_EQ(1, ::read(ready[0], &word, 1));
  Damage damage = row.damage;
  if (damage.kind == Damage::Kind::kCutAtRecord) {
    damage.at = 0;
    for (std::size_t i = 0; i < row.afterMessages; ++i) damage.at += 8 + RelayedSizes()[i];
  }
  std::uint64_t handshake = 0;
  ASSERT_TRUE(WriteWhole(control[1], Arm{row.toListener ? 0 : 1, damage}));
  ASSERT_TRUE(ReadWhole(report[0], &handshake));
  ASSERT_NE(0u, handshake);
  ASSERT_EQ(1, ::write(go[1], "g", 1));

  ChannelPtr channel = Channel(stream, 4 * kMiB);
  std::size_t delivered = 0;
  Taken last;
  while (delivered < RelayedSizes().size() &&
         (last = ReadMessage(*channel, 7, delivered, RelayedSizes()[delivered])) == Taken::kWhole) {
    ++delivered;
  }
  ASSERT_NE(Taken::kBroken, last) << "message " << delivered << " came with a changed or missing byte";
  byte one;
  EXPECT_EQ(0u, channel->Read(&one, 1));
  Hit hit;
  ASSERT_TRUE(ReadWhole(report[0], &hit));
  ASSERT_NE(Hit().record, hit.record) << "the stream ended before the relay's point";
  EXPECT_EQ(WholeWithin(hit.plaintextBefore), delivered)
      << "record " << hit.record << ", after " << hit.plaintextBefore << " bytes of plaintext";
  if (damage.kind == Damage::Kind::kCutAtRecord) {
    EXPECT_EQ(row.afterMessages, delivered);
  }

  channel.reset();
  stream.reset();
  EXPECT_EQ(0, relay.ExitCode()) << "3: it stalled, 4: it could not connect, 5: the test's pipes, 6: never armed";
  EXPECT_EQ(0, sender.ExitCode());
  bool failed = false, cut = false;
  for (const std::string& line : log.Texts(google::GLOG_ERROR)) {
    if (line.find("Read failed on the TLS stream") == 0) failed = true;
    if (line.find("was cut without close_notify") != std::string::npos) cut = true;
  }
  for (const std::string& line : log.Texts(google::GLOG_WARNING)) {
    EXPECT_EQ(std::string::npos, line.find("(close_notify)")) << line;
  }
  // A changed byte is a failed record, not a truncation; a cut is one.
  EXPECT_EQ(damage.kind == Damage::Kind::kFlip, failed);
  EXPECT_EQ(damage.kind != Damage::Kind::kFlip, cut);
  for (const int fd : {control[1], report[0], go[1], ready[0]}) ::close(fd);
}

// A full record carries 16384 bytes: 16406 with its header and tag.
constexpr std::uint64_t kFullRecord = 16406;

INSTANTIATE_TEST_SUITE_P(
    Damages, TlsRelayTest,
    ::testing::Values(
        DamageCase{"FlipTheFirstRecordsType", true, {Damage::Kind::kFlip, 0, 0xff}, 0},
        DamageCase{"FlipALowBitOfTheFirstRecordsLength", true, {Damage::Kind::kFlip, 4, 0x01}, 0},
        DamageCase{"FlipTheFirstCiphertextByte", false, {Damage::Kind::kFlip, 5, 0x80}, 0},
        DamageCase{"FlipAByteTwoFullRecordsIn", true, {Damage::Kind::kFlip, 2 * kFullRecord - 1, 0xff}, 0},
        DamageCase{"FlipDeepInsideALargeMessage", false, {Damage::Kind::kFlip, 3 * kMiB + 12345, 0x10}, 0},
        DamageCase{"CutRightAfterTheHandshake", true, {Damage::Kind::kCut, 0, 0}, 0},
        DamageCase{"CutInsideARecordAFewIn", false, {Damage::Kind::kCut, 3 * kFullRecord + 100, 0}, 0},
        DamageCase{"CutInsideALargeMessage", true, {Damage::Kind::kCut, kMiB + 50000, 0}, 0},
        DamageCase{"CutAtARecordThatEndsAMessage", true, {Damage::Kind::kCutAtRecord, 0, 0}, 6},
        DamageCase{"CutAfterTheLastMessageBeforeTheEndMarker", false, {Damage::Kind::kCutAtRecord, 0, 0}, 9}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

}  // namespace
}  // namespace Testing
}  // namespace Ostrel
