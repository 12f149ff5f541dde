// Every system call of a tls:// socket's life failed in turn, through the
// wrapped calls of SyscallFaults and a wrapped poll: connect or accept4, the
// send and recv that the stream's BIO makes for OpenSSL, the polls that wait
// for the socket, and close. A life is a handshake, then a channel sending
// three messages that a peer in a child process echoes, then the end
// markers both ways. Each fault is tried at each call, and what it must do
// depends on what it is and where it falls:
// - EINTR, EAGAIN on a send, recv or accept, a short count, and any failed
//   close are transparent: the life is as without them, no error logged;
// - the rest (ECONNRESET, EPIPE, EIO, end of stream, EAGAIN where no retry
//   is meant) fail cleanly: in the handshake an IOException with its items,
//   later a channel that ends with an error logged; never a changed byte,
//   a crash, a hang or a descriptor left open.
//
// The peer is forked before any thread runs, and the harness is used from
// this thread alone: the side under test runs an unthreaded channel.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Ostrel/CommunicationChannel.h>
#include <Ostrel/DataInputOutputSocket.h>
#include <Ostrel/DataInputOutputTls.h>
#include <Ostrel/Exceptions.h>
#include <Ostrel/SocketListener.h>

#include "BytePattern.h"
#include "ErrorItems.h"
#include "SyscallFaults.h"
#include "TestSupport.h"
#include "MutualTls.h"
#include "TrialKeys.h"

extern "C" int __real_poll(struct pollfd* fds, nfds_t count, int timeout);

// Counted when it waits on a watched descriptor; only an errno fault
// applies, the others leave it the real call.
extern "C" int __wrap_poll(struct pollfd* fds, nfds_t count, int timeout) {
  using Ostrel::Testing::Fault;
  Ostrel::Testing::SyscallFaults* faults = Ostrel::Testing::SyscallFaults::Active();
  bool watched = false;
  for (nfds_t i = 0; faults != nullptr && i < count; ++i) watched = watched || faults->Watches(fds[i].fd);
  if (!watched) return __real_poll(fds, count, timeout);
  const Fault fault = faults->Count("poll");
  if (fault.kind == Fault::Kind::kErrno) {
    errno = fault.error;
    return -1;
  }
  return __real_poll(fds, count, timeout);
}

namespace Ostrel {
namespace Core {
namespace {

using ::testing::Each;
using ::testing::Eq;
using ::testing::IsEmpty;
using ::testing::IsSubsetOf;
using ::testing::Not;
using Testing::ChildProcess;
using Testing::Fault;
using Testing::LogCapture;
using Testing::OpenDescriptors;
using Testing::Payload;
using Testing::PayloadByte;
using Testing::SyscallFaults;
using Testing::TempDir;

typedef boost::intrusive_ptr<IByteDataInputOutput> StreamPtr;
typedef boost::intrusive_ptr<IDataChannel> ChannelPtr;

const Fault kFaults[] = {Fault::Errno(EINTR), Fault::Errno(EAGAIN),   Fault::Errno(ECONNRESET), Fault::Errno(EPIPE),
                         Fault::Errno(EIO),   Fault::ShortCount(), Fault::EndOfFile()};

// One record, one just past the first record with the 8-byte length, and
// several records.
const ioSize kSizes[] = {3, 16377, 40000};

using Testing::MutualTls;

struct Keys : MutualTls {
  Keys() : MutualTls("fault", ClientRequest()) {}
  static ostrelio::LeafRequest ClientRequest() {
    ostrelio::LeafRequest request;
    request.dnsNames = {"client.example.org"};
    return request;
  }
};

const Keys& TheKeys() {
  static const Keys* const keys = new Keys;
  return *keys;
}

// The peer's half of a life, with the real calls: echoes each message, sends
// its end marker and waits for ours. 0 when every byte was right.
int Echo(const StreamPtr& stream) {
  const ChannelPtr channel = CommunicationChannel::Create(stream, stream, false);
  std::vector<byte> message(kSizes[sizeof kSizes / sizeof *kSizes - 1]);
  std::size_t i = 0;
  for (const ioSize size : kSizes) {
    if (channel->ReadHeader() != size) return 3;
    if (channel->Read(message.data(), size) != size) return 4;
    if (std::vector<byte>(message.begin(), message.begin() + static_cast<long>(size)) != Payload(1, i++, size)) {
      return 5;
    }
    if (channel->Write(message.data(), size) != size) return 6;
  }
  channel->Write(nullptr, 0);
  return channel->ReadHeader() == 0 ? 0 : 7;
}

// Where in a life a call fell.
enum class Phase { kOpen, kExchange, kClose };

// What one life of the side under test gave.
struct Life {
  std::string address;
  std::optional<IOException> thrown;  // out of Connect or Accept
  bool exchanged = false;             // every echo came whole and right, then the peer's end marker
  bool changedByte = false;           // a byte read that the peer did not send
  std::size_t openEnd = 0, exchangeEnd = 0;  // the trace's length after each phase
  int peer = 0;                              // the peer's exit code, once it was waited for
  std::vector<Testing::LogLine> lines;

