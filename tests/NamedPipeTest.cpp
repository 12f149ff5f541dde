// The pipes opened by name, over real FIFOs with the peer in a child process.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Ostrel/DataInputPipe.h>
#include <Ostrel/DataOutputPipe.h>
#include <Ostrel/Exceptions.h>
#include <Ostrel/Protocols/ByteDataInputDefaultProtocol.h>
#include <Ostrel/Protocols/ByteDataInputRawProtocol.h>
#include <Ostrel/Protocols/ByteDataOutputDefaultProtocol.h>
#include <Ostrel/Protocols/ByteDataOutputRawProtocol.h>

#include "ErrorItems.h"
#include "TestSupport.h"

namespace Ostrel {
namespace Core {
namespace {

using Testing::ChildProcess;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Testing::LogCapture;
using Testing::TempDir;

// Values step by 7 and wrap at 256: index 0 gives 3, index 1 gives 10, and index 37 gives 262,
// stored as 6. Neighbouring bytes differ, so a shift by one position shows up in a comparison.
std::vector<byte> Pattern(size_t size) {
  std::vector<byte> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<byte>(i * 7 + 3);
  return data;
}

// A write may take fewer bytes than asked, so the loop resumes at the first unsent byte. Any error
// or zero result gives false, and empty data gives true without a system call.
bool WriteAll(int fd, const std::vector<byte>& data) {
  size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// On a FIFO, read returns 0 only once it is empty and no writer holds it open, so this blocks
// until the peer closes its end. A read error also ends the loop, and the bytes read so far are
// returned.
std::vector<byte> ReadToEnd(int fd) {
  std::vector<byte> data;
  byte chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) data.insert(data.end(), chunk, chunk + n);
  return data;
}

// glog hands a record that ends with std::endl to a sink like any other, but
// strip a trailing line break in case a version keeps it.
std::vector<std::string> Trimmed(std::vector<std::string> texts) {
  for (std::string& t : texts) {
    while (!t.empty() && t.back() == '\n') t.pop_back();
  }
  return texts;
}

// A writer child that opens the FIFO, writes `data` and exits.
int WriterChild(const std::string& fifo, const std::vector<byte>& data) {
  // Opening for writing blocks until some process opens the FIFO for reading, so the child and the
  // parent's Create wait for each other here.
  const int fd = ::open(fifo.c_str(), O_WRONLY);
  if (fd < 0) return 10;
  // The descriptor is left to the end of the process, which closes it and so gives the reader its
  // end of file.
  return WriteAll(fd, data) ? 0 : 11;
}

// A reader child that opens the FIFO and exits 0 when it reads exactly `expected`.
int ReaderChild(const std::string& fifo, const std::vector<byte>& expected) {
  const int fd = ::open(fifo.c_str(), O_RDONLY);
  if (fd < 0) return 10;
  // The comparison happens only at end of file, so the parent has to destroy its output pipe
  // before it waits for this exit code. Extra bytes fail it just as missing ones do.
  return ReadToEnd(fd) == expected ? 0 : 11;
}

// With a null new action, sigaction only reports the current handler. It is returned as a plain
// pointer so that tests can compare it with SIG_DFL and SIG_IGN.
void* SigpipeHandler() {
  struct sigaction current;
  sigaction(SIGPIPE, nullptr, &current);
  return reinterpret_cast<void*>(current.sa_handler);
}

// Members are built in declaration order: the directory must exist before the FIFO is made in it.
// Each test gets its own directory, FIFO and log capture.
class NamedPipeTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string fifo_ = Testing::MakeFifo(dir_, "pipe");
  LogCapture log_;
};

// Both directions must fail alike: one error record that names the path, then an IOException that
// carries ENOENT and its text. The log wording and the exception's description differ slightly,
// hence two strings for each case.
TEST_F(NamedPipeTest, MissingFifoIsLoggedAndThrownWithTheSystemError) {
  struct Case {
    const char* logged;
    const char* description;
    const char* function;
    std::function<void(const std::string&)> open;
  };
  const Case cases[] = {
      {"Failed to open the input pipe ", "Failed to open input pipe", "DataInputPipe::DataInputPipe",
       [](const std::string& name) { DataInputPipe::Create(name, false); }},
      {"Failed to open the output pipe ", "Failed to open output pipe", "DataOutputPipe::DataOutputPipe",
       [](const std::string& name) { DataOutputPipe::Create(name, false); }},
  };
  const std::string missing = dir_.File("missing");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    log_.Clear();
    // The default handler is restored first, so the check at the end of the loop shows that a
    // failed open leaves SIGPIPE as it was.
    signal(SIGPIPE, SIG_DFL);
    const auto e = Testing::CatchAs<IOException>([&] { c.open(missing); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(Testing::ItemsOf(*e), "TagDescription TagSystemErrorCode TagDetails");
    EXPECT_EQ(*boost::get_error_info<TagDescription>(*e), c.description);
    EXPECT_EQ(*boost::get_error_info<TagSystemErrorCode>(*e), ENOENT);
    EXPECT_EQ(*boost::get_error_info<TagDetails>(*e), std::strerror(ENOENT));
    EXPECT_THAT(Testing::ThrowFunction(*e), ::testing::HasSubstr(c.function));
    EXPECT_THAT(Trimmed(log_.Texts(google::GLOG_ERROR)), ElementsAre(c.logged + missing));
    EXPECT_THAT(log_.Texts(google::GLOG_INFO), IsEmpty());
    EXPECT_EQ(SigpipeHandler(), reinterpret_cast<void*>(SIG_DFL));
  }
}

// The request is split by the 1024-byte limit: 1024 + 1024 + 952 = 3000. ReadRaw keeps reading
// until the whole size has arrived, and the log records show each step.
TEST_F(NamedPipeTest, ReadRawOf3000BytesMakesReadsOfAtMost1024) {
  const std::vector<byte> sent = Pattern(3000);
  ChildProcess writer([&] { return WriterChild(fifo_, sent); });
  // Starting from the default handler makes the SIG_IGN found after Create the work of Create
  // itself.
  signal(SIGPIPE, SIG_DFL);
  auto pipe = DataInputPipe::Create(fifo_, false);
  EXPECT_EQ(SigpipeHandler(), reinterpret_cast<void*>(SIG_IGN));
  // All 3000 bytes wait in the FIFO once the writer has gone.
  ASSERT_EQ(writer.ExitCode(), 0);
  const std::vector<std::string> opened = Trimmed(log_.Texts(google::GLOG_INFO));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_THAT(opened[0],
              ::testing::MatchesRegex("The pipe .*/pipe has been opened for reading successfully, id == [0-9]+"));
  // The opening record is dropped so that the exact list below holds the records of the reads
  // alone.
  log_.Clear();

  std::vector<byte> got(3000);
  ioSize done = 0;
  EXPECT_TRUE(pipe->ReadRaw(got.data(), got.size(), &done));
  EXPECT_EQ(done, 3000u);
  EXPECT_EQ(got, sent);
  EXPECT_THAT(log_.Texts(), ElementsAre("Trying to read 1024 bytes from the input pipe", "1024 bytes have been read",
                                        "Trying to read 1024 bytes from the input pipe", "1024 bytes have been read",
                                        "Trying to read 952 bytes from the input pipe", "952 bytes have been read"));
  EXPECT_EQ(pipe->GetMaxReadSizeAtTime(), 1024u);

  log_.Clear();
  pipe.reset();
  EXPECT_THAT(log_.Texts(), ElementsAre("Closing input pipe"));
}

// A size of zero must succeed even with a null buffer, and the count pointer may be null too. The
// writer has already gone, so a real read would meet end of file and log it; the empty log shows
// that none was made.
TEST_F(NamedPipeTest, ZeroSizeMakesNoSystemCall) {
  ChildProcess writer([&] { return WriterChild(fifo_, {}); });
  auto in = DataInputPipe::Create(fifo_, false);
  ASSERT_EQ(writer.ExitCode(), 0);
  const std::string other = Testing::MakeFifo(dir_, "other");
  ChildProcess reader([&] { return ReaderChild(other, {}); });
  auto out = DataOutputPipe::Create(other, false);
  log_.Clear();
  // The count starts at a wrong value, so finding 0 proves that the call stored it.
  ioSize done = 77;
  EXPECT_TRUE(in->ReadRaw(nullptr, 0, &done));
  EXPECT_EQ(done, 0u);
  done = 77;
  EXPECT_TRUE(out->WriteRaw(nullptr, 0, &done));
  EXPECT_EQ(done, 0u);
  EXPECT_TRUE(in->ReadRaw(nullptr, 0, nullptr));
  EXPECT_THAT(log_.Texts(), IsEmpty());
  // The reader child waits for end of file, so the pipe must be closed before its exit code is
  // asked for, or both processes would wait forever.
  out.reset();
  EXPECT_EQ(reader.ExitCode(), 0);
}

// The writer sends 100 bytes and goes away while 300 are asked for.
TEST_F(NamedPipeTest, EndOfFileMidRequest) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<IByteDataInputProtocol>()> protocol;  // null: ReadRaw itself
    ioSize expected;
  };
  const Case cases[] = {
      {"ReadRaw", nullptr, 100},
      {"Default", [] { return std::make_unique<ByteDataInputDefaultProtocol>(); }, 0},
      {"Raw", [] { return std::make_unique<ByteDataInputRawProtocol>(); }, 100},
  };
  const std::vector<byte> sent = Pattern(100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess writer([&] { return WriterChild(fifo_, sent); });
    auto pipe = c.protocol ? DataInputPipe::Create(fifo_, c.protocol(), false) : DataInputPipe::Create(fifo_, false);
    // Once the writer has exited, the first read gets its 100 bytes and the second, for the
    // remaining 200, meets end of file. With the writer still there, the second would block.
    ASSERT_EQ(writer.ExitCode(), 0);
    log_.Clear();
    std::vector<byte> got(300);
    ioSize result = 0;
    if (c.protocol) {
      result = pipe->Read(got.data(), got.size());
    } else {
      EXPECT_FALSE(pipe->ReadRaw(got.data(), got.size(), &result));
    }
    EXPECT_EQ(result, c.expected);
    // The 100 bytes are in the buffer whatever the count says.
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin()));
    EXPECT_THAT(log_.Texts(google::GLOG_WARNING),
                ElementsAre("The read syscall returned EOF. The other process probably has crashed."));
    EXPECT_THAT(log_.Texts(google::GLOG_INFO),
                ElementsAre("Trying to read 300 bytes from the input pipe", "100 bytes have been read",
                            "Trying to read 200 bytes from the input pipe"));
  }
}

