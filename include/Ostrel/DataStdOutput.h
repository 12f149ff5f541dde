#pragma once

#include <boost/intrusive_ptr.hpp>

#include <Ostrel/Interfaces.h>
#include <Ostrel/RefCounted.h>

namespace Ostrel {
namespace Core {

// The process's standard output as a byte stream: a holder that hands Write
// on to a wrapped stream, by default a DataOutputPipe over descriptor 1 with a
// ByteDataOutputRawProtocol (one WriteRaw per Write: up to 1024 bytes per
// system write, repeated until the request is out or a system call fails).
// The C library's stdout buffer is bypassed: flush it before mixing the two.
//
// Standard output belongs to the process: nothing here ever closes it.
//
// No lock: SetOutputPipe must not run alongside Write or another SetOutputPipe.
class OSTREL_IO_EXPORT DataStdOutput : public RefCounted<IByteDataOutput> {
 public:
  // Wraps standard output in a handle-made DataOutputPipe and stores its
  // transfer size at a time (1024) in `maxSize`. When standard output is not
  // open, returns an empty pointer and leaves `maxSize` as it was.
  static boost::intrusive_ptr<IByteDataOutput> Create(unsigned long& maxSize);

  // No wrapped stream; the caller may install one with SetOutputPipe.
  DataStdOutput();

  // A pipe handle (see DataOutputPipe) naming descriptor 1 when standard
  // output was open at construction, else null.
  void* GetPipeHandle() const { return handle_; }
  // Takes a reference on `output` and releases the stream it replaces; null
  // removes the stream.
  void SetOutputPipe(boost::intrusive_ptr<IByteDataOutput> output) { output_ = std::move(output); }

  // The wrapped stream's Write, unchanged. Without one logs "Implementation
  // IByteDataOutputEx not defined" at ERROR and returns 0.
  ioSize Write(const byte* buffer, ioSize size) override;
  // Cancel is the default: it does nothing and is not handed on.

 protected:
  ~DataStdOutput() override;

 private:
  boost::intrusive_ptr<IByteDataOutput> output_;
  void* handle_ = nullptr;
};

}  // namespace Core
}  // namespace Ostrel
