#pragma once

// A frame link's memory: the sealed memory file the sender makes and maps,
// the read-only descriptor of it that travels once, beside the greeting,
// over the rendezvous socket, and the receiver's checks of what it got.

#include <chrono>
#include <memory>
#include <string>

#include <Ostrel/Types.h>

#include "Descriptor.h"
#include "FrameLinkMessages.h"

namespace Ostrel {
namespace Core {

// The system's page size: slots start on pages.
ioSize PageSize();

// One mapping of a pool, unmapped when its last owner goes. No descriptor
// is kept: the mappings alone hold the memory, which the kernel frees once
// the last of both sides' mappings is gone.
class FramePool {
 public:
  // The sender's pool: an unnamed memory file (memfd, nothing in /dev/shm)
  // of `geometry`'s size, mapped for reading and writing with every page
  // touched once, then sealed so that nobody can shrink, grow or reseal it
  // nor write it other than through this mapping. `forReceiver` receives a
  // read-only descriptor of it. Throws IOException with TagFilename `text`,
  // TagDescription "Failed to make the frame pool", TagSystemErrorCode,
  // TagDetails and TagCallStack.
  static std::shared_ptr<FramePool> Create(const PoolGeometry& geometry, const std::string& text,
                                           Descriptor* forReceiver);
  // The receiver's mapping of `descriptor`, read-only, once it proved to be
  // a memory file sealed against shrinking (a sender that could shrink it
  // would make the receiver's reads fault) that covers `geometry`; null,
  // with what is wrong in `fault`, otherwise.
  static std::shared_ptr<FramePool> Map(const Descriptor& descriptor, const PoolGeometry& geometry,
                                        std::string* fault);

  ~FramePool();
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  const PoolGeometry& geometry() const { return geometry_; }
  byte* Slot(std::uint32_t slot) const { return base_ + slot * geometry_.slotStride; }

 private:
  FramePool(byte* base, const PoolGeometry& geometry) : base_(base), geometry_(geometry) {}

  byte* const base_;
  const PoolGeometry geometry_;
};

// Sends the greeting of `geometry` with `descriptor` attached (SCM_RIGHTS)
// in one sendmsg on the connected Unix socket `socket`, before any other
// byte. Returns 0, or the errno of the failure.
int SendGreeting(int socket, const PoolGeometry& geometry, int descriptor);

enum class GreetingEnd { kReceived, kRefused, kTimedOut, kCancelled };

// Receives exactly the greeting from `socket`, no byte past it (the channel
// reads what follows), with exactly one descriptor (received close-on-exec).
// Waits at most `timeout` in all, and ends early when `cancel` (-1: none)
// turns readable. kReceived fills `geometry` and `descriptor`; kRefused
// tells what was wrong through `fault` (no descriptor, several, a malformed
// greeting, the peer gone or failing); every descriptor received is closed
// on any end but kReceived.
GreetingEnd ReceiveGreeting(int socket, int cancel, std::chrono::milliseconds timeout, PoolGeometry* geometry,
                            Descriptor* descriptor, std::string* fault);

}  // namespace Core
}  // namespace Ostrel
