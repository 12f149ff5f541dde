/*
 * Fills the caller's buffer by repeating ReadRaw until all bytes are in, a call fails or nothing
 * moves; without an input it logs and returns 0.
 */
#include <Ostrel/Protocols/ByteDataInputDefaultProtocol.h>

#include <glog/logging.h>

#include "UntilComplete.h"

namespace Ostrel {
namespace Core {

ByteDataInputDefaultProtocol::~ByteDataInputDefaultProtocol() = default;

ioSize ByteDataInputDefaultProtocol::Read(byte* buffer, ioSize size) {
  if (input_ == nullptr) {
    LOG(ERROR) << "Implementation IByteDataInputEx not defined";
    return 0;
  }
  return UntilComplete(input_, &IByteDataInputEx::ReadRaw, buffer, size);
}

}  // namespace Core
}  // namespace Ostrel
