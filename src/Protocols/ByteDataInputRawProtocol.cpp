#include <Ostrel/Protocols/ByteDataInputRawProtocol.h>

#include <glog/logging.h>

namespace Ostrel {
namespace Core {

ByteDataInputRawProtocol::~ByteDataInputRawProtocol() = default;

ioSize ByteDataInputRawProtocol::Read(byte* buffer, ioSize size) {
  ioSize count = 0;
  if (input_ == nullptr) {
    LOG(ERROR) << "Implementation IByteDataInputEx not defined";
    return 0;
  }
  // The result is not looked at: a short count tells the caller.
  input_->ReadRaw(buffer, size, &count);
  return count;
}

}  // namespace Core
}  // namespace Ostrel
