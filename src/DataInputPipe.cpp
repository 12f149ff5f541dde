/*
 * Reads bytes from a pipe, opened by name or taken from an existing handle. Create builds the
 * object and installs an input protocol; Read then goes through that protocol, while ReadRaw takes
 * bytes from the descriptor itself.
 */
#include <Ostrel/DataInputPipe.h>

#include <Ostrel/Protocols/ByteDataInputDefaultProtocol.h>

#include "PipeDescriptor.h"
#include "PipeTransfer.h"
#include "ProtocolPlumbing.h"

namespace Ostrel {
namespace Core {

// Supplies the default protocol and leaves the rest to the overload below.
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
  // Ownership of the protocol moves into the new object, as in the overload by name.
  return InstallProtocol<IByteDataInputEx>(MakeObject<DataInputPipe, DataInputPipe>(handle), std::move(protocol),
                                           &IByteDataInputProtocol::SetByteDataInput);
}

DataInputPipe::DataInputPipe(const std::string& name, bool)
    : descriptor_(std::make_unique<PipeDescriptor>(PipeDescriptor::kInput, name, BOOST_CURRENT_LOCATION)) {}

DataInputPipe::DataInputPipe(void* handle)
    : descriptor_(std::make_unique<PipeDescriptor>(PipeDescriptor::kInput, handle)) {}

DataInputPipe::~DataInputPipe() {
  // The descriptor goes first, while the protocol still exists, whatever the order of the members.
  descriptor_.reset();
  protocol_.reset();
}

void DataInputPipe::SetProtocol(std::unique_ptr<IByteDataInputProtocol> protocol) { protocol_ = std::move(protocol); }

ioSize DataInputPipe::Read(byte* buffer, ioSize size) {
  return ThroughProtocol(protocol_, &IByteDataInputProtocol::Read, buffer, size);
}

bool DataInputPipe::ReadRaw(byte* buffer, ioSize size, ioSize* done) {
  // The transfer is split into pieces bounded by kChunkLimit, and `done` is passed on for the byte
  // count.
  return ReadInChunks(descriptor_->get(), buffer, size, kChunkLimit, done);
}

}  // namespace Core
}  // namespace Ostrel
