// The channel between two processes over each kind of link (a pair of FIFOs,
// a Unix socket, an abstract one, TCP): the road of a message, its exact wire
// bytes, a peer killed at every kind of point of a message, a killed reader,
// and stress runs both ways; each with every way of waiting, and a Read
// that waits on a silent peer without keeping a core busy.
//
// Children are forked while the parent runs no thread of its own (channels
// are made after the fork), as TSan requires.

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <Ostrel/CommunicationChannel.h>
#include <Ostrel/DataInputOutputSocket.h>
#include <Ostrel/DataInputPipe.h>
#include <Ostrel/DataInputString.h>
#include <Ostrel/DataOutputPipe.h>
#include <Ostrel/DataOutputString.h>
#include <Ostrel/SocketListener.h>

#include "CommunicationChannelDoubles.h"
#include "TestSupport.h"

namespace Ostrel {
namespace Testing {
namespace {

using Core::CommunicationChannel;
using Core::DataInputOutputSocket;
using Core::DataInputPipe;
using Core::DataInputString;
using Core::DataOutputPipe;
using Core::DataOutputString;
using Core::IDataChannel;
using Core::SocketListener;

typedef boost::intrusive_ptr<IDataChannel> ChannelPtr;
typedef CommunicationChannel::Waiting Waiting;

// Takes one whole message of `size` bytes in Reads of changing sizes, none of
// which may cross its end. False on the first wrong count or byte.
bool ReadMessage(IDataChannel& channel, unsigned seed, std::size_t i, ioSize size, std::mt19937& rng) {
  std::vector<byte> buffer(64 * 1024);
  ioSize taken = 0;
  while (taken < size) {
    const ioSize ask = std::uniform_int_distribution<ioSize>(1, buffer.size())(rng);
    const ioSize count = channel.Read(buffer.data(), ask);
    if (count == 0 || count > std::min(ask, size - taken)) return false;
    for (ioSize k = 0; k < count; ++k) {
      if (buffer[k] != PayloadByte(seed, i, taken + k)) return false;
    }
    taken += count;
  }
  return true;
}

// A channel that only writes: its input is an empty string.
ChannelPtr WritingChannel(boost::intrusive_ptr<IByteDataOutput> output) {
  static const std::string nothing;
  return CommunicationChannel::Create(DataInputString::Create(&nothing), output, false);
}

// A threaded channel whose waiters wait as `waiting` says.
ChannelPtr ThreadedChannel(boost::intrusive_ptr<IByteDataInput> input, boost::intrusive_ptr<IByteDataOutput> output,
                           Waiting waiting) {
  return CommunicationChannel::Create(input, output, true, nullptr, std::numeric_limits<ioSize>::max(), waiting);
}

// A threaded channel that only reads: its output goes to a string nobody reads.
ChannelPtr ReadingChannel(boost::intrusive_ptr<IByteDataInput> input, std::string* sink, Waiting waiting) {
  return ThreadedChannel(input, DataOutputString::Create(sink), waiting);
}

// One side's ends of a duplex link.
struct Ends {
  boost::intrusive_ptr<IByteDataInput> input;
  boost::intrusive_ptr<IByteDataOutput> output;
};

// A duplex link between the parent and its children, made before the fork.
// Each side takes its ends in the order the other expects: the child's ends
// in the child, the parent's in the parent, once per child.
class Link {
 public:
  virtual ~Link() {}
  virtual Ends Child() = 0;
  virtual Ends Parent() = 0;
};

class FifoLink : public Link {
 public:
  FifoLink() : there_(MakeFifo(dir_, "there")), back_(MakeFifo(dir_, "back")) {}
  Ends Child() override {
    auto input = DataInputPipe::Create(there_, false);
    return {input, DataOutputPipe::Create(back_, false)};
  }
  Ends Parent() override {
    auto output = DataOutputPipe::Create(there_, false);
    return {DataInputPipe::Create(back_, false), output};
  }

 private:
  TempDir dir_;
  const std::string there_, back_;
};

// One socket serves both directions. A child inherits the listener but never
// destroys it (children end by _exit), so the socket file stays.
class SocketLink : public Link {
 public:
  explicit SocketLink(const std::string& address) : listener_(SocketListener::Create(address)) {}
  Ends Child() override {
    auto socket = DataInputOutputSocket::Connect(listener_->GetAddress());
    return {socket, socket};
  }
  Ends Parent() override {
    auto socket = listener_->Accept();
    return {socket, socket};
  }

