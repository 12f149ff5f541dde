/*
 * Reads bytes from a string owned by the caller, keeping a position that Read advances and
 * SetPosition moves.
 */
#include <Ostrel/DataInputString.h>

#include <algorithm>
#include <cstring>

#include <boost/exception/info.hpp>

#include <Ostrel/Exceptions.h>

namespace Ostrel {
namespace Core {

// The string is not copied, so it must outlive the object.
boost::intrusive_ptr<IDataInput> DataInputString::Create(const std::string* data) {
  return MakeObject<IDataInput, DataInputString>(data);
}

DataInputString::DataInputString(const std::string* data) : data_(data) {}

DataInputString::~DataInputString() = default;

ioSize DataInputString::Read(byte* buffer, ioSize size) {
  const ioSize length = data_->size();
  // The caller may have shortened the string below the position.
  if (position_ >= length) {
    return 0;
  }
  // With 10 bytes, position 7 and size 5, this gives 3.
  const ioSize count = std::min(size, length - position_);
  if (count != 0) {
    std::memcpy(buffer, data_->data() + position_, count);
  }
  position_ += count;
  return count;
}

void DataInputString::SetPosition(ioSize position) {
  // The end itself is allowed; a Read there returns 0.
  if (position > data_->size()) {
    BOOST_THROW_EXCEPTION(IOException() << IOException::TagSeek(position));
  }
  position_ = position;
}

}  // namespace Core
}  // namespace Ostrel
