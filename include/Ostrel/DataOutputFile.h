#pragma once

#include <cstdio>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include <Ostrel/Interfaces.h>
#include <Ostrel/RefCounted.h>

namespace Ostrel {
namespace Core {

// A random-access sink over a file on disk, written through a C library stream
// opened with mode "wb" (the file is created or truncated). Every Write is
// flushed before it returns, so another reader sees the bytes at once.
//
// Every failing C library call throws IOException with one item,
// TagDescription, the strerror text for errno (no file name, no call stack).
class OSTREL_IO_EXPORT DataOutputFile : public LockableRefCounted<IDataOutput> {
 public:
  // Creates or truncates `path`. Throws IOException as above; when the throw
  // comes after the open, the stream is closed and the empty file stays.
  static boost::intrusive_ptr<IDataOutput> Create(const ioPath& path);

  explicit DataOutputFile(const ioPath& path);

  // Closes a non-null stream (result ignored); the deleter of the stream.
  static void Fclose(std::FILE* file);

  bool Good() const { return file_ != nullptr; }

  // fwrite then fflush. Throws IOException when the flush fails (bytes fwrite
  // took may or may not be on disk); otherwise returns fwrite's count, which
  // may be short.
  ioSize Write(const byte* buffer, ioSize size) override;
  const ioPath& GetFilename() const override { return filename_; }
  // The length at opening, 0: neither Write nor SetSize changes it.
  ioSize GetSize() const override { return size_; }
  // Does nothing: the file's length is not changed.
  void SetSize(ioSize size) override;
  // ftell; a failed ftell reads as the largest ioSize.
  ioSize GetPosition() const override;
  // fseek from the start; throws IOException when it fails, the position then
  // unchanged. A position of 2^63 or more fails with EINVAL.
  void SetPosition(ioSize position) override;

 protected:
  ~DataOutputFile() override;

 private:
  ioPath filename_;
  boost::shared_ptr<std::FILE> file_;
  ioSize size_ = 0;
};

}  // namespace Core
}  // namespace Ostrel
