// tls:// peers killed by SIGKILL at random points of a channel exchange
// between two processes, the killed one the listening side in some rounds
// and the connecting one in others: the survivor gets whole messages only,
// each byte right, then a failed Read (a truncation, never an end), and its
// own writes end too. A peer that dies at an exact byte of its stream has
// every message before that byte delivered, and none after.
//
// Children are forked while the parent runs no thread of its own (channels
// and threads end with each round), as TSan requires.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <Ostrel/CommunicationChannel.h>
#include <Ostrel/DataInputOutputSocket.h>
#include <Ostrel/SocketListener.h>

#include "CommunicationChannelDoubles.h"
#include "TestSupport.h"
#include "MutualTls.h"
#include "TrialKeys.h"

namespace Ostrel {
namespace Testing {
namespace {

using Core::CommunicationChannel;
using Core::DataInputOutputSocket;
using Core::IByteDataInputOutput;
using Core::IDataChannel;
using Core::SocketListener;
using Core::SocketOptions;

typedef boost::intrusive_ptr<IByteDataInputOutput> StreamPtr;
typedef boost::intrusive_ptr<IDataChannel> ChannelPtr;

// The kill rounds' keys: the client's certificate names 127.0.0.1 too.
struct Keys : MutualTls {
  Keys() : MutualTls("kill", ClientRequest()) {}
  static ostrelio::LeafRequest ClientRequest() {
    ostrelio::LeafRequest request;
    request.ipAddresses = {"127.0.0.1"};
    return request;
  }
};

// Writes on until `cut` bytes have gone out in all, then the process dies by
// SIGKILL: a peer killed at an exact point of its plaintext stream.
class CuttingOutput : public Core::RefCounted<Core::IByteDataOutput> {
 public:
  CuttingOutput(StreamPtr inner, ioSize cut) : inner_(std::move(inner)), cut_(cut) {}

  ioSize Write(const byte* buffer, ioSize size) override {
    if (written_ + size < cut_) {
      written_ += size;
      return inner_->Write(buffer, size);
    }
    inner_->Write(buffer, cut_ - written_);
    ::kill(::getpid(), SIGKILL);
    return 0;
  }

 private:
  const StreamPtr inner_;
  const ioSize cut_;
  ioSize written_ = 0;
};

// Message sizes: mostly small, some around a record (16 KiB), a few up to
// 1 MiB.
std::vector<ioSize> RandomSizes(std::mt19937& rng, int count) {
  std::vector<ioSize> sizes;
  for (int i = 0; i < count; ++i) {
    const int kind = std::uniform_int_distribution<int>(0, 99)(rng);
    if (kind < 40) {
      sizes.push_back(std::uniform_int_distribution<ioSize>(1, 64)(rng));
    } else if (kind < 70) {
      sizes.push_back(std::uniform_int_distribution<ioSize>(16370, 16400)(rng));
    } else if (kind < 94) {
      sizes.push_back(std::uniform_int_distribution<ioSize>(1, 200 * 1024)(rng));
    } else {
      sizes.push_back(std::uniform_int_distribution<ioSize>(200 * 1024, 1024 * 1024)(rng));
    }
  }
  return sizes;
}

// Message i of `size` bytes, in Reads of changing sizes: true when every
// byte came right, false for a wrong byte or an end inside it; `ended` when
// the channel had ended before its first byte.
bool ReadMessage(IDataChannel& channel, unsigned seed, std::size_t i, ioSize size, bool* ended) {
  std::vector<byte> buffer(size);
  ioSize taken = 0;
  *ended = false;
  while (taken < size) {
    const ioSize count = channel.Read(buffer.data() + taken, size - taken);
    if (count == 0) {
      *ended = taken == 0;
      return false;
    }
    taken += count;
  }
  for (ioSize k = 0; k < size; ++k) {
    if (buffer[k] != PayloadByte(seed, i, k)) return false;
  }
  return true;
}

// One round: the child, on the side `childListens` says, sends `sizes`
// (tagged `seed`) after the parent's greeting, and dies either at byte `cut`
// of its stream (exact) or when the parent, having taken `killAfter` whole
// messages, kills it while both still write.
struct Round {
  bool childListens;
  bool exact;
  std::vector<ioSize> greeting, sizes;
  ioSize cut = 0;
  std::size_t killAfter = 0;

  ioSize SizeOf(std::size_t i) const { return sizes[i % sizes.size()]; }

