/*
 * Passes a write on as a single WriteRaw call and returns the count it reports, without repeating
 * it for the rest.
 */
#include <Ostrel/Protocols/ByteDataOutputRawProtocol.h>

#include <glog/logging.h>

namespace Ostrel {
namespace Core {

ByteDataOutputRawProtocol::~ByteDataOutputRawProtocol() = default;

ioSize ByteDataOutputRawProtocol::Write(const byte* buffer, ioSize size) {
  ioSize count = 0;
  if (output_ == nullptr) {
    LOG(ERROR) << "Implementation IByteDataOutputEx not defined";
    return 0;
  }
  // The result is dropped: a short count tells the caller.
  output_->WriteRaw(buffer, size, &count);
  return count;
}

}  // namespace Core
}  // namespace Ostrel
