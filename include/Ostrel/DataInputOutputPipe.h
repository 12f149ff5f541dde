#pragma once

#include <memory>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include <Ostrel/Interfaces.h>
#include <Ostrel/RefCounted.h>

namespace Ostrel {
namespace Core {

// One input and one output stream presented as a single duplex stream: Read
// goes to the input stream, Write to the output stream. It holds one
// reference on each.
//
// Create opens nothing: its two pipes are made from the duplex pipe's own
// handle, which is null, so they hold no descriptor and transfer nothing
// (each logs its failed system call). Working streams are installed with
// SetInputPipe and SetOutputPipe, for example two pipes opened by name.
//
// No lock. One thread may read while another writes; replacing a stream
// while that side is in use is not safe.
class OSTREL_IO_EXPORT DataInputOutputPipe : public RefCounted<IByteDataInputOutput> {
 public:
  // A duplex pipe over a DataInputPipe and a DataOutputPipe made from the
  // (null) handle with the given protocols, which they own. `maxSize`
  // receives the larger of their transfer sizes at a time, 1024. The name and
  // the bool are not used. Whatever was made is destroyed if a step throws.
  static boost::intrusive_ptr<IByteDataInputOutput> Create(const std::string& name,
                                                           std::unique_ptr<IByteDataInputProtocol> input,
                                                           std::unique_ptr<IByteDataOutputProtocol> output, bool,
                                                           unsigned long& maxSize);
  // As above with a ByteDataInputRawProtocol and a ByteDataOutputRawProtocol.
  static boost::intrusive_ptr<IByteDataInputOutput> Create(const std::string& name, bool, unsigned long& maxSize);

  // Neither stream; the name and the bool are not used.
  DataInputOutputPipe(const std::string& name, bool);

  // Null: nothing in this library sets it.
  void* GetPipeHandle() const { return handle_; }
  // Takes a reference on `input`, then releases the previous stream; null
  // removes the input.
  void SetInputPipe(boost::intrusive_ptr<IByteDataInput> input) { input_ = std::move(input); }
  void SetOutputPipe(boost::intrusive_ptr<IByteDataOutput> output) { output_ = std::move(output); }

  // The input stream's Read. Without one logs "Implementation IByteDataInputEx
  // not defined" at ERROR and returns 0.
  ioSize Read(byte* buffer, ioSize size) override;
  // The output stream's Write. Without one logs "Implementation
  // IByteDataOutputEx not defined" at ERROR and returns 0.
  ioSize Write(const byte* buffer, ioSize size) override;
  // Cancels the input stream only.
  void Cancel() override;

 protected:
  // Releases the output stream, then the input stream.
  ~DataInputOutputPipe() override;

 private:
  boost::intrusive_ptr<IByteDataInput> input_;
  boost::intrusive_ptr<IByteDataOutput> output_;
  void* handle_ = nullptr;
};

}  // namespace Core
}  // namespace Ostrel
