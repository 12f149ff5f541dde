// Every system call of a socket's life failed in turn, with each of EINTR,
// ECONNRESET, EPIPE, a 1-byte short count and end of stream, through the
// wrapped calls of SyscallFaults: connect or accept4, then send (Write) or
// sendmsg (WritePieces, as a channel sends), recvmsg and close of the socket
// under test. Its peer moves bytes with the real calls.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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

#include <Ostrel/CommunicationChannel.h>
#include <Ostrel/DataInputOutputSocket.h>
#include <Ostrel/Exceptions.h>
#include <Ostrel/MessageFraming.h>
#include <Ostrel/SocketAddress.h>
#include <Ostrel/SocketListener.h>

#include "ErrorItems.h"
#include "SyscallFaults.h"
#include "TestSupport.h"

namespace Ostrel {
namespace Core {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Testing::Fault;
using Testing::OpenDescriptors;
using Testing::SyscallFaults;

const Fault kFaults[] = {Fault::Errno(EINTR), Fault::Errno(ECONNRESET), Fault::Errno(EPIPE), Fault::ShortCount(),
                         Fault::EndOfFile()};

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

// How the socket under test writes kFromSocket: one Write, or WritePieces of
// an 8-byte head and the rest.
enum class Writer { kWrite, kPieces };
Writer writer = Writer::kWrite;

// Writes, then reads, on the socket under test; the peer (a real descriptor)
// has sent kToSocket already. Drops the socket, then drains the peer.
void Converse(boost::intrusive_ptr<IByteDataInputOutput> socket, int peer, Life& life) {
  if (writer == Writer::kWrite) {
    life.written = socket->Write(kFromSocket.data(), kFromSocket.size());
  } else {
    const ioSize body = dynamic_cast<DataInputOutputSocket&>(*socket).WritePieces(kFromSocket.data(), 8,
                                                                                  kFromSocket.data() + 8,
                                                                                  kFromSocket.size() - 8);
    // Only a whole head lets a byte of the body count.
    life.written = body == 0 ? 0 : body + 8;
  }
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

// The socket under test is made by Connect; its peer by a listener, unwatched.
Life ConnectingLife(const std::string& family, SyscallFaults& faults) {
  const auto listener = SocketListener::Create(family);
  Life life;
  Testing::LogCapture log;
  faults.WatchConnects();
  try {
    auto socket = DataInputOutputSocket::Connect(listener->GetAddress());
    auto peer = listener->Accept();
    const int fd = dynamic_cast<DataInputOutputSocket&>(*peer).GetSocketHandle();
    SendAll(fd, kToSocket);
    Converse(std::move(socket), fd, life);
  } catch (const IOException& e) {
    life.thrown = *boost::get_error_info<TagSystemErrorCode>(e);
  }
  faults.StopWatching();
  life.lines = log.Lines();
  return life;
}

// The socket under test is made by a listener's Accept; its peer connects
// before the listener is watched.
Life AcceptingLife(const std::string& family, SyscallFaults& faults) {
  const auto listener = SocketListener::Create(family);
  Life life;
  auto peer = DataInputOutputSocket::Connect(listener->GetAddress());
  const int fd = dynamic_cast<DataInputOutputSocket&>(*peer).GetSocketHandle();
  SendAll(fd, kToSocket);
  Testing::LogCapture log;
  faults.WatchDescriptor(listener->GetSocketHandle());
  try {
    Converse(listener->Accept(), fd, life);
  } catch (const IOException& e) {
    life.thrown = *boost::get_error_info<TagSystemErrorCode>(e);
  }
  faults.StopWatching();
  life.lines = log.Lines();
  return life;
}

typedef std::function<Life(const std::string&, SyscallFaults&)> LifeOf;

// How a fault at one kind of call ends: ridden over (the life as a clean
// one), thrown out of Connect or Accept, or a transfer that stops.
enum class Outcome { kRiddenOver, kThrown, kStopped, kNotApplicable };

Outcome Expected(const std::string& call, const Fault& fault) {
  const bool count = fault.kind != Fault::Kind::kErrno;
  const bool interrupted = fault.kind == Fault::Kind::kErrno && fault.error == EINTR;
  if (call == "connect" || call == "accept" || call == "close") {
    if (count) return Outcome::kNotApplicable;  // no count to cut short
    if (call == "close" || interrupted) return Outcome::kRiddenOver;
    // A peer that left while queued is skipped; the next one is still there.
    if (call == "accept" && fault.error == ECONNRESET) return Outcome::kRiddenOver;
    return Outcome::kThrown;
  }
  return interrupted || fault.kind == Fault::Kind::kShortCount ? Outcome::kRiddenOver : Outcome::kStopped;
}

int pointsRun = 0;

void InjectEverywhere(const LifeOf& live, const std::string& family, const std::vector<std::string>& cleanCalls) {
  {
    SyscallFaults faults;
    const Life clean = live(family, faults);
    ASSERT_THAT(faults.Trace(), ElementsAreArray(cleanCalls));
    ASSERT_EQ(0, clean.thrown);
    ASSERT_EQ(kFromSocket.size(), clean.written);
    ASSERT_EQ(kToSocket.size(), clean.read);
    ASSERT_TRUE(clean.readWhole);
    ASSERT_EQ(kFromSocket, clean.received);
  }
  for (int n = 1; n <= static_cast<int>(cleanCalls.size()); ++n) {
    const std::string& call = cleanCalls[static_cast<std::size_t>(n - 1)];
    for (const Fault& fault : kFaults) {
      const Outcome outcome = Expected(call, fault);
      if (outcome == Outcome::kNotApplicable) continue;
      SCOPED_TRACE(std::string(writer == Writer::kPieces ? "WritePieces, " : "Write, ") + family + ": " + fault.Name() + " on call " + std::to_string(n) + " (" + call + ")");
      const std::size_t descriptors = OpenDescriptors();
      SyscallFaults faults(n, fault);
      const Life life = live(family, faults);
      ++pointsRun;
      EXPECT_EQ(descriptors, OpenDescriptors());
      const int error = fault.kind == Fault::Kind::kErrno ? fault.error : 0;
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
          } else if (error == EINTR && call != "connect" && call != "accept") {
            const std::string prefix = call == "recvmsg" ? "Receive" : "Send";
            EXPECT_THAT(errors, ElementsAre(prefix + " failed, errno == 4, descrption:" + text));
          } else {
            EXPECT_THAT(errors, IsEmpty());
          }
          break;
        case Outcome::kStopped:
          EXPECT_EQ(0, life.thrown);
          // The Default protocol does not count a failed call; the other
          // direction is not affected.
          if (call != "recvmsg") {
            EXPECT_EQ(0u, life.written);
            EXPECT_THAT(life.received, IsEmpty());
            EXPECT_EQ(kToSocket.size(), life.read);
          } else {
            EXPECT_EQ(0u, life.read);
            EXPECT_EQ(kFromSocket, life.received);
          }
          if (fault.kind == Fault::Kind::kEndOfFile) {
            EXPECT_THAT(errors, IsEmpty());
            EXPECT_THAT(warnings, ElementsAre(call == "recvmsg" ? "The recv syscall returned end of stream. The peer has "
                                                               "closed the connection, or the read was cancelled."
                                                             : "The send syscall sent nothing. Giving up."));
          } else if (call == "recvmsg") {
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

// Each life twice: writing with Write, then with WritePieces.
void InjectWithEachWriter(const LifeOf& live, const char* opening) {
  Testing::TempDir dir;
  for (const std::string& family : Families(dir)) {
    writer = Writer::kWrite;
    InjectEverywhere(live, family, {opening, "send", "recvmsg", "close"});
    writer = Writer::kPieces;
    InjectEverywhere(live, family, {opening, "sendmsg", "recvmsg", "close"});
  }
}

TEST(SocketFaultInjectionTest, EveryCallOfAConnectedSocketFailedInTurn) {
  InjectWithEachWriter(ConnectingLife, "connect");
}

TEST(SocketFaultInjectionTest, EveryCallOfAnAcceptedSocketFailedInTurn) {
  InjectWithEachWriter(AcceptingLife, "accept");
}

// What a channel over a socket costs in system calls: a message is one
// sendmsg, and small messages that arrived together are taken by one recvmsg.
TEST(SocketFaultInjectionTest, AChannelSendsAMessageInOneCallAndReadsSmallOnesTogether) {
  Testing::TempDir dir;
  const auto listener = SocketListener::Create("unix:" + dir.File("s"));
  SyscallFaults faults;
  faults.WatchConnects();
  auto socket = DataInputOutputSocket::Connect(listener->GetAddress());
  auto peer = listener->Accept();
  const int fd = dynamic_cast<DataInputOutputSocket&>(*peer).GetSocketHandle();
  // Unthreaded: the harness is used from one thread.
  auto channel = CommunicationChannel::Create(socket, socket, false);
  const std::vector<byte> payload = Pattern(100, 11);
  constexpr int kMessages = 10;
  std::vector<byte> frames;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(payload.size(), channel->Write(payload.data(), payload.size()));
    byte length[kMessageLengthSize];
    EncodeMessageLength(payload.size(), length);
    frames.insert(frames.end(), length, length + kMessageLengthSize);
    frames.insert(frames.end(), payload.begin(), payload.end());
  }
  SendAll(fd, frames);
  for (int i = 0; i < kMessages; ++i) {
    std::vector<byte> got(payload.size());
    ASSERT_EQ(payload.size(), channel->ReadHeader());
    ASSERT_EQ(payload.size(), channel->Read(got.data(), got.size()));
    EXPECT_EQ(payload, got);
  }
  faults.StopWatching();
  std::vector<std::string> expected = {"connect"};
  expected.insert(expected.end(), kMessages, "sendmsg");
  expected.push_back("recvmsg");
  EXPECT_THAT(faults.Trace(), ElementsAreArray(expected));
  std::vector<byte> received(frames.size());
  ASSERT_EQ(static_cast<ssize_t>(received.size()), __real_recv(fd, received.data(), received.size(), MSG_WAITALL));
  EXPECT_EQ(frames, received);
}

ino_t InodeOf(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// A foreign program's listener on `path`, which holds no lock file: bound,
// listening, and left to the caller to close and remove.
int ForeignListener(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// The probe of an existing socket file decides whether it may be replaced:
// whatever happens around that probe, a live listener's file stays.
TEST(SocketFaultInjectionTest, TheProbeOfAnExistingSocketFileNeverCostsALiveListenerItsFile) {
  Testing::TempDir dir;
  {
    // Another listener of ours cannot: the first holds the lock file.
    SCOPED_TRACE("a foreign program takes the path of a stale socket right after the probe");
    const std::string path = dir.File("raced");
    Testing::MakeStaleSocket(path);
    int other = -1;
    SyscallFaults faults;
    faults.WatchConnects();
    faults.AfterConnect([&] {
      ::unlink(path.c_str());
      other = ForeignListener(path);
    });
    const auto e = Testing::CatchAs<IOException>([&] { SocketListener::Create("unix:" + path); });
    faults.StopWatching();
    ASSERT_LE(0, other);
    ASSERT_TRUE(e);
    EXPECT_EQ("Refusing to replace a file that is not a stale socket", *boost::get_error_info<TagDescription>(*e));
    EXPECT_NE(0u, InodeOf(path));
    auto connecting = DataInputOutputSocket::Connect("unix:" + path);
    const int accepted = ::accept4(other, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_LE(0, accepted);
    ::close(accepted);
    ::close(other);
    ::unlink(path.c_str());
  }
  {
    SCOPED_TRACE("a live listener of ours, with its probe to be interrupted: the lock refuses first");
    const std::string path = dir.File("live");
    auto live = SocketListener::Create("unix:" + path);
    const ino_t before = InodeOf(path);
    SyscallFaults faults(1, Fault::Errno(EINTR));
    faults.WatchConnects();
    const auto e = Testing::CatchAs<IOException>([&] { SocketListener::Create("unix:" + path); });
    faults.StopWatching();
    ASSERT_TRUE(e);
    EXPECT_EQ(EADDRINUSE, *boost::get_error_info<TagSystemErrorCode>(*e));
    EXPECT_EQ(before, InodeOf(path));
    // Its lock file refused the path: the live listener was not even probed.
    EXPECT_THAT(faults.Trace(), IsEmpty());
  }
  // The listeners took their files along, and nothing of the binding folders is left.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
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