// 2500 bytes go out as 1024 + 1024 + 452. The reader child checks the content, and its verdict
// comes only after the pipe is reset.
TEST_F(NamedPipeTest, WriteRawOf2500BytesMakesWritesOfAtMost1024) {
  const std::vector<byte> sent = Pattern(2500);
  ChildProcess reader([&] { return ReaderChild(fifo_, sent); });
  signal(SIGPIPE, SIG_DFL);
  auto pipe = DataOutputPipe::Create(fifo_, false);
  EXPECT_EQ(SigpipeHandler(), reinterpret_cast<void*>(SIG_IGN));
  const std::vector<std::string> opened = Trimmed(log_.Texts(google::GLOG_INFO));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_THAT(opened[0],
              ::testing::MatchesRegex("The pipe .*/pipe has been opened for writing successfully, id == [0-9]+"));
  log_.Clear();

  ioSize done = 0;
  EXPECT_TRUE(pipe->WriteRaw(sent.data(), sent.size(), &done));
  EXPECT_EQ(done, 2500u);
  EXPECT_THAT(log_.Texts(), ElementsAre("Trying to write 1024 bytes to the output pipe", "1024 bytes have been written",
                                        "Trying to write 1024 bytes to the output pipe", "1024 bytes have been written",
                                        "Trying to write 452 bytes to the output pipe", "452 bytes have been written"));
  EXPECT_EQ(pipe->GetMaxWriteSizeAtTime(), 1024u);
  log_.Clear();
  pipe.reset();
  EXPECT_THAT(log_.Texts(), ElementsAre("Closing output pipe"));
  EXPECT_EQ(reader.ExitCode(), 0);
}

