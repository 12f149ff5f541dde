#pragma once

#include <Ostrel/Export.h>
#include <Ostrel/Interfaces.h>

namespace Ostrel {
namespace Core {

// Reads until the whole request is in the buffer: calls the bound endpoint's
// ReadRaw for the rest after every short success. The protocol installed by
// the pipes opened by name alone.
//
// Made with new and handed to a pipe, which owns it from then on. The endpoint
// it is bound to is pointed to, not owned; the pipe that installs it keeps it
// bound for as long as it holds it.
class OSTREL_IO_EXPORT ByteDataInputDefaultProtocol : public virtual IByteDataInputProtocol {
 public:
  ByteDataInputDefaultProtocol() = default;
  ~ByteDataInputDefaultProtocol() override;
  ByteDataInputDefaultProtocol(const ByteDataInputDefaultProtocol&) = delete;
  ByteDataInputDefaultProtocol& operator=(const ByteDataInputDefaultProtocol&) = delete;

  // Returns the bytes read by the successful ReadRaw calls: `size` when all
  // succeeded, else what the calls before the failed one moved (the failed
  // call's own count is not added, although its bytes are in the buffer).
  // ReadRaw is called at least once, also for a size of 0. A success that moves
  // nothing ends the loop rather than repeating it forever. Unbound: logs
  // "Implementation IByteDataInputEx not defined" at ERROR and returns 0.
  ioSize Read(byte* buffer, ioSize size) override;
  // Null unbinds. Nothing else happens.
  void SetByteDataInput(IByteDataInputEx* input) override { input_ = input; }

 private:
  IByteDataInputEx* input_ = nullptr;
};

}  // namespace Core
}  // namespace Ostrel
