// The channel between two processes over a pair of FIFOs, against the same
// framed bytes moved with plain write and read.
//
// PingPong: round trips of an 8-byte message. The peer echoes each message
// through a channel of its own (ostrel) or with raw calls (baseline). Each
// side makes the same system calls in both: two writes (the length, then the
// payload) and two reads per hop. In "unthreaded" both sides read with
// ReadHeader and Read on the calling thread: set beside "ostrel" it shows what
// the reader thread's hand-off costs.
//
// Throughput<size>: the peer streams messages of one size; the timed side
// takes one whole message per iteration. The baseline moves the length in one
// call and the payload in calls of at most 1024 bytes, as the pipes do.
//
// Sparse: as Throughput, with 8-byte messages 2 ms apart, far apart for a
// waiting reader: the rate is the peer's; the CPU time is the point.
//
// INFO records are below glog's minimum severity, as in production. Rates are
// over wall-clock time: the work is spread over two processes and threads.
// Each row also reports the CPU time of both processes per iteration.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <Ostrel/CommunicationChannel.h>
#include <Ostrel/DataInputPipe.h>
#include <Ostrel/DataOutputPipe.h>

#include "ChannelLoops.h"
#include "PeerProcess.h"

namespace {

using Ostrel::byte;
using Ostrel::ioSize;
using namespace Ostrel::Core;
using namespace Ostrel::Bench;

constexpr ioSize kChunk = 1024;
constexpr ioSize kPingSize = 8;
constexpr int kSparseGapUs = 2000;

// Two FIFOs in a fresh folder. The peer opens "there" for reading and "back"
// for writing; the timed side opens them the other way.
class Fifos {
 public:
  Fifos() {
    char pattern[] = "/tmp/ostrel-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    dir_ = pattern;
    there_ = dir_ + "/there";
    back_ = dir_ + "/back";
    if (mkfifo(there_.c_str(), 0600) != 0 || mkfifo(back_.c_str(), 0600) != 0) std::abort();
  }
  ~Fifos() {
    unlink(there_.c_str());
    unlink(back_.c_str());
    rmdir(dir_.c_str());
  }
  Fifos(const Fifos&) = delete;
  Fifos& operator=(const Fifos&) = delete;

  const std::string& there() const { return there_; }
  const std::string& back() const { return back_; }

 private:
  std::string dir_, there_, back_;
};

bool WriteFully(int fd, const byte* data, ioSize size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<ioSize>(n);
  }
  return true;
}

bool ReadFully(int fd, byte* data, ioSize size) {
  while (size > 0) {
    const ssize_t n = read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<ioSize>(n);
  }
  return true;
}

// The baseline's framing: the length in one call, the payload in calls of at
// most 1024 bytes.
bool WriteFrame(int fd, const byte* data, ioSize size) {
  byte length[8];
  std::memcpy(length, &size, sizeof length);
  if (!WriteFully(fd, length, sizeof length)) return false;
  for (ioSize at = 0; at < size; at += kChunk) {
    if (!WriteFully(fd, data + at, std::min(kChunk, size - at))) return false;
  }
  return true;
}

// Reads one frame into `data` (resized to it); false at the end marker or end.
bool ReadFrame(int fd, std::vector<byte>* data) {
  ioSize size = 0;
  if (!ReadFully(fd, reinterpret_cast<byte*>(&size), sizeof size) || size == 0) return false;
  data->resize(size);
  for (ioSize at = 0; at < size; at += kChunk) {
    if (!ReadFully(fd, data->data() + at, std::min(kChunk, size - at))) return false;
  }
  return true;
}

void PingPongChannel(benchmark::State& state, bool threaded) {
  const CpuMeter cpu;
  const Fifos fifos;
  PeerProcess peer([&fifos, threaded] {
    auto input = DataInputPipe::Create(fifos.there(), false);
    auto output = DataOutputPipe::Create(fifos.back(), false);
    EchoMessages(*CommunicationChannel::Create(input, output, threaded), threaded, kPingSize);
  });
  auto output = DataOutputPipe::Create(fifos.there(), false);
  auto input = DataInputPipe::Create(fifos.back(), false);
  TimeRoundTrips(state, *CommunicationChannel::Create(input, output, threaded), threaded, kPingSize);
  cpu.Report(state, peer);
}

void PingPongOstrel(benchmark::State& state) { PingPongChannel(state, true); }
void PingPongUnthreaded(benchmark::State& state) { PingPongChannel(state, false); }

