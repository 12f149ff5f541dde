// Every system call of a socket's life failed in turn, with each of EINTR,
// ECONNRESET, EPIPE, a 1-byte short count and end of stream: the wrappers
// below stand in for connect, accept4, recv, send and close of the library's
// objects (linked with --wrap) and count only the calls on the socket under
// test. Its peer is made with the real calls.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Ostrel/DataInputOutputSocket.h>
#include <Ostrel/Exceptions.h>
#include <Ostrel/SocketAddress.h>
#include <Ostrel/SocketListener.h>

#include "TestSupport.h"

enum class Fault { kNone, kEintr, kEconnreset, kEpipe, kShort, kEof };

namespace {

struct Injector {
  bool active = false;
  int listener = -1;    // accepts on it are counted
  int descriptor = -1;  // the socket under test: connects, recvs, sends, closes
  int calls = 0;
  int failAt = 0;  // 1-based; 0: never
  Fault fault = Fault::kNone;
  std::vector<std::string> trace;
};

Injector injector;

Fault Next(const char* name) {
  injector.trace.push_back(name);
  return ++injector.calls == injector.failAt ? injector.fault : Fault::kNone;
}

int ErrnoOf(Fault fault) {
  switch (fault) {
    case Fault::kEintr:
      return EINTR;
    case Fault::kEconnreset:
      return ECONNRESET;
    case Fault::kEpipe:
      return EPIPE;
    default:
      return 0;
  }
}

// A fault of a transfer call: an errno, 1 byte of the request, or nothing.
template <class Call>
ssize_t Transfer(const char* name, int fd, size_t size, Call call) {
  if (!injector.active || fd < 0 || fd != injector.descriptor) return call(size);
  const Fault fault = Next(name);
  if (const int error = ErrnoOf(fault)) {
    errno = error;
    return -1;
  }
  if (fault == Fault::kShort) return call(std::min<size_t>(size, 1));
  if (fault == Fault::kEof) return 0;
  return call(size);
}

}  // namespace

extern "C" {
int __real_connect(int fd, const struct sockaddr* address, socklen_t length);
int __real_accept4(int fd, struct sockaddr* address, socklen_t* length, int flags);
ssize_t __real_recv(int fd, void* buffer, size_t size, int flags);
ssize_t __real_send(int fd, const void* buffer, size_t size, int flags);
int __real_close(int fd);

// The first socket the library connects while active is the one under test.
int __wrap_connect(int fd, const struct sockaddr* address, socklen_t length) {
  if (!injector.active || (injector.descriptor >= 0 && fd != injector.descriptor)) {
    return __real_connect(fd, address, length);
  }
  injector.descriptor = fd;
  if (const int error = ErrnoOf(Next("connect"))) {
    errno = error;
    return -1;
  }
  return __real_connect(fd, address, length);
}

int __wrap_accept4(int fd, struct sockaddr* address, socklen_t* length, int flags) {
  if (!injector.active || fd != injector.listener) return __real_accept4(fd, address, length, flags);
  if (const int error = ErrnoOf(Next("accept"))) {
    errno = error;
    return -1;
  }
  const int accepted = __real_accept4(fd, address, length, flags);
  injector.descriptor = accepted;
  return accepted;
}

ssize_t __wrap_recv(int fd, void* buffer, size_t size, int flags) {
  return Transfer("recv", fd, size, [&](size_t n) { return __real_recv(fd, buffer, n, flags); });
}

ssize_t __wrap_send(int fd, const void* buffer, size_t size, int flags) {
  return Transfer("send", fd, size, [&](size_t n) { return __real_send(fd, buffer, n, flags); });
}

// A failed close still closes, as Linux does: nothing leaks.
int __wrap_close(int fd) {
  if (!injector.active || fd < 0 || fd != injector.descriptor) return __real_close(fd);
  injector.descriptor = -1;
  const int error = ErrnoOf(Next("close"));
  const int result = __real_close(fd);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return result;
}
}

namespace Ostrel {
namespace Core {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const Fault kFaults[] = {Fault::kEintr, Fault::kEconnreset, Fault::kEpipe, Fault::kShort, Fault::kEof};

const char* NameOf(Fault fault) {
  switch (fault) {
    case Fault::kEintr:
      return "EINTR";
    case Fault::kEconnreset:
      return "ECONNRESET";
    case Fault::kEpipe:
      return "EPIPE";
    case Fault::kShort:
      return "1-byte short count";
    case Fault::kEof:
      return "end of stream";
    default:
      return "none";
  }
}

std::size_t OpenDescriptors() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

std::vector<byte> Pattern(std::size_t size, unsigned seed) {
  std::vector<byte> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<byte>(i * 29 + seed);
  return data;
}

const std::vector<byte> kToSocket = Pattern(3000, 5);    // what the peer sends, read by the socket
const std::vector<byte> kFromSocket = Pattern(2500, 9);  // what the socket writes

// What one life of the socket under test gave.
struct Life {
  int thrown = 0;  // errno of an IOException, or 0
  ioSize written = 0;
  ioSize read = 0;
  bool readWhole = false;      // the bytes read are the peer's, from the start
  std::vector<byte> received;  // what the peer got
  std::vector<Testing::LogLine> lines;