  // For an exact round: the messages wholly before the cut.
  std::size_t WholeBeforeCut() const {
    std::size_t whole = 0;
    ioSize end = 0;
    for (const ioSize size : sizes) {
      end += 8 + size;
      if (end > cut) break;
      ++whole;
    }
    return whole;
  }
};

Round MakeRound(std::mt19937& rng, unsigned index) {
  Round round;
  round.childListens = index % 2 == 0;
  round.exact = (index / 2) % 2 == 0;
  round.greeting = RandomSizes(rng, std::uniform_int_distribution<int>(1, 3)(rng));
  round.sizes = RandomSizes(rng, std::uniform_int_distribution<int>(1, 6)(rng));
  // A point inside, or at either edge of, one message's frame.
  const std::size_t victim = std::uniform_int_distribution<std::size_t>(0, round.sizes.size() - 1)(rng);
  for (std::size_t i = 0; i < victim; ++i) round.cut += 8 + round.sizes[i];
  round.cut += std::uniform_int_distribution<ioSize>(0, 8 + round.sizes[victim])(rng);
  round.killAfter = std::uniform_int_distribution<std::size_t>(0, 2 * round.sizes.size())(rng);
  return round;
}

// What the child does. Exit codes other than by SIGKILL tell what went wrong.
int Child(const Round& round, unsigned seed, const boost::intrusive_ptr<SocketListener>& listener,
          const std::string& address, const Keys& keys) {
  ::alarm(30);
  const StreamPtr stream = round.childListens ? listener->Accept(std::chrono::seconds(20))
                                              : DataInputOutputSocket::Connect(address, keys.client);
  if (!stream) return 2;
  const boost::intrusive_ptr<Core::IByteDataOutput> output =
      round.exact ? boost::intrusive_ptr<Core::IByteDataOutput>(new CuttingOutput(stream, round.cut)) : stream;
  const ChannelPtr channel = CommunicationChannel::Create(stream, output, true);
  bool ended;
  for (std::size_t i = 0; i < round.greeting.size(); ++i) {
    if (!ReadMessage(*channel, seed + 1, i, round.greeting[i], &ended)) return 3;
  }
  // Exact rounds read nothing more, so that the kernel sends all the child
  // wrote before its end; the others go on reading what the parent sends.
  std::thread reader;
  if (!round.exact) {
    reader = std::thread([&] {
      for (std::size_t i = 0;; ++i) {
        bool over;
        if (!ReadMessage(*channel, seed + 2, i, 4096, &over) && !over) ::_exit(4);
      }
    });
  }
  // Exact rounds send their messages once and die at the cut, or at the
  // very end; the others send them round and round until killed.
  for (std::size_t i = 0; !round.exact || i < round.sizes.size(); ++i) {
    const std::vector<byte> payload = Payload(seed, i, round.SizeOf(i));
    channel->Write(payload.data(), payload.size());
  }
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

TEST(TlsKill, EitherSideKilledAtRandomPointsDeliversWholeMessagesThenFails) {
  Watchdog watchdog(120);
  const Keys keys;
  std::mt19937 rng(20240611);
  constexpr unsigned kRounds = 32;
  for (unsigned index = 0; index < kRounds; ++index) {
    const Round round = MakeRound(rng, index);
    const unsigned seed = 10 * index;
    SCOPED_TRACE("round " + std::to_string(index) + (round.childListens ? ": the listener" : ": the client") +
                 (round.exact ? " dies at byte " + std::to_string(round.cut)
                              : " is killed after " + std::to_string(round.killAfter) + " messages"));
    const auto listener = SocketListener::Create("tls://127.0.0.1:0", keys.listener);
    const std::string address = listener->GetAddress();
    ChildProcess child([&] { return Child(round, seed, listener, address, keys); });

    LogCapture log;
    StreamPtr stream = round.childListens ? DataInputOutputSocket::Connect(address, keys.client)
                                          : listener->Accept(std::chrono::seconds(20));
    ASSERT_TRUE(stream);
    ChannelPtr channel = CommunicationChannel::Create(stream, stream, true);
    for (std::size_t i = 0; i < round.greeting.size(); ++i) {
      const std::vector<byte> payload = Payload(seed + 1, i, round.greeting[i]);
      ASSERT_EQ(payload.size(), channel->Write(payload.data(), payload.size()));
    }
    // In the rounds killed from here the parent writes on until a Write
    // fails: the peer's death must end the writer too.
    std::thread writer;
    if (!round.exact) {
      writer = std::thread([&] {
        for (std::size_t i = 0;; ++i) {
          const std::vector<byte> message = Payload(seed + 2, i, 4096);
          if (channel->Write(message.data(), message.size()) != message.size()) break;
        }
      });
    }
    std::size_t delivered = 0;
    bool ended = false;
    for (; !round.exact || delivered < round.sizes.size(); ++delivered) {
      if (!round.exact && delivered == round.killAfter) ::kill(child.pid(), SIGKILL);
      if (!ReadMessage(*channel, seed, delivered, round.SizeOf(delivered), &ended)) break;
    }
    EXPECT_TRUE((round.exact && delivered == round.sizes.size()) || ended)
        << "message " << delivered << " came broken";
    byte one;
    EXPECT_EQ(0u, channel->Read(&one, 1)) << "a message past the peer's death";
    if (round.exact) {
      EXPECT_EQ(round.WholeBeforeCut(), delivered);
    } else {
      EXPECT_LE(round.killAfter, delivered);
      // The writer ends by a failed Write: a peer gone cannot take them all.
      writer.join();
    }
    channel.reset();
    stream.reset();
    EXPECT_EQ(-SIGKILL, child.ExitCode()) << "2: no stream, 3: the greeting came wrong, 4: the parent's messages did";
    bool truncated = false;
    for (const std::string& line : log.Texts(google::GLOG_ERROR)) {
      truncated = truncated || line.find("was cut without close_notify") != std::string::npos;
    }
    EXPECT_TRUE(truncated) << "the end of the stream was not told as a truncation";
    for (const std::string& line : log.Texts(google::GLOG_WARNING)) {
      EXPECT_EQ(std::string::npos, line.find("(close_notify)")) << line;
    }
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace Testing
}  // namespace Ostrel
