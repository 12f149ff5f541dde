// Arbitrary bytes through the frame link's decoders and its peer checks, as
// a hostile peer would send them. The input is a greeting (20 bytes), then
// messages, each led by a 2-byte little-endian length. A greeting either is
// refused or gives a pool that can be mapped; each message either is refused
// or encodes back to the very bytes it came from; every message a side
// accepts leaves its ledger within the pool, and a frame a receiver accepts
// lies within its slot.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FrameLinkMessages.h"

namespace {

using namespace Ostrel::Core;
using Ostrel::byte;
using Ostrel::ioSize;

void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "FrameLinkMessagesFuzz: %s\n", what);
    std::abort();
  }
}

std::vector<byte> Encoded(const ControlMessage& message) {
  std::vector<byte> bytes;
  switch (message.kind) {
    case ControlKind::kFrame:
      bytes.resize(kFrameMessageSize);
      EncodeFrame(message.sequence, message.slot, message.size, bytes.data());
      break;
    case ControlKind::kReleased:
      bytes.resize(kReleasedMessageSize);
      EncodeReleased(message.slot, bytes.data());
      break;
    case ControlKind::kReply:
      bytes = EncodeReply(message.reply, message.size);
      break;
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ioSize page = 4096;
  if (size < kGreetingSize) return 0;
  PoolGeometry geometry;
  if (!DecodeGreeting(data, kGreetingSize, page, &geometry).empty()) return 0;
  Require(geometry.slotCount >= 1 && geometry.slotCount <= kMaxFrameSlots, "a slot count out of range");
  Require(geometry.slotSize >= 1 && geometry.slotStride >= geometry.slotSize && geometry.slotStride % page == 0,
          "a slot that does not start on a page");
  Require(geometry.poolSize / geometry.slotCount == geometry.slotStride, "a pool size that overflowed");

  SlotLedger receiver(geometry.slotCount);  // the receiver's view of what it holds
  SlotLedger sender(geometry.slotCount);    // the sender's of what it lent
  std::uint64_t due = 0;
  for (std::size_t at = kGreetingSize; at + 2 <= size;) {
    const std::size_t length = std::min<std::size_t>(data[at] | (data[at + 1] << 8), size - at - 2);
    const byte* bytes = data + at + 2;
    at += 2 + length;
    ControlMessage message;
    if (!DecodeControl(bytes, length, &message).empty()) continue;
    const std::vector<byte> again = Encoded(message);
    Require(again.size() == length && std::memcmp(again.data(), bytes, length) == 0,
            "a message that does not encode back to its bytes");
    if (receiver.CheckFrame(message, geometry, due).empty()) {
      Require(message.slot < geometry.slotCount && message.size >= 1 && message.size <= geometry.slotSize,
              "an accepted frame outside its slot");
      Require(!receiver.AtReceiver(message.slot), "an accepted frame in a slot held already");
      receiver.Lend(message.slot);
      ++due;
      // The receiver gives back every other frame at once; the sender
      // believes it lent what the receiver holds.
      sender.Lend(message.slot);
      if (message.sequence % 2 == 0) {
        ControlMessage released;
        released.kind = ControlKind::kReleased;
        released.slot = message.slot;
        Require(sender.CheckReleased(released).empty(), "the release of a lent slot refused");
        receiver.GiveBack(message.slot);
        sender.GiveBack(message.slot);
      }
    }
    if (message.kind == ControlKind::kReleased && sender.CheckReleased(message).empty()) {
      Require(message.slot < geometry.slotCount && sender.AtReceiver(message.slot), "a release of a slot not lent");
      sender.GiveBack(message.slot);
      receiver.GiveBack(message.slot);
    }
    Require(receiver.CountAtReceiver() <= geometry.slotCount && sender.CountAtReceiver() <= geometry.slotCount,
            "a ledger counts more slots than the pool has");
  }
  return 0;
}
