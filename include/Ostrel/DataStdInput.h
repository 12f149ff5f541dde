#pragma once

#include <boost/intrusive_ptr.hpp>

#include <Ostrel/Interfaces.h>
#include <Ostrel/RefCounted.h>

namespace Ostrel {
namespace Core {

// The process's standard input as a byte stream: a holder that hands Read on
// to a wrapped stream, by default a DataInputPipe over descriptor 0 with a
// ByteDataInputRawProtocol: one ReadRaw per Read, which waits for the whole
// request in system reads of at most 1024 bytes, so a short count means end of
// input or an error, and counts the bytes that came before it.
//
// Standard input belongs to the process: nothing here ever closes it.
//
// No lock: SetInputPipe must not run alongside Read or another SetInputPipe.
class OSTREL_IO_EXPORT DataStdInput : public RefCounted<IByteDataInput> {
 public:
  // Wraps standard input in a handle-made DataInputPipe and stores its
  // transfer size at a time (1024) in `maxSize`. When standard input is not
  // open, returns an empty pointer and leaves `maxSize` as it was.
  static boost::intrusive_ptr<IByteDataInput> Create(unsigned long& maxSize);

  // No wrapped stream; the caller may install one with SetInputPipe.
  DataStdInput();

  // A pipe handle (see DataInputPipe) naming descriptor 0 when standard input
  // was open at construction, else null.
  void* GetPipeHandle() const { return handle_; }
  // Takes a reference on `input` and releases the stream it replaces; null
  // removes the stream.
  void SetInputPipe(boost::intrusive_ptr<IByteDataInput> input) { input_ = std::move(input); }

  // The wrapped stream's Read, unchanged. Without one logs "Implementation
  // IByteDataInputEx not defined" at ERROR and returns 0.
  ioSize Read(byte* buffer, ioSize size) override;
  // Cancel is the default: it does nothing and is not handed on.

 protected:
  ~DataStdInput() override;

 private:
  boost::intrusive_ptr<IByteDataInput> input_;
  void* handle_ = nullptr;
};

}  // namespace Core
}  // namespace Ostrel
