/*
 * Turns the messages of a frame link into bytes and back, works out the page-aligned layout of a
 * slot pool, and keeps the record of lent slots. Functions that can refuse something return the
 * reason as text, and an empty string means accepted. An arriving control message passes
 * DecodeControl, which judges its shape alone, and then CheckFrame or CheckReleased, which hold it
 * against the ledger. Those checks change nothing, so Lend and GiveBack are separate calls and
 * rely on a slot number already known to be in range.
 */
#include "FrameLinkMessages.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Ostrel {
namespace Core {

namespace {

const byte kGreetingMagic[8] = {'O', 'S', 'T', 'R', 'F', 'R', 'M', 1};

// Shifting makes the layout independent of the host's byte order: 0x1234 in 4 bytes becomes 34 12
// 00 00. Bits above the given width are dropped, and `bytes` must not exceed 8, the width of the
// value.
void Put(std::uint64_t value, std::size_t bytes, byte* out) {
  for (std::size_t i = 0; i < bytes; ++i) {
    out[i] = static_cast<byte>(value >> (8 * i));
  }
}

std::uint64_t Get(const byte* in, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    // Widened before the shift, because a byte would otherwise promote to int, too narrow for the
    // shifts of 32 and more in an 8-byte field.
    value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  }
  return value;
}

std::string WrongLength(const char* what, ioSize size, std::size_t expected) {
  return std::string("a ") + what + " message of " + std::to_string(size) + " bytes, not " +
         std::to_string(expected);
}

std::string OutsideThePool(std::uint32_t slot, std::uint32_t count) {
  return "slot " + std::to_string(slot) + " is outside the pool of " + std::to_string(count) + " slots";
}

}  // namespace

// `geometry` is written only after the last check, so a refusal leaves it untouched. `pageSize`
// must not be 0, since it is a divisor here.
std::string MakeGeometry(ioSize slotSize, std::uint32_t slotCount, ioSize pageSize, PoolGeometry* geometry) {
  if (slotSize == 0) return "the slot size is 0";
  if (slotCount == 0) return "the slot count is 0";
  if (slotCount > kMaxFrameSlots) {
    return "the slot count " + std::to_string(slotCount) + " is above " + std::to_string(kMaxFrameSlots);
  }
  // Both an off_t (ftruncate) and a size_t (mmap) must hold the pool.
  const ioSize largest = std::min<ioSize>(static_cast<ioSize>(std::numeric_limits<std::int64_t>::max()),
                                          static_cast<ioSize>(std::numeric_limits<std::size_t>::max()));
  // Keeps the sum in the rounding below from passing `largest`.
  if (slotSize > largest - (pageSize - 1)) return "the slot size " + std::to_string(slotSize) + " is too large";
  // Rounds up to whole pages: 5000 bytes on 4096-byte pages gives 9095 / 4096 = 2 pages, a stride
  // of 8192.
  const ioSize stride = (slotSize + pageSize - 1) / pageSize * pageSize;
  // Dividing avoids the overflow that multiplying first could cause; the count is known not to be
  // 0 by now.
  if (stride > largest / slotCount) {
    return "a pool of " + std::to_string(slotCount) + " slots of " + std::to_string(slotSize) + " bytes is too large";
  }
  geometry->slotSize = slotSize;
  geometry->slotCount = slotCount;
  geometry->slotStride = stride;
  geometry->poolSize = stride * slotCount;
  return "";
}

void EncodeGreeting(ioSize slotSize, std::uint32_t slotCount, byte out[kGreetingSize]) {
  std::memcpy(out, kGreetingMagic, sizeof kGreetingMagic);
  Put(slotSize, 8, out + 8);
  Put(slotCount, 4, out + 16);
}

std::string DecodeGreeting(const byte* data, ioSize size, ioSize pageSize, PoolGeometry* geometry) {
  // The length comes first because the comparison and both reads below assume all 20 bytes are
  // there.
  if (size != kGreetingSize) return WrongLength("greeting", size, kGreetingSize);
  if (std::memcmp(data, kGreetingMagic, sizeof kGreetingMagic) != 0) return "the greeting is not a frame pool's";
  return MakeGeometry(Get(data + 8, 8), static_cast<std::uint32_t>(Get(data + 16, 4)), pageSize, geometry);
}

void EncodeFrame(std::uint64_t sequence, std::uint32_t slot, ioSize size, byte out[kFrameMessageSize]) {
  out[0] = static_cast<byte>(ControlKind::kFrame);
  Put(sequence, 8, out + 1);
  Put(slot, 4, out + 9);
  Put(size, 8, out + 13);
}

