/*
 * An output that accepts calls but stores no data: Write reports 0 bytes whatever it is given, and
 * the constructor keeps the path without opening it.
 */
#include <Ostrel/DataOutputFF.h>

namespace Ostrel {
namespace Core {

boost::intrusive_ptr<IDataOutput> DataOutputFF::Create(const ioPath& path) {
  return MakeObject<IDataOutput, DataOutputFF>(path);
}

DataOutputFF::DataOutputFF(const ioPath& path) : filename_(path) {}

DataOutputFF::~DataOutputFF() = default;

ioSize DataOutputFF::Write(const byte* /*buffer*/, ioSize /*size*/) { return 0; }

void DataOutputFF::SetSize(ioSize /*size*/) {}

void DataOutputFF::SetPosition(ioSize /*position*/) {}

}  // namespace Core
}  // namespace Ostrel
