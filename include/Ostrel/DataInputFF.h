#pragma once

#include <boost/intrusive_ptr.hpp>

#include <Ostrel/Interfaces.h>
#include <Ostrel/RefCounted.h>

namespace Ostrel {
namespace Core {

// Stands for a file by its path alone, for a consumer that opens the file
// itself: it never touches the file system and moves no byte.
class OSTREL_IO_EXPORT DataInputFF : public LockableRefCounted<IDataInput> {
 public:
  // Succeeds for any path, also an empty one or one that names nothing.
  static boost::intrusive_ptr<IDataInput> Create(const ioPath& path);

  explicit DataInputFF(const ioPath& path);

  // Returns 0; `buffer` is not touched.
  ioSize Read(byte* buffer, ioSize size) override;
  const ioPath& GetFilename() const override { return filename_; }
  ioSize GetSize() const override { return 0; }
  ioSize GetPosition() const override { return 0; }
  // Does nothing.
  void SetPosition(ioSize position) override;

 protected:
  ~DataInputFF() override;

 private:
  ioPath filename_;
};

}  // namespace Core
}  // namespace Ostrel
