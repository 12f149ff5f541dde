/*
 * An input that stores its path but delivers no data: each read returns 0 whatever the size, and
 * setting a position changes nothing.
 */
#include <Ostrel/DataInputFF.h>

namespace Ostrel {
namespace Core {

boost::intrusive_ptr<IDataInput> DataInputFF::Create(const ioPath& path) {
  return MakeObject<IDataInput, DataInputFF>(path);
}

DataInputFF::DataInputFF(const ioPath& path) : filename_(path) {}

DataInputFF::~DataInputFF() = default;

ioSize DataInputFF::Read(byte* /*buffer*/, ioSize /*size*/) { return 0; }

void DataInputFF::SetPosition(ioSize /*position*/) {}

}  // namespace Core
}  // namespace Ostrel
