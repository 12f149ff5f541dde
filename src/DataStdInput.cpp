/*
 * Reads standard input through a DataInputPipe with a raw protocol. Create makes the holder first,
 * because its constructor probes the descriptor and supplies the handle the pipe is built on; the
 * pipe is then stored in the holder, and Read forwards to it.
 */
#include <Ostrel/DataStdInput.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include <glog/logging.h>

#include <Ostrel/DataInputPipe.h>
#include <Ostrel/Protocols/ByteDataInputRawProtocol.h>

namespace Ostrel {
namespace Core {

namespace {

// What the handle points to; the pipe reads it once and never closes it.
const int kStandardInput = STDIN_FILENO;

}  // namespace

boost::intrusive_ptr<IByteDataInput> DataStdInput::Create(unsigned long& maxSize) {
  boost::intrusive_ptr<DataStdInput> holder = MakeObject<DataStdInput, DataStdInput>();
  std::unique_ptr<IByteDataInputProtocol> protocol(new ByteDataInputRawProtocol);
  if (holder->GetPipeHandle() == nullptr) {
    // maxSize is not written on this path, so a caller must test the result before using it.
    return nullptr;
  }
  boost::intrusive_ptr<IByteDataInputEx> pipe = DataInputPipe::Create(holder->GetPipeHandle(), std::move(protocol));
  maxSize = pipe->GetMaxReadSizeAtTime();
  holder->SetInputPipe(pipe);
  return holder;
}

DataStdInput::DataStdInput() {
  if (::fcntl(kStandardInput, F_GETFD) != -1) {
    handle_ = const_cast<int*>(&kStandardInput);
  }
}

DataStdInput::~DataStdInput() = default;

ioSize DataStdInput::Read(byte* buffer, ioSize size) {
  // True until SetInputPipe has run with a pipe.
  if (input_ == nullptr) {
    LOG(ERROR) << "Implementation IByteDataInputEx not defined";
    return 0;
  }
  return input_->Read(buffer, size);
}

}  // namespace Core
}  // namespace Ostrel
