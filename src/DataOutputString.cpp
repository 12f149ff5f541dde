#include <Ostrel/DataOutputString.h>

#include <cstring>
#include <stdexcept>

#include <boost/exception/info.hpp>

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
  const char* const bytes = reinterpret_cast<const char*>(buffer);
  const ioSize length = data_->size();
  const ioSize end = position_ + size;
  if (end <= length) {
    if (size != 0) {
      std::memcpy(&(*data_)[position_], bytes, size);
    }
  } else if (position_ <= length) {
    // The tail is appended, not zero-filled by a resize and then overwritten,
    // so its bytes are written once. Growing first keeps the string intact if
    // the growth throws.
    const ioSize inside = length - position_;
    data_->append(bytes + inside, size - inside);
    if (inside != 0) {
      std::memcpy(&(*data_)[position_], bytes, inside);
    }
  } else {
    // The caller shortened the string below the position: zero bytes up to it.
    data_->reserve(end);
    data_->append(position_ - length, '\0');
    data_->append(bytes, size);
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
