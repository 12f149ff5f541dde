// The frame link between two processes: frames of random sizes checked by
// content through both the copy and the loan path, a receiver that tries
// to write its view, the channel's face with replies, a sender of another
// user, the pool's memory freed once both sides are gone, and either side
// killed with SIGKILL at random points (OSTREL_FRAME_LINK_ROUNDS rounds, 100
// by default; the soak run makes 1000).
//
// Children are forked while the parent runs no thread of its own (links are
// made after the fork), as TSan requires; a listener has no thread, so a
// child may accept on one its parent made.

#include <fcntl.h>
#include <grp.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Ostrel/FrameLink.h>

#include "CommunicationChannelDoubles.h"
#include "FrameLinkSupport.h"
#include "TestSupport.h"

namespace Ostrel {
namespace Core {
namespace {

using Testing::ChildProcess;
using Testing::Eventually;
using Testing::FillFrame;
using Testing::FrameIsWhole;
using Testing::LogCapture;
using Testing::OpenDescriptors;
using Testing::ReadySignal;
using Testing::ShmEntries;
using Testing::Watchdog;
using ::testing::HasSubstr;

typedef std::vector<byte> Bytes;

const std::chrono::milliseconds kLong(20000);

std::string UniqueName(const char* what) {
  static int count = 0;
  return "shm:@ostrel-" + std::string(what) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
}

// ---------------------------------------------------------------------------
// Frames by content

TEST(FrameLinkProcess, FramesOfRandomSizesArriveWholeThroughBothPaths) {
  Watchdog watchdog(120);
  const struct {
    ioSize slotSize;
    std::uint32_t slotCount;
    int frames;
  } cases[] = {
      {4096, 2, 400},
      {100000, 5, 200},       // not a whole number of pages
      {3 << 20, 3, 12},       // a 1080p NV12 frame
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slotSize);
    const std::string address = UniqueName("frames");
    auto listener = FrameListener::Create(address, SocketOptions());
    ChildProcess child([&] {
      auto sender = FrameSender::Connect(address, FramePoolOptions{c.slotSize, c.slotCount}, SocketOptions());
      std::mt19937 rng(static_cast<unsigned>(c.slotSize));
      std::uniform_int_distribution<ioSize> sizes(1, c.slotSize);
      Bytes copy(c.slotSize);
      for (int i = 0; i < c.frames; ++i) {
        // The smallest and the largest, then any.
        const ioSize size = i == 0 ? 1 : i == 1 ? c.slotSize : sizes(rng);
        if (i % 2 == 0) {
          FrameSlot slot = sender->Loan();
          if (!slot || slot.capacity() != c.slotSize) return 2;
          FillFrame(slot.data(), i, size);
          if (!sender->Send(std::move(slot), size)) return 3;
        } else {
          FillFrame(copy.data(), i, size);
          if (!sender->Send(copy.data(), size)) return 4;
        }
      }
      sender->Write(nullptr, 0);
      // Ends once the receiver has taken everything and closed.
      byte none;
      return sender->Read(&none, 1) == 0 ? 0 : 5;
    });
    auto receiver = listener->Accept(kLong);
    ASSERT_TRUE(receiver);
    EXPECT_TRUE(Testing::MapsMention("/memfd:ostrel-frames")) << "the pool is a memory file";
    EXPECT_FALSE(Testing::MapsMention("/dev/shm/")) << "and has no name";
    EXPECT_EQ(c.slotSize, receiver->GetSlotSize());
    EXPECT_EQ(c.slotCount, receiver->GetSlotCount());
    std::mt19937 rng(static_cast<unsigned>(c.slotSize));
    std::uniform_int_distribution<ioSize> sizes(1, c.slotSize);
    int wrong = 0;
    for (int i = 0; i < c.frames; ++i) {
      const ioSize size = i == 0 ? 1 : i == 1 ? c.slotSize : sizes(rng);
      FrameView view = receiver->Receive();
      ASSERT_TRUE(view) << "frame " << i;
      EXPECT_EQ(static_cast<std::uint64_t>(i), view.sequence());
      ASSERT_EQ(size, view.size());
      wrong += FrameIsWhole(view.data(), i, size) ? 0 : 1;
    }
    EXPECT_EQ(0, wrong);
    EXPECT_FALSE(receiver->Receive()) << "the end marker ends the stream";
    EXPECT_TRUE(receiver->HasEnded());
    receiver.reset();
    EXPECT_EQ(0, child.ExitCode());
  }
}

// ---------------------------------------------------------------------------
// A receiver that writes its view

sigjmp_buf faulted;

// The mapping of the pool in this process, as "start-end" of /proc/self/maps.
std::string PoolMapping() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/memfd:ostrel-frames") != std::string::npos) return line.substr(0, line.find(' '));
  }
  return "";
}

