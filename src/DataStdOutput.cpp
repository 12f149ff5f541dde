/*
 * Writes to standard output through a DataOutputPipe with a raw protocol. The holder's constructor
 * chooses the handle, Create builds the pipe on it and hands it back to the holder, and Write
 * forwards there. Create returns null, leaving maxSize unwritten, when there is no handle.
 */
#include <Ostrel/DataStdOutput.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include <glog/logging.h>

#include <Ostrel/DataOutputPipe.h>
#include <Ostrel/Protocols/ByteDataOutputRawProtocol.h>

namespace Ostrel {
namespace Core {

namespace {

// What the handle points to; the pipe reads it once and never closes it.
const int kStandardOutput = STDOUT_FILENO;

}  // namespace

boost::intrusive_ptr<IByteDataOutput> DataStdOutput::Create(unsigned long& maxSize) {
  boost::intrusive_ptr<DataStdOutput> holder = MakeObject<DataStdOutput, DataStdOutput>();
  std::unique_ptr<IByteDataOutputProtocol> protocol(new ByteDataOutputRawProtocol);
  if (holder->GetPipeHandle() == nullptr) {
    return nullptr;
  }
  boost::intrusive_ptr<IByteDataOutputEx> pipe = DataOutputPipe::Create(holder->GetPipeHandle(), std::move(protocol));
  maxSize = pipe->GetMaxWriteSizeAtTime();
  holder->SetOutputPipe(pipe);
  return holder;
}

DataStdOutput::DataStdOutput() {
  // F_GETFD changes nothing and fails for a descriptor that is not open; the handle is then not
  // set here.
  if (::fcntl(kStandardOutput, F_GETFD) != -1) {
    // The cast drops const for the handle's type only: nothing may write through it.
    handle_ = const_cast<int*>(&kStandardOutput);
  }
}

DataStdOutput::~DataStdOutput() = default;

ioSize DataStdOutput::Write(const byte* buffer, ioSize size) {
  if (output_ == nullptr) {
    LOG(ERROR) << "Implementation IByteDataOutputEx not defined";
    return 0;
  }
  return output_->Write(buffer, size);
}

}  // namespace Core
}  // namespace Ostrel
