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

// The writing end of a named pipe: an existing FIFO opened by name, written in
// blocking system writes of at most 1024 bytes. Write goes through the
// installed protocol, which calls WriteRaw. The library never creates or
// removes a FIFO.
//
// Pipe handles are as for DataInputPipe: the address of an int holding an open
// descriptor that the pipe writes to and never closes (DataStdOutput's
// GetPipeHandle gives one for standard output); null gives a pipe with no
// descriptor, whose every WriteRaw fails with one ERROR line. A pipe opened by
// name owns its descriptor; closing it is what the reader sees as end of file.
//
// No lock: one thread at a time per pipe. Cancel does nothing.
class OSTREL_IO_EXPORT DataOutputPipe : public RefCounted<IByteDataOutputEx> {
 public:
  // Opens the FIFO `name` with a ByteDataOutputDefaultProtocol bound and
  // installed. Throws what the constructor throws. The bool has no effect.
  static boost::intrusive_ptr<IByteDataOutputEx> Create(const std::string& name, bool);
  // As above with the caller's protocol, which the pipe binds and then owns.
  // A null protocol leaves the pipe without one.
  static boost::intrusive_ptr<IByteDataOutputEx> Create(const std::string& name,
                                                        std::unique_ptr<IByteDataOutputProtocol> protocol, bool);
  // A pipe over the descriptor the handle names, with the protocol bound and
  // installed. Opens nothing, logs nothing.
  static boost::intrusive_ptr<IByteDataOutputEx> Create(void* handle,
                                                        std::unique_ptr<IByteDataOutputProtocol> protocol);

  // Opening: open(name, O_WRONLY), which blocks until a reader opens the FIFO.
  // An interrupted open is retried without limit (WARNING). Any other failure
  // logs "Failed to open the output pipe <name>" at ERROR and throws
  // IOException with TagDescription "Failed to open output pipe",
  // TagSystemErrorCode and TagDetails; no TagFilename, no TagCallStack. On
  // success logs the descriptor at INFO and the whole process ignores SIGPIPE
  // from then on, so a write after the reader has gone fails with EPIPE
  // instead of ending the process. No protocol is installed.
  DataOutputPipe(const std::string& name, bool);
  // No protocol; the descriptor the handle names, or none for null.
  explicit DataOutputPipe(void* handle);

  // Installs `protocol`, destroying the previous one; null leaves none. Does
  // not bind it: call its SetByteDataOutput(this pipe) first.
  void SetProtocol(std::unique_ptr<IByteDataOutputProtocol> protocol);

  // The protocol's Write. Without a protocol logs "Protocol not defined." at
  // ERROR and returns 0.
  ioSize Write(const byte* buffer, ioSize size) override;
  // Writes all `size` bytes in system writes of at most 1024, each logged at
  // INFO before and after; an interrupted write is logged and repeated. Stops
  // early at any other error (one ERROR line; EPIPE once the reader has
  // gone). Stores the bytes written through `done` (when not null); true
  // exactly when all were written. A size of 0 makes no system call. Never
  // throws.
  bool WriteRaw(const byte* buffer, ioSize size, ioSize* done) override;
  // 1024 on every pipe.
  std::uint64_t GetMaxWriteSizeAtTime() override { return kChunkLimit; }

 protected:
  // Closes a descriptor opened by name (INFO "Closing output pipe"; WARNING
  // on failure, no retry), then destroys the protocol.
  ~DataOutputPipe() override;

 private:
  static constexpr std::uint64_t kChunkLimit = 1024;

  std::unique_ptr<IByteDataOutputProtocol> protocol_;
  std::unique_ptr<PipeDescriptor> descriptor_;
};

}  // namespace Core
}  // namespace Ostrel
