// Socket streams and listeners in one process: the address text form, a
// transfer over each family, connect failures and their items, Cancel of a
// pending Read and of a pending Accept, and the socket file's safety rules.

#include <dirent.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Ostrel/CommunicationChannel.h>
#include <Ostrel/DataInputOutputSocket.h>
#include <Ostrel/Exceptions.h>
#include <Ostrel/Protocols/ByteDataOutputRawProtocol.h>
#include <Ostrel/SocketAddress.h>
#include <Ostrel/SocketListener.h>

#include "CommunicationChannelDoubles.h"
#include "ErrorItems.h"
#include "TestSupport.h"

namespace Ostrel {
namespace Core {
namespace {

using Testing::CatchAs;
using Testing::FolderEntries;
using Testing::Watchdog;
using Testing::ItemsOf;
using Testing::TempDir;
using ::testing::HasSubstr;

typedef boost::intrusive_ptr<IByteDataInputOutput> SocketPtr;
typedef SocketAddress::Family Family;

// `size` bytes of a stream tagged `seed`.
std::vector<byte> Pattern(std::size_t size, unsigned seed) { return Testing::Payload(seed, 0, size); }

// ---------------------------------------------------------------------------
// The text form

struct GoodAddress {
  const char* text;
  Family family;
  // For an abstract name this is the name without its `@`, and for the tcp and tls forms it is
  // empty.
  const char* path;
  const char* host;
  // Both ends of the range, 0 and 65535, are among the cases. The unix and shm forms have no port
  // and give 0.
  std::uint16_t port;
};

TEST(SocketAddress, ParsesEveryFormAndGivesTheSameTextBack) {
  const GoodAddress cases[] = {
      {"unix:/tmp/a.sock", Family::kUnixPath, "/tmp/a.sock", "", 0},
      {"unix:relative/s", Family::kUnixPath, "relative/s", "", 0},
      {"unix:@name", Family::kUnixAbstract, "name", "", 0},
      {"unix:@with/slash", Family::kUnixAbstract, "with/slash", "", 0},
      {"tcp://127.0.0.1:7000", Family::kTcp, "", "127.0.0.1", 7000},
      {"tcp://localhost:0", Family::kTcp, "", "localhost", 0},
      {"tcp://host-1.example_x.org:65535", Family::kTcp, "", "host-1.example_x.org", 65535},
      {"tcp://[::1]:80", Family::kTcp, "", "::1", 80},
      {"tcp://[fe80::1%eth0]:80", Family::kTcp, "", "fe80::1%eth0", 80},
      {"tcp://[::ffff:1.2.3.4]:1", Family::kTcp, "", "::ffff:1.2.3.4", 1},
      {"tcp://:9000", Family::kTcp, "", "", 9000},
      {"tls://render-3.example.org:7443", Family::kTls, "", "render-3.example.org", 7443},
      {"tls://[::1]:7443", Family::kTls, "", "::1", 7443},
      {"tls://:0", Family::kTls, "", "", 0},
      {"shm:/run/user/1000/frames", Family::kShmPath, "/run/user/1000/frames", "", 0},
      {"shm:@frames", Family::kShmAbstract, "frames", "", 0},
  };
  for (const GoodAddress& c : cases) {
    SCOPED_TRACE(c.text);
    const SocketAddress address = SocketAddress::Parse(c.text);
    EXPECT_EQ(c.family, address.family);
    EXPECT_EQ(c.path, address.path);
    EXPECT_EQ(c.host, address.host);
    EXPECT_EQ(c.port, address.port);
    // The text must come back byte for byte, so ToString has to restore what Parse took off: the
    // brackets of an IPv6 literal and the `@` of an abstract name.
    EXPECT_EQ(c.text, address.ToString());
    EXPECT_TRUE(IsSocketAddress(c.text));
  }
}

TEST(SocketAddress, EachSchemeRunsOverItsPlainSocket) {
  const struct {
    const char* text;
    const char* plain;
  } cases[] = {
      {"tls://h:1", "tcp://h:1"},     {"shm:/p", "unix:/p"},     {"shm:@n", "unix:@n"},
      {"tcp://[::1]:2", "tcp://[::1]:2"}, {"unix:/p", "unix:/p"}, {"unix:@n", "unix:@n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Plain changes only the scheme: tls becomes tcp and shm becomes unix, with the rest kept. An
    // address that is already plain comes back as it was.
    EXPECT_EQ(c.plain, SocketAddress::Parse(c.text).Plain().ToString());
  }
}

TEST(SocketAddress, MalformedTextsThrowNamingTheFault) {
  const std::string longest(SocketAddress::kMaxUnixPathLength, 'p');
  // A path of exactly the longest length is still accepted. The cases below add one `p` to the
  // same string, which makes 108 bytes, and expect a refusal.
  EXPECT_EQ(longest, SocketAddress::Parse("unix:" + longest).path);
  const struct {
    // This is a std::string and not a char pointer so that a text can hold a NUL: `unix:/a`, the
    // NUL and `b` make the 9 bytes given in that case.
    std::string text;
    // Only a part of the message is compared. Where the text holds an unprintable byte, the part
    // also covers its escaped form, such as \x1b, so that no raw control byte reaches a log. An
    // unbracketed ::1:80 has a case of its own because it is a valid IPv6 literal as a whole,
    // which leaves unclear where the port would begin.
    const char* fault;
  } cases[] = {
      {"", "must begin with unix:, tcp://, tls:// or shm:"},
      {"/tmp/fifo", "must begin with unix:, tcp://, tls:// or shm:"},
      {"UNIX:/x", "must begin with unix:, tcp://, tls:// or shm:"},
      {"tcp:/host:1", "must begin with unix:, tcp://, tls:// or shm:"},
      {"udp://host:1", "must begin with unix:, tcp://, tls:// or shm:"},
      {"unix:", "the path is empty"},
      {"unix:@", "the abstract name is empty"},
      {"unix:" + longest + "p", "the path is longer than 107 bytes"},
      {"unix:@" + longest + "p", "the abstract name is longer than 107 bytes"},
      {std::string("unix:/a\0b", 9), "'unix:/a\\x00b': the path holds a NUL byte"},
      {"tcp://h\x1b[2J:1", "'tcp://h\\x1b[2J:1': the host 'h\\x1b[2J' holds"},
      {"tcp://", "the port is missing"},
      {"tcp://host", "the port is missing"},
      {"tcp://host:", "the port is missing"},
      {"tcp://host:65536", "the port '65536' is not a number"},
      {"tcp://host:123456", "the port '123456' is not a number"},
      {"tcp://host:-1", "the port '-1' is not a number"},
      {"tcp://host:+1", "the port '+1' is not a number"},
      {"tls://host", "the port is missing (tls://host:port)"},
      {"tls://::1:80", "an IPv6 literal must be in brackets (tls://[::1]:port)"},
      {"shm:", "the path is empty"},
      {"shm:@", "the abstract name is empty"},
      {"tcp://host: 1", "the port ' 1' is not a number"},
      {"tcp://host:1/path", "the port '1/path' is not a number"},
      {"tcp://host:0x10", "the port '0x10' is not a number"},
      {"tcp://::1:80", "an IPv6 literal must be in brackets"},
      {"tcp://[::1]", "the port is missing after ']'"},
      {"tcp://[::1]80", "the port is missing after ']'"},
      {"tcp://[::1:80", "has no ']'"},
      {"tcp://[]:80", "is not an IPv6 literal"},
      {"tcp://[1.2.3.4]:80", "is not an IPv6 literal"},
      {"tcp://[nothost]:80", "is not an IPv6 literal"},
      {"tcp://ho st:80", "holds a character a host name cannot"},
      {"tcp://user@host:80", "holds a character a host name cannot"},
      {"tcp://a/b:80", "holds a character a host name cannot"},
      {"tcp://" + std::string(254, 'h') + ":80", "the host name is longer than 253 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      SocketAddress::Parse(c.text);
      // This is reached only when Parse accepts the text, and the loop then goes on, so one run
      // reports every text that was wrongly accepted.
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.fault));
      EXPECT_THAT(e.what(), HasSubstr("socket address '"));
    }
  }
}

TEST(SocketAddress, IsSocketAddressLooksAtThePrefixOnly) {
  // The bare prefix counts although Parse refuses it for its empty path: this function tells a
  // socket address from a file name and does not check the rest.
  EXPECT_TRUE(IsSocketAddress("unix:"));
  EXPECT_TRUE(IsSocketAddress("tcp://"));
  EXPECT_FALSE(IsSocketAddress("tcp:/x"));
  // The prefix must stand at the very start, so a file path that merely contains one remains a
  // file path.
  EXPECT_FALSE(IsSocketAddress("/tmp/unix:x"));
  EXPECT_FALSE(IsSocketAddress("./tcp://x"));
  EXPECT_FALSE(IsSocketAddress(""));
}

// ---------------------------------------------------------------------------
// Transfers

// The addresses of each family a test runs over, made fresh in `dir`.
std::vector<std::string> Addresses(const TempDir& dir) {
  // The process id keeps runs at the same time apart in the abstract namespace, and port 0 leaves
  // the choice of a free port to the kernel.
  std::vector<std::string> addresses = {"unix:" + dir.File("s"),
                                        "unix:@ostrel-test-" + std::to_string(::getpid()), "tcp://:0",
                                        "tcp://127.0.0.1:0", "tcp://localhost:0"};
  // IPv6 loopback, where the machine has it.
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  // Without IPv6 support the list is one address shorter, and the tests that loop over it still
  // run.
  if (probe >= 0) {
    ::close(probe);
    addresses.push_back("tcp://[::1]:0");
  }
  return addresses;
}

// Calls `body` with a fresh listener on each address of Addresses.
template <class Body>
void OverEveryFamily(Body body) {
  // The folder outlives each listener, which goes at the end of its pass, so the listener can
  // still remove its socket file.
  TempDir dir;
  for (const std::string& address : Addresses(dir)) {
    SCOPED_TRACE(address);
    auto listener = SocketListener::Create(address);
    // A failed ASSERT inside `body` returns from that call only, so the remaining families are
    // still tried. The listener is lent for the call and must not be kept.
    body(address, *listener);
  }
}

// A connected pair over `listener`: the connecting end first.
std::pair<SocketPtr, SocketPtr> Pair(SocketListener& listener) {
  // Accept has no time limit here. If Connect fails, nothing arrives to end the wait, which is why
  // tests that use this should hold a Watchdog.
  auto connecting = std::async(std::launch::async, [&] { return DataInputOutputSocket::Connect(listener.GetAddress()); });
  SocketPtr accepted = listener.Accept();
  // get() rethrows what Connect threw, so a failed connect ends the calling test with its own
  // message.
  return {connecting.get(), accepted};
}

TEST(Socket, MovesLargeBuffersBothWaysOverEveryFamily) {
  Watchdog watchdog(60);
  OverEveryFamily([&](const std::string& address, SocketListener& listener) {
    if (SocketAddress::Parse(address).family == Family::kTcp) {
      // The listener must report the port it was given: a peer cannot connect to the 0 that was
      // asked for.
      EXPECT_NE(0, SocketAddress::Parse(listener.GetAddress()).port);
    } else {
      EXPECT_EQ(address, listener.GetAddress());
    }
    auto ends = Pair(listener);
    ASSERT_TRUE(ends.first && ends.second);
    // Both directions at once: neither side may wait for the other to read.
    const std::vector<byte> there = Pattern(4 << 20, 1), back = Pattern(3 << 20, 2);
    // The directions are tried one after the other, each with its Write on a second thread. 4 MiB
    // is more than the socket buffers usually hold, so a Write on this thread could wait forever
    // for a Read that comes after it.
    auto writer = std::async(std::launch::async, [&] { return ends.first->Write(there.data(), there.size()); });
    std::vector<byte> got(there.size());
    EXPECT_EQ(there.size(), ends.second->Read(got.data(), got.size()));
    EXPECT_EQ(there.size(), writer.get());
    EXPECT_TRUE(got == there);
    writer = std::async(std::launch::async, [&] { return ends.second->Write(back.data(), back.size()); });
    // The buffer shrinks to 3 MiB and is zeroed, so bytes left from the first transfer cannot pass
    // for the second.
    got.assign(back.size(), 0);
    EXPECT_EQ(back.size(), ends.first->Read(got.data(), got.size()));
    EXPECT_EQ(back.size(), writer.get());
    EXPECT_TRUE(got == back);
  });
}

TEST(Socket, EndOfStreamIsAShortReadAndAGoneReaderAFailedWrite) {
  Watchdog watchdog(60);
  OverEveryFamily([&](const std::string&, SocketListener& listener) {
    auto ends = Pair(listener);
    const std::vector<byte> data = Pattern(100, 3);
    ASSERT_EQ(100u, ends.first->Write(data.data(), data.size()));
    ends.first.reset();
    std::vector<byte> got(300);
    // ReadRaw is used because it tells success apart from the count, while Read gives the count
    // alone.
    auto* raw = dynamic_cast<IByteDataInputEx*>(ends.second.get());
    ioSize done = 0;
    // The 100 bytes sent before the close are still delivered. The request for 300 then meets the
    // end of the stream, so it returns false with `done` at 100.
    EXPECT_FALSE(raw->ReadRaw(got.data(), got.size(), &done));
    EXPECT_EQ(100u, done);
    // The peer has gone: sooner or later a write fails, and no SIGPIPE ends
    // the test.
    ioSize sent = 0;
    // Over TCP the first write after the peer's close can still succeed, as the local kernel
    // learns of it only from the reply. The loop stops at the first write that does not take all
    // 100 bytes, and gives up after 100 tries.
    for (int i = 0; i < 100 && (sent = ends.second->Write(data.data(), data.size())) == data.size(); ++i) {
    }
    EXPECT_EQ(0u, sent);
    // MSG_NOSIGNAL did it: the process's disposition is untouched.
    struct sigaction current;
    // A null new action makes sigaction only read the current one.
    ASSERT_EQ(0, ::sigaction(SIGPIPE, nullptr, &current));
    EXPECT_EQ(SIG_DFL, current.sa_handler);
  });
}

TEST(Socket, ConnectFailuresCarryTheAddressAndErrno) {
  TempDir dir;
  // A TCP port nobody listens on: one a listener had, given back.
  std::string closedPort;
  {
    // The listener goes at the end of this block, which frees the port the kernel chose.
    // Connecting to it is then refused at once.
    auto listener = SocketListener::Create("tcp://127.0.0.1:0");
    closedPort = listener->GetAddress();
  }
  const struct {
    std::string address;
    // A missing socket file is found while looking up the path, hence ENOENT. An abstract name has
    // no file to miss, so one that nobody holds gives ECONNREFUSED, like a closed port.
    int error;
  } cases[] = {
      {"unix:" + dir.File("none"), ENOENT},
      {"unix:@ostrel-nobody-listens-" + std::to_string(::getpid()), ECONNREFUSED},
      {closedPort, ECONNREFUSED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto e = CatchAs<IOException>([&] { DataInputOutputSocket::Connect(c.address); });
    ASSERT_TRUE(e);
    EXPECT_EQ("TagFilename TagDescription TagSystemErrorCode TagDetails TagCallStack", ItemsOf(*e));
    EXPECT_EQ(c.address, *boost::get_error_info<TagFilename>(*e));
    EXPECT_EQ("Failed to connect socket", *boost::get_error_info<TagDescription>(*e));
    EXPECT_EQ(c.error, *boost::get_error_info<TagSystemErrorCode>(*e));
    EXPECT_EQ(std::strerror(c.error), *boost::get_error_info<TagDetails>(*e));
  }
  // The port is missing, so the text is refused by the parser with another exception type, before
  // any connect could fail.
  EXPECT_THROW(DataInputOutputSocket::Connect("tcp://nohost"), std::invalid_argument);
  // The `.invalid` top-level domain is reserved and never resolves, so this does not depend on
  // which names the network knows.
  const auto unresolved = CatchAs<IOException>([&] { DataInputOutputSocket::Connect("tcp://no-such-host.invalid:1"); });
  ASSERT_TRUE(unresolved);
  EXPECT_EQ("Failed to resolve host", *boost::get_error_info<TagDescription>(*unresolved));
}

int IntOption(const SocketPtr& socket, int level, int name) {
  // The start value of -1 makes a failed getsockopt show up in the caller's comparison too.
  int value = -1;
  socklen_t length = sizeof value;
  const int fd = dynamic_cast<DataInputOutputSocket&>(*socket).GetSocketHandle();
  EXPECT_EQ(0, ::getsockopt(fd, level, name, &value, &length));
  return value;
}

TEST(Socket, ConnectAndAcceptSetTheTcpOptions) {
  SocketOptions custom;
  // Each custom value differs from its default in the table below, 7 against 30 or 5 against 3, so
  // an option that was never applied cannot pass.
  custom.keepAliveIdle = std::chrono::seconds(7);
  custom.keepAliveInterval = std::chrono::seconds(2);
  custom.keepAliveCount = 5;
  custom.userTimeout = std::chrono::milliseconds(12345);
  custom.noDelay = false;
  SocketOptions off;
  off.keepAlive = false;
  off.userTimeout = std::chrono::milliseconds(0);
  const struct {
    const char* name;
    SocketOptions options;
    int keepAlive, idle, interval, count, userTimeout, noDelay;
  } cases[] = {
      {"defaults", SocketOptions(), 1, 30, 10, 3, 60000, 1},
      {"custom", custom, 1, 7, 2, 5, 12345, 0},
      {"off", off, 0, -2, -2, -2, 0, 1},  // -2: the kernel's own, not looked at
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same options go to the listener and to Connect, because each side sets up its own
    // socket: the accepted end takes them from the listener.
    auto listener = SocketListener::Create("tcp://127.0.0.1:0", c.options);
    auto connecting =
        std::async(std::launch::async, [&] { return DataInputOutputSocket::Connect(listener->GetAddress(), c.options); });
    SocketPtr accepted = listener->Accept();
    const SocketPtr connected = connecting.get();
    for (const SocketPtr& end : {connected, accepted}) {
      // The kernel may report an enabled flag as any nonzero number, so it is reduced to 1 or 0
      // before the comparison.
      EXPECT_EQ(c.keepAlive, IntOption(end, SOL_SOCKET, SO_KEEPALIVE) != 0 ? 1 : 0);
      if (c.idle != -2) {
        EXPECT_EQ(c.idle, IntOption(end, IPPROTO_TCP, TCP_KEEPIDLE));
        EXPECT_EQ(c.interval, IntOption(end, IPPROTO_TCP, TCP_KEEPINTVL));
        EXPECT_EQ(c.count, IntOption(end, IPPROTO_TCP, TCP_KEEPCNT));
      }
      // This is checked even with keep-alive off: the timeout is an option of its own, and 0 must
      // read back as 0.
      EXPECT_EQ(c.userTimeout, IntOption(end, IPPROTO_TCP, TCP_USER_TIMEOUT));
      EXPECT_EQ(c.noDelay, IntOption(end, IPPROTO_TCP, TCP_NODELAY) != 0 ? 1 : 0);
    }
  }
}

// ---------------------------------------------------------------------------
// Cancel

TEST(Socket, CancelEndsAReadPendingOnAnotherThread) {
  Watchdog watchdog(60);
  OverEveryFamily([&](const std::string&, SocketListener& listener) {
    auto ends = Pair(listener);
    // The promise shows only that the thread runs, not that it is inside Read already, so Cancel
    // may come before, during or after the start of the Read.
    std::promise<void> started;
    auto reader = std::async(std::launch::async, [&] {
      started.set_value();
      byte one;
      return ends.second->Read(&one, 1);
    });
    started.get_future().wait();
    // However the Read and the Cancel meet, the Read ends: the peer stays
    // alive and silent.
    ends.second->Cancel();
    EXPECT_EQ(0u, reader.get());
    byte one;
    // Cancel lasts: a later Read returns 0 at once and does not wait for the silent peer.
    EXPECT_EQ(0u, ends.second->Read(&one, 1));
    // Writing still works after the read side was cancelled.
    EXPECT_EQ(1u, ends.second->Write(&one, 1));
    EXPECT_EQ(1u, ends.first->Read(&one, 1));
  });
}

TEST(Socket, AChannelOverASilentLivePeerIsDestroyedPromptly) {
  Watchdog watchdog(60);
  OverEveryFamily([&](const std::string&, SocketListener& listener) {
    auto ends = Pair(listener);
    // The same socket serves as input and output. `ends.second` keeps a reference to it, so
    // destroying the channel does not close it and the pending Read has to be ended some other
    // way.
    boost::intrusive_ptr<IDataChannel> channel = CommunicationChannel::Create(ends.second, ends.second, true);
    // A message out over the channel proves it runs; the peer then says nothing.
    const std::vector<byte> data = Pattern(10, 4);
    ASSERT_EQ(10u, channel->Write(data.data(), data.size()));
    // The peer reads the raw stream, where the channel has added 8 bytes of its own to the 10
    // written, so 18 arrive.
    std::vector<byte> got(18);
    ASSERT_EQ(18u, ends.first->Read(got.data(), got.size()));
    channel.reset();  // joins the reader thread, pending in a Read: the watchdog catches a hang
    SUCCEED();
  });
}

// Both ends of a socketpair, the first driven by hand.
struct PairOfOne {
  // This is a plain descriptor that the struct closes itself, so the struct must not be copied:
  // two copies would close the same number twice.
  int peer = -1;
  SocketPtr socket;
  PairOfOne() {
    int ends[2];
    // Both ends stay in this process, so a test can send exact bytes with system calls and see
    // what the class makes of them.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
    peer = ends[0];
    socket = DataInputOutputSocket::Create(ends[1]);
  }
  ~PairOfOne() { ::close(peer); }
};

TEST(Socket, ReadsTakeTheBytesReadAheadFirstWhateverTheirSizes) {
  Watchdog watchdog(60);
  // Around the read-ahead's size, a request it covers, one it covers in part,
  // and ones past it.
  const ioSize ahead = DataInputOutputSocket::kReadAheadSize;
  // The order matters as much as the sizes. After the first read of 1, the small ones can be
  // served from bytes already taken, while those of `ahead` or more cannot come from the buffer
  // alone and must join its rest with new bytes.
  const std::vector<ioSize> sizes = {1, 7, 8, 4096, 3, ahead - 1, ahead, ahead + 1, 1, 4 * ahead, 100000, 5};
  ioSize total = 0;
  for (const ioSize size : sizes) total += size;
  PairOfOne pair;
  const std::vector<byte> sent = Pattern(static_cast<std::size_t>(total), 6);
  // The total is far more than a socket buffer usually holds, so the sending has to run beside the
  // reads.
  auto writer = std::async(std::launch::async, [&] {
    // In two bursts: what is read ahead comes from one arrival or from two.
    const std::size_t half = sent.size() / 2;
    return ::send(pair.peer, sent.data(), half, MSG_NOSIGNAL) == static_cast<ssize_t>(half) &&
           ::send(pair.peer, sent.data() + half, sent.size() - half, MSG_NOSIGNAL) ==
               static_cast<ssize_t>(sent.size() - half);
  });
  auto& raw = dynamic_cast<IByteDataInputEx&>(*pair.socket);
  std::vector<byte> got;
  for (const ioSize size : sizes) {
    SCOPED_TRACE("a read of " + std::to_string(size) + " after " + std::to_string(got.size()));
    // One byte more than the request is filled with 0xee as a guard: a read of 7 gets a buffer of
    // 8, whose last byte must be unchanged.
    std::vector<byte> piece(static_cast<std::size_t>(size) + 1, 0xee);
    ioSize done = 0;
    ASSERT_TRUE(raw.ReadRaw(piece.data(), size, &done));
    ASSERT_EQ(size, done);
    EXPECT_EQ(0xee, piece.back()) << "written past the request";
    // The guard byte is left out, so `got` holds the stream alone and can be compared with `sent`
    // as a whole.
    got.insert(got.end(), piece.begin(), piece.end() - 1);
  }
  EXPECT_TRUE(writer.get());
  EXPECT_TRUE(got == sent);
  // Nothing more was taken than sent: the stream ends where the peer did.
  ::shutdown(pair.peer, SHUT_WR);
  // After the shutdown a further read must find the end at once. A byte here would mean that some
  // were delivered twice.
  byte one;
  EXPECT_EQ(0u, pair.socket->Read(&one, 1));
}

TEST(Socket, CancelFailsReadsThatBytesReadAheadWouldServe) {
  PairOfOne pair;
  const std::vector<byte> sent = Pattern(100, 7);
  // 100 bytes fit in the socket buffer, so this send finishes without a reader and needs no second
  // thread.
  ASSERT_EQ(100, ::send(pair.peer, sent.data(), sent.size(), MSG_NOSIGNAL));
  byte first[10];
  ASSERT_EQ(10u, pair.socket->Read(first, sizeof first));  // the other 90 are read ahead
  pair.socket->Cancel();
  byte rest[90];
  // The 99 is neither a right nor a likely answer, so the check below proves that ReadRaw wrote 0
  // even though it failed.
  ioSize done = 99;
  EXPECT_FALSE(dynamic_cast<IByteDataInputEx&>(*pair.socket).ReadRaw(rest, sizeof rest, &done));
  EXPECT_EQ(0u, done);
}

TEST(Socket, WritePiecesSendsHeadThenBodyWithEveryOutputProtocol) {
  Watchdog watchdog(60);
  // An 8-byte head and a 3 MiB body, one after the other.
  const std::vector<byte> both = Pattern(8 + (3 << 20), 8);
  const byte* const head = both.data();
  const byte* const body = both.data() + 8;
  const ioSize bodySize = both.size() - 8;
  for (const bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "Raw protocol" : "Default protocol");
    PairOfOne pair;
    auto& socket = dynamic_cast<DataInputOutputSocket&>(*pair.socket);
    if (raw) {
      std::unique_ptr<IByteDataOutputProtocol> protocol(new ByteDataOutputRawProtocol);
      // The protocol gets its output first, since the pointer is empty once it has been moved into
      // the socket.
      protocol->SetByteDataOutput(&socket);
      socket.SetProtocol(std::move(protocol));
    }
    auto reader = std::async(std::launch::async, [&] {
      std::vector<byte> got(both.size());
      std::size_t at = 0;
      ssize_t n;
      // recv gives 0 after the shutdown below and a negative value on an error, so the loop ends
      // even when fewer bytes arrive than expected.
      while (at < got.size() && (n = ::recv(pair.peer, got.data() + at, got.size() - at, 0)) > 0) {
        at += static_cast<std::size_t>(n);
      }
      // Cutting the buffer to what really came makes a short transfer compare as unequal by its
      // size.
      got.resize(at);
      return got;
    });
    // The result counts the body alone: the 8 bytes of the head are sent but not included.
    EXPECT_EQ(bodySize, socket.WritePieces(head, 8, body, bodySize));
    ::shutdown(socket.GetSocketHandle(), SHUT_WR);
    EXPECT_TRUE(reader.get() == both);
  }
}

TEST(SocketListener, CancelEndsAPendingAcceptWhichReturnsNull) {
  Watchdog watchdog(60);
  OverEveryFamily([&](const std::string&, SocketListener& listener) {
    // As in the test of a pending Read, this only shows that the thread has started. Accept must
    // return null whether Cancel comes before it or during it.
    std::promise<void> started;
    auto accepting = std::async(std::launch::async, [&] {
      started.set_value();
      return listener.Accept();
    });
    started.get_future().wait();
    listener.Cancel();
    EXPECT_FALSE(accepting.get());
    EXPECT_FALSE(listener.Accept());  // and every later one, at once
  });
}

// ---------------------------------------------------------------------------
// The socket file

TEST(SocketListener, TheSocketFileIsPrivateAndGoesWithTheListener) {
  TempDir dir;
  const std::string path = dir.File("private");
  {
    auto listener = SocketListener::Create("unix:" + path);
    struct stat status;
    ASSERT_EQ(0, ::lstat(path.c_str(), &status));
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // The mask 07777 takes in the set-id and sticky bits as well, so none of those may be set
    // either.
    EXPECT_EQ(0600u, status.st_mode & 07777);
    // Nothing of the binding folder is left beside it, only the lock file.
    EXPECT_THAT(FolderEntries(dir.path()), ::testing::UnorderedElementsAre("private", "private.lock"));
    // A forked child dropping its copy leaves the files to the parent.
    Testing::ChildProcess child([&] {
      // The child holds a copy of the listener made by the fork, and destroying that copy must not
      // remove files that the parent still uses.
      listener.reset();
      return 0;
    });
    EXPECT_EQ(0, child.ExitCode());
    EXPECT_THAT(FolderEntries(dir.path()), ::testing::UnorderedElementsAre("private", "private.lock"));
  }
  struct stat status;
  // The listener went at the end of the block above, and both its socket and its lock file must be
  // gone with it.
  EXPECT_NE(0, ::lstat(path.c_str(), &status));
  EXPECT_TRUE(FolderEntries(dir.path()).empty());
}

TEST(SocketListener, ReplacesAStaleSocketButRefusesAnyOtherFile) {
  TempDir dir;
  // A stale socket: bound, then its owner gone without removing it.
  const std::string stale = dir.File("stale");
  Testing::MakeStaleSocket(stale);
  auto replaced = SocketListener::Create("unix:" + stale);
  // A working pair shows that the new listener really serves this path, and that not merely the
  // file was replaced.
  auto ends = Pair(*replaced);
  EXPECT_TRUE(ends.first && ends.second);

  const std::string regular = dir.File("regular");
  std::ofstream(regular) << "keep me";
  const std::string folder = dir.File("folder");
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
  const struct {
    std::string path;
    // What is no socket at all gives EEXIST. The path `stale` gives EADDRINUSE, because `replaced`
    // now listens there and the file is no longer stale.
    int error;
  } refused[] = {{regular, EEXIST}, {folder, EEXIST}, {stale, EADDRINUSE}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    const auto e = CatchAs<IOException>([&] { SocketListener::Create("unix:" + c.path); });
    ASSERT_TRUE(e);
    EXPECT_EQ("Refusing to replace a file that is not a stale socket", *boost::get_error_info<TagDescription>(*e));
    EXPECT_EQ(c.error, *boost::get_error_info<TagSystemErrorCode>(*e));
    EXPECT_EQ("unix:" + c.path, *boost::get_error_info<TagFilename>(*e));
  }
  std::string kept;
  std::getline(std::ifstream(regular), kept);
  // The refusal must come before the file is touched: a listener that removed or emptied it first
  // would still throw, but the text would be gone.
  EXPECT_EQ("keep me", kept);
  // The live listener's file is still in place and still answers.
  auto again = Pair(*replaced);
  EXPECT_TRUE(again.first && again.second);
}

TEST(SocketListener, ALiveSocketWithAFullBacklogIsRefusedWithoutWaiting) {
  TempDir dir;
  const std::string address = "unix:" + dir.File("busy");
  SocketOptions options;
  // The smallest backlog makes the queue fill after very few connects. The listener is then alive
  // but cannot answer a new one.
  options.backlog = 0;
  auto live = SocketListener::Create(address, options);
  // Nobody accepts: fill the queue until a connect has to wait.
  std::vector<SocketPtr> queued;
  // 16 is only an upper bound. `queued` holds on to each connected socket, and the loop ends at
  // the first connect that throws.
  for (int i = 0; i < 16; ++i) {
    if (CatchAs<IOException>([&] {
          queued.push_back(DataInputOutputSocket::Connect(address, std::chrono::milliseconds(100)));
        })) {
      break;
    }
  }
  // In a child, so that a probe that blocks is ended by the alarm, not by the
  // test's watchdog.
  Testing::ChildProcess second([&] {
    ::alarm(10);
    const auto e = CatchAs<IOException>([&] { SocketListener::Create(address); });
    // The null check comes first, because a Create that succeeded leaves no exception to look
    // into. Any result but EADDRINUSE ends the child with 2.
    return e && *boost::get_error_info<TagSystemErrorCode>(*e) == EADDRINUSE ? 0 : 2;
  });
  EXPECT_EQ(0, second.ExitCode());
  struct stat status;
  // The refused attempt must also leave the socket file of the live listener in its place.
  EXPECT_EQ(0, ::lstat(dir.File("busy").c_str(), &status));
}

TEST(Socket, AConnectTimeoutEndsTheWaitForAFullBacklog) {
  TempDir dir;
  for (const std::string& address : {"unix:" + dir.File("full"), std::string("tcp://127.0.0.1:0")}) {
    SCOPED_TRACE(address);
    SocketOptions options;
    options.backlog = 0;
    auto listener = SocketListener::Create(address, options);
    // Nobody accepts: the queue fills after a peer or two, and the next
    // connect waits until the timeout.
    std::vector<SocketPtr> queued;
    bool timedOut = false;
    // The loop ends at the first timeout. If all 16 connects went through, `timedOut` stays false
    // and the check after the loop fails.
    for (int i = 0; i < 16 && !timedOut; ++i) {
      const auto e = CatchAs<IOException>([&] {
        queued.push_back(DataInputOutputSocket::Connect(listener->GetAddress(), std::chrono::milliseconds(200)));
      });
      if (e) {
        timedOut = true;
        EXPECT_EQ(ETIMEDOUT, *boost::get_error_info<TagSystemErrorCode>(*e));
        // For TCP this is the address with the port the kernel chose, not the text with port 0
        // from the loop.
        EXPECT_EQ(listener->GetAddress(), *boost::get_error_info<TagFilename>(*e));
      }
    }
    EXPECT_TRUE(timedOut);
  }
}

// ---------------------------------------------------------------------------
// Peers of another user. The children switch to nobody, which needs root.

const uid_t kNobody = 65534;

// Connects as nobody and returns what the peer sent, "<eof>" for end of
// stream, or "<errno N>" when the connect failed.
int ConnectAsNobody(const std::string& address, int report) {
  // The group is changed while the process is still root, because after setuid it would no longer
  // be allowed to.
  if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 10;
  std::string outcome;
  try {
    SocketPtr socket = DataInputOutputSocket::Connect(address);
    byte one = 0;
    // An accepted connection that is closed without a byte gives `<eof>`, which sets a refusal by
    // the listener apart from a connect that failed.
    outcome = socket->Read(&one, 1) == 1 ? std::string(1, static_cast<char>(one)) : "<eof>";
  } catch (const IOException& e) {
    // A socket file that the user may not write to gives EACCES, so the text becomes `<errno 13>`.
    outcome = "<errno " + std::to_string(*boost::get_error_info<TagSystemErrorCode>(e)) + ">";
  }
  return ::write(report, outcome.data(), outcome.size()) == static_cast<ssize_t>(outcome.size()) ? 0 : 11;
}

std::string ReadAll(int fd) {
  std::string text;
  char chunk[64];
  // The end comes only when every copy of the pipe's write end is closed, in all processes. One
  // copy left open would keep the caller waiting here.
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
  return text;
}

TEST(SocketListener, RefusesAPeerOfAnotherUserAndWaitsForTheNext) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to nobody needs root";
  Watchdog watchdog(60);
  TempDir dir;
  // Nobody must be able to pass through the folder, otherwise the open socket inside could not be
  // reached and the folder, not the file's mode, would decide the first case.
  ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
  const struct {
    std::string address;
    bool allowOtherUsers;
    const char* nobodySees;
  } cases[] = {
      // The file's mode keeps nobody out before the listener sees a peer.
      {"unix:" + dir.File("own"), false, "<errno 13>"},
      {"unix:" + dir.File("open"), true, "!"},
      // No file: the peer's credentials decide.
      {"unix:@ostrel-own-" + std::to_string(::getpid()), false, "<eof>"},
      {"unix:@ostrel-open-" + std::to_string(::getpid()), true, "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    SocketOptions options;
    options.allowOtherUsers = c.allowOtherUsers;
    auto listener = SocketListener::Create(c.address, options);
    if (c.allowOtherUsers && c.address.find('@') == std::string::npos) {
      // Connecting to a socket file needs write permission on it, which 0666 gives to nobody. The
      // substr(5) takes off `unix:` to leave the path.
      ASSERT_EQ(0, ::chmod(c.address.substr(5).c_str(), 0666));
    }
    // Nobody reports what it saw through one pipe; its exit closes the
    // other, which lets a peer of our own user connect.
    int nobodySaw[2], nobodyGone[2];
    // Both pipes are made before either fork. Nothing is written to `nobodyGone`: the closing of
    // its last write end is the signal.
    ASSERT_EQ(0, ::pipe(nobodySaw));
    ASSERT_EQ(0, ::pipe(nobodyGone));
    Testing::ChildProcess nobody([&] {
      ::close(nobodySaw[0]);
      ::close(nobodyGone[0]);
      return ConnectAsNobody(c.address, nobodySaw[1]);
    });
    ::close(nobodySaw[1]);
    // The write end of `nobodySaw` was closed just before this fork, so this child inherits no
    // copy that would keep the final ReadAll from ending.
    Testing::ChildProcess own([&] {
      ::close(nobodyGone[1]);
      // This returns once the first child has exited, which fixes the order: the peer of our own
      // user connects only after nobody has its outcome.
      ReadAll(nobodyGone[0]);
      SocketPtr socket = DataInputOutputSocket::Connect(c.address);
      const byte mark = '=';
      return socket->Write(&mark, 1) == 1 ? 0 : 12;
    });
    ::close(nobodyGone[0]);
    ::close(nobodyGone[1]);

    Testing::LogCapture log;
    SocketPtr first = listener->Accept();
    ASSERT_TRUE(first);
    if (c.allowOtherUsers) {
      // Nobody waits in its Read until this mark comes. Only then does it exit and let the other
      // child connect, so the second Accept has to follow the write.
      const byte mark = '!';
      ASSERT_EQ(1u, first->Write(&mark, 1));
      first = listener->Accept();
      ASSERT_TRUE(first);
    }
    // Refused or not, the first peer of our own user is the one handed out
    // last, and nobody has had its answer.
    byte got = 0;
    EXPECT_EQ(1u, first->Read(&got, 1));
    // The mark `=` is sent only by the child of our own user, so it proves which peer Accept
    // handed out.
    EXPECT_EQ('=', got);
    EXPECT_EQ(c.nobodySees, ReadAll(nobodySaw[0]));
    ::close(nobodySaw[0]);
    EXPECT_EQ(0, nobody.ExitCode());
    EXPECT_EQ(0, own.ExitCode());
    const std::vector<std::string> warnings = log.Texts(google::GLOG_WARNING);
    // Exactly one such warning is looked for, so a peer that is reported twice counts as wrong
    // too.
    const bool refused = std::count(warnings.begin(), warnings.end(),
                                    "Refused a peer of user 65534 on " + listener->GetAddress()) == 1;
    // Only the private abstract address expects the warning. With the private file the kernel
    // turned nobody away, so the listener had no peer to refuse.
    EXPECT_EQ(c.nobodySees == std::string("<eof>"), refused);
  }
}

}  // namespace
}  // namespace Core
}  // namespace Ostrel
