// The string streams against the memory copies and string operations they
// stand for. Both sides of a pair move the same blocks over a string of the
// same size, wrapping to the start at its end; the block size reaches the
// loop at run time, so the baseline's memcpy is no more specialised than the
// library's.

#include <algorithm>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include <Ostrel/IO.h>

#include "BenchBuffer.h"

namespace {

using Ostrel::byte;
using Ostrel::ioSize;
using namespace Ostrel::Core;
using Ostrel::Bench::ApartBuffer;

constexpr std::size_t kStringSize = std::size_t{1} << 20;

// The block size as an opaque value.
std::size_t Block(const benchmark::State& state) {
  std::size_t block = static_cast<std::size_t>(state.range(0));
  benchmark::DoNotOptimize(block);
  return block;
}

void Processed(benchmark::State& state, std::size_t block) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block));
}

void ReadOstrel(benchmark::State& state) {
  const std::size_t block = Block(state);
  const std::string data(kStringSize, 'r');
  boost::intrusive_ptr<IDataInput> input = DataInputString::Create(&data);
  const ApartBuffer apart(block, 0, data.data());
  byte* const buffer = apart.data();
  for (auto _ : state) {
    if (input->Read(buffer, block) < block) input->SetPosition(0);
    benchmark::DoNotOptimize(buffer);
  }
  Processed(state, block);
}

void ReadBaseline(benchmark::State& state) {
  const std::size_t block = Block(state);
  const std::string data(kStringSize, 'r');
  const ApartBuffer apart(block, 0, data.data());
  byte* const buffer = apart.data();
  std::size_t position = 0;
  for (auto _ : state) {
    const std::size_t count = std::min(block, data.size() - position);
    std::memcpy(buffer, data.data() + position, count);
    position = count < block ? 0 : position + count;
    benchmark::DoNotOptimize(buffer);
  }
  Processed(state, block);
}

// Overwrites in place: the string keeps its length.
void WriteOstrel(benchmark::State& state) {
  const std::size_t block = Block(state);
  std::string data(kStringSize, 'w');
  boost::intrusive_ptr<IDataOutput> output = DataOutputString::Create(&data);
  const ApartBuffer apart(block, 'b', data.data());
  byte* const buffer = apart.data();
  std::size_t position = 0;
  for (auto _ : state) {
    if (position + block > kStringSize) {
      output->SetPosition(0);
      position = 0;
    }
    position += output->Write(buffer, block);
    benchmark::DoNotOptimize(data.data());
  }
  Processed(state, block);
}

void WriteBaseline(benchmark::State& state) {
  const std::size_t block = Block(state);
  std::string data(kStringSize, 'w');
  const ApartBuffer apart(block, 'b', data.data());
  byte* const buffer = apart.data();
  std::size_t position = 0;
  for (auto _ : state) {
    if (position + block > kStringSize) position = 0;
    std::memcpy(&data[position], buffer, block);
    position += block;
    benchmark::DoNotOptimize(data.data());
  }
  Processed(state, block);
}

// Writes at the end grow the string; cut back to empty when full, keeping
// the capacity, as std::string::clear does for the baseline.
void AppendOstrel(benchmark::State& state) {
  const std::size_t block = Block(state);
  std::string data;
  data.reserve(kStringSize);
  boost::intrusive_ptr<IDataOutput> output = DataOutputString::Create(&data);
  const ApartBuffer apart(block, 'a', data.data());
  byte* const buffer = apart.data();
  for (auto _ : state) {
    if (data.size() + block > kStringSize) output->SetSize(0);
    output->Write(buffer, block);
    benchmark::DoNotOptimize(data.data());
  }
  Processed(state, block);
}

void AppendBaseline(benchmark::State& state) {
  const std::size_t block = Block(state);
  std::string data;
  data.reserve(kStringSize);
  const ApartBuffer apart(block, 'a', data.data());
  byte* const buffer = apart.data();
  for (auto _ : state) {
    if (data.size() + block > kStringSize) data.clear();
    data.append(reinterpret_cast<const char*>(buffer), block);
    benchmark::DoNotOptimize(data.data());
  }
  Processed(state, block);
}

BENCHMARK(ReadOstrel)->Name("StringRead4KiB/ostrel")->Arg(4096);
BENCHMARK(ReadBaseline)->Name("StringRead4KiB/baseline")->Arg(4096);
BENCHMARK(ReadOstrel)->Name("StringRead16B/ostrel")->Arg(16);
BENCHMARK(ReadBaseline)->Name("StringRead16B/baseline")->Arg(16);
BENCHMARK(WriteOstrel)->Name("StringWrite4KiB/ostrel")->Arg(4096);
BENCHMARK(WriteBaseline)->Name("StringWrite4KiB/baseline")->Arg(4096);
BENCHMARK(WriteOstrel)->Name("StringWrite16B/ostrel")->Arg(16);
BENCHMARK(WriteBaseline)->Name("StringWrite16B/baseline")->Arg(16);
BENCHMARK(AppendOstrel)->Name("StringAppend4KiB/ostrel")->Arg(4096);
BENCHMARK(AppendBaseline)->Name("StringAppend4KiB/baseline")->Arg(4096);
BENCHMARK(AppendOstrel)->Name("StringAppend16B/ostrel")->Arg(16);
BENCHMARK(AppendBaseline)->Name("StringAppend16B/baseline")->Arg(16);

}  // namespace

BENCHMARK_MAIN();
