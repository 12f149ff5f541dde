// demo --transport shm: decoded video frames written in place in a frame
// link's pool, and the same frames as channel messages over a Unix socket,
// every one checked by the peer, with the rate of each way.
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Demo.h"
#include "Errors.h"
#include "Logging.h"
#include "Output.h"
#include "Progress.h"
#include "Watchdog.h"

namespace ostrelio {
namespace demo {
namespace {

using namespace Ostrel::Core;
using Ostrel::byte;
using Ostrel::ioSize;

struct FrameFormat {
  const char* name;
  ioSize bytes;
};

// 4:2:0 with both chroma planes at a quarter (NV12), and four bytes a pixel.
const FrameFormat kFormats[] = {
    {"1080p NV12", 1920 * 1080 * 3 / 2},
    {"1080p RGBA", 1920 * 1080 * 4},
    {"4K RGBA", 3840 * 2160 * 4},
};
constexpr ioSize kLargestFrame = 3840 * 2160 * 4;

// One slot written while the peer checks another, and one on its way; as
// many frames await their verdict over the socket.
constexpr std::uint32_t kSlots = 3;

// Frame `sequence`: its number in the first 8 bytes, then words that step
// by a constant from a start that depends on it, so that a stale, torn or
// shifted frame shows. Written and checked at about the speed of memory.
constexpr std::uint64_t kWordStep = 0xd1b54a32d192ed03u;

std::uint64_t FirstWord(std::uint64_t sequence) { return sequence * 0x9e3779b97f4a7c15u + kWordStep; }

void FillFrame(byte* data, ioSize size, std::uint64_t sequence) {
  std::memcpy(data, &sequence, sizeof sequence);
  const ioSize words = size / 8;
  std::uint64_t word = FirstWord(sequence);
  for (ioSize i = 1; i < words; ++i, word += kWordStep) std::memcpy(data + 8 * i, &word, 8);
  std::memcpy(data + 8 * words, &word, static_cast<std::size_t>(size % 8));
}

bool FrameIsWhole(const byte* data, ioSize size, std::uint64_t sequence) {
  if (size < 8) return false;
  std::uint64_t first;
  std::memcpy(&first, data, 8);
  // Gathered rather than returned at the first difference: the loop stays
  // one the compiler vectorizes.
  std::uint64_t differs = first ^ sequence;
  const ioSize words = size / 8;
  std::uint64_t expected = FirstWord(sequence);
  for (ioSize i = 1; i < words; ++i, expected += kWordStep) {
    std::uint64_t word;
    std::memcpy(&word, data + 8 * i, 8);
    differs |= word ^ expected;
  }
  return differs == 0 && std::memcmp(data + 8 * words, &expected, static_cast<std::size_t>(size % 8)) == 0;
}

// The peer's verdict on a frame: its number, then 0 for whole, 1 for not.
constexpr ioSize kVerdictSize = 9;

bool SendVerdict(IDataChannel& link, std::uint64_t sequence, bool whole) {
  byte verdict[kVerdictSize];
  std::memcpy(verdict, &sequence, 8);
  verdict[8] = whole ? 0 : 1;
  return link.Write(verdict, kVerdictSize) == kVerdictSize;
}

// Takes the peer's verdict on frame `sequence`; throws PeerGone when the
// link ended first, Failure for a frame the peer found damaged.
void AwaitVerdict(IDataChannel& link, std::uint64_t sequence, const FrameFormat& format, const std::string& over) {
  // A Read never reaches into the next message: a byte more than a verdict
  // tells a longer message.
  byte verdict[kVerdictSize + 1];
  const ioSize got = link.Read(verdict, sizeof verdict);
  if (got == 0) throw PeerGone("the echo peer ended the link " + over + " before it checked every frame");
  std::uint64_t checked = 0;
  if (got >= 8) std::memcpy(&checked, verdict, 8);
  if (got != kVerdictSize || checked != sequence || verdict[8] > 1) {
    throw Failure("the echo peer's reply " + over + " is no verdict on frame " + std::to_string(sequence));
  }
  if (verdict[8] != 0) {
    throw Failure("frame " + std::to_string(sequence) + " (" + format.name + ") arrived damaged " + over);
  }
}

struct Rate {
  std::uint64_t frames = 0;
  double seconds = 0;
  double MiBPerSecond(ioSize frameBytes) const {
    return static_cast<double>(frames * frameBytes) / seconds / (1 << 20);
  }
};

// Frames of each size sent before the measured ones: a first pass over the
// buffers and the slots costs what no later one does.
constexpr unsigned kWarmUp = kSlots;

// Sends `count` frames of `format` through `put`, which writes frame N and
// sends it (false: the link ended), with at most kSlots awaiting their
// verdicts, and returns once every verdict is in; `sequence` numbers the
// link's frames.
Rate Stream(IDataChannel& link, const FrameFormat& format, unsigned count, const std::string& over,
            std::uint64_t* sequence, const std::function<bool(std::uint64_t)>& put) {
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t due = *sequence;
  for (unsigned n = 0; n < count; ++n) {
    if (!put(*sequence)) throw PeerGone("the echo peer stopped taking frames " + over);
    ++*sequence;
    while (*sequence - due > kSlots) AwaitVerdict(link, due++, format, over);
  }
  while (due < *sequence) AwaitVerdict(link, due++, format, over);
  return {count, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

// The warm-up, then `rounds` measured frames.
Rate Measure(IDataChannel& link, const FrameFormat& format, unsigned rounds, const std::string& over,
             std::uint64_t* sequence, const std::function<bool(std::uint64_t)>& put) {
  Stream(link, format, kWarmUp, over, sequence, put);
  return Stream(link, format, rounds, over, sequence, put);
}

struct Measured {
  const FrameFormat* format;
  Rate shm;
  Rate socket;
};

// `checked`: the frames the peer found whole, through shared memory and
// over the socket.
void PrintFrameReport(const std::vector<Measured>& rows, std::uint64_t checkedShm, std::uint64_t checkedSocket) {
  Printf("%-12s %10s %7s %17s %17s %7s\n", "frame", "bytes", "frames", "shared memory", "Unix socket", "ratio");
  for (const Measured& row : rows) {
    const double overShm = row.shm.MiBPerSecond(row.format->bytes);
    const double overSocket = row.socket.MiBPerSecond(row.format->bytes);
    Printf("%-12s %10llu %7llu %11.1f MiB/s %11.1f MiB/s %6.1fx\n", row.format->name,
           static_cast<unsigned long long>(row.format->bytes), static_cast<unsigned long long>(row.shm.frames),
           overShm, overSocket, overShm / overSocket);
  }
  Printf("\nevery frame checked by the peer: %llu through shared memory, written in place, and %llu over the "
         "socket, %u of each size unmeasured first; end markers sent; sockets removed\n",
         static_cast<unsigned long long>(checkedShm), static_cast<unsigned long long>(checkedSocket), kWarmUp);
}

}  // namespace

int RunFrameDemo(const DemoOptions& options) {
  // Before any thread starts: it takes the stop signals for them all.
  Watchdog watchdog("demo", 0);
  const std::string folder = MakePrivateFolder("the sockets", watchdog);
  const std::string frames = "shm:" + folder + "/frames";
  // The peer's listener removes its files once the demo is connected; a
  // peer that dies before leaves them to the demo.
  watchdog.RemoveAtEnd(folder + "/frames");
  watchdog.RemoveAtEnd(folder + "/frames.lock");
  std::unique_ptr<Listening> socket;
  try {
    socket = std::make_unique<Listening>("", "unix:" + folder + "/socket", watchdog);
  } catch (...) {
    watchdog.RemoveFilesNow();
    throw;
  }
  watchdog.SetEndNote("sockets removed");

  std::vector<Measured> rows;
  for (const FrameFormat& format : kFormats) rows.push_back({&format, {}, {}});
  std::uint64_t checkedShm = 0, checkedSocket = 0;
  std::unique_ptr<PeerWatch> peerWatch;
  EndOnFailure(watchdog, peerWatch, [&] {
    const pid_t peer =
        StartPeer({"--frames", frames, "--connect", socket->Name()}, options.log, options.logSetup);
    peerWatch = std::make_unique<PeerWatch>(peer, watchdog);
    Printf("ostrelio demo: two processes, frames through shared memory beside a Unix socket\n");
    Printf("  frames         %s, %u slots of %s, written in place\n", frames.c_str(), kSlots,
           FormatBytes(static_cast<double>(kLargestFrame)).c_str());
    Printf("  socket         %s, a threaded channel on each side\n", socket->Name().c_str());
    Printf("  peer pid       %d\n  logs           %s\n\n", static_cast<int>(peer), LogsText(options.logSetup).c_str());
    FlushOutput();

    {
      FramePoolOptions pool;
      pool.slotSize = kLargestFrame;
      pool.slotCount = kSlots;
      // The peer was started after the folder was made: a connect that
      // takes long has no peer behind it.
      boost::intrusive_ptr<FrameSender> sender =
          ConnectFrameSender(SocketAddress::Parse(frames), pool, 30, nullptr);
      const std::string over = "through shared memory";
      for (Measured& row : rows) {
        const ioSize size = row.format->bytes;
        row.shm = Measure(*sender, *row.format, options.rounds, over, &checkedShm, [&](std::uint64_t n) {
          FrameSlot slot = sender->Loan();
          if (!slot) return false;
          FillFrame(slot.data(), size, n);
          return sender->Send(std::move(slot), size);
        });
      }
      // Every verdict is in: the marker ends the link. The peer closes it
      // then without a marker of its own, which the link would not carry:
      // no warning of that.
      QuietLog quiet;
      sender->Write(nullptr, 0);
      sender.reset();
    }

    Ends ends = socket->AcceptOne();
    boost::intrusive_ptr<IDataChannel> channel =
        CommunicationChannel::Create(ends.input, ends.output, true, nullptr, kVerdictSize);
    const std::string over = "over the socket";
    std::vector<byte> buffer(kLargestFrame);
    for (Measured& row : rows) {
      const ioSize size = row.format->bytes;
      row.socket = Measure(*channel, *row.format, options.rounds, over, &checkedSocket, [&](std::uint64_t n) {
        FillFrame(buffer.data(), size, n);
        return channel->Write(buffer.data(), size) == size;
      });
    }
    peerWatch->FinishingNow();
    // A peer that has closed already ended as meant: no warning of it.
    QuietLog quiet;
    channel->Write(nullptr, 0);
    // The peer's own end marker ends the reader.
    byte rest;
    while (channel->Read(&rest, 1) > 0) {
    }
  });
  const int status = peerWatch->Status();
  socket.reset();
  watchdog.RemoveFilesNow();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw Failure("the echo peer " + DescribeStatus(status));
  PrintFrameReport(rows, checkedShm, checkedSocket);
  return 0;
}

int RunFrameEcho(const EchoOptions& options) {
  boost::intrusive_ptr<FrameReceiver> receiver;
  {
    boost::intrusive_ptr<FrameListener> listener;
    try {
      listener = FrameListener::Create(options.frames, SocketOptions());
    } catch (const std::exception& e) {
      throw Failure("cannot listen on " + options.frames + ": " + Describe(e, options.frames));
    }
    // The demo connects as soon as it sees the socket file.
    receiver = listener->Accept(std::chrono::seconds(30));
    if (!receiver) throw Failure("no frames came to " + options.frames);
  }  // the listener's files go with it
  for (;;) {
    FrameView frame = receiver->Receive();
    if (!frame) break;
    const std::uint64_t sequence = frame.sequence();
    const bool whole = FrameIsWhole(frame.data(), frame.size(), sequence);
    frame.Release();  // the slot goes back before the verdict
    if (!SendVerdict(*receiver, sequence, whole)) throw Failure("the demo stopped taking verdicts");
  }
  receiver.reset();

  Ends ends = ConnectSocket(options.connect, 30, nullptr);
  // Declared before the channel, so that it outlives the reader thread.
  Announcements announcements;
  boost::intrusive_ptr<IDataChannel> channel =
      CommunicationChannel::Create(ends.input, ends.output, true, &announcements, kLargestFrame);
  std::vector<byte> frame(kLargestFrame);
  for (std::uint64_t sequence = 0;; ++sequence) {
    // Waits for the next frame; 0 once the end marker has ended the reader.
    if (channel->Read(frame.data(), 1) == 0) break;
    const ioSize size = announcements.Take();
    if (size > frame.size() || !ReadMessage(*channel, frame.data() + 1, size - 1)) {
      throw Failure("the channel ended inside a frame");
    }
    if (!SendVerdict(*channel, sequence, FrameIsWhole(frame.data(), size, sequence))) {
      throw Failure("the demo stopped taking verdicts");
    }
  }
  // The demo may have closed once it had its verdicts: the end both meant.
  QuietLog quiet;
  channel->Write(nullptr, 0);
  return 0;
}

}  // namespace demo
}  // namespace ostrelio
