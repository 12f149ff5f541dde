#pragma once

// What a frame link's two sides say to each other, as pure functions over
// bytes: the greeting that carries the pool's geometry beside its descriptor,
// and the small control messages that travel as channel messages. Integers
// are little-endian. Also the slot ledger: which slots are with the receiver,
// and the checks a side makes of its peer's message against it before
// believing a word of it.
//
//   greeting  "OSTRFRM" 0x01 | slot size (8) | slot count (4)         20 bytes
//   frame     'F' | sequence (8) | slot (4) | size (8)                 21 bytes
//   released  'R' | slot (4)                                            5 bytes
//   reply     'M' | 1 to kLargestReply bytes

#include <cstdint>
#include <string>
#include <vector>

#include <Ostrel/Types.h>

namespace Ostrel {
namespace Core {

constexpr std::size_t kGreetingSize = 20;
constexpr std::size_t kFrameMessageSize = 21;
constexpr std::size_t kReleasedMessageSize = 5;
// A reply's bytes; a peer cannot make the other side hold more in one.
constexpr ioSize kLargestReply = ioSize{64} << 10;
constexpr ioSize kLargestControlMessage = 1 + kLargestReply;
// The most slots a pool may have: the ledger of a greeting's pool is
// allocated before anything else is known about its sender.
constexpr std::uint32_t kMaxFrameSlots = 4096;

enum class ControlKind : byte { kFrame = 'F', kReleased = 'R', kReply = 'M' };

struct ControlMessage {
  ControlKind kind = ControlKind::kFrame;
  std::uint64_t sequence = 0;  // frame
  std::uint32_t slot = 0;      // frame, released
  ioSize size = 0;             // frame: its bytes; reply: the count at `reply`
  const byte* reply = nullptr; // reply: into the decoded buffer
};

// A pool's layout: slots of `slotSize` usable bytes, each starting on a page
// (`slotStride` apart), `poolSize` in all.
struct PoolGeometry {
  ioSize slotSize = 0;
  std::uint32_t slotCount = 0;
  ioSize slotStride = 0;
  ioSize poolSize = 0;
};

// Fills `geometry` from the asked slot size and count on pages of `pageSize`
// bytes; returns what is wrong ("the slot count is 0", ...) or "" when they
// make a pool that can be mapped.
std::string MakeGeometry(ioSize slotSize, std::uint32_t slotCount, ioSize pageSize, PoolGeometry* geometry);

void EncodeGreeting(ioSize slotSize, std::uint32_t slotCount, byte out[kGreetingSize]);
// The geometry a greeting announces, or what is wrong with it.
std::string DecodeGreeting(const byte* data, ioSize size, ioSize pageSize, PoolGeometry* geometry);

void EncodeFrame(std::uint64_t sequence, std::uint32_t slot, ioSize size, byte out[kFrameMessageSize]);
void EncodeReleased(std::uint32_t slot, byte out[kReleasedMessageSize]);
// 'M' then the bytes; `size` at most kLargestReply.
std::vector<byte> EncodeReply(const byte* data, ioSize size);

// One control message as it arrived (the whole channel message), or what is
// wrong with it: an unknown kind, a wrong length, an empty reply. Says
// nothing of the pool: see SlotLedger.
std::string DecodeControl(const byte* data, ioSize size, ControlMessage* message);

// Which slots of a pool are with the receiver: announced to it and not yet
// released by it. Both sides keep one.
class SlotLedger {
 public:
  explicit SlotLedger(std::uint32_t slotCount) : atReceiver_(slotCount, false) {}

  std::uint32_t slotCount() const { return static_cast<std::uint32_t>(atReceiver_.size()); }
  bool AtReceiver(std::uint32_t slot) const { return atReceiver_[slot]; }
  std::uint32_t CountAtReceiver() const { return count_; }
  void Lend(std::uint32_t slot);
  void GiveBack(std::uint32_t slot);
  void GiveAllBack();

  // What a receiver refuses in a frame message from its sender, or "": a
  // slot outside the pool, a size of 0 or past the slot, a slot it holds
  // already, a sequence number other than `expectedSequence`.
  std::string CheckFrame(const ControlMessage& message, const PoolGeometry& geometry,
                         std::uint64_t expectedSequence) const;
  // What a sender refuses in a message from its receiver, or "": a frame
  // announcement, or a released slot outside the pool or not lent to it.
  std::string CheckReleased(const ControlMessage& message) const;

 private:
  std::vector<bool> atReceiver_;
  std::uint32_t count_ = 0;
};

}  // namespace Core
}  // namespace Ostrel
