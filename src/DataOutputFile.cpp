/*
 * Writes a binary file through a stdio stream that a shared pointer owns. The constructor opens
 * the stream, measures it and rewinds, so an object that exists has an open stream for Write and
 * the position calls. Failures there, in Write's flush and in SetPosition are thrown as
 * IOException with the errno text.
 */
#include <Ostrel/DataOutputFile.h>

#include <cerrno>
#include <climits>

#include <boost/exception/info.hpp>

#include <Ostrel/Exceptions.h>

#include "SystemError.h"

namespace Ostrel {
namespace Core {

boost::intrusive_ptr<IDataOutput> DataOutputFile::Create(const ioPath& path) {
  return MakeObject<IDataOutput, DataOutputFile>(path);
}

DataOutputFile::DataOutputFile(const ioPath& path) : filename_(path) {
  // Held by the shared pointer at once: a throw below closes the stream.
  file_.reset(std::fopen(filename_.utf8string().c_str(), "wb"), &DataOutputFile::Fclose);
  if (!file_) {
    BOOST_THROW_EXCEPTION(IOException() << TagDescription(ErrnoText(errno)));
  }
  // ftell at the end gives the length. Mode "wb" has just emptied a regular file, so its size_
  // starts at 0.
  if (std::fseek(file_.get(), 0, SEEK_END) != 0) {
    BOOST_THROW_EXCEPTION(IOException() << TagDescription(ErrnoText(errno)));
  }
  const long end = std::ftell(file_.get());
  if (end == -1) {
    BOOST_THROW_EXCEPTION(IOException() << TagDescription(ErrnoText(errno)));
  }
  size_ = static_cast<ioSize>(end);
  if (std::fseek(file_.get(), 0, SEEK_SET) != 0) {
    BOOST_THROW_EXCEPTION(IOException() << TagDescription(ErrnoText(errno)));
  }
}

DataOutputFile::~DataOutputFile() = default;

void DataOutputFile::Fclose(std::FILE* file) {
  // The shared pointer calls its deleter for a null stream too, as after a failed fopen, and
  // fclose must not get null.
  if (file != nullptr) {
    std::fclose(file);
  }
}

ioSize DataOutputFile::Write(const byte* buffer, ioSize size) {
  const ioSize written = std::fwrite(buffer, 1, size, file_.get());
  // Errors of buffered output may surface only at the flush, so it is checked on each call. A
  // short fwrite followed by a good flush is no exception: the caller sees the smaller count.
  if (std::fflush(file_.get()) != 0) {
    BOOST_THROW_EXCEPTION(IOException() << TagDescription(ErrnoText(errno)));
  }
  return written;
}

void DataOutputFile::SetSize(ioSize /*size*/) {}

ioSize DataOutputFile::GetPosition() const {
  return static_cast<ioSize>(std::ftell(file_.get()));
}

void DataOutputFile::SetPosition(ioSize position) {
  // Not wrapped to a negative offset: refused as fseek would refuse one.
  const int error = position > static_cast<ioSize>(LONG_MAX)                          ? EINVAL
                    : std::fseek(file_.get(), static_cast<long>(position), SEEK_SET) ? errno
                                                                                      : 0;
  if (error != 0) {
    BOOST_THROW_EXCEPTION(IOException() << TagDescription(ErrnoText(error)));
  }
}

}  // namespace Core
}  // namespace Ostrel
