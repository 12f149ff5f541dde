// The library's TCP sockets between two hosts, one process in each: a
// threaded channel carries 64 MiB byte for byte over each kind of link, and a
// partition in the middle of a transfer ends both sides through the user
// timeout and keepalive, with no partial message delivered.
//
// Children are forked while the parent runs no thread of its own (channels
// are made after the fork), as TSan requires.

#include <netdb.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <Ostrel/CommunicationChannel.h>
#include <Ostrel/DataInputOutputSocket.h>
#include <Ostrel/Exceptions.h>
#include <Ostrel/SocketListener.h>

#include "CommunicationChannelDoubles.h"
#include "NetNamespace.h"
#include "TestSupport.h"

namespace Ostrel {
namespace Testing {
namespace {

using Core::CommunicationChannel;
using Core::DataInputOutputSocket;
using Core::IDataChannel;
using Core::SocketListener;
using Core::SocketOptions;

using Clock = std::chrono::steady_clock;
typedef boost::intrusive_ptr<IDataChannel> ChannelPtr;

constexpr ioSize kMiB = 1 << 20;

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

ChannelPtr Channel(const boost::intrusive_ptr<Core::IByteDataInputOutput>& socket, ioSize largest) {
  return CommunicationChannel::Create(socket, socket, true, nullptr, largest);
}

// A listener on the first host's address, port chosen by the kernel.
boost::intrusive_ptr<SocketListener> ListenInFirst(const HostPair& hosts, const SocketOptions& options) {
  InsideNamespace inside(hosts.first());
  return SocketListener::Create("tcp://" + HostPair::firstAddress() + ":0", options);
}

// 64 messages of about 1 MiB whose sizes add up to 64 MiB: each odd size is
// paired with one as much smaller.
std::vector<ioSize> TransferSizes() {
  std::vector<ioSize> sizes;
  for (ioSize i = 0; i < 64; i += 2) {
    const ioSize offset = 1 + 997 * i;
    sizes.push_back(kMiB + offset);
    sizes.push_back(kMiB - offset);
  }
  return sizes;
}

class SocketBetweenHostsTest : public ::testing::TestWithParam<LinkKind> {};

// The second host sends, the first checks every byte and answers with the
// count it took; both ends see the other's end marker.
TEST_P(SocketBetweenHostsTest, ChannelCarries64MiBByteForByte) {
  Watchdog watchdog(120);
  std::unique_ptr<HostPair> hosts;
  try {
    hosts = GetParam().make();
  } catch (const NetUnavailable& e) {
    GTEST_SKIP() << e.what();
  }
  const std::vector<ioSize> sizes = TransferSizes();
  const ioSize largest = *std::max_element(sizes.begin(), sizes.end());
  SocketOptions options;
  options.connectTimeout = std::chrono::seconds(10);
  const auto listener = ListenInFirst(*hosts, options);
  const std::string address = listener->GetAddress();

  ChildProcess child([&] {
    alarm(90);
    hosts->second().Enter();
    ChannelPtr channel = Channel(DataInputOutputSocket::Connect(address, options), largest);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::vector<byte> payload = Payload(3, i, sizes[i]);
      if (channel->Write(payload.data(), payload.size()) != sizes[i]) return 2;
    }
    channel->Write(nullptr, 0);
    std::uint64_t count = 0;
    if (channel->Read(reinterpret_cast<byte*>(&count), sizeof count) != sizeof count) return 3;
    if (count != sizes.size()) return 4;
    byte one;
    return channel->Read(&one, 1) == 0 ? 0 : 5;
  });

