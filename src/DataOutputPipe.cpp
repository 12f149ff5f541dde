#include <Ostrel/DataOutputPipe.h>

#include <fcntl.h>

#include <cerrno>

#include <Ostrel/Exceptions.h>
#include <Ostrel/Protocols/ByteDataOutputDefaultProtocol.h>

#include "PipeTransfer.h"
#include "SystemError.h"

namespace Ostrel {
namespace Core {

boost::intrusive_ptr<IByteDataOutputEx> DataOutputPipe::Create(const std::string& name, bool flag) {
  return Create(name, std::make_unique<ByteDataOutputDefaultProtocol>(), flag);
}

boost::intrusive_ptr<IByteDataOutputEx> DataOutputPipe::Create(const std::string& name,
                                                               std::unique_ptr<IByteDataOutputProtocol> protocol,
                                                               bool flag) {
  return InstallProtocol<IByteDataOutputEx>(MakeObject<DataOutputPipe, DataOutputPipe>(name, flag), std::move(protocol),
                                            &IByteDataOutputProtocol::SetByteDataOutput);
}

boost::intrusive_ptr<IByteDataOutputEx> DataOutputPipe::Create(void* handle,
                                                               std::unique_ptr<IByteDataOutputProtocol> protocol) {
  return InstallProtocol<IByteDataOutputEx>(MakeObject<DataOutputPipe, DataOutputPipe>(handle), std::move(protocol),
                                            &IByteDataOutputProtocol::SetByteDataOutput);
}

DataOutputPipe::DataOutputPipe(const std::string& name, bool) {
  descriptor_ = OpenPipe(name, O_WRONLY, "writing");
  if (descriptor_ == -1) {
    const int error = errno;
    LOG(ERROR) << "Failed to open the output pipe " << name << std::endl;
    BOOST_THROW_EXCEPTION(IOException() << TagDescription("Failed to open output pipe") << TagSystemErrorCode(error)
                                        << TagDetails(ErrnoText(error)));
  }
  ownsDescriptor_ = true;
}

DataOutputPipe::DataOutputPipe(void* handle) {
  if (handle != nullptr) {
    descriptor_ = *static_cast<const int*>(handle);
  }
}

DataOutputPipe::~DataOutputPipe() {
  if (ownsDescriptor_) {
    ClosePipe(descriptor_, "Closing output pipe", "Failed to close descriptor of an output pipe");
  }
  protocol_.reset();
}

void DataOutputPipe::SetProtocol(std::unique_ptr<IByteDataOutputProtocol> protocol) { protocol_ = std::move(protocol); }

ioSize DataOutputPipe::Write(const byte* buffer, ioSize size) {
  if (protocol_ == nullptr) {
    LOG(ERROR) << "Protocol not defined.";
    return 0;
  }
  return protocol_->Write(buffer, size);
}

bool DataOutputPipe::WriteRaw(const byte* buffer, ioSize size, ioSize* done) {
  return WriteInChunks(descriptor_, buffer, size, chunkLimit_, done);
}

}  // namespace Core
}  // namespace Ostrel
