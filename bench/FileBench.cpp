// The file endpoints against the C library calls they wrap. Both sides of a
// pair use the same file, the same block size and the same access pattern,
// and the input file is read once before timing so both find it in the page
// cache.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <Ostrel/IO.h>

#include "BenchBuffer.h"

namespace {

using Ostrel::byte;
using Ostrel::ioSize;
using namespace Ostrel::Core;
using Ostrel::Bench::ApartBuffer;

constexpr std::size_t kInputSize = std::size_t{64} << 20;
constexpr std::size_t kReadBlock = std::size_t{64} << 10;
constexpr std::size_t kWriteBlock = std::size_t{4} << 10;
// Each timed pass writes 1 MiB, then seeks back, so the file stays small.
constexpr std::size_t kWritesPerPass = 256;

std::string BenchPath(const char* suffix) {
  const char* base = std::getenv("TMPDIR");
  return std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ostrel-bench-" +
         std::to_string(::getpid()) + suffix;
}

// The files of the run, removed when the program ends.
struct BenchFiles {
  std::string input = BenchPath(".in");
  std::string output = BenchPath(".out");

  BenchFiles() {
    std::vector<byte> block(std::size_t{1} << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<byte>(i * 131 + i / 4093);
    std::FILE* file = std::fopen(input.c_str(), "wb");
    if (file == nullptr) std::abort();
    for (std::size_t written = 0; written < kInputSize; written += block.size()) {
      if (std::fwrite(block.data(), 1, block.size(), file) != block.size()) std::abort();
    }
    std::fclose(file);
    // Warm the page cache for both sides.
    file = std::fopen(input.c_str(), "rb");
    while (std::fread(block.data(), 1, block.size(), file) != 0) {
    }
    std::fclose(file);
  }
  ~BenchFiles() {
    std::remove(input.c_str());
    std::remove(output.c_str());
  }
};

const BenchFiles& Files() {
  static const BenchFiles files;
  return files;
}

// Both writers start from no file, so neither inherits the other's blocks.
const std::string& FreshOutput() {
  std::remove(Files().output.c_str());
  return Files().output;
}

void ReadPassDone(benchmark::State& state, ioSize total) {
  if (total != kInputSize) state.SkipWithError("short read of the input file");
}

void FileReadOstrel(benchmark::State& state) {
  boost::intrusive_ptr<IDataInput> input = DataInputFile::Create(Files().input);
  const ApartBuffer buffer(kReadBlock);
  for (auto _ : state) {
    input->SetPosition(0);
    ioSize total = 0;
    for (ioSize got; (got = input->Read(buffer.data(), kReadBlock)) != 0;) total += got;
    ReadPassDone(state, total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInputSize));
}

void FileReadBaseline(benchmark::State& state) {
  std::FILE* file = std::fopen(Files().input.c_str(), "rb");
  const ApartBuffer buffer(kReadBlock);
  for (auto _ : state) {
    std::fseek(file, 0, SEEK_SET);
    ioSize total = 0;
    for (ioSize got; (got = std::fread(buffer.data(), 1, kReadBlock, file)) != 0;) total += got;
    ReadPassDone(state, total);
  }
  std::fclose(file);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInputSize));
}

void FileWriteOstrel(benchmark::State& state) {
  const ApartBuffer block(kWriteBlock, 'w');
  boost::intrusive_ptr<IDataOutput> output = DataOutputFile::Create(FreshOutput());
  for (auto _ : state) {
    output->SetPosition(0);
    for (std::size_t i = 0; i < kWritesPerPass; ++i) output->Write(block.data(), kWriteBlock);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWritesPerPass * kWriteBlock));
}

// Opens the stream as DataOutputFile's constructor does, allocations
// included. Each Write copies the block into the stream's 4 KiB buffer and
// the kernel copies it out from there; the C library takes that buffer from
// the heap when the stream is first sought, and its page offset decides the
// speed of both copies (see BenchBuffer.h). Made the same way from the same
// heap, it lands at the same offset on both sides.
void FileWriteBaseline(benchmark::State& state) {
  const ApartBuffer block(kWriteBlock, 'w');
  const Ostrel::ioPath path = FreshOutput();
  const std::unique_ptr<char[]> object(new char[sizeof(DataOutputFile)]);
  const Ostrel::ioPath storedPath = path;
  const boost::shared_ptr<std::FILE> stream(std::fopen(storedPath.utf8string().c_str(), "wb"),
                                            &DataOutputFile::Fclose);
  std::FILE* const file = stream.get();
  if (file == nullptr || std::fseek(file, 0, SEEK_END) != 0 || std::ftell(file) != 0 ||
      std::fseek(file, 0, SEEK_SET) != 0) {
    state.SkipWithError("cannot open the output file");
    return;
  }
  for (auto _ : state) {
    std::fseek(file, 0, SEEK_SET);
    for (std::size_t i = 0; i < kWritesPerPass; ++i) {
      std::fwrite(block.data(), 1, kWriteBlock, file);
      if (std::fflush(file) != 0) state.SkipWithError("fflush failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWritesPerPass * kWriteBlock));
}

BENCHMARK(FileReadOstrel)->Name("FileRead64KiB/ostrel")->MinTime(1);
BENCHMARK(FileReadBaseline)->Name("FileRead64KiB/baseline")->MinTime(1);
BENCHMARK(FileWriteOstrel)->Name("FileWrite4KiB/ostrel")->MinTime(1);
BENCHMARK(FileWriteBaseline)->Name("FileWrite4KiB/baseline")->MinTime(1);

}  // namespace

BENCHMARK_MAIN();
