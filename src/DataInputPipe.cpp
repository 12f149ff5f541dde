#include <Ostrel/DataInputPipe.h>

#include <fcntl.h>
#include <signal.h>

#include <cerrno>

#include <Ostrel/Exceptions.h>
#include <Ostrel/Protocols/ByteDataInputDefaultProtocol.h>

#include "PipeTransfer.h"
#include "SystemError.h"

namespace Ostrel {
namespace Core {

namespace {

boost::intrusive_ptr<IByteDataInputEx> Install(boost::intrusive_ptr<DataInputPipe> pipe,
                                               std::unique_ptr<IByteDataInputProtocol> protocol) {
  if (protocol != nullptr) {
    protocol->SetByteDataInput(pipe.get());
  }
  pipe->SetProtocol(std::move(protocol));
  return pipe;
}

}  // namespace

boost::intrusive_ptr<IByteDataInputEx> DataInputPipe::Create(const std::string& name, bool flag) {
  std::unique_ptr<IByteDataInputProtocol> protocol(new ByteDataInputDefaultProtocol);
  return Install(MakeObject<DataInputPipe, DataInputPipe>(name, flag), std::move(protocol));
}

boost::intrusive_ptr<IByteDataInputEx> DataInputPipe::Create(const std::string& name,
                                                             std::unique_ptr<IByteDataInputProtocol> protocol,
                                                             bool flag) {
  return Install(MakeObject<DataInputPipe, DataInputPipe>(name, flag), std::move(protocol));
}

boost::intrusive_ptr<IByteDataInputEx> DataInputPipe::Create(void* handle,
                                                             std::unique_ptr<IByteDataInputProtocol> protocol) {
  return Install(MakeObject<DataInputPipe, DataInputPipe>(handle), std::move(protocol));
}

DataInputPipe::DataInputPipe(const std::string& name, bool) {
  descriptor_ = OpenPipe(name, O_RDONLY);
  if (descriptor_ == -1) {
    const int error = errno;
    LOG(ERROR) << "Failed to open the input pipe " << name << std::endl;
    BOOST_THROW_EXCEPTION(IOException() << TagDescription("Failed to open input pipe") << TagSystemErrorCode(error)
                                        << TagDetails(ErrnoText(error)));
  }
  ownsDescriptor_ = true;
  OSTREL_LOG_INFO << "The pipe " << name << " has been opened for reading successfully, id == " << descriptor_
                  << std::endl;
  ::signal(SIGPIPE, SIG_IGN);
}

DataInputPipe::DataInputPipe(void* handle) {
  if (handle != nullptr) {
    descriptor_ = *static_cast<const int*>(handle);
  }
}

DataInputPipe::~DataInputPipe() {
  if (ownsDescriptor_) {
    ClosePipe(descriptor_, "Closing input pipe", "Failed to close descriptor of an input pipe");
  }
  protocol_.reset();
}

void DataInputPipe::SetProtocol(std::unique_ptr<IByteDataInputProtocol> protocol) { protocol_ = std::move(protocol); }

ioSize DataInputPipe::Read(byte* buffer, ioSize size) {
  if (protocol_ == nullptr) {
    LOG(ERROR) << "Protocol not defined.";
    return 0;
  }
  return protocol_->Read(buffer, size);
}

bool DataInputPipe::ReadRaw(byte* buffer, ioSize size, ioSize* done) {
  return ReadInChunks(descriptor_, buffer, size, chunkLimit_, done);
}

}  // namespace Core
}  // namespace Ostrel
