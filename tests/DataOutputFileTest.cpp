#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Ostrel/IO.h>

#include "ErrorItems.h"
#include "TestSupport.h"

namespace Ostrel {
namespace Core {
namespace {

using Testing::CatchAs;
using Testing::ItemsOf;
using Testing::ThrowFile;
using Testing::ThrowFunction;

const byte* Bytes(const std::string& text) { return reinterpret_cast<const byte*>(text.data()); }

std::string FileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The one item every failing C library call carries.
void ExpectErrnoText(int error, const IOException& e) {
  EXPECT_EQ("TagDescription", ItemsOf(e));
  EXPECT_EQ(std::strerror(error), *boost::get_error_info<TagDescription>(e));
  EXPECT_EQ("DataOutputFile.cpp", ThrowFile(e));
}

class DataOutputFileTest : public ::testing::Test {
 protected:
  Testing::TempDir dir_;
};

TEST_F(DataOutputFileTest, CreateTruncatesAnExistingFile) {
  const std::string path = dir_.File("old");
  std::ofstream(path, std::ios::binary) << std::string(1000, 'x');
  boost::intrusive_ptr<IDataOutput> output = DataOutputFile::Create(path);
  EXPECT_EQ(0u, std::filesystem::file_size(path));
  EXPECT_EQ(0u, output->GetSize());
  EXPECT_EQ(0u, output->GetPosition());
  EXPECT_EQ(path, output->GetFilename().utf8string());
}

// GetSize stays the length at opening and SetSize leaves the file alone.
TEST_F(DataOutputFileTest, WritesMovePositionButNeitherSizeNorSetSizeChange) {
  const std::string path = dir_.File("hundred");
  boost::intrusive_ptr<IDataOutput> output = DataOutputFile::Create(path);
  const std::string hundred(100, 'h');
  EXPECT_EQ(100u, output->Write(Bytes(hundred), hundred.size()));
  EXPECT_EQ(0u, output->Write(Bytes(hundred), 0));
  EXPECT_EQ(100u, output->GetPosition());
  EXPECT_EQ(0u, output->GetSize());

  output->SetSize(5);
  output->SetSize(500);
  EXPECT_EQ(0u, output->GetSize());
  EXPECT_EQ(100u, std::filesystem::file_size(path));
  EXPECT_EQ(100u, output->GetPosition());
}

TEST_F(DataOutputFileTest, SeekBackOverwritesInPlaceAndSeekPastEndLeavesZeros) {
  const std::string path = dir_.File("patched");
  boost::intrusive_ptr<IDataOutput> output = DataOutputFile::Create(path);
  output->Write(Bytes("0123456789"), 10);
  output->SetPosition(2);
  EXPECT_EQ(2u, output->Write(Bytes("ab"), 2));
  EXPECT_EQ(4u, output->GetPosition());
  EXPECT_EQ("01ab456789", FileContent(path));

  output->SetPosition(14);
  output->Write(Bytes("xy"), 2);
  EXPECT_EQ(std::string("01ab456789\0\0\0\0xy", 16), FileContent(path));
}

// The position is unchanged by a refused seek, and so is the next write's place.
TEST_F(DataOutputFileTest, SeekTo2Pow63OrMoreThrowsInvalidArgument) {
  const std::string path = dir_.File("far");
  boost::intrusive_ptr<IDataOutput> output = DataOutputFile::Create(path);
  output->Write(Bytes("abc"), 3);
  for (const ioSize position : {ioSize{1} << 63, ~ioSize{0}}) {
    SCOPED_TRACE(position);
    const std::optional<IOException> e = CatchAs<IOException>([&] { output->SetPosition(position); });
    ASSERT_TRUE(e);
    ExpectErrnoText(EINVAL, *e);
    EXPECT_EQ("virtual void Ostrel::Core::DataOutputFile::SetPosition(Ostrel::ioSize)", ThrowFunction(*e));
    EXPECT_EQ(3u, output->GetPosition());
  }
  output->Write(Bytes("d"), 1);
  EXPECT_EQ("abcd", FileContent(path));
}

TEST_F(DataOutputFileTest, MissingFolderThrowsEnoentWithoutFileName) {
  const std::string path = dir_.File("absent/file");
  const std::optional<IOException> e = CatchAs<IOException>([&] { DataOutputFile::Create(path); });
  ASSERT_TRUE(e);
  ExpectErrnoText(ENOENT, *e);
  EXPECT_EQ("Ostrel::Core::DataOutputFile::DataOutputFile(const Ostrel::ioPath&)", ThrowFunction(*e));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("absent")));
}

// The open succeeds but the seek to the end cannot: the constructor throws
// and the stream it opened is closed, which the reader sees as end of file.
TEST_F(DataOutputFileTest, UnseekableTargetThrowsAfterOpeningAndClosesTheStream) {
  const std::string fifo = Testing::MakeFifo(dir_, "fifo");
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const std::optional<IOException> e = CatchAs<IOException>([&] { DataOutputFile::Create(fifo); });
  ASSERT_TRUE(e);
  ExpectErrnoText(ESPIPE, *e);
  char c = 0;
  EXPECT_EQ(0, ::read(reader, &c, 1)) << "the writer is still open: " << std::strerror(errno);
  ::close(reader);
}

// /dev/full takes the bytes into the C library's buffer and refuses them at
// the flush.
TEST_F(DataOutputFileTest, FailedFlushThrowsTheErrnoText) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  boost::intrusive_ptr<IDataOutput> output = DataOutputFile::Create("/dev/full");
  const std::optional<IOException> e = CatchAs<IOException>([&] { output->Write(Bytes("0123456789"), 10); });
  ASSERT_TRUE(e);
  ExpectErrnoText(ENOSPC, *e);
  EXPECT_EQ("virtual Ostrel::ioSize Ostrel::Core::DataOutputFile::Write(const Ostrel::byte*, Ostrel::ioSize)",
            ThrowFunction(*e));

