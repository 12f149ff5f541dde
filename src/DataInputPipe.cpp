#include <Ostrel/DataInputPipe.h>

#include <fcntl.h>

#include <cerrno>

#include <Ostrel/Exceptions.h>
#include <Ostrel/Protocols/ByteDataInputDefaultProtocol.h>

#include "PipeTransfer.h"
#include "SystemError.h"

namespace Ostrel {
namespace Core {

boost::intrusive_ptr<IByteDataInputEx> DataInputPipe::Create(const std::string& name, bool flag) {
  return Create(name, std::make_unique<ByteDataInputDefaultProtocol>(), flag);
}

boost::intrusive_ptr<IByteDataInputEx> DataInputPipe::Create(const std::string& name,
                                                             std::unique_ptr<IByteDataInputProtocol> protocol,
                                                             bool flag) {
  return InstallProtocol<IByteDataInputEx>(MakeObject<DataInputPipe, DataInputPipe>(name, flag), std::move(protocol),
                                           &IByteDataInputProtocol::SetByteDataInput);
}

boost::intrusive_ptr<IByteDataInputEx> DataInputPipe::Create(void* handle,
                                                             std::unique_ptr<IByteDataInputProtocol> protocol) {
  return InstallProtocol<IByteDataInputEx>(MakeObject<DataInputPipe, DataInputPipe>(handle), std::move(protocol),
                                           &IByteDataInputProtocol::SetByteDataInput);
}

DataInputPipe::DataInputPipe(const std::string& name, bool) {
  descriptor_ = OpenPipe(name, O_RDONLY, "reading");
  if (descriptor_ == -1) {
    const int error = errno;
    LOG(ERROR) << "Failed to open the input pipe " << name << std::endl;
    BOOST_THROW_EXCEPTION(IOException() << TagDescription("Failed to open input pipe") << TagSystemErrorCode(error)
                                        << TagDetails(ErrnoText(error)));
  }
  ownsDescriptor_ = true;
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
