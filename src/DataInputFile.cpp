#include <Ostrel/DataInputFile.h>

#include <climits>

#include <boost/exception/info.hpp>

#include <Ostrel/Exceptions.h>

namespace Ostrel {
namespace Core {

boost::intrusive_ptr<IDataInput> DataInputFile::Create(const ioPath& path) {
  boost::intrusive_ptr<DataInputFile> file(new DataInputFile(path));
  if (file->Good()) {
    return file;
  }
  // The local pointer drops the only reference as the exception leaves.
  BOOST_THROW_EXCEPTION(IOException() << TagFilename(path.utf8string())
                                      << TagDescription("Can not open file for reading")
                                      << TagCallStack(GetCallStackFromSymbols()));
}

DataInputFile::DataInputFile(const ioPath& path) : filename_(path) {
  file_ = std::fopen(filename_.utf8string().c_str(), "rb");
  if (file_ != nullptr) {
    std::fseek(file_, 0, SEEK_END);
    size_ = static_cast<ioSize>(std::ftell(file_));
    std::fseek(file_, 0, SEEK_SET);
  }
}

DataInputFile::~DataInputFile() {
  if (file_ != nullptr) {
    std::fclose(file_);
  }
}

ioSize DataInputFile::Read(byte* buffer, ioSize size) {
  return std::fread(buffer, 1, size, file_);
}

ioSize DataInputFile::GetPosition() const {
  return static_cast<ioSize>(std::ftell(file_));
}

void DataInputFile::SetPosition(ioSize position) {
  // A position beyond the signed offset cannot be sought; it is ignored like
  // any other failed seek rather than wrapped to a negative offset.
  if (position > static_cast<ioSize>(LONG_MAX)) {
    return;
  }
  std::fseek(file_, static_cast<long>(position), SEEK_SET);
}

}  // namespace Core
}  // namespace Ostrel