  // A block larger than the buffer bypasses it; the failure then shows either
  // as the flush's throw or as a short count, never as success.
  boost::intrusive_ptr<IDataOutput> fresh = DataOutputFile::Create("/dev/full");
  const std::vector<byte> block(1 << 16, 'b');
  try {
    EXPECT_LT(fresh->Write(block.data(), block.size()), block.size());
  } catch (const IOException& failed) {
    EXPECT_EQ(std::strerror(ENOSPC), *boost::get_error_info<TagDescription>(failed));
  }
}

// Each Write is flushed: a reader sees it while the writing process lives,
// and it stays when that process is killed without closing anything.
TEST_F(DataOutputFileTest, WrittenBytesReachOtherReadersBeforeTheWriterDies) {
  const std::string path = dir_.File("shared");
  int toParent[2];
  int toChild[2];
  ASSERT_EQ(0, ::pipe(toParent));
  ASSERT_EQ(0, ::pipe(toChild));

  Testing::ChildProcess writer([&] {
    boost::intrusive_ptr<IDataOutput> output = DataOutputFile::Create(path);
    char go = 0;
    for (const char* piece : {"first;", "second;"}) {
      output->Write(Bytes(piece), std::strlen(piece));
      // Waits for the go after the last piece too, until it is killed.
      if (::write(toParent[1], "w", 1) != 1 || ::read(toChild[0], &go, 1) != 1) return 2;
    }
    return 0;
  });

  const auto readAll = [&] {
    boost::intrusive_ptr<IDataInput> input = DataInputFile::Create(path);
    std::string content(input->GetSize(), '\0');
    content.resize(input->Read(reinterpret_cast<byte*>(&content[0]), content.size()));
    return content;
  };
  char note = 0;
  ASSERT_EQ(1, ::read(toParent[0], &note, 1));
  EXPECT_EQ("first;", readAll());
  ASSERT_EQ(1, ::write(toChild[1], "g", 1));
  ASSERT_EQ(1, ::read(toParent[0], &note, 1));
  EXPECT_EQ("first;second;", readAll());

  ::kill(writer.pid(), SIGKILL);
  EXPECT_EQ(-SIGKILL, writer.ExitCode());
  EXPECT_EQ("first;second;", readAll());
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
}

}  // namespace
}  // namespace Core
}  // namespace Ostrel