TEST(FrameLinkProcess, AReceiverThatWritesItsViewFaultsAndChangesNothing) {
  Watchdog watchdog(60);
  const std::string address = UniqueName("write");
  auto listener = FrameListener::Create(address, SocketOptions());
  // Each attempt that succeeded sets one bit of the exit code.
  ChildProcess child([&] {
    auto receiver = listener->Accept(kLong);
    if (!receiver) return 100;
    FrameView view = receiver->Receive();
    if (!view || !FrameIsWhole(view.data(), 0, view.size())) return 101;
    byte* page = const_cast<byte*>(view.data());
    volatile int changed = 0;  // kept across the siglongjmp
    if (::mprotect(page, 4096, PROT_READ | PROT_WRITE) == 0) changed |= 1;
    struct sigaction onFault {};
    onFault.sa_handler = [](int) { siglongjmp(faulted, 1); };
    ::sigaction(SIGSEGV, &onFault, nullptr);
    ::sigaction(SIGBUS, &onFault, nullptr);
    if (sigsetjmp(faulted, 1) == 0) {
      *reinterpret_cast<volatile byte*>(page) = 0xee;
      changed |= 2;
    }
    // The mapped file, opened again read-write (root may), is sealed.
    const std::string range = PoolMapping();
    if (range.empty()) return 102;
    const int file = ::open(("/proc/self/map_files/" + range).c_str(), O_RDWR | O_CLOEXEC);
    if (file >= 0) {
      const byte junk = 0xee;
      if (::pwrite(file, &junk, 1, 0) == 1) changed |= 4;
      if (::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0) != MAP_FAILED) changed |= 8;
      if (::ftruncate(file, 0) == 0) changed |= 16;
      ::close(file);
    } else if (errno != EPERM && errno != EACCES) {
      return 103;
    }
    const byte done = 'd';
    receiver->Write(&done, 1);
    byte none;
    return receiver->Read(&none, 1) == 0 ? changed : 104;
  });
  auto sender = FrameSender::Connect(address, FramePoolOptions{8192, 2}, SocketOptions());
  FrameSlot slot = sender->Loan();
  byte* const mine = slot.data();
  FillFrame(mine, 0, 8192);
  ASSERT_TRUE(sender->Send(std::move(slot), 8192));
  byte reply = 0;
  ASSERT_EQ(1u, sender->Read(&reply, 1));
  EXPECT_EQ('d', reply);
  EXPECT_TRUE(FrameIsWhole(mine, 0, 8192)) << "the sender's memory is as it wrote it";
  sender->Write(nullptr, 0);
  EXPECT_EQ(0, child.ExitCode());
}

// ---------------------------------------------------------------------------
// The channel's face

struct Counter : IDataAvailableHandler {
  std::atomic<int> count{0};
  void OnDataAvailable(ioSize) override { ++count; }
};