void EncodeReleased(std::uint32_t slot, byte out[kReleasedMessageSize]) {
  out[0] = static_cast<byte>(ControlKind::kReleased);
  Put(slot, 4, out + 1);
}

std::vector<byte> EncodeReply(const byte* data, ioSize size) {
  std::vector<byte> message(1 + size);
  message[0] = static_cast<byte>(ControlKind::kReply);
  // memcpy must not be given a null pointer even for 0 bytes, so an empty reply skips it.
  if (size > 0) std::memcpy(message.data() + 1, data, size);
  return message;
}

// Only the fields of the decoded kind are set; the others keep what `message` held before. A reply
// is not copied, so `data` must outlive the use of `message->reply`.
std::string DecodeControl(const byte* data, ioSize size, ControlMessage* message) {
  if (size == 0) return "an empty control message";
  switch (static_cast<ControlKind>(data[0])) {
    case ControlKind::kFrame:
      if (size != kFrameMessageSize) return WrongLength("frame", size, kFrameMessageSize);
      message->kind = ControlKind::kFrame;
      message->sequence = Get(data + 1, 8);
      message->slot = static_cast<std::uint32_t>(Get(data + 9, 4));
      message->size = Get(data + 13, 8);
      return "";
    case ControlKind::kReleased:
      if (size != kReleasedMessageSize) return WrongLength("released", size, kReleasedMessageSize);
      message->kind = ControlKind::kReleased;
      message->slot = static_cast<std::uint32_t>(Get(data + 1, 4));
      return "";
    case ControlKind::kReply:
      // The size is at least 1 here, so `size - 1` cannot wrap; a lone 'M' is refused as a reply
      // of 0 bytes.
      if (size < 2 || size > kLargestControlMessage) {
        return "a reply of " + std::to_string(size - 1) + " bytes, not 1 to " + std::to_string(kLargestReply);
      }
      message->kind = ControlKind::kReply;
      message->reply = data + 1;
      message->size = size - 1;
      return "";
  }
  return "a control message of unknown kind " + std::to_string(data[0]);
}

void SlotLedger::Lend(std::uint32_t slot) {
  // The count moves only when the flag does, so lending a slot twice still counts it once and
  // `count_` stays equal to the number of set flags.
  if (!atReceiver_[slot]) {
    atReceiver_[slot] = true;
    ++count_;
  }
}

void SlotLedger::GiveBack(std::uint32_t slot) {
  if (atReceiver_[slot]) {
    atReceiver_[slot] = false;
    --count_;
  }
}

void SlotLedger::GiveAllBack() {
  atReceiver_.assign(atReceiver_.size(), false);
  count_ = 0;
}

std::string SlotLedger::CheckFrame(const ControlMessage& message, const PoolGeometry& geometry,
                                   std::uint64_t expectedSequence) const {
  if (message.kind != ControlKind::kFrame) return "a message a sender does not send";
  // Must precede the `atReceiver_` lookup below, which has no bounds check of its own. In a pool
  // of 4, slot 3 passes and slot 4 is refused.
  if (message.slot >= slotCount()) return OutsideThePool(message.slot, slotCount());
  if (message.size == 0) return "frame " + std::to_string(message.sequence) + " is empty";
  if (message.size > geometry.slotSize) {
    return "frame " + std::to_string(message.sequence) + " of " + std::to_string(message.size) +
           " bytes is larger than its slot of " + std::to_string(geometry.slotSize);
  }
  if (atReceiver_[message.slot]) {
    return "slot " + std::to_string(message.slot) + " is announced again before it was released";
  }
  // Only an exact match passes, so a skipped number is refused as well as a repeated one.
  if (message.sequence != expectedSequence) {
    return "frame " + std::to_string(message.sequence) + " comes where frame " + std::to_string(expectedSequence) +
           " was due";
  }
  return "";
}

std::string SlotLedger::CheckReleased(const ControlMessage& message) const {
  if (message.kind == ControlKind::kFrame) return "a frame announced by the receiver";
  // A reply names no slot, so there is nothing to hold against the ledger.
  if (message.kind != ControlKind::kReleased) return "";
  if (message.slot >= slotCount()) return OutsideThePool(message.slot, slotCount());
  if (!atReceiver_[message.slot]) return "slot " + std::to_string(message.slot) + " is released but was not lent";
  return "";
}

}  // namespace Core
}  // namespace Ostrel
