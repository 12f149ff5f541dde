#pragma once

#include <cstdio>

#include <boost/intrusive_ptr.hpp>

#include <Ostrel/Interfaces.h>
#include <Ostrel/RefCounted.h>

namespace Ostrel {
namespace Core {

// A random-access source over a file on disk, read through a C library stream
// opened with mode "rb". The size is measured once, at opening.
class OSTREL_IO_EXPORT DataInputFile : public LockableRefCounted<IDataInput> {
 public:
  // Opens `path` for reading. Throws IOException with TagFilename (the path),
  // TagDescription "Can not open file for reading" and TagCallStack when the C
  // library cannot open it; no object escapes then.
  static boost::intrusive_ptr<IDataInput> Create(const ioPath& path);

  // Opens the file; never throws on its own. Check Good() before use.
  explicit DataInputFile(const ioPath& path);

  // True when the file is open.
  bool Good() const { return file_ != nullptr; }

  // fread of up to `size` bytes. A short count means end of file or a read
  // error; the two are not told apart and nothing is thrown or logged.
  ioSize Read(byte* buffer, ioSize size) override;
  const ioPath& GetFilename() const override { return filename_; }
  // The length at opening, never measured again.
  ioSize GetSize() const override { return size_; }
  // ftell; a failed ftell reads as the largest ioSize.
  ioSize GetPosition() const override;
  // fseek from the start. A failed seek, or a position of 2^63 or more, leaves
  // the position where it was, silently.
  void SetPosition(ioSize position) override;

 protected:
  ~DataInputFile() override;

 private:
  ioPath filename_;
  std::FILE* file_ = nullptr;
  ioSize size_ = 0;
};

}  // namespace Core
}  // namespace Ostrel