TEST(FrameLinkProcess, TheChannelFaceCarriesFramesOneWayAndRepliesTheOther) {
  Watchdog watchdog(60);
  const ioSize sizes[] = {1, 2, 1000, 4095, 4096, 4097, 65536, 100000};
  const std::string address = UniqueName("face");
  auto listener = FrameListener::Create(address, SocketOptions());
  // The sender, written against IDataChannel alone: each message, then its
  // reply, which names its size.
  ChildProcess child([&] {
    boost::intrusive_ptr<IDataChannel> channel =
        FrameSender::Connect(address, FramePoolOptions{100000, 2}, SocketOptions());
    for (std::size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
      Bytes message(sizes[i]);
      FillFrame(message.data(), i, sizes[i]);
      if (channel->Write(message.data(), message.size()) != sizes[i]) return 10 + static_cast<int>(i);
      const std::string expected = "got " + std::to_string(sizes[i]);
      std::string reply(channel->ReadHeader(), '\0');
      if (reply.size() != expected.size()) return 30 + static_cast<int>(i);
      if (channel->Read(reinterpret_cast<byte*>(&reply[0]), 100) != reply.size() || reply != expected) return 50;
    }
    const Bytes tooLong(100001);
    if (channel->Write(tooLong.data(), tooLong.size()) != 0) return 60;
    channel->Write(nullptr, 0);
    byte none;
    return channel->Read(&none, 1) == 0 ? 0 : 61;
  });
  Counter announced;
  boost::intrusive_ptr<FrameReceiver> receiver = listener->Accept(kLong, &announced);
  ASSERT_TRUE(receiver);
  boost::intrusive_ptr<IDataChannel> channel = receiver;
  std::mt19937 rng(1);
  for (std::size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    SCOPED_TRACE(sizes[i]);
    ASSERT_EQ(sizes[i], channel->ReadHeader());
    EXPECT_EQ(sizes[i], channel->ReadHeader()) << "asked again, the same";
    EXPECT_TRUE(channel->IsDataAvaliable());
    Bytes message(sizes[i]);
    ioSize taken = 0;
    while (taken < sizes[i]) {
      // Reads of any size, none reaching into the next message.
      const ioSize ask = std::uniform_int_distribution<ioSize>(1, 70000)(rng);
      const ioSize got = channel->Read(message.data() + taken, std::min(ask, sizes[i] - taken + 5000));
      ASSERT_GT(got, 0u);
      ASSERT_LE(got, sizes[i] - taken);
      taken += got;
      if (taken < sizes[i]) {
        EXPECT_EQ(sizes[i] - taken, channel->ReadHeader());
      }
    }
    EXPECT_TRUE(FrameIsWhole(message.data(), i, sizes[i]));
    const std::string reply = "got " + std::to_string(sizes[i]);
    ASSERT_EQ(reply.size(), channel->Write(reinterpret_cast<const byte*>(reply.data()), reply.size()));
  }
  EXPECT_EQ(0u, channel->ReadHeader());
  byte none;
  EXPECT_EQ(0u, channel->Read(&none, 1));
  EXPECT_EQ(8, announced.count);
  receiver->SetDataAvailableHandler(nullptr);
  channel.reset();
  receiver.reset();
  EXPECT_EQ(0, child.ExitCode());
}

// ---------------------------------------------------------------------------
// Another user's sender

TEST(FrameLinkProcess, ASenderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "a sender of another user needs root";
  Watchdog watchdog(60);
  const uid_t nobody = 65534;
  const std::string address = UniqueName("other-user");
  auto listener = FrameListener::Create(address, SocketOptions());
  ReadySignal connected;
  ChildProcess child([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) return 10;
    auto sender = FrameSender::Connect(address, FramePoolOptions{4096, 1}, SocketOptions());
    connected.Tell();
    // Closed by the listener: the link ends and nothing was received.
    return Eventually([&] { return sender->HasEnded(); }) ? 0 : 11;
  });
  ASSERT_TRUE(connected.Await());
  LogCapture log;
  // Our own sender, behind the refused one, is the one handed out.
  auto sender = FrameSender::Connect(address, FramePoolOptions{4096, 1}, SocketOptions());
  auto receiver = listener->Accept(kLong);
  ASSERT_TRUE(receiver);
  const Bytes data(3, 3);
  ASSERT_TRUE(sender->Send(data.data(), data.size()));
  FrameView view = receiver->Receive();
  ASSERT_TRUE(view);
  EXPECT_EQ(3u, view.size());
  EXPECT_THAT(log.Texts(google::GLOG_WARNING),
              ::testing::Contains(HasSubstr("Refused a peer of user 65534 on unix:@")));
  EXPECT_EQ(0, child.ExitCode());
}