void PingPongBaseline(benchmark::State& state) {
  const CpuMeter cpu;
  const Fifos fifos;
  PeerProcess peer([&fifos] {
    const int in = open(fifos.there().c_str(), O_RDONLY);
    const int out = open(fifos.back().c_str(), O_WRONLY);
    std::vector<byte> message;
    while (ReadFrame(in, &message)) WriteFrame(out, message.data(), message.size());
    WriteFrame(out, nullptr, 0);
  });
  const int out = open(fifos.there().c_str(), O_WRONLY);
  const int in = open(fifos.back().c_str(), O_RDONLY);
  std::vector<byte> message = {1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : state) {
    WriteFrame(out, message.data(), kPingSize);
    if (!ReadFrame(in, &message)) state.SkipWithError("the peer went away");
  }
  WriteFrame(out, nullptr, 0);
  ReadFrame(in, &message);
  close(out);
  close(in);
  cpu.Report(state, peer);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The streaming peer writes messages of `size`, `gap` apart, until the timed
// side closes.
void ThroughputChannel(benchmark::State& state, ioSize size, std::chrono::microseconds gap, bool threaded) {
  const CpuMeter cpu;
  const Fifos fifos;
  PeerProcess peer([&fifos, size, gap] {
    auto output = DataOutputPipe::Create(fifos.there(), false);
    struct Empty : RefCounted<IByteDataInput> {
      ioSize Read(byte*, ioSize) override { return 0; }
    };
    StreamMessages(*CommunicationChannel::Create(new Empty, output, false), size, gap);
  });
  struct Nowhere : RefCounted<IByteDataOutput> {
    ioSize Write(const byte*, ioSize size) override { return size; }
  };
  {
    // Its end closes the FIFO: the peer's next write fails.
    auto channel = CommunicationChannel::Create(DataInputPipe::Create(fifos.there(), false), new Nowhere, threaded);
    TimeMessages(state, *channel, threaded, size);
  }
  cpu.Report(state, peer);
}

void ThroughputBaseline(benchmark::State& state, ioSize size, std::chrono::microseconds gap) {
  const CpuMeter cpu;
  const Fifos fifos;
  PeerProcess peer([&fifos, size, gap] {
    const int out = open(fifos.there().c_str(), O_WRONLY);
    const std::vector<byte> message(size, 0x5a);
    do {
      if (gap.count() > 0) std::this_thread::sleep_for(gap);
    } while (WriteFrame(out, message.data(), size));
  });
  const int in = open(fifos.there().c_str(), O_RDONLY);
  std::vector<byte> message(size);
  for (auto _ : state) {
    if (!ReadFrame(in, &message)) state.SkipWithError("the peer went away");
  }
  close(in);
  cpu.Report(state, peer);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

}  // namespace

int main(int argc, char** argv) {
  FLAGS_minloglevel = google::GLOG_WARNING;
  FLAGS_logtostderr = true;
  google::InitGoogleLogging(argv[0]);

  benchmark::RegisterBenchmark("PingPong/ostrel", PingPongOstrel)->UseRealTime();
  benchmark::RegisterBenchmark("PingPong/unthreaded", PingPongUnthreaded)->UseRealTime();
  benchmark::RegisterBenchmark("PingPong/baseline", PingPongBaseline)->UseRealTime();
  const struct {
    const char* pair;
    ioSize size;
    std::chrono::microseconds gap;
  } kStreams[] = {
      {"Throughput4KiB", ioSize{4} << 10, std::chrono::microseconds(0)},
      {"Throughput1MiB", ioSize{1} << 20, std::chrono::microseconds(0)},
      {"Sparse", kPingSize, std::chrono::microseconds(kSparseGapUs)},
  };
  for (const auto& stream : kStreams) {
    const std::string pair = stream.pair;
    const ioSize size = stream.size;
    const auto gap = stream.gap;
    benchmark::RegisterBenchmark((pair + "/ostrel").c_str(),
                                 [=](benchmark::State& s) { ThroughputChannel(s, size, gap, true); })
        ->UseRealTime();
    benchmark::RegisterBenchmark((pair + "/unthreaded").c_str(),
                                 [=](benchmark::State& s) { ThroughputChannel(s, size, gap, false); })
        ->UseRealTime();
    benchmark::RegisterBenchmark((pair + "/baseline").c_str(),
                                 [=](benchmark::State& s) { ThroughputBaseline(s, size, gap); })
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