  Phase PhaseOf(std::size_t call) const {
    return call <= openEnd ? Phase::kOpen : call <= exchangeEnd ? Phase::kExchange : Phase::kClose;
  }
  std::vector<std::string> Texts(google::LogSeverity severity) const {
    std::vector<std::string> texts;
    for (const auto& l : lines) {
      if (l.severity == severity) texts.push_back(l.text);
    }
    return texts;
  }
  bool Clean() const { return !thrown && exchanged && !changedByte && Texts(google::GLOG_ERROR).empty(); }
};

// The side under test after its handshake: three messages, each
// echo checked, the peer's end marker, then its own.
void Converse(const StreamPtr& stream, SyscallFaults& faults, Life& life) {
  const ChannelPtr channel = CommunicationChannel::Create(stream, stream, false);
  std::vector<byte> echo(kSizes[sizeof kSizes / sizeof *kSizes - 1]);
  bool whole = true;
  std::size_t i = 0;
  for (const ioSize size : kSizes) {
    const std::vector<byte> sent = Payload(1, i, size);
    if (channel->Write(sent.data(), size) != size || channel->ReadHeader() != size) {
      whole = false;
      break;
    }
    const ioSize got = channel->Read(echo.data(), size);
    for (ioSize k = 0; k < got; ++k) life.changedByte = life.changedByte || echo[k] != PayloadByte(1, i, k);
    if (got != size) {
      whole = false;
      break;
    }
    ++i;
  }
  life.exchanged = whole && channel->ReadHeader() == 0;
  life.exchangeEnd = faults.Trace().size();
  // A failed stream is not asked for more: the peer never got what failed.
  if (life.exchanged) channel->Write(nullptr, 0);
}

// The side under test connects; the peer listens.
Life ConnectingLife(SyscallFaults& faults, ChildProcess*& peer) {
  Life life;
  auto listener = SocketListener::Create("tls://127.0.0.1:0", TheKeys().listener);
  life.address = listener->GetAddress();
  peer = new ChildProcess([&] {
    faults.StopWatching();
    alarm(30);
    const StreamPtr stream = listener->Accept(std::chrono::seconds(20));
    return stream ? Echo(stream) : 2;
  });
  listener.reset();
  LogCapture log;
  faults.WatchConnects();
  try {
    const StreamPtr stream = DataInputOutputSocket::Connect(life.address, TheKeys().client);
    life.openEnd = faults.Trace().size();
    Converse(stream, faults, life);
  } catch (const IOException& e) {
    if (life.openEnd == 0) life.openEnd = faults.Trace().size();
    life.exchangeEnd = faults.Trace().size();
    life.thrown.emplace(e);
  }
  faults.StopWatching();
  life.lines = log.Lines();
  return life;
}

// The side under test is a listener's; the peer connects, again when its
// first handshake fails, as a client does.
Life AcceptingLife(SyscallFaults& faults, ChildProcess*& peer) {
  Life life;
  auto listener = SocketListener::Create("tls://127.0.0.1:0", TheKeys().listener);
  life.address = listener->GetAddress();
  peer = new ChildProcess([&] {
    faults.StopWatching();
    alarm(30);
    for (int attempt = 0; attempt < 3; ++attempt) {
      try {
        return Echo(DataInputOutputSocket::Connect(life.address, TheKeys().client));
      } catch (const IOException&) {
      }
    }
    return 2;
  });
  LogCapture log;
  faults.WatchDescriptor(listener->GetSocketHandle());
  try {
    const StreamPtr stream = listener->Accept(std::chrono::seconds(20));
    life.openEnd = faults.Trace().size();
    if (stream) Converse(stream, faults, life);
  } catch (const IOException& e) {
    if (life.openEnd == 0) life.openEnd = faults.Trace().size();
    life.exchangeEnd = faults.Trace().size();
    life.thrown.emplace(e);
  }
  faults.StopWatching();
  listener.reset();
  life.lines = log.Lines();
  return life;
}

typedef std::function<Life(SyscallFaults&, ChildProcess*&)> LifeOf;

// The faults that a call of this name must hide.
bool Transparent(const std::string& call, const Fault& fault) {
  if (fault.kind == Fault::Kind::kErrno && fault.error == EINTR) return true;
  if (call == "close") return true;  // it closes all the same
  const bool moves = call == "send" || call == "recv";
  if (fault.kind != Fault::Kind::kErrno) {
    // Only the calls that move bytes take a short count or an end; a short
    // count is for the caller to go on from.
    return !moves || fault.kind == Fault::Kind::kShortCount;
  }
  if (fault.error == EAGAIN) return moves || call == "accept";
  // A peer that left the queue before accept is skipped.
  return call == "accept" && fault.error == ECONNRESET;
}

int pointsRun = 0;
std::map<std::string, int> callsFailed;

// A life with a hung peer or side under test ends the program; the point
// it hung at is said first.
char hungAt[256];

void OnHang(int) {
  (void)!::write(2, hungAt, std::strlen(hungAt));
  _exit(124);
}

bool Refused(const Life& life) {
  for (const std::string& line : life.Texts(google::GLOG_WARNING)) {
    if (line.rfind("Refused the TLS peer tls://127.0.0.1:", 0) == 0) return true;
  }
  return false;
}

// A fault that is not transparent, on call `n` of the opening.
void ExpectFailedOpening(bool accepting, const std::vector<std::string>& trace, const Fault& fault, std::size_t n,
                         const Life& life) {
  const std::string& call = trace[n - 1];
  if (!life.thrown) {
    if (accepting && life.exchanged) {
      // The listener refused the peer whose handshake failed and served its
      // next attempt.
      EXPECT_TRUE(Refused(life));
      return;
    }
    // The one call whose failure leaves the opening done is its last one.
    // Accepting: the write of the ticket, where OpenSSL takes ECONNRESET and
    // EPIPE for a client gone after its handshake; that client, alive here,
    // never gets its confirmation. Connecting: the read past the listener's
    // ticket, which had confirmed the handshake; a fatal one is followed by
    // OpenSSL's alert, and the stream fails its first Write or Read.
    const bool reset = fault.kind == Fault::Kind::kErrno && (fault.error == ECONNRESET || fault.error == EPIPE);
    EXPECT_EQ(accepting ? "send" : "recv", call) << "nothing thrown for a failed handshake";
    const std::vector<std::string> after(trace.begin() + static_cast<long>(n),
                                         trace.begin() + static_cast<long>(life.openEnd));
    if (accepting) {
      EXPECT_TRUE(reset);
      EXPECT_THAT(after, IsEmpty());
      EXPECT_FALSE(life.exchanged);
    } else {
      EXPECT_THAT(after, Each(Eq("send")));
    }
    return;
  }
  const IOException& e = *life.thrown;
  EXPECT_EQ(life.address, *boost::get_error_info<TagFilename>(e));
  EXPECT_NE(nullptr, boost::get_error_info<TagDescription>(e));
  EXPECT_NE(nullptr, boost::get_error_info<TagDetails>(e));
  EXPECT_NE(nullptr, boost::get_error_info<TagCallStack>(e));
  if (fault.kind == Fault::Kind::kErrno) {
    const int* error = boost::get_error_info<TagSystemErrorCode>(e);
    ASSERT_NE(nullptr, error) << Testing::ItemsOf(e);
    EXPECT_EQ(fault.error, *error);
  }
}

void InjectEverywhere(const char* side, const LifeOf& live, const std::set<std::string>& calls) {
  ::signal(SIGALRM, OnHang);
  std::vector<std::string> clean;
  {
    SyscallFaults faults;
    ChildProcess* peer = nullptr;
    Life life = live(faults, peer);
    life.peer = peer->ExitCode();
    delete peer;
    ASSERT_TRUE(life.Clean()) << "the life without faults failed";
    EXPECT_EQ(0, life.peer);
    clean = faults.Trace();
    // The stream's socket I/O goes through the wrapped calls: were it
    // OpenSSL's own socket BIO, its calls would escape the wrapping.
    EXPECT_THAT(std::set<std::string>(clean.begin(), clean.end()), IsSubsetOf(calls));
    std::multiset<std::string> open(clean.begin(), clean.begin() + static_cast<long>(life.openEnd));
    std::multiset<std::string> exchange(clean.begin() + static_cast<long>(life.openEnd),
                                        clean.begin() + static_cast<long>(life.exchangeEnd));
    for (const char* call : {"send", "recv", "poll"}) {
      EXPECT_NE(0u, open.count(call)) << call << " in the handshake";
    }
    for (const char* call : {"send", "recv"}) {
      EXPECT_NE(0u, exchange.count(call)) << call << " in the exchange";
    }
  }
  for (const Fault& fault : kFaults) {
    // How many calls a life makes depends on how its waits fall: the points
    // run until one whose life ended before its call came.
    for (std::size_t n = 1;; ++n) {
      ASSERT_LT(n, 10 * clean.size() + 100) << "the lives do not end";
      std::snprintf(hungAt, sizeof hungAt, "%s: %s on call %zu hung\n", side, fault.Name().c_str(), n);
      ::alarm(60);
      const std::size_t descriptors = OpenDescriptors();
      SyscallFaults faults(static_cast<int>(n), fault);
      ChildProcess* peer = nullptr;
      Life life = live(faults, peer);
      if (faults.Trace().size() < n) {
        delete peer;
        ::alarm(0);
        break;
      }
      const std::string call = faults.Trace()[n - 1];
      const Phase phase = life.PhaseOf(n);
      const bool transparent = Transparent(call, fault);
      if (transparent) {
        life.peer = peer->ExitCode();
      }
      delete peer;  // kills it unless waited for
      ::alarm(0);
      ++pointsRun;
      ++callsFailed[call];
      SCOPED_TRACE(std::string(side) + ": " + fault.Name() + " on call " + std::to_string(n) + " (" + call + ", " +
                   (phase == Phase::kOpen ? "opening" : phase == Phase::kExchange ? "exchange" : "closing") + ")");
      EXPECT_EQ(descriptors, OpenDescriptors());
      EXPECT_FALSE(life.changedByte);
      if (transparent) {
        EXPECT_TRUE(life.Clean()) << (life.thrown ? ExceptionMessage(*life.thrown) : "")
                                  << ::testing::PrintToString(life.Texts(google::GLOG_ERROR));
        EXPECT_EQ(0, life.peer) << "the peer did not get every byte right";
        continue;
      }
      if (phase == Phase::kOpen) {
        ExpectFailedOpening(std::string(side) == "accepting", faults.Trace(), fault, n, life);
      } else if (phase == Phase::kExchange) {
        EXPECT_FALSE(life.thrown);
        // Failed, or cut without close_notify: an error either way.
        EXPECT_THAT(life.Texts(google::GLOG_ERROR), Not(IsEmpty())) << "a failed call in the exchange went unnoticed";
      } else if (fault.kind == Fault::Kind::kErrno && (fault.error == ECONNRESET || fault.error == EPIPE)) {
        // The end marker, or close_notify, finding the peer gone is the end
        // that was meant: no error.
        EXPECT_THAT(life.Texts(google::GLOG_ERROR), IsEmpty());
      }
    }
  }
}

const std::set<std::string> kConnectingCalls = {"connect", "poll", "send", "recv", "close"};
const std::set<std::string> kAcceptingCalls = {"accept", "poll", "send", "recv", "close"};

TEST(TlsFaultInjectionTest, EveryCallOfAConnectingTlsSocketFailedInTurn) {
  InjectEverywhere("connecting", ConnectingLife, kConnectingCalls);
}

TEST(TlsFaultInjectionTest, EveryCallOfAnAcceptedTlsSocketFailedInTurn) {
  InjectEverywhere("accepting", AcceptingLife, kAcceptingCalls);
}

class Report : public ::testing::Environment {
 public:
  void TearDown() override {
    std::cout << "TLS fault injection: " << pointsRun << " injection points run;";
    for (const auto& call : callsFailed) std::cout << " " << call.first << " " << call.second;
    std::cout << std::endl;
  }
};

const auto* const kReport = ::testing::AddGlobalTestEnvironment(new Report);

}  // namespace
}  // namespace Core
}  // namespace Ostrel