 private:
  boost::intrusive_ptr<SocketListener> listener_;
};

struct LinkKind {
  const char* name;
  std::function<std::unique_ptr<Link>(const TempDir&)> make;
};

const LinkKind kLinks[] = {
    {"fifo", [](const TempDir&) { return std::unique_ptr<Link>(new FifoLink); }},
    {"unix", [](const TempDir& dir) { return std::unique_ptr<Link>(new SocketLink("unix:" + dir.File("s"))); }},
    {"abstract",
     [](const TempDir&) {
       return std::unique_ptr<Link>(new SocketLink("unix:@ostrel-channel-" + std::to_string(getpid())));
     }},
    {"tcp", [](const TempDir&) { return std::unique_ptr<Link>(new SocketLink("tcp://127.0.0.1:0")); }},
};

const struct WaitingKind {
  const char* name;
  Waiting waiting;
} kWaitings[] = {
    {"adaptive", Waiting::kAdaptive},
    {"sleepAtOnce", Waiting::kSleepAtOnce},
    {"alwaysLook", Waiting::kAlwaysLook},
};

// Every case over every link, with the channels' waiters waiting each way:
// the hand-off must hold whether a waiter looks, sleeps, or both by turns.
class CommunicationChannelProcess : public ::testing::TestWithParam<std::tuple<LinkKind, WaitingKind>> {
 protected:
  CommunicationChannelProcess() : link_(std::get<0>(GetParam()).make(dir_)) {}

  Waiting waiting() const { return std::get<1>(GetParam()).waiting; }
  ChannelPtr Threaded(const Ends& ends) const { return ThreadedChannel(ends.input, ends.output, waiting()); }

  TempDir dir_;
  const std::unique_ptr<Link> link_;
};

TEST_P(CommunicationChannelProcess, MessagesGoBothWaysAndTheEndMarkerEndsThePeer) {
  Watchdog watchdog(60);
  // The child echoes each message until the end marker, then sends one itself.
  ChildProcess child([&] {
    alarm(60);
    const Ends ends = link_->Child();
    ChannelPtr channel = Threaded(ends);
    std::vector<byte> buffer(4096);
    for (;;) {
      const ioSize count = channel->Read(buffer.data(), buffer.size());
      if (count == 0) break;
      if (channel->Write(buffer.data(), count) != count) return 2;
    }
    channel->Write(nullptr, 0);
    return 0;
  });

  const Ends ends = link_->Parent();
  ChannelPtr channel = Threaded(ends);
  std::mt19937 rng(1);
  const ioSize sizes[] = {1, 5, 1023, 1024, 1025, 3000};
  for (std::size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    const std::vector<byte> payload = Payload(7, i, sizes[i]);
    ASSERT_EQ(sizes[i], channel->Write(payload.data(), payload.size()));
    ASSERT_TRUE(ReadMessage(*channel, 7, i, sizes[i], rng)) << "message " << i;
  }
  channel->Write(nullptr, 0);

  byte one;
  EXPECT_EQ(0u, channel->Read(&one, 1));  // the child's end marker
  EXPECT_EQ(0, child.ExitCode());
  EXPECT_FALSE(channel->IsDataAvaliable());
}

TEST_P(CommunicationChannelProcess, TheWireCarriesTheFramesAndNothingElse) {
  Watchdog watchdog(60);
  const std::string big(3000, 'x');
  const std::string expected = Frame("hello") + Frame(big) + Frame(std::string(1, '\0')) + LengthOnly(0);
  ChildProcess child([&] {
    alarm(60);
    const Ends ends = link_->Child();
    std::string got(expected.size() + 1, '?');
    const ioSize count = ends.input->Read(reinterpret_cast<byte*>(&got[0]), expected.size());
    if (count != expected.size() || got.compare(0, expected.size(), expected) != 0) return 2;
    // Then the end of the stream, and no byte more.
    return ends.input->Read(reinterpret_cast<byte*>(&got[0]), 1) == 0 ? 0 : 3;
  });
  {
    const Ends ends = link_->Parent();
    ChannelPtr channel = WritingChannel(ends.output);
    const std::string messages[] = {"hello", big, std::string(1, '\0')};
    for (const std::string& m : messages) {
      ASSERT_EQ(m.size(), channel->Write(reinterpret_cast<const byte*>(m.data()), m.size()));
    }
    channel->Write(nullptr, 0);
  }
  EXPECT_EQ(0, child.ExitCode());
}

// Writes on until `cut` bytes have gone out in all, then the process dies by
// SIGKILL: a peer killed at an exact point of the stream.
class CuttingOutput : public Core::RefCounted<IByteDataOutput> {
 public:
  CuttingOutput(boost::intrusive_ptr<IByteDataOutput> inner, ioSize cut) : inner_(std::move(inner)), cut_(cut) {}

  ioSize Write(const byte* buffer, ioSize size) override {
    if (written_ + size < cut_) {
      written_ += size;
      return inner_->Write(buffer, size);
    }
    inner_->Write(buffer, cut_ - written_);
    kill(getpid(), SIGKILL);
    return 0;
  }

