#pragma once

#include <string>

#include <boost/intrusive_ptr.hpp>

#include <Ostrel/Interfaces.h>
#include <Ostrel/RefCounted.h>

namespace Ostrel {
namespace Core {

// A random-access sink over the caller's string, overwritten and grown in
// place from position 0. The same lifetime rules as DataInputString.
class OSTREL_IO_EXPORT DataOutputString : public LockableRefCounted<IDataOutput> {
 public:
  // Checks nothing; the string keeps what it holds until overwritten.
  static boost::intrusive_ptr<IDataOutput> Create(std::string* data);

  explicit DataOutputString(std::string* data);

  // Overwrites from the position, growing the string (with zero bytes up to
  // the position, if the caller shortened it) to cover the write. Always
  // returns `size`. Throws std::length_error when position + size is beyond
  // the string's maximum, and the allocator's exception when growth fails;
  // the string and the position are then unchanged.
  ioSize Write(const byte* buffer, ioSize size) override;
  // Always empty.
  const ioPath& GetFilename() const override { return filename_; }
  ioSize GetSize() const override { return data_->size(); }
  // Resizes the string (zero bytes appended, or the tail cut) and pulls the
  // position back to `size` when it was beyond.
  void SetSize(ioSize size) override;
  ioSize GetPosition() const override { return position_; }
  // As DataInputString::SetPosition.
  void SetPosition(ioSize position) override;

 protected:
  ~DataOutputString() override;

 private:
  std::string* data_;
  ioSize position_ = 0;
  ioPath filename_;
};

}  // namespace Core
}  // namespace Ostrel
