// Socket addresses passed as values, the one table of schemes, and who is at
// the other end: the peer's credentials and the same-user Connect, against
// listeners in forked children (one of them of another user, as root).

#include <grp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Ostrel/DataInputOutputSocket.h>
#include <Ostrel/Exceptions.h>
#include <Ostrel/SocketAddress.h>
#include <Ostrel/SocketListener.h>
#include <Ostrel/SocketOptions.h>

#include "CommunicationChannelDoubles.h"
#include "ErrorItems.h"
#include "TestSupport.h"

namespace Ostrel {
namespace Core {
namespace {

using Testing::CatchAs;
using Testing::ChildProcess;
using Testing::ItemsOf;
using Testing::LogCapture;
using Testing::TempDir;
using Testing::Watchdog;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

typedef boost::intrusive_ptr<IByteDataInputOutput> SocketPtr;
typedef SocketAddress::Family Family;

// The tests drop to this user id, and the expected texts below spell it out as 65534, so the
// number and those strings have to change together.
const uid_t kNobody = 65534;

bool HasIpv6Loopback() {
  // Only the making of an IPv6 socket is tried, nothing is bound. A negative descriptor makes the
  // callers leave out their [::1] case instead of failing on it.
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (probe < 0) return false;
  ::close(probe);
  return true;
}

std::optional<PeerCredentials> CredentialsOf(const SocketPtr& socket) {
  // The cast to a reference throws std::bad_cast for any other kind of stream, and `socket` must
  // not be null.
  return dynamic_cast<const DataInputOutputSocket&>(*socket).GetPeerCredentials();
}

// One byte from `socket`, or -1 at end of stream.
int ReadByte(const SocketPtr& socket) {
  byte one = 0;
  // The result is an int so that -1 stays apart from every byte value: a byte 0xff comes back as
  // 255, not as the end of the stream.
  return socket->Read(&one, 1) == 1 ? one : -1;
}

// The read end of a pipe a child writes one byte to once it listens.
class ReadySignal {
 public:
  ReadySignal() {
    // The object has to be made before the fork, so that both processes inherit both ends of the
    // pipe.
    if (::pipe(ends_) != 0) throw std::runtime_error("pipe");
  }
  ~ReadySignal() {
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  // In the child.
  void Tell() {
    // The value does not matter, as Await looks only at how many bytes arrived.
    const char one = 1;
    (void)!::write(ends_[1], &one, 1);
  }
  // In the parent: true once told, false when the child ended first.
  bool Await() {
    ::close(ends_[1]);
    // The parent's write end had to go first: while any write end is open, a read of the empty
    // pipe blocks, so a child that died early would hang the parent. The -1 keeps the destructor
    // from closing a descriptor number that may since have been given to something else.
    ends_[1] = -1;
    char one;
    return ::read(ends_[0], &one, 1) == 1;
  }

 private:
  int ends_[2];
};

// ---------------------------------------------------------------------------
// Addresses as values

TEST(SocketAddressValue, ListenersAndConnectsTakeTheValueAndGiveItBack) {
  Watchdog watchdog(60);
  TempDir dir;
  // Abstract names are not kept apart by a temporary folder, so the process id keeps two runs of
  // the test at the same time from asking for the same name.
  const std::string abstract = "unix:@ostrel-value-" + std::to_string(::getpid());
  const struct {
    std::string text;
    bool v6;
    // The bound host; null: the name resolves to either loopback.
    const char* host;
  } cases[] = {
      {"unix:" + dir.File("s"), false, ""},
      {abstract, false, ""},
      {"tcp://127.0.0.1:0", false, "127.0.0.1"},
      {"tcp://[::1]:0", true, "::1"},
      {"tcp://localhost:0", false, nullptr},
      {"tcp://:0", false, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.v6 && !HasIpv6Loopback()) continue;
    const SocketAddress asked = SocketAddress::Parse(c.text);
    auto listener = SocketListener::Create(asked, SocketOptions());
    const SocketAddress bound = listener->GetSocketAddress();
    EXPECT_EQ(listener->GetAddress(), bound.ToString());
    EXPECT_EQ(bound, SocketAddress::Parse(listener->GetAddress()));
    EXPECT_EQ(asked.family, bound.family);
    if (asked.family == Family::kTcp) {
      EXPECT_NE(0, bound.port);
      if (c.host != nullptr) {
        EXPECT_EQ(c.host, bound.host);
      } else {
        EXPECT_THAT(bound.host, ::testing::AnyOf("127.0.0.1", "::1"));
      }
    } else {
      EXPECT_EQ(asked, bound);
    }
    // Each overload that takes a value reaches it.
    int tryError = -1;
    // The lambdas hold references to `bound` and `tryError`, which live for one pass of the outer
    // loop, so they must be run within that pass. The -1 is no errno value, so a stored one would
    // show.
    const std::vector<std::function<SocketPtr()>> connects = {
        [&] { return DataInputOutputSocket::Connect(bound); },
        [&] { return DataInputOutputSocket::Connect(bound, std::chrono::milliseconds(5000)); },
        [&] { return DataInputOutputSocket::Connect(bound, SocketOptions()); },
        [&] { return DataInputOutputSocket::TryConnect(bound, SocketOptions(), &tryError); },
    };
    for (std::size_t i = 0; i < connects.size(); ++i) {
      SCOPED_TRACE("overload " + std::to_string(i));
      // Connect runs on its own thread so that Accept can wait for it here. An exception thrown by
      // Connect comes out of get() below.
      auto connecting = std::async(std::launch::async, connects[i]);
      const SocketPtr accepted = listener->Accept(std::chrono::milliseconds(10000));
      const SocketPtr connected = connecting.get();
      ASSERT_TRUE(accepted && connected);
      // The overloads send 1, 2, 3 and 4 in turn, so a byte that belongs to an earlier connection
      // would not match.
      const byte sent = static_cast<byte>(i + 1);
      ASSERT_EQ(1u, connected->Write(&sent, 1));
      EXPECT_EQ(sent, ReadByte(accepted));
    }
    EXPECT_EQ(-1, tryError) << "a TryConnect that connects stores no errno";
  }
}

TEST(SocketAddressValue, FailuresNameTheAddressInItsTextForm) {
  TempDir dir;
  SocketAddress nobody;
  nobody.family = Family::kUnixPath;
  nobody.path = dir.File("nobody");
  SocketAddress noFolder = nobody;
  // The folder itself does not exist, so the listener cannot make its file and reports ENOENT. For
  // `nobody` the folder exists and only the socket file is absent.
  noFolder.path = dir.File("missing/s");
  const struct {
    const char* what;
    std::function<void()> call;
    std::string address;
    const char* description;
    int error;
  } cases[] = {
      {"Connect", [&] { DataInputOutputSocket::Connect(nobody); }, "unix:" + nobody.path, "Failed to connect socket",
       ENOENT},
      {"Create", [&] { SocketListener::Create(noFolder); }, "unix:" + noFolder.path, "Failed to listen on socket",
       ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto e = CatchAs<IOException>(c.call);
    ASSERT_TRUE(e);
    // The whole list is compared, so an item that is added, dropped or moved fails here even when
    // the values below are right.
    EXPECT_EQ("TagFilename TagDescription TagSystemErrorCode TagDetails TagCallStack", ItemsOf(*e));
    EXPECT_EQ(c.address, *boost::get_error_info<TagFilename>(*e));
    EXPECT_EQ(c.description, *boost::get_error_info<TagDescription>(*e));
    EXPECT_EQ(c.error, *boost::get_error_info<TagSystemErrorCode>(*e));
  }
  int error = 0;
  // The same missing file that makes Connect throw gives a null pointer here, and the reason comes
  // back only through `error`.
  EXPECT_FALSE(DataInputOutputSocket::TryConnect(nobody, SocketOptions(), &error));
  EXPECT_EQ(ENOENT, error);
}

// A value made by hand reaches no system call that Parse would have kept it
// from: a long path would overflow sun_path.
TEST(SocketAddressValue, AHandMadeValueParseWouldRefuseIsRefusedAlike) {
  // The 200 and 108 byte paths are both past the limit of 107, the second by a single byte. The
  // name with a NUL is built with its length of 3, because a plain literal would end after the
  // `a`.
  const struct {
    Family family;
    std::string path;
    const char* fault;
  } cases[] = {
      {Family::kUnixPath, std::string(200, 'p'), "the path is longer than 107 bytes"},
      {Family::kUnixAbstract, std::string(108, 'a'), "the abstract name is longer than 107 bytes"},
      {Family::kUnixPath, "", "the path is empty"},
      {Family::kUnixAbstract, std::string("a\0b", 3), "'unix:@a\\x00b': the abstract name holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    SocketAddress address;
    address.family = c.family;
    address.path = c.path;
    // TryConnect is held to the same rule as the other two: a bad value throws
    // std::invalid_argument and is not reported as a failed connect.
    const std::vector<std::function<void()>> calls = {
        [&] { DataInputOutputSocket::Connect(address); },
        [&] { DataInputOutputSocket::TryConnect(address, SocketOptions(), nullptr); },
        [&] { SocketListener::Create(address); },
    };
    for (const auto& call : calls) {
      const auto e = CatchAs<std::invalid_argument>(call);
      ASSERT_TRUE(e);
      EXPECT_THAT(e->what(), HasSubstr(c.fault));
    }
  }
}

TEST(SocketSchemes, OneTableGivesThePrefixesTheFormsAndTheParseError) {
  const std::vector<SocketScheme>& schemes = SocketSchemes();
  ASSERT_EQ(4u, schemes.size());
  EXPECT_STREQ("unix:", schemes[0].prefix);
  EXPECT_STREQ("tcp://", schemes[1].prefix);
  EXPECT_STREQ("tls://", schemes[2].prefix);
  EXPECT_STREQ("shm:", schemes[3].prefix);
  // The order of the table shows in this text and in the parse error below, so moving a scheme
  // changes both messages.
  EXPECT_EQ("unix:/path, unix:@name, tcp://host:port, tls://host:port, shm:/path, shm:@name", SocketAddressForms());
  for (const SocketScheme& scheme : schemes) {
    SCOPED_TRACE(scheme.prefix);
    EXPECT_TRUE(IsSocketAddress(scheme.prefix));
    EXPECT_THAT(scheme.forms, ::testing::StartsWith(scheme.prefix));
  }
  try {
    // The text begins with `shm` but not with the whole prefix `shm:`, so it must not be taken for
    // a shared memory address.
    SocketAddress::Parse("shm+x:/y");
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("socket address 'shm+x:/y': it must begin with unix:, tcp://, tls:// or shm:", e.what());
  }
}

// ---------------------------------------------------------------------------
// The peer's credentials

TEST(SocketPeer, AUnixSocketTellsThePeersProcessAndUser) {
  Watchdog watchdog(60);
  TempDir dir;
  for (const std::string& address :
       {"unix:" + dir.File("peer"), "unix:@ostrel-peer-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(address);
    // This is read before the fork: getpid() inside the child would give the child's own id.
    const pid_t parent = ::getpid();
    ReadySignal ready;
    // The child listens and checks the end it accepted; the parent the one
    // it connected.
    ChildProcess child([&] {
      // The listener is made in the child, not before the fork, because Linux gives a connecting
      // end the credentials of the process that called listen.
      auto listener = SocketListener::Create(address);
      ready.Tell();
      const SocketPtr accepted = listener->Accept(std::chrono::milliseconds(20000));
      if (!accepted) return 2;
      const std::optional<PeerCredentials> peer = CredentialsOf(accepted);
      if (!peer) return 3;
      // Each check has its own exit code, so the number in a failed run names the step: 3 for no
      // credentials, 4 for wrong ones.
      if (peer->pid != parent || peer->uid != ::geteuid() || peer->gid != ::getegid()) return 4;
      return ReadByte(accepted) == -1 ? 0 : 5;
    });
    ASSERT_TRUE(ready.Await());
    SocketPtr connected = DataInputOutputSocket::Connect(address);
    const std::optional<PeerCredentials> peer = CredentialsOf(connected);
    ASSERT_TRUE(peer);
    EXPECT_EQ(child.pid(), peer->pid);
    EXPECT_EQ(::geteuid(), peer->uid);
    EXPECT_EQ(::getegid(), peer->gid);
    // Closing this end is what ends the child's ReadByte with -1. Without it the child would go on
    // waiting and would not exit with 0.
    connected.reset();
    EXPECT_EQ(0, child.ExitCode());
  }
  // A socketpair's ends were both made here.
  int ends[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
  const SocketPtr first = DataInputOutputSocket::Create(ends[0]);
  const SocketPtr second = DataInputOutputSocket::Create(ends[1]);
  for (const SocketPtr& end : {first, second}) {
    const std::optional<PeerCredentials> peer = CredentialsOf(end);
    ASSERT_TRUE(peer);
    EXPECT_EQ(::getpid(), peer->pid);
  }
}

TEST(SocketPeer, TcpTellsNoPeer) {
  Watchdog watchdog(60);
  std::vector<std::string> addresses = {"tcp://127.0.0.1:0"};
  // The second address is added only where an IPv6 socket can be made.
  if (HasIpv6Loopback()) addresses.push_back("tcp://[::1]:0");
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    auto listener = SocketListener::Create(address);
    auto connecting = std::async(std::launch::async, [&] { return DataInputOutputSocket::Connect(listener->GetAddress()); });
    const SocketPtr accepted = listener->Accept();
    const SocketPtr connected = connecting.get();
    EXPECT_FALSE(CredentialsOf(accepted));
    EXPECT_FALSE(CredentialsOf(connected));
  }
}

// ---------------------------------------------------------------------------
// The same-user Connect

SocketOptions SameUser() {
  SocketOptions options;
  options.requireSameUser = true;
  return options;
}

TEST(SocketPeer, SameUserConnectReachesOurOwnListenersAndIgnoresTcp) {
  Watchdog watchdog(60);
  TempDir dir;
  // The last element is an explicit std::string because all elements of the braced list must have
  // one type for the loop to deduce it.
  for (const std::string& address :
       {"unix:" + dir.File("own"), "unix:@ostrel-own-" + std::to_string(::getpid()), std::string("tcp://127.0.0.1:0")}) {
    SCOPED_TRACE(address);
    auto listener = SocketListener::Create(address);
    auto connecting = std::async(std::launch::async, [&] {
      // Over TCP there are no peer credentials to compare, as TcpTellsNoPeer shows, so the option
      // must let that connect through instead of refusing it.
      return DataInputOutputSocket::Connect(listener->GetSocketAddress(), SameUser());
    });
    const SocketPtr accepted = listener->Accept(std::chrono::milliseconds(10000));
    const SocketPtr connected = connecting.get();
    ASSERT_TRUE(accepted && connected);
    const byte sent = 42;
    ASSERT_EQ(1u, connected->Write(&sent, 1));
    EXPECT_EQ(42, ReadByte(accepted));
  }
}

TEST(SocketPeer, SameUserConnectRefusesAListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root";
  Watchdog watchdog(60);
  const std::string address = "unix:@ostrel-other-" + std::to_string(::getpid());
  // The three connects below, in order: each refused one must leave without
  // a byte, the plain one sends one.
  const int expected[] = {-1, -1, 'x'};
  ReadySignal ready;
  ChildProcess child([&] {
    // The user id goes last: once setuid has given up root, the calls that change the groups would
    // fail.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 10;
    SocketOptions anyone;
    // The test connects as user 0, which is another user to this listener, so the listener has to
    // admit it. Any refusal then comes from the connecting side.
    anyone.allowOtherUsers = true;
    auto listener = SocketListener::Create(address, anyone);
    ready.Tell();
    for (int i = 0; i < 3; ++i) {
      const SocketPtr accepted = listener->Accept(std::chrono::milliseconds(20000));
      if (!accepted) return 20 + i;
      // The exit code holds the step: 31 means that the second connection did not bring the
      // expected end of stream.
      if (ReadByte(accepted) != expected[i]) return 30 + i;
    }
    return 0;
  });
  ASSERT_TRUE(ready.Await());

  LogCapture log;
  // TryConnect throws here as well. It returns null for a missing socket, but a listener of the
  // wrong user is not an ordinary failed connect.
  const std::vector<std::function<void()>> refused = {
      [&] { DataInputOutputSocket::Connect(address, SameUser()); },
      [&] { DataInputOutputSocket::TryConnect(SocketAddress::Parse(address), SameUser(), nullptr); },
  };
  for (std::size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "Connect" : "TryConnect");
    const auto e = CatchAs<IOException>(refused[i]);
    ASSERT_TRUE(e) << "not refused";
    EXPECT_EQ("TagFilename TagDescription TagSystemErrorCode TagDetails TagCallStack", ItemsOf(*e));
    EXPECT_EQ(address, *boost::get_error_info<TagFilename>(*e));
    EXPECT_EQ("Refusing a listener of another user", *boost::get_error_info<TagDescription>(*e));
    EXPECT_EQ(EACCES, *boost::get_error_info<TagSystemErrorCode>(*e));
    EXPECT_EQ("it is served by user 65534, not by user 0", *boost::get_error_info<TagDetails>(*e));
    // The user id is attached besides the items that ItemsOf lists above, so it needs a check of
    // its own.
    ASSERT_TRUE(boost::get_error_info<TagPeerUser>(*e));
    EXPECT_EQ(kNobody, *boost::get_error_info<TagPeerUser>(*e));
  }
  const std::string line = "Refused the socket " + address + ": it is served by user 65534, not by user 0";
  // One warning is expected for each of the two refused connects, and none at error level.
  EXPECT_THAT(log.Texts(google::GLOG_WARNING), ElementsAre(line, line));
  EXPECT_THAT(log.Texts(google::GLOG_ERROR), ElementsAre());

  // Without the option the same listener is reached, as before.
  const SocketPtr plain = DataInputOutputSocket::Connect(address);
  const byte x = 'x';
  // This byte is the third value the child waits for. Its exit code of 0 then covers all three
  // connections, including the silence of the refused ones.
  ASSERT_EQ(1u, plain->Write(&x, 1));
  EXPECT_EQ(0, child.ExitCode());
}

}  // namespace
}  // namespace Core
}  // namespace Ostrel
