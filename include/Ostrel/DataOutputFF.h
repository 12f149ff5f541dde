#pragma once

#include <boost/intrusive_ptr.hpp>

#include <Ostrel/Interfaces.h>
#include <Ostrel/RefCounted.h>

namespace Ostrel {
namespace Core {

// The output twin of DataInputFF: carries a path and writes nothing.
class OSTREL_IO_EXPORT DataOutputFF : public LockableRefCounted<IDataOutput> {
 public:
  static boost::intrusive_ptr<IDataOutput> Create(const ioPath& path);

  explicit DataOutputFF(const ioPath& path);

  // Returns 0; `buffer` is not read.
  ioSize Write(const byte* buffer, ioSize size) override;
  const ioPath& GetFilename() const override { return filename_; }
  ioSize GetSize() const override { return 0; }
  // Does nothing.
  void SetSize(ioSize size) override;
  ioSize GetPosition() const override { return 0; }
  // Does nothing.
  void SetPosition(ioSize position) override;

 protected:
  ~DataOutputFF() override;

 private:
  ioPath filename_;
};

}  // namespace Core
}  // namespace Ostrel
