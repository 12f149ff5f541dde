#include <Ostrel/Protocols/ByteDataOutputDefaultProtocol.h>

#include <glog/logging.h>

#include "UntilComplete.h"

namespace Ostrel {
namespace Core {

ByteDataOutputDefaultProtocol::~ByteDataOutputDefaultProtocol() = default;

ioSize ByteDataOutputDefaultProtocol::Write(const byte* buffer, ioSize size) {
  if (output_ == nullptr) {
    LOG(ERROR) << "Implementation IByteDataOutputEx not defined";
    return 0;
  }
  return UntilComplete(output_, &IByteDataOutputEx::WriteRaw, buffer, size);
}

}  // namespace Core
}  // namespace Ostrel
