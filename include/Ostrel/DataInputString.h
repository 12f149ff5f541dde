#pragma once

#include <string>

#include <boost/intrusive_ptr.hpp>

#include <Ostrel/Interfaces.h>
#include <Ostrel/RefCounted.h>

namespace Ostrel {
namespace Core {

// A random-access source over the caller's string, read in place: bytes the
// caller adds are readable at once. The caller keeps the string alive, at the
// same address, for the stream's whole life, and does not change it while a
// stream operation runs on another thread. The stream has no name.
class OSTREL_IO_EXPORT DataInputString : public LockableRefCounted<IDataInput> {
 public:
  // Checks nothing: a null or dangling `data` is outside the contract.
  static boost::intrusive_ptr<IDataInput> Create(const std::string* data);

  explicit DataInputString(const std::string* data);

  // Copies up to `size` bytes from the position; a short count means the end.
  // If the caller shortened the string below the position, returns 0.
  ioSize Read(byte* buffer, ioSize size) override;
  // Always empty.
  const ioPath& GetFilename() const override { return filename_; }
  // The string's current length.
  ioSize GetSize() const override { return data_->size(); }
  ioSize GetPosition() const override { return position_; }
  // Throws IOException with only IOException::TagSeek (the position asked
  // for) when `position` is past the end; the end itself is accepted.
  void SetPosition(ioSize position) override;

 protected:
  ~DataInputString() override;

 private:
  const std::string* data_;
  ioSize position_ = 0;
  ioPath filename_;
};

}  // namespace Core
}  // namespace Ostrel
