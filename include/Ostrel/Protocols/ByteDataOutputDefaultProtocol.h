#pragma once

#include <Ostrel/Export.h>
#include <Ostrel/Interfaces.h>

namespace Ostrel {
namespace Core {

// Writes until the whole request is out: calls the bound endpoint's WriteRaw
// for the rest after every short success. The protocol installed by the pipes
// opened by name alone. Ownership as for ByteDataInputDefaultProtocol.
//
// Its two pieces go through the calling endpoint's transfer of both, when the
// endpoint is the bound one, in a single raw call: that transfer, like
// WriteRaw, moves all or fails.
class OSTREL_IO_EXPORT ByteDataOutputDefaultProtocol : public virtual IByteDataOutputProtocol,
                                                       public virtual IByteDataOutputPiecesProtocol {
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
  // One raw.WritePiecesRaw when `raw` is the bound endpoint's, returning the
  // bytes of `body` it reports, failed or not (none unless all of `head`
  // went); otherwise Write(head), then Write(body), as the default.
  ioSize WritePieces(const byte* head, ioSize headSize, const byte* body, ioSize bodySize,
                     IByteDataOutputPiecesRaw& raw) override;
  // The bound endpoint, or null.
  IByteDataOutputEx* GetByteDataOutput() const { return output_; }

 private:
  IByteDataOutputEx* output_ = nullptr;
};

}  // namespace Core
}  // namespace Ostrel