// The order of opens matters on both sides, since each blocks until the peer opens the other end.
// The child opens the second FIFO only after it has read all 5000 bytes, and the parent creates
// that FIFO before it sends any.
TEST_F(NamedPipeTest, DefaultProtocolsMoveWholeRequestsBothWays) {
  const std::vector<byte> sent = Pattern(5000);
  ChildProcess peer([&] {
    // Echo: read everything from the parent, then send it back on a second FIFO.
    auto in = DataInputPipe::Create(fifo_, false);
    std::vector<byte> got(sent.size());
    // The parent still holds its output pipe here, so Read has to return on reaching the full
    // size, not on end of file.
    if (in->Read(got.data(), got.size()) != got.size()) return 20;
    auto out = DataOutputPipe::Create(fifo_ + "-back", false);
    return out->Write(got.data(), got.size()) == got.size() ? 0 : 21;
  });
  Testing::MakeFifo(dir_, "pipe-back");
  auto out = DataOutputPipe::Create(fifo_, false);
  EXPECT_EQ(out->Write(sent.data(), sent.size()), sent.size());
  // Opened only after the write: any earlier, this would block waiting for the child, which would
  // itself still be waiting for the data.
  auto in = DataInputPipe::Create(fifo_ + "-back", false);
  std::vector<byte> back(sent.size());
  EXPECT_EQ(in->Read(back.data(), back.size()), back.size());
  EXPECT_EQ(back, sent);
  EXPECT_EQ(peer.ExitCode(), 0);
}

