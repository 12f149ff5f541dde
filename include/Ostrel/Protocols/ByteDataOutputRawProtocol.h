#pragma once

#include <Ostrel/Export.h>
#include <Ostrel/Interfaces.h>

namespace Ostrel {
namespace Core {

// One WriteRaw per Write. Installed by the duplex pipe and the standard
// output. Ownership as for ByteDataInputDefaultProtocol.
class OSTREL_IO_EXPORT ByteDataOutputRawProtocol : public virtual IByteDataOutputProtocol {
 public:
  ByteDataOutputRawProtocol() = default;
  ~ByteDataOutputRawProtocol() override;
  ByteDataOutputRawProtocol(const ByteDataOutputRawProtocol&) = delete;
  ByteDataOutputRawProtocol& operator=(const ByteDataOutputRawProtocol&) = delete;

  // Returns the count the single WriteRaw stored, whether it succeeded or
  // not; 0 when it stored none. Unbound: logs "Implementation
  // IByteDataOutputEx not defined" at ERROR and returns 0.
  ioSize Write(const byte* buffer, ioSize size) override;
  void SetByteDataOutput(IByteDataOutputEx* output) override { output_ = output; }

 private:
  IByteDataOutputEx* output_ = nullptr;
};

}  // namespace Core
}  // namespace Ostrel
