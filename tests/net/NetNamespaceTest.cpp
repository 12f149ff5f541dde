// The test hosts themselves, over plain POSIX sockets: both kinds of link
// carry a stream both ways, a partition stops it until lifted, and a test
// process killed outright leaves none of its processes behind.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "NetNamespace.h"
#include "TestSupport.h"

namespace Ostrel {
namespace Testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint16_t kPort = 7000;

// A descriptor closed at the end of its scope.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in Ipv4(const std::string& address, std::uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &where.sin_addr);
  return where;
}

// A listener on the first host's address, made inside its namespace.
Socket ListenInFirst(const HostPair& hosts) {
  InsideNamespace inside(hosts.first());
  Socket listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in where = Ipv4(HostPair::firstAddress(), kPort);
  if (bind(listener.fd(), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
      listen(listener.fd(), 4) != 0) {
    return Socket();
  }
  return listener;
}

// A connected socket, or none when the peer did not answer within `limit`.
Socket Connect(const std::string& address, std::chrono::milliseconds limit) {
  Socket peer(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const sockaddr_in where = Ipv4(address, kPort);
  if (connect(peer.fd(), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
    if (errno != EINPROGRESS) return Socket();
    pollfd ready{peer.fd(), POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    if (poll(&ready, 1, static_cast<int>(limit.count())) != 1 ||
        getsockopt(peer.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      return Socket();
    }
  }
  const int flags = fcntl(peer.fd(), F_GETFL);
  fcntl(peer.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return peer;
}

// Byte j of the stream tagged `seed`: a shifted or cut stream does not match.
char StreamByte(unsigned seed, std::uint64_t j) { return static_cast<char>((j * 131 + seed) % 251); }

bool SendStream(int fd, unsigned seed, std::uint64_t size) {
  std::vector<char> chunk(256 * 1024);
  for (std::uint64_t sent = 0; sent < size;) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - sent));
    for (std::size_t k = 0; k < count; ++k) chunk[k] = StreamByte(seed, sent + k);
    for (std::size_t done = 0; done < count;) {
      const ssize_t n = send(fd, chunk.data() + done, count - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    sent += count;
  }
  return true;
}

// True when exactly `size` bytes of the stream arrive, then end of stream.
bool ReceiveStream(int fd, unsigned seed, std::uint64_t size) {
  std::vector<char> chunk(256 * 1024);
  std::uint64_t taken = 0;
  for (;;) {
    const ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
    if (n < 0) return false;
    if (n == 0) return taken == size;
    for (ssize_t k = 0; k < n; ++k) {
      if (taken >= size || chunk[k] != StreamByte(seed, taken)) return false;
      ++taken;
    }
  }
}

class NetNamespaceLinkTest : public ::testing::TestWithParam<LinkKind> {};

// 64 MiB from the second host to the first and 1 MiB back, each checked byte
// for byte: the link neither loses, reorders nor stops a stream.
TEST_P(NetNamespaceLinkTest, CarriesAStreamBothWays) {
  constexpr std::uint64_t kThere = 64 << 20, kBack = 1 << 20;
  std::unique_ptr<HostPair> hosts;
  try {
    hosts = GetParam().make();
  } catch (const NetUnavailable& e) {
    GTEST_SKIP() << e.what();
  }
  Socket listener = ListenInFirst(*hosts);
  ASSERT_GE(listener.fd(), 0);

  const Clock::time_point start = Clock::now();
  ChildProcess child([&] {
    alarm(60);
    hosts->second().Enter();
    Socket peer = Connect(HostPair::firstAddress(), std::chrono::seconds(10));
    if (peer.fd() < 0) return 2;
    if (!SendStream(peer.fd(), 1, kThere)) return 3;
    shutdown(peer.fd(), SHUT_WR);
    return ReceiveStream(peer.fd(), 2, kBack) ? 0 : 4;
  });
  pollfd ready{listener.fd(), POLLIN, 0};
  ASSERT_EQ(1, poll(&ready, 1, 30000)) << "no peer connected";
  Socket peer(accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(peer.fd(), 0);
  EXPECT_TRUE(ReceiveStream(peer.fd(), 1, kThere));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_TRUE(SendStream(peer.fd(), 2, kBack));
  shutdown(peer.fd(), SHUT_WR);
  EXPECT_EQ(0, child.ExitCode());
  std::cout << GetParam().name << ": 64 MiB in " << seconds << " s, " << 64 / seconds << " MiB/s" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Links, NetNamespaceLinkTest, ::testing::ValuesIn(LinkKinds()), LinkKindName);

TEST(NetNamespaceTest, PartitionStopsTrafficUntilLifted) {
  std::unique_ptr<HostPair> hosts;
  try {
    hosts = HostPair::Veth();
  } catch (const NetUnavailable& e) {
    GTEST_SKIP() << e.what();
  }
  Socket listener = ListenInFirst(*hosts);
  ASSERT_GE(listener.fd(), 0);
  // Tries from the second host: 0 when connected, 1 when no answer came.
  auto connectFromSecond = [&](std::chrono::milliseconds limit) {
    ChildProcess child([&] {
      hosts->second().Enter();
      return Connect(HostPair::firstAddress(), limit).fd() >= 0 ? 0 : 1;
    });
    return child.ExitCode();
  };
  {
    // Made in the first host, it must stop packets of either direction.
    Partition partition(hosts->first(), HostPair::firstAddress(), HostPair::secondAddress());
    EXPECT_EQ(1, connectFromSecond(std::chrono::milliseconds(500)));
  }
  EXPECT_EQ(0, connectFromSecond(std::chrono::seconds(10)));
}

// A helper process `pid` that is gone: reaped by us (we are its subreaper) or
// never ours.
bool Reaped(pid_t pid) {
  int status;
  return waitpid(pid, &status, WNOHANG) == pid || (kill(pid, 0) != 0 && errno == ESRCH);
}

TEST(NetNamespaceTest, AKilledTestLeavesNoProcessBehind) {
  try {
    HostPair::Delayed(std::chrono::milliseconds(1));
  } catch (const NetUnavailable& e) {
    GTEST_SKIP() << e.what();
  }
  // A supervisor adopts the orphans of a test process that builds hosts and
  // is killed, and reports whether every one of them died.
  ChildProcess supervisor([] {
    alarm(60);
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 2;
    // The killed process cannot remove its own folders.
    TempDir scratch;
    setenv("TMPDIR", scratch.path().c_str(), 1);
    int report[2];
    if (pipe(report) != 0) return 2;
    ChildProcess test([&] {
      close(report[0]);
      std::unique_ptr<HostPair> hosts = HostPair::Delayed(std::chrono::milliseconds(1));
      const std::vector<pid_t> pids = hosts->Processes();
      (void)!write(report[1], pids.data(), pids.size() * sizeof(pid_t));
      close(report[1]);
      kill(getpid(), SIGKILL);
      return 0;
    });
    close(report[1]);
    std::vector<pid_t> pids(16);
    const ssize_t count = read(report[0], pids.data(), pids.size() * sizeof(pid_t));
    if (count <= 0) return 3;
    pids.resize(static_cast<std::size_t>(count) / sizeof(pid_t));
    if (test.ExitCode() != -SIGKILL) return 4;
    for (int round = 0; round < 250; ++round) {
      if (std::all_of(pids.begin(), pids.end(), Reaped)) return pids.size() == 4 ? 0 : 5;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (pid_t pid : pids) kill(pid, SIGKILL);
    return 6;
  });
  EXPECT_EQ(0, supervisor.ExitCode());
}

}  // namespace
}  // namespace Testing
}  // namespace Ostrel