TEST_F(NamedPipeTest, WriteAfterTheReaderHasGoneFailsWithEpipe) {
  struct Case {
    const char* name;
    // When null, the test calls WriteRaw directly instead of going through a protocol.
    std::function<std::unique_ptr<IByteDataOutputProtocol>()> protocol;
  };
  const Case cases[] = {
      {"ReadRaw", nullptr},
      {"Default", [] { return std::make_unique<ByteDataOutputDefaultProtocol>(); }},
      {"Raw", [] { return std::make_unique<ByteDataOutputRawProtocol>(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The child opens the read end just to let Create return, then exits. Create leaves SIGPIPE
    // ignored, so the later write reports EPIPE instead of killing the test process.
    ChildProcess reader([&] { return ::open(fifo_.c_str(), O_RDONLY) >= 0 ? 0 : 10; });
    auto pipe = c.protocol ? DataOutputPipe::Create(fifo_, c.protocol(), false) : DataOutputPipe::Create(fifo_, false);
    // Without this wait the 10 bytes could still land in the FIFO's buffer and the write would
    // succeed.
    ASSERT_EQ(reader.ExitCode(), 0);
    log_.Clear();
    const std::vector<byte> data = Pattern(10);
    ioSize result = 99;
    if (c.protocol) {
      result = pipe->Write(data.data(), data.size());
    } else {
      EXPECT_FALSE(pipe->WriteRaw(data.data(), data.size(), &result));
    }
    EXPECT_EQ(result, 0u);
    EXPECT_THAT(log_.Texts(google::GLOG_ERROR),
                ElementsAre("Write failed, errno == 32, descrption:" + std::string(std::strerror(EPIPE))));
  }
}

// The writer leaves 10 bytes in the FIFO, so a result of 0 comes from the lack of a protocol and
// not from lack of data. On the other side the reader child confirms that no byte was sent.
TEST_F(NamedPipeTest, NoProtocolReadsAndWritesNothing) {
  ChildProcess writer([&] { return WriterChild(fifo_, Pattern(10)); });
  auto in = DataInputPipe::Create(fifo_, nullptr, false);
  ASSERT_EQ(writer.ExitCode(), 0);
  const std::string other = Testing::MakeFifo(dir_, "other");
  ChildProcess reader([&] { return ReaderChild(other, {}); });
  auto out = DataOutputPipe::Create(other, nullptr, false);
  log_.Clear();
  byte buffer[10] = {};
  EXPECT_EQ(in->Read(buffer, sizeof buffer), 0u);
  EXPECT_EQ(out->Write(buffer, sizeof buffer), 0u);
  EXPECT_THAT(log_.Texts(google::GLOG_ERROR), ElementsAre("Protocol not defined.", "Protocol not defined."));
  out.reset();
  EXPECT_EQ(reader.ExitCode(), 0);
}

// Counts its destructions; reads nothing.
class CountingProtocol : public IByteDataInputProtocol {
 public:
  explicit CountingProtocol(int* destroyed, ioSize result) : destroyed_(destroyed), result_(result) {}
  ~CountingProtocol() override { ++*destroyed_; }
  // The fixed result tells which of two protocols answered a call.
  ioSize Read(byte*, ioSize) override { return result_; }
  void SetByteDataInput(IByteDataInputEx* input) override { bound_ = input; }
  IByteDataInputEx* bound_ = nullptr;

 private:
  // Points to a counter in the test, which has to outlive the protocol so that it can be read
  // after the destruction.
  int* destroyed_;
  ioSize result_;
};

TEST_F(NamedPipeTest, PipeOwnsItsProtocol) {
  int destroyed = 0;
  auto first = std::make_unique<CountingProtocol>(&destroyed, 1);
  // Kept because the unique_ptr is about to be moved away. It is valid only until SetProtocol
  // replaces this protocol.
  CountingProtocol* bound = first.get();
  boost::intrusive_ptr<IByteDataInputEx> pipe = DataInputPipe::Create(nullptr, std::move(first));
  // Create has to hand the protocol a pointer to the pipe, through which a protocol reaches its
  // input.
  EXPECT_EQ(bound->bound_, pipe.get());
  EXPECT_EQ(pipe->Read(nullptr, 5), 1u);

  auto* concrete = dynamic_cast<DataInputPipe*>(pipe.get());
  ASSERT_NE(concrete, nullptr);
  // Replacing a protocol destroys the old one at once, so the count is 1 here and becomes 2 when
  // the pipe itself goes.
  concrete->SetProtocol(std::make_unique<CountingProtocol>(&destroyed, 2));
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(pipe->Read(nullptr, 5), 2u);
  pipe.reset();
  EXPECT_EQ(destroyed, 2);
}

// The protocol has already been handed over when the open throws, so it must be destroyed exactly
// once on that path.
TEST_F(NamedPipeTest, OpeningFailureDestroysTheGivenProtocol) {
  int destroyed = 0;
  EXPECT_THROW(DataInputPipe::Create(dir_.File("missing"), std::make_unique<CountingProtocol>(&destroyed, 0), false),
               IOException);
  EXPECT_EQ(destroyed, 1);
}

// With a null handle there is nothing to open or close, so construction and destruction log
// nothing. Transfers fail with EBADF, which is 9, and set the count to 0; a failed read logs two
// errors, a failed write one.
TEST_F(NamedPipeTest, NullHandlePipesHoldNoDescriptor) {
  auto in = DataInputPipe::Create(nullptr, std::make_unique<ByteDataInputRawProtocol>());
  auto out = DataOutputPipe::Create(nullptr, std::make_unique<ByteDataOutputRawProtocol>());
  EXPECT_THAT(log_.Texts(), IsEmpty());
  EXPECT_EQ(in->GetMaxReadSizeAtTime(), 1024u);
  EXPECT_EQ(out->GetMaxWriteSizeAtTime(), 1024u);
  byte buffer[4] = {};
  ioSize done = 9;
  EXPECT_FALSE(in->ReadRaw(buffer, sizeof buffer, &done));
  EXPECT_EQ(done, 0u);
  const std::string bad = std::strerror(EBADF);
  EXPECT_THAT(log_.Texts(google::GLOG_ERROR),
              ElementsAre("Read failed, errno == 9, descrption:" + bad, "The read syscall failed, reason: " + bad));
  log_.Clear();
  done = 9;
  EXPECT_FALSE(out->WriteRaw(buffer, sizeof buffer, &done));
  EXPECT_EQ(done, 0u);
  EXPECT_THAT(log_.Texts(google::GLOG_ERROR), ElementsAre("Write failed, errno == 9, descrption:" + bad));
  log_.Clear();
  in.reset();
  out.reset();
  EXPECT_THAT(log_.Texts(), IsEmpty());
}

// The caller keeps ownership of descriptors passed by pointer: destroying the pipes logs no
// closing, and fcntl still finds both ends open.
TEST_F(NamedPipeTest, HandlePipesUseButNeverCloseTheNamedDescriptor) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  auto in = DataInputPipe::Create(&ends[0], std::make_unique<ByteDataInputDefaultProtocol>());
  auto out = DataOutputPipe::Create(&ends[1], std::make_unique<ByteDataOutputDefaultProtocol>());
  const std::vector<byte> sent = Pattern(3000);
  // One process writes and then reads, which works because 3000 bytes fit in the kernel's pipe
  // buffer. A request larger than that buffer would block here, with nobody reading.
  EXPECT_EQ(out->Write(sent.data(), sent.size()), sent.size());
  std::vector<byte> got(sent.size());
  EXPECT_EQ(in->Read(got.data(), got.size()), got.size());
  EXPECT_EQ(got, sent);
  log_.Clear();
  in.reset();
  out.reset();
  EXPECT_THAT(log_.Texts(), IsEmpty());
  EXPECT_NE(::fcntl(ends[0], F_GETFD), -1);
  EXPECT_NE(::fcntl(ends[1], F_GETFD), -1);
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
}  // namespace Core
}  // namespace Ostrel
