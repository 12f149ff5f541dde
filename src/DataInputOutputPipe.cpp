/*
 * Joins one reading and one writing half over a single pipe handle into one duplex object. The
 * duplex is created first because both halves are built from its handle, and they are attached
 * last. From then on reads and writes are passed straight to the matching half, and cancelling
 * concerns the reading half alone.
 */
#include <Ostrel/DataInputOutputPipe.h>

#include <algorithm>

#include <glog/logging.h>

#include <Ostrel/DataInputPipe.h>
#include <Ostrel/DataOutputPipe.h>
#include <Ostrel/Protocols/ByteDataInputRawProtocol.h>
#include <Ostrel/Protocols/ByteDataOutputRawProtocol.h>

namespace Ostrel {
namespace Core {

boost::intrusive_ptr<IByteDataInputOutput> DataInputOutputPipe::Create(const std::string& name,
                                                                       std::unique_ptr<IByteDataInputProtocol> input,
                                                                       std::unique_ptr<IByteDataOutputProtocol> output,
                                                                       bool flag, unsigned long& maxSize) {
  boost::intrusive_ptr<DataInputOutputPipe> duplex = MakeObject<DataInputOutputPipe, DataInputOutputPipe>(name, flag);
  boost::intrusive_ptr<IByteDataInputEx> in = DataInputPipe::Create(duplex->GetPipeHandle(), std::move(input));
  boost::intrusive_ptr<IByteDataOutputEx> out = DataOutputPipe::Create(duplex->GetPipeHandle(), std::move(output));
  // The caller gets the larger of the two limits: 4096 for reading and 65536 for writing give
  // 65536, so one direction may take less than this at a time.
  maxSize = std::max(in->GetMaxReadSizeAtTime(), out->GetMaxWriteSizeAtTime());
  duplex->SetInputPipe(in);
  duplex->SetOutputPipe(out);
  return duplex;
}

boost::intrusive_ptr<IByteDataInputOutput> DataInputOutputPipe::Create(const std::string& name, bool flag,
                                                                       unsigned long& maxSize) {
  return Create(name, std::make_unique<ByteDataInputRawProtocol>(), std::make_unique<ByteDataOutputRawProtocol>(), flag,
                maxSize);
}

DataInputOutputPipe::DataInputOutputPipe(const std::string&, bool) {}

// Releases the writing half before the reading half, whatever order the members are declared in.
DataInputOutputPipe::~DataInputOutputPipe() {
  output_.reset();
  input_.reset();
}

ioSize DataInputOutputPipe::Read(byte* buffer, ioSize size) {
  // Until an input is attached a read logs an error and returns 0 rather than dereferencing null.
  if (input_ == nullptr) {
    LOG(ERROR) << "Implementation IByteDataInputEx not defined";
    return 0;
  }
  return input_->Read(buffer, size);
}

ioSize DataInputOutputPipe::Write(const byte* buffer, ioSize size) {
  if (output_ == nullptr) {
    LOG(ERROR) << "Implementation IByteDataOutputEx not defined";
    return 0;
  }
  return output_->Write(buffer, size);
}

void DataInputOutputPipe::Cancel() {
  if (input_ != nullptr) {
    input_->Cancel();
  }
}

}  // namespace Core
}  // namespace Ostrel
