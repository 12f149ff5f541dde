// FIFO throughput between two processes: the pipes with their Default
// protocols against a raw loop of 1024-byte write/read over the same FIFO.
//
//   FifoThroughput/ostrel         the library, INFO below glog's minimum
//   FifoThroughput/baseline       raw 1024-byte write/read
//   FifoThroughput/info_to_files  the library with INFO written to glog's files
//   FifoThroughput/raw64k         raw 64 KiB write/read: the machine's limit
//
// Each row also reports the CPU time of both processes per iteration.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <Ostrel/DataInputPipe.h>
#include <Ostrel/DataOutputPipe.h>

#include "PeerProcess.h"

namespace {

using Ostrel::byte;
using Ostrel::ioSize;

constexpr size_t kMessage = 1 << 20;  // bytes per iteration

enum class Mode { kLibrary, kRaw1024, kRaw64k };

void RawWrite(int fd, const byte* data, size_t size, size_t chunk) {
  for (size_t at = 0; at < size;) {
    const ssize_t n = ::write(fd, data + at, std::min(chunk, size - at));
    if (n <= 0) abort();
    at += static_cast<size_t>(n);
  }
}

// The reading process: takes everything until the writer closes.
void Reader(const std::string& fifo, Mode mode) {
  std::vector<byte> buffer(kMessage);
  if (mode == Mode::kLibrary) {
    auto in = Ostrel::Core::DataInputPipe::Create(fifo, false);
    while (in->Read(buffer.data(), buffer.size()) == buffer.size()) {
    }
    return;
  }
  const int fd = ::open(fifo.c_str(), O_RDONLY);
  const size_t chunk = mode == Mode::kRaw64k ? 65536 : 1024;
  while (::read(fd, buffer.data(), chunk) > 0) {
  }
}

void FifoThroughput(benchmark::State& state, Mode mode, bool infoToFiles) {
  char pattern[] = "/tmp/ostrel-bench-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  const std::string fifo = dir + "/fifo";
  ::mkfifo(fifo.c_str(), 0600);
  const int level = FLAGS_minloglevel;
  if (infoToFiles) {
    FLAGS_minloglevel = google::GLOG_INFO;
    google::SetLogDestination(google::GLOG_INFO, (dir + "/bench.INFO.").c_str());
  }

  const Ostrel::Bench::CpuMeter cpu;
  Ostrel::Bench::PeerProcess reader([&fifo, mode] { Reader(fifo, mode); });
  std::vector<byte> data(kMessage, 0x5a);
  {
    boost::intrusive_ptr<Ostrel::Core::IByteDataOutputEx> out;
    int fd = -1;
    if (mode == Mode::kLibrary) {
      out = Ostrel::Core::DataOutputPipe::Create(fifo, false);
    } else {
      fd = ::open(fifo.c_str(), O_WRONLY);
    }
    for (auto _ : state) {
      if (out) {
        if (out->Write(data.data(), data.size()) != data.size()) state.SkipWithError("short write");
      } else {
        RawWrite(fd, data.data(), data.size(), mode == Mode::kRaw64k ? 65536 : 1024);
      }
    }
    if (fd >= 0) ::close(fd);
  }
  cpu.Report(state, reader);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kMessage));

  if (infoToFiles) {
    google::SetLogDestination(google::GLOG_INFO, "");
    FLAGS_minloglevel = level;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace

BENCHMARK_CAPTURE(FifoThroughput, ostrel, Mode::kLibrary, false)->UseRealTime();
BENCHMARK_CAPTURE(FifoThroughput, baseline, Mode::kRaw1024, false)->UseRealTime();
BENCHMARK_CAPTURE(FifoThroughput, info_to_files, Mode::kLibrary, true)->UseRealTime();
BENCHMARK_CAPTURE(FifoThroughput, raw64k, Mode::kRaw64k, false)->UseRealTime();

int main(int argc, char** argv) {
  FLAGS_logtostderr = false;
  FLAGS_stderrthreshold = google::GLOG_FATAL;
  google::InitGoogleLogging(argv[0]);
  for (int severity = google::GLOG_INFO; severity < google::NUM_SEVERITIES; ++severity) {
    google::SetLogDestination(severity, "");
  }
  // INFO below the minimum, as a host that does not want the per-call lines.
  FLAGS_minloglevel = google::GLOG_WARNING;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
