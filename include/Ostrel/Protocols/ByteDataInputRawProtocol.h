#pragma once

#include <Ostrel/Export.h>
#include <Ostrel/Interfaces.h>

namespace Ostrel {
namespace Core {

// One ReadRaw per Read: the caller sees a short count where the endpoint
// failed or stopped early. Installed by the duplex pipe and the standard input.
// Ownership as for ByteDataInputDefaultProtocol.
class OSTREL_IO_EXPORT ByteDataInputRawProtocol : public virtual IByteDataInputProtocol {
 public:
  ByteDataInputRawProtocol() = default;
  ~ByteDataInputRawProtocol() override;
  ByteDataInputRawProtocol(const ByteDataInputRawProtocol&) = delete;
  ByteDataInputRawProtocol& operator=(const ByteDataInputRawProtocol&) = delete;

  // Returns the count the single ReadRaw stored, whether it succeeded or not;
  // 0 when it stored none. Unbound: logs "Implementation IByteDataInputEx not
  // defined" at ERROR and returns 0.
  ioSize Read(byte* buffer, ioSize size) override;
  void SetByteDataInput(IByteDataInputEx* input) override { input_ = input; }

 private:
  IByteDataInputEx* input_ = nullptr;
};

}  // namespace Core
}  // namespace Ostrel