 private:
  const boost::intrusive_ptr<IByteDataOutput> inner_;
  const ioSize cut_;
  ioSize written_ = 0;
};

// The messages a killed writer sends and the byte of the stream it dies at.
struct KillPlan {
  std::vector<ioSize> sizes;  // 0: the end marker
  ioSize cut = 0;

  // The messages the reader must get: every whole one before the cut and
  // before an end marker.
  std::vector<ioSize> Delivered() const {
    std::vector<ioSize> whole;
    ioSize end = 0;
    for (ioSize size : sizes) {
      end += 8 + size;
      if (size == 0 || end > cut) break;
      whole.push_back(size);
    }
    return whole;
  }
};

KillPlan MakeKillPlan(std::mt19937& rng) {
  KillPlan plan;
  const int count = std::uniform_int_distribution<int>(1, 5)(rng);
  for (int i = 0; i < count; ++i) {
    const int kind = std::uniform_int_distribution<int>(0, 99)(rng);
    ioSize size;
    if (kind < 5) {
      size = 0;
    } else if (kind < 40) {
      size = std::uniform_int_distribution<ioSize>(1, 64)(rng);
    } else if (kind < 70) {
      size = std::uniform_int_distribution<ioSize>(1023, 1025)(rng);
    } else if (kind < 96) {
      size = std::uniform_int_distribution<ioSize>(1, 64 * 1024)(rng);
    } else {
      size = std::uniform_int_distribution<ioSize>(64 * 1024, 1024 * 1024)(rng);
    }
    plan.sizes.push_back(size);
  }
  // A point inside (or at either edge of) one message's frame, header included.
  const std::size_t victim = std::uniform_int_distribution<std::size_t>(0, plan.sizes.size() - 1)(rng);
  for (std::size_t i = 0; i < victim; ++i) plan.cut += 8 + plan.sizes[i];
  plan.cut += std::uniform_int_distribution<ioSize>(0, 8 + plan.sizes[victim])(rng);
  return plan;
}

TEST_P(CommunicationChannelProcess, KilledWriterNeverHasAPartialMessageDelivered) {
  Watchdog watchdog(240);
  std::mt19937 rng(2024);
  for (int run = 0; run < 500; ++run) {
    const KillPlan plan = MakeKillPlan(rng);
    const unsigned seed = static_cast<unsigned>(run);
    ChildProcess child([&] {
      alarm(60);
      const Ends ends = link_->Child();
      ChannelPtr channel = WritingChannel(new CuttingOutput(ends.output, plan.cut));
      for (std::size_t i = 0; i < plan.sizes.size(); ++i) {
        const std::vector<byte> payload = Payload(seed, i, plan.sizes[i]);
        channel->Write(payload.data(), payload.size());
      }
      kill(getpid(), SIGKILL);  // the cut lies at the very end
      return 0;
    });

    std::string sink;
    Ends ends = link_->Parent();
    ChannelPtr channel = ReadingChannel(ends.input, &sink, waiting());
    const std::vector<ioSize> delivered = plan.Delivered();
    for (std::size_t i = 0; i < delivered.size(); ++i) {
      ASSERT_TRUE(ReadMessage(*channel, seed, i, delivered[i], rng)) << "run " << run << ", message " << i;
    }
    byte one;
    ASSERT_EQ(0u, channel->Read(&one, 1)) << "run " << run << ": a message past the cut at " << plan.cut;
    // After an end marker the child may still be writing: closing our end
    // lets it run on to its cut.
    channel.reset();
    ends = Ends();
    ASSERT_EQ(-SIGKILL, child.ExitCode()) << "run " << run;
  }
}

TEST_P(CommunicationChannelProcess, KilledReaderGivesTheWriterABrokenPipe) {
  Watchdog watchdog(60);
  ChildProcess child([&] {
    alarm(60);
    std::string sink;
    const Ends ends = link_->Child();
    ChannelPtr channel = ReadingChannel(ends.input, &sink, waiting());
    byte buffer[16];
    channel->Read(buffer, sizeof buffer);
    kill(getpid(), SIGKILL);
    return 0;
  });

  LogCapture log;
  const Ends ends = link_->Parent();
  ChannelPtr channel = WritingChannel(ends.output);
  const std::vector<byte> first = Payload(0, 0, 16);
  ASSERT_EQ(16u, channel->Write(first.data(), first.size()));
  // Until the reader is gone the link fills and a Write blocks; then it fails:
  // a broken pipe, or a reset connection.
  const std::vector<byte> more = Payload(0, 1, 64 * 1024);
  while (channel->Write(more.data(), more.size()) == more.size()) {
  }
  EXPECT_EQ(-SIGKILL, child.ExitCode());
  const std::vector<std::string> errors = log.Texts(google::GLOG_ERROR);
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                          [](const std::string& text) {
                            return text.find("errno == 32,") != std::string::npos ||
                                   text.find("errno == 104,") != std::string::npos;
                          }))
      << "no EPIPE or ECONNRESET among " << errors.size() << " ERROR lines";
}

// Each side sends `count` messages of random sizes, tagged with its seed,
// then the end marker, while it reads and checks the peer's. `largest` is the
// size of the rare large message; the others spread evenly over the orders
// of magnitude up to 2^`orders` bytes.
struct StressSide {
  unsigned seed;
  int count;
  ioSize largest = 1024 * 1024;
  double orders = 16;