// ---------------------------------------------------------------------------
// Memory

// A number of kB from a "Name:   N kB" line of a /proc file.
long KilobytesOf(const char* file, const std::string& name) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

TEST(FrameLinkProcess, ThePoolsMemoryIsFreedOnceBothSidesAreGone) {
  Watchdog watchdog(60);
  const long poolKb = 64 << 10;  // 16 slots of 4 MiB
  const long mappedBefore = KilobytesOf("/proc/self/status", "RssShmem");
  ASSERT_GE(mappedBefore, 0);
  const std::string address = UniqueName("memory");
  auto listener = FrameListener::Create(address, SocketOptions());
  ChildProcess child([&] {
    auto sender = FrameSender::Connect(address, FramePoolOptions{4 << 20, 16}, SocketOptions());
    const Bytes data(10, 1);
    if (!sender->Send(data.data(), data.size())) return 2;
    byte none;
    return sender->Read(&none, 1) == 0 ? 0 : 3;
  });
  {
    auto receiver = listener->Accept(kLong);
    ASSERT_TRUE(receiver);
    FrameView view = receiver->Receive();
    ASSERT_TRUE(view);
    // The receiver maps every page too.
    EXPECT_GE(KilobytesOf("/proc/self/status", "RssShmem") - mappedBefore, poolKb * 3 / 4);
    receiver->Write(nullptr, 0);
    EXPECT_EQ(0, child.ExitCode());
    EXPECT_TRUE(view) << "the view outlives its sender";
    EXPECT_EQ(10u, view.size());
  }
  // The child is gone, and nothing here maps the pool or holds a descriptor
  // of it: the kernel has freed it. (The system's Shmem would tell too, but
  // other programs, these tests run in parallel among them, move it more.)
  EXPECT_LE(KilobytesOf("/proc/self/status", "RssShmem") - mappedBefore, 1024);
  EXPECT_EQ("", PoolMapping());
  for (const std::string& fd : Testing::FolderEntries("/proc/self/fd")) {
    char target[256] = {};
    (void)!::readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
    EXPECT_EQ(std::string::npos, std::string(target).find("memfd:")) << fd << " " << target;
  }
}

// ---------------------------------------------------------------------------
// SIGKILL at random points

int Rounds() {
  const char* rounds = std::getenv("OSTREL_FRAME_LINK_ROUNDS");
  return rounds != nullptr ? std::atoi(rounds) : 100;
}

const ioSize kKillSlot = 64 << 10;
const std::uint32_t kKillSlots = 4;

// The sender: frames of random sizes, until it is killed or, at frame
// `dieAt`, kills itself halfway through writing it.
int SendUntilKilled(const std::string& address, unsigned seed, int dieAt) {
  auto sender = FrameSender::Connect(address, FramePoolOptions{kKillSlot, kKillSlots}, SocketOptions());
  std::mt19937 rng(seed);
  for (std::uint64_t i = 0;; ++i) {
    const ioSize size = std::uniform_int_distribution<ioSize>(16, kKillSlot)(rng);
    FrameSlot slot = sender->Loan();
    if (static_cast<int>(i) == dieAt) {
      FillFrame(slot.data(), i, size);
      std::memset(slot.data(), 0, std::uniform_int_distribution<ioSize>(1, size)(rng));
      ::kill(::getpid(), SIGKILL);
    }
    FillFrame(slot.data(), i, size);
    if (!sender->Send(std::move(slot), size)) return 1;
  }
}

