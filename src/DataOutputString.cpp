#include <Ostrel/DataOutputString.h>

#include <cstring>
#include <stdexcept>

#include <Ostrel/Exceptions.h>

namespace Ostrel {
namespace Core {

boost::intrusive_ptr<IDataOutput> DataOutputString::Create(std::string* data) {
  return MakeObject<IDataOutput, DataOutputString>(data);
}

DataOutputString::DataOutputString(std::string* data) : data_(data) {}

DataOutputString::~DataOutputString() = default;

ioSize DataOutputString::Write(const byte* buffer, ioSize size) {
  // position + size must not wrap: a wrapped end would pass the length test
  // below and the copy would run past the string.
  if (size > data_->max_size() || position_ > data_->max_size() - size) {
    throw std::length_error("DataOutputString::Write: position + size exceeds the string's maximum size");
  }
  const ioSize end = position_ + size;
  if (end > data_->size()) {
    data_->resize(end);
  }
  if (size != 0) {
    std::memcpy(&(*data_)[position_], buffer, size);
  }
  position_ = end;
  return size;
}

void DataOutputString::SetSize(ioSize size) {
  data_->resize(size);
  if (position_ > size) {
    position_ = size;
  }
}

void DataOutputString::SetPosition(ioSize position) {
  if (position > data_->size()) {
    BOOST_THROW_EXCEPTION(IOException() << IOException::TagSeek(position));
  }
  position_ = position;
}

}  // namespace Core
}  // namespace Ostrel