  std::vector<ioSize> Sizes() const {
    std::mt19937 rng(seed);
    std::vector<ioSize> sizes;
    for (int i = 0; i < count; ++i) {
      const int kind = std::uniform_int_distribution<int>(0, 999)(rng);
      if (kind < 3) {
        sizes.push_back(largest);
      } else if (kind < 100) {
        sizes.push_back(std::uniform_int_distribution<ioSize>(1023, 1025)(rng));
      } else {
        const double log = std::uniform_real_distribution<double>(0, orders)(rng);
        sizes.push_back(static_cast<ioSize>(std::exp2(log)));
      }
    }
    return sizes;
  }
};

// Sends `mine` on a thread of its own while it takes `theirs`; true when all
// of theirs arrived whole and then their end marker.
bool Converse(IDataChannel& channel, const StressSide& mine, const StressSide& theirs) {
  std::thread writer([&] {
    const std::vector<ioSize> sizes = mine.Sizes();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::vector<byte> payload = Payload(mine.seed, i, sizes[i]);
      channel.Write(payload.data(), payload.size());
    }
    channel.Write(nullptr, 0);
  });
  bool whole = true;
  std::mt19937 rng(mine.seed + 1);
  const std::vector<ioSize> sizes = theirs.Sizes();
  for (std::size_t i = 0; i < sizes.size() && whole; ++i) {
    whole = ReadMessage(channel, theirs.seed, i, sizes[i], rng);
  }
  byte one;
  whole = whole && channel.Read(&one, 1) == 0;
  writer.join();
  return whole;
}

// The two sides converse over the link, each with a threaded channel.
void ConverseOver(Link& link, Waiting waiting, const StressSide& parent, const StressSide& child) {
  ChildProcess peer([&] {
    alarm(240);
    const Ends ends = link.Child();
    ChannelPtr channel = ThreadedChannel(ends.input, ends.output, waiting);
    return Converse(*channel, child, parent) ? 0 : 3;
  });
  const Ends ends = link.Parent();
  ChannelPtr channel = ThreadedChannel(ends.input, ends.output, waiting);
  EXPECT_TRUE(Converse(*channel, parent, child));
  EXPECT_EQ(0, peer.ExitCode());
}

TEST_P(CommunicationChannelProcess, StressBothWays) {
  Watchdog watchdog(240);
  ConverseOver(*link_, waiting(), StressSide{11, 2000}, StressSide{22, 2000});
}

// Up to 4 MiB a message, on both sides at once: neither may wait for the
// other to read.
TEST_P(CommunicationChannelProcess, LargeMessagesBothWays) {
  Watchdog watchdog(240);
  ConverseOver(*link_, waiting(), StressSide{33, 60, 4 << 20, 22}, StressSide{44, 60, 4 << 20, 22});
}

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

// A look holds a core: however a channel's waiters wait, a Read that waits
// on a peer that stays silent must end up asleep.
TEST_P(CommunicationChannelProcess, ReadWaitingOnASilentPeerKeepsNoCoreBusy) {
  Watchdog watchdog(60);
  const std::vector<byte> late = Payload(5, 0, 8);
  ChildProcess child([&] {
    alarm(60);
    const Ends ends = link_->Child();
    ChannelPtr channel = WritingChannel(ends.output);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    channel->Write(late.data(), late.size());
    byte one;
    ends.input->Read(&one, 1);  // the parent's end
    return 0;
  });
  const Ends ends = link_->Parent();
  ChannelPtr channel = Threaded(ends);
  std::vector<byte> got(late.size());
  const double before = ThreadCpuSeconds();
  ASSERT_EQ(late.size(), channel->Read(got.data(), got.size()));
  const double spent = ThreadCpuSeconds() - before;
  EXPECT_EQ(late, got);
  EXPECT_LT(spent, 0.010) << "CPU seconds spent by the waiting Read";
  channel->Write(nullptr, 0);
  EXPECT_EQ(0, child.ExitCode());
}

INSTANTIATE_TEST_SUITE_P(Links, CommunicationChannelProcess,
                         ::testing::Combine(::testing::ValuesIn(kLinks), ::testing::ValuesIn(kWaitings)),
                         [](const ::testing::TestParamInfo<std::tuple<LinkKind, WaitingKind>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace Testing
}  // namespace Ostrel
