#pragma once

// The channel's side of the two-process benchmarks, whatever carries it: the
// echoing and streaming peers, and the timed loops. "threaded" picks the
// reader thread (Read) or the caller's own reads (ReadHeader, then Read).

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <Ostrel/Interfaces.h>

namespace Ostrel {
namespace Bench {

// Takes one whole message of `size` bytes; false when the channel has ended.
inline bool ReadMessage(Core::IDataChannel& channel, bool threaded, byte* data, ioSize size) {
  if (!threaded) {
    return channel.ReadHeader() == size && channel.Read(data, size) == size;
  }
  for (ioSize at = 0; at < size;) {
    const ioSize n = channel.Read(data + at, size - at);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

// Sends each message of `size` bytes back until the end marker, then one.
inline void EchoMessages(Core::IDataChannel& channel, bool threaded, ioSize size) {
  std::vector<byte> message(size);
  while (ReadMessage(channel, threaded, message.data(), size)) {
    channel.Write(message.data(), size);
  }
  channel.Write(nullptr, 0);
}

// Streams messages of `size`, `gap` apart, until a Write fails: the timed
// side has gone.
inline void StreamMessages(Core::IDataChannel& channel, ioSize size,
                           std::chrono::microseconds gap = std::chrono::microseconds(0)) {
  const std::vector<byte> message(size, 0x5a);
  do {
    if (gap.count() > 0) std::this_thread::sleep_for(gap);
  } while (channel.Write(message.data(), size) == size);
}

// Round trips of `size` bytes with an EchoMessages peer; ends it after.
inline void TimeRoundTrips(benchmark::State& state, Core::IDataChannel& channel, bool threaded, ioSize size) {
  std::vector<byte> message(size, 1);
  for (auto _ : state) {
    channel.Write(message.data(), size);
    if (!ReadMessage(channel, threaded, message.data(), size)) state.SkipWithError("the peer went away");
  }
  channel.Write(nullptr, 0);
  if (threaded) {
    channel.Read(message.data(), 1);  // the peer's end marker
  } else {
    channel.ReadHeader();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// One whole message of `size` from a StreamMessages peer per iteration.
inline void TimeMessages(benchmark::State& state, Core::IDataChannel& channel, bool threaded, ioSize size) {
  std::vector<byte> message(size);
  for (auto _ : state) {
    if (!ReadMessage(channel, threaded, message.data(), size)) state.SkipWithError("the peer went away");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

}  // namespace Bench
}  // namespace Ostrel
