#pragma once

#include <Ostrel/Export.h>
#include <Ostrel/Interfaces.h>

namespace Ostrel {
namespace Core {

// Writes until the whole request is out: calls the bound endpoint's WriteRaw
// for the rest after every short success. The protocol installed by the pipes
// opened by name alone. Ownership as for ByteDataInputDefaultProtocol.
class OSTREL_IO_EXPORT ByteDataOutputDefaultProtocol : public virtual IByteDataOutputProtocol {
 public:
  ByteDataOutputDefaultProtocol() = default;
  ~ByteDataOutputDefaultProtocol() override;
  ByteDataOutputDefaultProtocol(const ByteDataOutputDefaultProtocol&) = delete;
  ByteDataOutputDefaultProtocol& operator=(const ByteDataOutputDefaultProtocol&) = delete;

  // Returns the bytes written by the successful WriteRaw calls: `size` when
  // all succeeded, else what the calls before the failed one moved. WriteRaw
  // is called at least once, also for a size of 0. A success that moves
  // nothing ends the loop. Unbound: logs "Implementation IByteDataOutputEx not
  // defined" at ERROR and returns 0.
  ioSize Write(const byte* buffer, ioSize size) override;
  void SetByteDataOutput(IByteDataOutputEx* output) override { output_ = output; }
  // The bound endpoint, or null.
  IByteDataOutputEx* GetByteDataOutput() const { return output_; }

 private:
  IByteDataOutputEx* output_ = nullptr;
};

}  // namespace Core
}  // namespace Ostrel
