// Every system call of a socket's life failed in turn, with each of EINTR,
// ECONNRESET, EPIPE, a 1-byte short count and end of stream, through the
// wrapped calls of SyscallFaults: connect or accept4, then send (Write) or
// sendmsg (WritePieces, as a channel sends), recvmsg and close of the socket
// under test. Its peer moves bytes with the real calls. What the socket must
// do at each point is a row of a table: what it threw, the bytes that moved
// each way and its error and warning lines.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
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

#include "BytePattern.h"
#include "ErrorItems.h"
#include "SyscallFaults.h"
#include "TestSupport.h"

namespace Ostrel {
namespace Core {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Testing::Fault;
using Testing::OpenDescriptors;
using Testing::Payload;
using Testing::SyscallFaults;

const Fault kEintr = Fault::Errno(EINTR);
const Fault kReset = Fault::Errno(ECONNRESET);
const Fault kEpipe = Fault::Errno(EPIPE);
const Fault kShort = Fault::ShortCount();
const Fault kEof = Fault::EndOfFile();
const Fault kFaults[] = {kEintr, kReset, kEpipe, kShort, kEof};

const std::vector<byte> kToSocket = Payload(5, 0, 3000);    // what the peer sends, read by the socket
const std::vector<byte> kFromSocket = Payload(9, 0, 2500);  // what the socket writes

// What one life of the socket under test gave.
struct Life {
  std::string address;  // the listener's
  int thrown = 0;       // errno of an IOException, or 0
  ioSize written = 0;
  ioSize read = 0;
  ioSize readAgreeing = 0;     // of the bytes read, those that are the peer's, from the start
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
  life.readAgreeing = static_cast<ioSize>(std::mismatch(buffer.begin(), buffer.end(), kToSocket.begin()).first -
                                          buffer.begin());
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
  life.address = listener->GetAddress();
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
  life.address = listener->GetAddress();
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

// One injection point: the call named `call` of a clean life fails with
// `fault`, and what the socket must do then.
struct Point {
  const char* call;
  Fault fault;
  int thrownErrno;  // of the IOException out of Connect or Accept; 0 when none
  ioSize out;       // counted by the socket's write, and what the peer got of kFromSocket
  ioSize in;        // counted by the socket's Read, and how much of kToSocket the buffer holds
  std::vector<std::string> errors;  // {address}: the listener's
  std::vector<std::string> warnings;
};

// Every call appears once in a life, so the call's name and the fault are the key.
const std::vector<Point>& Points() {
  static const std::vector<Point> points = [] {
    const ioSize out = kFromSocket.size();
    const ioSize in = kToSocket.size();
    const std::string closeFailed = "Failed to close descriptor of a socket";
    std::vector<Point> p = {
        {"connect", kEintr, 0, out, in, {}, {}},
        {"connect", kReset, ECONNRESET, 0, 0, {"Failed to connect the socket {address}: Connection reset by peer"}, {}},
        {"connect", kEpipe, EPIPE, 0, 0, {"Failed to connect the socket {address}: Broken pipe"}, {}},

        {"accept", kEintr, 0, out, in, {}, {}},
        // A peer that left while queued is skipped; the next one is still there.
        {"accept", kReset, 0, out, in, {}, {}},
        {"accept", kEpipe, EPIPE, 0, 0, {"Failed to accept a connection on {address}: Broken pipe"}, {}},

        // The Default protocol does not count a failed call; the other
        // direction is not affected.
        {"recvmsg", kEintr, 0, out, in, {"Receive failed, errno == 4, descrption:Interrupted system call"}, {}},
        {"recvmsg", kReset, 0, out, 0,
         {"Receive failed, errno == 104, descrption:Connection reset by peer",
          "The recv syscall failed, reason: Connection reset by peer"},
         {}},
        {"recvmsg", kEpipe, 0, out, 0,
         {"Receive failed, errno == 32, descrption:Broken pipe", "The recv syscall failed, reason: Broken pipe"},
         {}},
        {"recvmsg", kShort, 0, out, in, {}, {}},
        {"recvmsg", kEof, 0, out, 0, {},
         {"The recv syscall returned end of stream. The peer has closed the connection, or the read was cancelled."}},

        {"close", kEintr, 0, out, in, {}, {closeFailed}},
        {"close", kReset, 0, out, in, {}, {closeFailed}},
        {"close", kEpipe, 0, out, in, {}, {closeFailed}},
    };
    // Write's send and WritePieces's sendmsg fail alike, and as recvmsg does.
    for (const char* send : {"send", "sendmsg"}) {
      p.push_back({send, kEintr, 0, out, in, {"Send failed, errno == 4, descrption:Interrupted system call"}, {}});
      p.push_back({send, kReset, 0, 0, in, {"Send failed, errno == 104, descrption:Connection reset by peer"}, {}});
      p.push_back({send, kEpipe, 0, 0, in, {"Send failed, errno == 32, descrption:Broken pipe"}, {}});
      p.push_back({send, kShort, 0, out, in, {}, {}});
      p.push_back({send, kEof, 0, 0, in, {}, {"The send syscall sent nothing. Giving up."}});
    }
    return p;
  }();
  return points;
}

std::string Filled(std::string line, const std::string& address) {
  const std::string mark = "{address}";
  const std::size_t at = line.find(mark);
  if (at != std::string::npos) line.replace(at, mark.size(), address);
  return line;
}

int pointsRun = 0;

void InjectEverywhere(const LifeOf& live, const std::string& family, const std::vector<std::string>& cleanCalls) {
  const std::string name = std::string(writer == Writer::kPieces ? "WritePieces, " : "Write, ") + family;

  // The table holds every fault at every call of this life, but the counts
  // that connect, accept and close do not have.
  std::set<std::string> expected;
  std::multiset<std::string> listed;
  for (const std::string& call : cleanCalls) {
    const bool counts = call != "connect" && call != "accept" && call != "close";
    for (const Fault& fault : kFaults) {
      if (counts || fault.kind == Fault::Kind::kErrno) expected.insert(call + ": " + fault.Name());
    }
    for (const Point& p : Points()) {
      if (p.call == call) listed.insert(call + ": " + p.fault.Name());
    }
  }
  EXPECT_THAT(listed, ElementsAreArray(expected)) << name << ": the table misses or repeats a point";

  {
    SyscallFaults faults;
    const Life clean = live(family, faults);
    ASSERT_THAT(faults.Trace(), ElementsAreArray(cleanCalls));
    ASSERT_EQ(0, clean.thrown);
    ASSERT_EQ(kFromSocket.size(), clean.written);
    ASSERT_EQ(kToSocket.size(), clean.read);
    ASSERT_EQ(kToSocket.size(), clean.readAgreeing);
    ASSERT_EQ(kFromSocket, clean.received);
  }
  for (int n = 1; n <= static_cast<int>(cleanCalls.size()); ++n) {
    const std::string& call = cleanCalls[static_cast<std::size_t>(n - 1)];
    for (const Point& p : Points()) {
      if (p.call != call) continue;
      SCOPED_TRACE(name + ": " + p.fault.Name() + " on call " + std::to_string(n) + " (" + call + ")");
      const std::size_t descriptors = OpenDescriptors();
      SyscallFaults faults(n, p.fault);
      const Life life = live(family, faults);
      ++pointsRun;
      EXPECT_EQ(descriptors, OpenDescriptors());
      EXPECT_EQ(p.thrownErrno, life.thrown);
      EXPECT_EQ(p.out, life.written);
      EXPECT_EQ(std::vector<byte>(kFromSocket.begin(), kFromSocket.begin() + static_cast<long>(p.out)), life.received);
      EXPECT_EQ(p.in, life.read);
      EXPECT_EQ(p.in, life.readAgreeing) << "the bytes read are the peer's, from the start";
      std::vector<std::string> errors;
      for (const std::string& line : p.errors) errors.push_back(Filled(line, life.address));
      EXPECT_THAT(life.Texts(google::GLOG_ERROR), ElementsAreArray(errors));
      EXPECT_THAT(life.Texts(google::GLOG_WARNING), ElementsAreArray(p.warnings));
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
  const std::vector<byte> payload = Payload(11, 0, 100);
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
