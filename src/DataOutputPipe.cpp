/*
 * Sends bytes to a pipe by way of a replaceable protocol. Write passes through protocol_, while
 * WriteRaw goes past it to the descriptor, with kChunkLimit as the limit for a chunk. Each Create
 * ends in InstallProtocol, which gets the new pipe, its protocol and the setter that takes the
 * pipe as the protocol's output.
 */
#include <Ostrel/DataOutputPipe.h>

#include <Ostrel/Protocols/ByteDataOutputDefaultProtocol.h>

#include "PipeDescriptor.h"
#include "PipeTransfer.h"
#include "ProtocolPlumbing.h"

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

// The handle points to an int holding the descriptor, as DataStdOutput passes it; it is not the
// number itself cast to a pointer.
boost::intrusive_ptr<IByteDataOutputEx> DataOutputPipe::Create(void* handle,
                                                               std::unique_ptr<IByteDataOutputProtocol> protocol) {
  return InstallProtocol<IByteDataOutputEx>(MakeObject<DataOutputPipe, DataOutputPipe>(handle), std::move(protocol),
                                            &IByteDataOutputProtocol::SetByteDataOutput);
}

DataOutputPipe::DataOutputPipe(const std::string& name, bool)
    : descriptor_(std::make_unique<PipeDescriptor>(PipeDescriptor::kOutput, name, BOOST_CURRENT_LOCATION)) {}

DataOutputPipe::DataOutputPipe(void* handle)
    : descriptor_(std::make_unique<PipeDescriptor>(PipeDescriptor::kOutput, handle)) {}

DataOutputPipe::~DataOutputPipe() {
  // Explicit resets fix the order, however the members are declared. descriptor_ is already null
  // when the protocol is destroyed, so a protocol's destructor must not call WriteRaw, which
  // dereferences it.
  descriptor_.reset();
  protocol_.reset();
}

void DataOutputPipe::SetProtocol(std::unique_ptr<IByteDataOutputProtocol> protocol) { protocol_ = std::move(protocol); }

ioSize DataOutputPipe::Write(const byte* buffer, ioSize size) {
  return ThroughProtocol(protocol_, &IByteDataOutputProtocol::Write, buffer, size);
}

bool DataOutputPipe::WriteRaw(const byte* buffer, ioSize size, ioSize* done) {
  return WriteInChunks(descriptor_->get(), buffer, size, kChunkLimit, done);
}

}  // namespace Core
}  // namespace Ostrel
