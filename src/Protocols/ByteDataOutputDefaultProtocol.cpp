/*
 * Writes a whole buffer by repeating WriteRaw, or a head and body through one WritePiecesRaw call.
 */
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

ioSize ByteDataOutputDefaultProtocol::WritePieces(const byte* head, ioSize headSize, const byte* body,
                                                  ioSize bodySize, IByteDataOutputPiecesRaw& raw) {
  // The joint call is used only if `raw` writes to the very output bound here; otherwise the base
  // class handles the pieces.
  if (output_ == nullptr || raw.GetByteDataOutput() != output_) {
    return IByteDataOutputPiecesProtocol::WritePieces(head, headSize, body, bodySize, raw);
  }
  ioSize done = 0;
  raw.WritePiecesRaw(head, headSize, body, bodySize, &done);
  // Only body bytes are reported: with a head of 16, done 40 gives 24, and done 10 gives 0.
  return done > headSize ? done - headSize : 0;
}

}  // namespace Core
}  // namespace Ostrel