  std::vector<std::string> Texts(google::LogSeverity severity) const {
    std::vector<std::string> texts;
    for (const auto& l : lines) {
      if (l.severity != severity) continue;
      std::string t = l.text;
      while (!t.empty() && t.back() == '\n') t.pop_back();
      texts.push_back(t);
    }
    return texts;
  }
};

// Writes, then reads, on the socket under test; the peer (a real descriptor)
// has sent kToSocket already. Drops the socket, then drains the peer.
void Converse(boost::intrusive_ptr<IByteDataInputOutput> socket, int peer, Life& life) {
  life.written = socket->Write(kFromSocket.data(), kFromSocket.size());
  std::vector<byte> buffer(kToSocket.size(), 0);
  life.read = socket->Read(buffer.data(), buffer.size());
  life.readWhole = buffer == kToSocket;
  socket.reset();
  byte chunk[8192];
  ssize_t n;
  while ((n = __real_recv(peer, chunk, sizeof chunk, 0)) > 0) life.received.insert(life.received.end(), chunk, chunk + n);
}

void SendAll(int fd, const std::vector<byte>& data) {
  ASSERT_EQ(static_cast<ssize_t>(data.size()), __real_send(fd, data.data(), data.size(), MSG_NOSIGNAL));
}

// The socket under test is made by Connect; the peer by a plain listener.
Life ConnectingLife(const std::string& family) {
  const auto listener = SocketListener::Create(family);
  Life life;
  Testing::LogCapture log;
  injector.active = true;
  try {
    auto socket = DataInputOutputSocket::Connect(listener->GetAddress());
    injector.active = false;  // the peer's accept is not under test
    auto peer = listener->Accept();
    const int fd = dynamic_cast<DataInputOutputSocket&>(*peer).GetSocketHandle();
    SendAll(fd, kToSocket);
    injector.active = true;
    Converse(std::move(socket), fd, life);
  } catch (const IOException& e) {
    life.thrown = *boost::get_error_info<TagSystemErrorCode>(e);
  }
  injector.active = false;
  life.lines = log.Lines();
  return life;
}

// The socket under test is made by a listener's Accept; the peer connects
// with the real calls.
Life AcceptingLife(const std::string& family) {
  const auto listener = SocketListener::Create(family);
  Life life;
  auto peer = DataInputOutputSocket::Connect(listener->GetAddress());
  const int fd = dynamic_cast<DataInputOutputSocket&>(*peer).GetSocketHandle();
  SendAll(fd, kToSocket);
  Testing::LogCapture log;
  injector.listener = listener->GetSocketHandle();
  injector.active = true;
  try {
    Converse(listener->Accept(), fd, life);
  } catch (const IOException& e) {
    life.thrown = *boost::get_error_info<TagSystemErrorCode>(e);
  }
  injector.active = false;
  life.lines = log.Lines();
  return life;
}

// How a fault at one kind of call ends: ridden over (the life as a clean
// one), thrown out of Connect or Accept, or a transfer that stops.
enum class Outcome { kRiddenOver, kThrown, kStopped, kNotApplicable };

Outcome Expected(const std::string& call, Fault fault) {
  const bool count = fault == Fault::kShort || fault == Fault::kEof;
  if (call == "connect" || call == "accept" || call == "close") {
    if (count) return Outcome::kNotApplicable;  // no count to cut short
    if (call == "close" || fault == Fault::kEintr) return Outcome::kRiddenOver;
    // A peer that left while queued is skipped; the next one is still there.
    if (call == "accept" && fault == Fault::kEconnreset) return Outcome::kRiddenOver;
    return Outcome::kThrown;
  }
  return fault == Fault::kEintr || fault == Fault::kShort ? Outcome::kRiddenOver : Outcome::kStopped;
}

int pointsRun = 0;

void InjectEverywhere(const std::function<Life(const std::string&)>& live, const std::string& family,
                      const std::vector<std::string>& cleanCalls) {
  injector = Injector();
  const Life clean = live(family);
  ASSERT_THAT(injector.trace, ElementsAreArray(cleanCalls));
  ASSERT_EQ(0, clean.thrown);
  ASSERT_EQ(kFromSocket.size(), clean.written);
  ASSERT_EQ(kToSocket.size(), clean.read);
  ASSERT_TRUE(clean.readWhole);
  ASSERT_EQ(kFromSocket, clean.received);

  for (int n = 1; n <= static_cast<int>(cleanCalls.size()); ++n) {
    const std::string& call = cleanCalls[static_cast<std::size_t>(n - 1)];
    for (const Fault fault : kFaults) {
      const Outcome outcome = Expected(call, fault);
      if (outcome == Outcome::kNotApplicable) continue;
      SCOPED_TRACE(family + ": " + NameOf(fault) + " on call " + std::to_string(n) + " (" + call + ")");
      const std::size_t descriptors = OpenDescriptors();
      injector = Injector();
      injector.failAt = n;
      injector.fault = fault;
      const Life life = live(family);
      ++pointsRun;
      EXPECT_EQ(descriptors, OpenDescriptors());
      const int error = ErrnoOf(fault);
      const std::string text = error != 0 ? std::strerror(error) : "";
      const std::vector<std::string> errors = life.Texts(google::GLOG_ERROR);
      const std::vector<std::string> warnings = life.Texts(google::GLOG_WARNING);
      switch (outcome) {
        case Outcome::kThrown:
          EXPECT_EQ(error, life.thrown);
          EXPECT_EQ(0u, life.written);
          EXPECT_THAT(life.received, IsEmpty());
          break;
        case Outcome::kRiddenOver:
          EXPECT_EQ(0, life.thrown);
          EXPECT_EQ(kFromSocket.size(), life.written);
          EXPECT_EQ(kToSocket.size(), life.read);
          EXPECT_TRUE(life.readWhole);
          EXPECT_EQ(kFromSocket, life.received);
          if (call == "close") {
            EXPECT_THAT(warnings, ElementsAre("Failed to close descriptor of a socket"));
          } else if (fault == Fault::kEintr && (call == "recv" || call == "send")) {
            const std::string prefix = call == "recv" ? "Receive" : "Send";
            EXPECT_THAT(errors, ElementsAre(prefix + " failed, errno == 4, descrption:" + text));
          } else {
            EXPECT_THAT(errors, IsEmpty());
          }
          break;
        case Outcome::kStopped:
          EXPECT_EQ(0, life.thrown);
          // The Default protocol does not count a failed call; the other
          // direction is not affected.
          if (call == "send") {
            EXPECT_EQ(0u, life.written);
            EXPECT_THAT(life.received, IsEmpty());
            EXPECT_EQ(kToSocket.size(), life.read);
          } else {
            EXPECT_EQ(0u, life.read);
            EXPECT_EQ(kFromSocket, life.received);
          }
          if (fault == Fault::kEof) {
            EXPECT_THAT(errors, IsEmpty());
            EXPECT_THAT(warnings, ElementsAre(call == "recv" ? "The recv syscall returned end of stream. The peer has "
                                                               "closed the connection, or the read was cancelled."
                                                             : "The send syscall sent nothing. Giving up."));
          } else if (call == "recv") {
            EXPECT_THAT(errors, ElementsAre("Receive failed, errno == " + std::to_string(error) + ", descrption:" + text,
                                            "The recv syscall failed, reason: " + text));
          } else {
            EXPECT_THAT(errors, ElementsAre("Send failed, errno == " + std::to_string(error) + ", descrption:" + text));
          }
          break;
        case Outcome::kNotApplicable:
          break;
      }
    }
  }
}

std::vector<std::string> Families(const Testing::TempDir& dir) {
  return {"unix:" + dir.File("s"), "tcp://127.0.0.1:0"};
}

TEST(SocketFaultInjectionTest, EveryCallOfAConnectedSocketFailedInTurn) {
  Testing::TempDir dir;
  for (const std::string& family : Families(dir)) {
    InjectEverywhere(ConnectingLife, family, {"connect", "send", "recv", "close"});
  }
}

TEST(SocketFaultInjectionTest, EveryCallOfAnAcceptedSocketFailedInTurn) {
  Testing::TempDir dir;
  for (const std::string& family : Families(dir)) {
    InjectEverywhere(AcceptingLife, family, {"accept", "send", "recv", "close"});
  }
}

class Report : public ::testing::Environment {
 public:
  void TearDown() override {
    std::cout << "socket fault injection: " << pointsRun << " injection points run" << std::endl;
  }
};

const auto* const kReport = ::testing::AddGlobalTestEnvironment(new Report);

}  // namespace
}  // namespace Core
}  // namespace Ostrel
