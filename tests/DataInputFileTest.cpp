/*
 * Runs DataInputFile against real files in a temporary folder. The fixture writes the content, the
 * factory opens it, and ReadUpTo turns each read into a string to compare. Together the cases
 * separate what is fixed at opening, the size and the path, from what follows the stream, the
 * position and the bytes.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Ostrel/IO.h>

#include "ErrorItems.h"
#include "TestSupport.h"

namespace Ostrel {
namespace Core {
namespace {

using ::testing::HasSubstr;
using Testing::CatchAs;
using Testing::ItemsOf;
using Testing::ThrowFile;
using Testing::ThrowFunction;

// Equals -1 converted to the unsigned ioSize, so it serves both as the largest seek target and as
// the value expected when no position can be told.
constexpr ioSize kNoPosition = std::numeric_limits<ioSize>::max();

class DataInputFileTest : public ::testing::Test {
 protected:
  std::string MakeFile(const std::string& name, const std::string& content) {
    const std::string path = dir_.File(name);
    // The unnamed stream is destroyed here, which flushes and closes the file before its path is
    // returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Reads up to `size` bytes at the current position.
  static std::string ReadUpTo(IDataInput& input, ioSize size) {
    std::string bytes(size, '\0');
    // The string is first sized to give Read room, then cut to the count returned: asking for 10
    // with 7 bytes left yields 7 characters, without trailing zeros.
    bytes.resize(input.Read(reinterpret_cast<byte*>(&bytes[0]), size));
    return bytes;
  }

  Testing::TempDir dir_;
};

TEST_F(DataInputFileTest, ReadsToTheEndShortThenNothingAndAgainAfterRewind) {
  boost::intrusive_ptr<IDataInput> input = DataInputFile::Create(MakeFile("twelve", "hello world!"));
  EXPECT_EQ(12u, input->GetSize());
  EXPECT_EQ(0u, input->GetPosition());
  EXPECT_EQ("hello", ReadUpTo(*input, 5));
  // The stream already stands at 5; seeking there again must neither skip nor repeat a byte.
  input->SetPosition(5);
  EXPECT_EQ(" world!", ReadUpTo(*input, 10));
  EXPECT_EQ(12u, input->GetPosition());
  EXPECT_EQ("", ReadUpTo(*input, 10));

  // The last read met the end of the file, and the seek must undo that state or the next read
  // would return nothing.
  input->SetPosition(0);
  EXPECT_EQ("hello world!", ReadUpTo(*input, 100));
}

// Larger than the C library's buffer, read in blocks and at random positions.
TEST_F(DataInputFileTest, ReadsLargeFilesInBlocksAndAtAnyPosition) {
  // 196625 bytes: three full blocks, a short one of 17, then the empty read that ends the loop
  // below.
  std::string content(3 * 65536 + 17, '\0');
  // i * 7 alone repeats every 256 bytes, which would make all full blocks equal; i / 251 shifts
  // the pattern so that swapped or repeated blocks show.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  boost::intrusive_ptr<IDataInput> input = DataInputFile::Create(MakeFile("large", content));
  ASSERT_EQ(content.size(), input->GetSize());

  std::string all;
  for (std::string block; !(block = ReadUpTo(*input, 65536)).empty();) all += block;
  EXPECT_TRUE(all == content) << "block reads differ from the file";

  // 65535 reads across a block boundary, 3 goes backwards, 131072 starts exactly on a boundary,
  // and the last position leaves 5 bytes, to which both substr and the read are cut.
  for (const ioSize position : {ioSize{65535}, ioSize{3}, ioSize{131072}, ioSize{content.size() - 5}}) {
    input->SetPosition(position);
    EXPECT_EQ(content.substr(position, 9), ReadUpTo(*input, 9)) << "at " << position;
  }
}

TEST_F(DataInputFileTest, EmptyFileOpensWithSizeZeroAndReadsNothing) {
  boost::intrusive_ptr<IDataInput> input = DataInputFile::Create(MakeFile("empty", ""));
  EXPECT_EQ(0u, input->GetSize());
  EXPECT_EQ("", ReadUpTo(*input, 10));
  EXPECT_EQ(0u, input->GetPosition());
}

TEST_F(DataInputFileTest, SeekBeyondTheEndIsAcceptedAndReadsNothing) {
  boost::intrusive_ptr<IDataInput> input = DataInputFile::Create(MakeFile("short", "abc"));
  input->SetPosition(100);
  EXPECT_EQ(100u, input->GetPosition());
  EXPECT_EQ("", ReadUpTo(*input, 10));
}

// Beyond the C library's signed offset: ignored like any failed seek, never
// wrapped to a negative offset.
TEST_F(DataInputFileTest, SeekTo2Pow63OrMoreIsIgnored) {
  boost::intrusive_ptr<IDataInput> input = DataInputFile::Create(MakeFile("digits", "0123456789"));
  // Starting from 4 rather than 0 tells an ignored seek from one that rewinds.
  input->SetPosition(4);
  for (const ioSize position : {ioSize{1} << 63, (ioSize{1} << 63) + 4, kNoPosition}) {
    input->SetPosition(position);
    EXPECT_EQ(4u, input->GetPosition()) << "after SetPosition(" << position << ")";
  }
  // Reading confirms that the stream itself still stands at 4, not just the reported position.
  EXPECT_EQ("456", ReadUpTo(*input, 3));
}

TEST_F(DataInputFileTest, MissingFileThrowsWithPathDescriptionAndCallStack) {
  // The name contains a two-byte UTF-8 character, so the path comparison also covers its encoding.
  const std::string path = dir_.File("no-such-caf\xC3\xA9.txt");
  const std::optional<IOException> e = CatchAs<IOException>([&] { DataInputFile::Create(path); });
  ASSERT_TRUE(e);
  EXPECT_EQ("TagFilename TagDescription TagCallStack", ItemsOf(*e));
  EXPECT_EQ(path, *boost::get_error_info<TagFilename>(*e));
  EXPECT_EQ("Can not open file for reading", *boost::get_error_info<TagDescription>(*e));
  EXPECT_THAT(*boost::get_error_info<TagCallStack>(*e), HasSubstr("DataInputFile::Create"));
  EXPECT_EQ("static boost::intrusive_ptr<Ostrel::Core::IDataInput> "
            "Ostrel::Core::DataInputFile::Create(const Ostrel::ioPath&)",
            ThrowFunction(*e));
  EXPECT_EQ("DataInputFile.cpp", ThrowFile(*e));
}

TEST_F(DataInputFileTest, SizeIsTheLengthAtOpeningAndThePathIsKeptAsGiven) {
  const std::string path = MakeFile("grows", "12345");
  // Another spelling of the same file: a path that was normalized on the way would fail the last
  // check.
  const std::string samePath = dir_.path() + "//./grows";
  boost::intrusive_ptr<IDataInput> input = DataInputFile::Create(samePath);
  // Appends after the input is open, so the size stays 5 while the read finds all ten bytes.
  std::ofstream(path, std::ios::binary | std::ios::app) << "67890";

  EXPECT_EQ(5u, input->GetSize());
  EXPECT_EQ("1234567890", ReadUpTo(*input, 20)) << "nothing but the size is cached";
  EXPECT_EQ(samePath, input->GetFilename().utf8string());
}

// A FIFO opens but cannot be sought: ftell's -1 reads as the largest ioSize,
// and the bytes still flow.
TEST_F(DataInputFileTest, UnseekableFileReportsTheLargestSizeAndPosition) {
  const std::string fifo = Testing::MakeFifo(dir_, "fifo");
  // Read-write keeps a writer present, so neither open blocks.
  const int writer = ::open(fifo.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(3, ::write(writer, "abc", 3));

  boost::intrusive_ptr<IDataInput> input = DataInputFile::Create(fifo);
  EXPECT_EQ(kNoPosition, input->GetSize());
  EXPECT_EQ(kNoPosition, input->GetPosition());
  // Asks for exactly the bytes written. The writer is still open, so a larger request would wait
  // for more instead of meeting the end.
  EXPECT_EQ("abc", ReadUpTo(*input, 3));
  ::close(writer);
}

}  // namespace
}  // namespace Core
}  // namespace Ostrel