  const auto socket = listener->Accept();
  ASSERT_TRUE(socket);
  ChannelPtr channel = Channel(socket, largest);
  const Clock::time_point start = Clock::now();
  std::uint64_t count = 0;
  for (; count < sizes.size(); ++count) {
    ASSERT_EQ(Taken::kWhole, ReadMessage(*channel, 3, count, sizes[count])) << "message " << count;
  }
  byte one;
  EXPECT_EQ(0u, channel->Read(&one, 1));  // the end marker
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  channel->Write(reinterpret_cast<const byte*>(&count), sizeof count);
  channel->Write(nullptr, 0);
  EXPECT_EQ(0, child.ExitCode());
  std::cout << GetParam().name << ": 64 MiB through the channel in " << seconds << " s, " << 64 / seconds << " MiB/s"
            << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Links, SocketBetweenHostsTest, ::testing::ValuesIn(LinkKinds()), LinkKindName);

// True once `child` has ended by `end`; it is not reaped.
bool EndsWithin(const ChildProcess& child, Clock::time_point end) {
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, child.pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child.pid()) {
      return true;
    }
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool LoggedTimeout(const LogCapture& log) {
  const std::string timedOut = "errno == " + std::to_string(ETIMEDOUT);
  for (const std::string& text : log.Texts(google::GLOG_ERROR)) {
    if (text.find(timedOut) != std::string::npos) return true;
  }
  return false;
}

// Which host drops the packets: on the sender's its own sends fail locally,
// on the receiver's they vanish on the way.
struct PartitionCase {
  const char* name;
  bool inSender;
};

void PrintTo(const PartitionCase& partition, std::ostream* out) { *out << partition.name; }

class SocketBetweenHostsPartitionTest : public ::testing::TestWithParam<PartitionCase> {};

// The second host sends 1 MiB messages until its Write fails; after eight one
// host drops all traffic between them. Both sides must end on their own, by
// ETIMEDOUT: the sender through the user timeout, the receiver, which has
// nothing unacknowledged, through keepalive. The kernel's defaults would take
// a quarter of an hour and two hours.
TEST_P(SocketBetweenHostsPartitionTest, EndsBothSidesWithoutAPartialMessage) {
  Watchdog watchdog(90);
  std::unique_ptr<HostPair> hosts;
  try {
    hosts = HostPair::Veth();
  } catch (const NetUnavailable& e) {
    GTEST_SKIP() << e.what();
  }
  constexpr std::size_t kBefore = 8, kMost = 4096;
  // Bounds a side that does not end: far above what the options give, far
  // below what the defaults (a minute) and the kernel's would.
  constexpr unsigned kHungSeconds = 30;
  SocketOptions options;
  options.connectTimeout = std::chrono::seconds(10);
  options.keepAliveIdle = std::chrono::seconds(1);
  options.keepAliveInterval = std::chrono::seconds(1);
  options.keepAliveCount = 2;
  options.userTimeout = std::chrono::milliseconds(2000);
  const auto listener = ListenInFirst(*hosts, options);
  const std::string address = listener->GetAddress();

  int report[2];
  ASSERT_EQ(0, pipe(report));
  ChildProcess sender([&] {
    alarm(60);
    close(report[0]);
    hosts->second().Enter();
    LogCapture log;
    std::uint64_t whole = 0;
    {
      ChannelPtr channel = Channel(DataInputOutputSocket::Connect(address, options), kMiB);
      const std::vector<byte> payload = Payload(5, 0, kMiB);
      try {
        while (whole < kMost && channel->Write(payload.data(), payload.size()) == kMiB) ++whole;
      } catch (...) {
      }
    }
    // steady_clock is the machine's monotonic clock, the same in both processes.
    const std::uint64_t sent[2] = {whole, static_cast<std::uint64_t>(Clock::now().time_since_epoch().count())};
    if (write(report[1], sent, sizeof sent) != sizeof sent) return 2;
    if (whole == kMost) return 3;
    return LoggedTimeout(log) ? 0 : 4;
  });
  close(report[1]);

  LogCapture log;
  const auto socket = listener->Accept();
  ASSERT_TRUE(socket);
  ChannelPtr channel = Channel(socket, kMiB);
  // Every message carries the same bytes: message 0's.
  for (std::size_t i = 0; i < kBefore; ++i) ASSERT_EQ(Taken::kWhole, ReadMessage(*channel, 5, 0, kMiB));

  std::size_t delivered = kBefore;
  Partition partition(GetParam().inSender ? hosts->second() : hosts->first(), HostPair::firstAddress(),
                      HostPair::secondAddress());
  const Clock::time_point cut = Clock::now();
  alarm(kHungSeconds);
  Taken last;
  while ((last = ReadMessage(*channel, 5, 0, kMiB)) == Taken::kWhole) ++delivered;
  const double receiverSeconds = std::chrono::duration<double>(Clock::now() - cut).count();
  EXPECT_EQ(Taken::kEnded, last) << "after " << delivered << " whole messages";
  EXPECT_TRUE(LoggedTimeout(log));

  ASSERT_TRUE(EndsWithin(sender, cut + std::chrono::seconds(kHungSeconds))) << "the sender did not end";
  EXPECT_EQ(0, sender.ExitCode()) << "3: every Write went through, 4: it ended by something else than ETIMEDOUT";
  std::uint64_t sent[2] = {0, 0};
  ASSERT_EQ(static_cast<ssize_t>(sizeof sent), read(report[0], sent, sizeof sent));
  close(report[0]);
  const std::uint64_t whole = sent[0];
  const double senderSeconds = std::chrono::duration<double>(Clock::time_point(Clock::duration(sent[1])) - cut).count();
  EXPECT_LE(delivered, whole);
  std::cout << GetParam().name << " after " << kBefore << " MiB: the receiver ended after " << receiverSeconds
            << " s with " << delivered << " messages, the sender after " << senderSeconds << " s with " << whole
            << " written" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Sides, SocketBetweenHostsPartitionTest,
                         ::testing::Values(PartitionCase{"DroppedByTheReceiver", false},
                                           PartitionCase{"DroppedByTheSender", true}),
                         [](const ::testing::TestParamInfo<PartitionCase>& info) { return info.param.name; });

// A name with two addresses, neither of which answers (an nft rule drops the
// SYNs): Connect's timeout bounds the wait for both together. The name comes
// from a hosts file bind-mounted over /etc/hosts in a mount namespace of the
// connecting child's own.
TEST(SocketConnectTimeout, BoundsTheWaitForEveryAddressOfANameTogether) {
  Watchdog watchdog(60);
  std::unique_ptr<NetNamespace> host;
  try {
    host.reset(new NetNamespace);
    host->Run({"nft", "table inet silent { chain out { type filter hook output priority 0; policy accept; "
                      "tcp dport 9 drop; }; }"});
  } catch (const NetUnavailable& e) {
    GTEST_SKIP() << e.what();
  }
  TempDir dir;
  const std::string hosts = dir.File("hosts");
  std::ofstream(hosts) << "127.0.0.2 ostrel-two\n127.0.0.3 ostrel-two\n";
  constexpr auto kTimeout = std::chrono::milliseconds(2000);
  ChildProcess child([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      return 77;
    }
    host->Enter();
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo("ostrel-two", "9", &hints, &found) != 0) return 78;
    int count = 0;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) ++count;
    freeaddrinfo(found);
    if (count != 2) return 78;
    const Clock::time_point start = Clock::now();
    try {
      DataInputOutputSocket::Connect("tcp://ostrel-two:9", kTimeout);
      return 2;
    } catch (const Core::IOException& e) {
      const int* error = boost::get_error_info<TagSystemErrorCode>(e);
      if (error == nullptr || *error != ETIMEDOUT) return 3;
    }
    const auto waited = Clock::now() - start;
    // One timeout, not one for each address: well short of both added up.
    return waited >= kTimeout - std::chrono::milliseconds(100) && waited < 2 * kTimeout - std::chrono::milliseconds(800)
               ? 0
               : 4;
  });
  const int code = child.ExitCode();
  if (code == 77) GTEST_SKIP() << "no mount namespace with /etc/hosts of its own here";
  if (code == 78) GTEST_SKIP() << "the resolver does not give both addresses of a name from /etc/hosts";
  EXPECT_EQ(0, code) << "2: connected, 3: another error than ETIMEDOUT, 4: waited too long or too little";
}

}  // namespace
}  // namespace Testing
}  // namespace Ostrel