// The receiver: checks each frame, holding up to every slot at once, until
// killed or, after `dieAt` frames, it kills itself.
int ReceiveUntilKilled(boost::intrusive_ptr<FrameListener> listener, unsigned seed, int dieAt, ReadySignal& accepted) {
  auto receiver = listener->Accept(kLong);
  if (!receiver) return 2;
  accepted.Tell();
  std::mt19937 rng(seed);
  std::vector<FrameView> held;
  for (int i = 0;; ++i) {
    if (i == dieAt) ::kill(::getpid(), SIGKILL);
    FrameView view = receiver->Receive();
    if (!view) return 3;
    if (!FrameIsWhole(view.data(), view.sequence(), view.size())) return 4;
    held.push_back(std::move(view));
    const std::size_t keep = std::uniform_int_distribution<std::size_t>(0, kKillSlots - 1)(rng);
    while (held.size() > keep) held.erase(held.begin());
  }
}

TEST(FrameLinkKill, EitherSideKilledAtRandomPointsLeavesNoTornFrameNoLostSlotNoLeak) {
  const int rounds = Rounds();
  Watchdog watchdog(60 + rounds / 2);
  const std::string address = UniqueName("kill");
  auto listener = FrameListener::Create(address, SocketOptions());
  const std::size_t descriptors = OpenDescriptors();
  const std::vector<std::string> shm = ShmEntries();
  std::mt19937 rng(12345);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const unsigned seed = rng();
    const bool killSender = round % 2 == 0;
    // Half the victims kill themselves at a chosen point, the others are
    // killed by the survivor after a random number of frames.
    const bool selfKill = (round / 2) % 2 == 0;
    const int point = std::uniform_int_distribution<int>(0, 24)(rng);
    if (killSender) {
      ChildProcess child([&] { return SendUntilKilled(address, seed, selfKill ? point : -1); });
      auto receiver = listener->Accept(kLong);
      ASSERT_TRUE(receiver);
      int taken = 0;
      int torn = 0;
      std::uint64_t next = 0;
      if (!selfKill && point == 0) ::kill(child.pid(), SIGKILL);
      for (FrameView view; (view = receiver->Receive());) {
        torn += FrameIsWhole(view.data(), view.sequence(), view.size()) ? 0 : 1;
        EXPECT_EQ(next++, view.sequence());
        if (!selfKill && ++taken == point) ::kill(child.pid(), SIGKILL);
      }
      EXPECT_EQ(0, torn);
      if (selfKill) {
        EXPECT_EQ(static_cast<std::uint64_t>(point), next) << "the frame it died in is not delivered";
      }
      EXPECT_TRUE(receiver->HasEnded());
      EXPECT_EQ(-SIGKILL, child.ExitCode());
    } else {
      // Killed before it accepted, the child would leave the connection in
      // the listener's queue, which this process holds open.
      ReadySignal accepted;
      ChildProcess child([&] { return ReceiveUntilKilled(listener, seed, selfKill ? point : -1, accepted); });
      auto sender = FrameSender::Connect(address, FramePoolOptions{kKillSlot, kKillSlots}, SocketOptions());
      ASSERT_TRUE(accepted.Await());
      std::mt19937 sizes(seed);
      for (std::uint64_t i = 0;; ++i) {
        if (!selfKill && static_cast<int>(i) == point) ::kill(child.pid(), SIGKILL);
        const ioSize size = std::uniform_int_distribution<ioSize>(16, kKillSlot)(sizes);
        FrameSlot slot = sender->Loan();
        ASSERT_TRUE(slot);
        FillFrame(slot.data(), i, size);
        if (!sender->Send(std::move(slot), size)) break;
      }
      EXPECT_TRUE(sender->HasEnded());
      std::vector<FrameSlot> all;
      for (std::uint32_t i = 0; i < kKillSlots; ++i) {
        std::optional<FrameSlot> slot = sender->Loan(kLong);
        ASSERT_TRUE(slot) << "slot " << i << " was lost";
        all.push_back(std::move(*slot));
      }
      EXPECT_EQ(-SIGKILL, child.ExitCode());
    }
    ASSERT_EQ(descriptors, OpenDescriptors());
    ASSERT_EQ(shm, ShmEntries());
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace Core
}  // namespace Ostrel
