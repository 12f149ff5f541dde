#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include <Ostrel/Interfaces.h>
#include <Ostrel/RefCounted.h>

namespace Ostrel {
namespace Core {

class PipeDescriptor;

// The reading end of a named pipe: an existing FIFO opened by name, read in
// blocking system reads of at most 1024 bytes. Read goes through the installed
// protocol, which calls ReadRaw. The library never creates or removes a FIFO.
//
// Pipe handles. A handle names a descriptor that the pipe does not own: it is
// the address of an int that holds an open descriptor (DataStdInput's
// GetPipeHandle gives one for the process's standard input). The int is read
// once, by the constructor. A pipe made from a non-null handle reads from that
// descriptor and never closes it: it stays open after the pipe is gone. A pipe
// made from a null handle holds no descriptor, and each of its ReadRaw calls
// fails with the two ERROR lines of a bad descriptor. A pipe opened by name
// owns its descriptor and closes it when it dies; the writer sees that as a
// broken pipe.
//
// No lock: one thread at a time per pipe. Cancel does nothing; a blocked read
// is released only by data, by the writer closing its end, or by a signal.
class OSTREL_IO_EXPORT DataInputPipe : public RefCounted<IByteDataInputEx> {
 public:
  // Opens the FIFO `name` (Opening, below) with a ByteDataInputDefaultProtocol
  // bound and installed. Throws what the constructor throws; the protocol is
  // destroyed then. The bool has no effect.
  static boost::intrusive_ptr<IByteDataInputEx> Create(const std::string& name, bool);
  // As above with the caller's protocol, which the pipe binds and then owns.
  // A null protocol leaves the pipe without one.
  static boost::intrusive_ptr<IByteDataInputEx> Create(const std::string& name,
                                                       std::unique_ptr<IByteDataInputProtocol> protocol, bool);
  // A pipe over the descriptor the handle names (see above), with the
  // protocol bound and installed. Opens nothing, logs nothing.
  static boost::intrusive_ptr<IByteDataInputEx> Create(void* handle, std::unique_ptr<IByteDataInputProtocol> protocol);

  // Opening: open(name, O_RDONLY), which blocks until a writer opens the FIFO.
  // An interrupted open is retried without limit (WARNING "The open syscall
  // has been interrupted by a signal"). Any other failure logs "Failed to open
  // the input pipe <name>" at ERROR and throws IOException with TagDescription
  // "Failed to open input pipe", TagSystemErrorCode (errno) and TagDetails
  // (its strerror text); no TagFilename, no TagCallStack. On success logs the
  // descriptor at INFO, and the whole process ignores SIGPIPE from then on.
  // No protocol is installed. The bool has no effect.
  DataInputPipe(const std::string& name, bool);
  // No protocol; the descriptor the handle names, or none for null.
  explicit DataInputPipe(void* handle);

  // Installs `protocol`, destroying the previous one; null leaves none. Does
  // not bind it: call its SetByteDataInput(this pipe) first.
  void SetProtocol(std::unique_ptr<IByteDataInputProtocol> protocol);

  // The protocol's Read. Without a protocol logs "Protocol not defined." at
  // ERROR and returns 0.
  ioSize Read(byte* buffer, ioSize size) override;
  // Reads exactly `size` bytes in system reads of at most 1024, each logged at
  // INFO before and after. An interrupted read is logged and repeated. Stops
  // early at end of file (WARNING) or another error (two ERROR lines). Stores
  // the bytes this call placed in `buffer` through `done` (when not null);
  // true exactly when all `size` arrived. A size of 0 makes no system call.
  // Never throws.
  bool ReadRaw(byte* buffer, ioSize size, ioSize* done) override;
  // 1024 on every pipe.
  std::uint64_t GetMaxReadSizeAtTime() override { return kChunkLimit; }

 protected:
  // Closes a descriptor opened by name (INFO "Closing input pipe"; WARNING on
  // failure, no retry), then destroys the protocol.
  ~DataInputPipe() override;

 private:
  static constexpr std::uint64_t kChunkLimit = 1024;

  std::unique_ptr<IByteDataInputProtocol> protocol_;
  std::unique_ptr<PipeDescriptor> descriptor_;
};

}  // namespace Core
}  // namespace Ostrel
