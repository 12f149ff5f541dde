// The standard streams: as holders of a caller's stream, and over the real
// standard input and output of a child process.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Ostrel/DataStdInput.h>
#include <Ostrel/DataStdOutput.h>
#include <Ostrel/RefCounted.h>

#include "TestSupport.h"

namespace Ostrel {
namespace Core {
namespace {

using Testing::ChildProcess;
using ::testing::ElementsAre;
using Testing::LogCapture;

// One class serves as input and output: both calls return the count given at construction and
// leave the buffer alone, so a test can tell from the count which stream answered. The two
// counters belong to the caller and must outlive the object.
class FixedStream : public RefCounted<IByteDataInput>, public virtual IByteDataOutput {
 public:
  FixedStream(ioSize result, int* destroyed, int* cancelled)
      : result_(result), destroyed_(destroyed), cancelled_(cancelled) {}
  ioSize Read(byte*, ioSize) override { return result_; }
  ioSize Write(const byte*, ioSize) override { return result_; }
  void Cancel() override { ++*cancelled_; }

 protected:
  ~FixedStream() override { ++*destroyed_; }

 private:
  ioSize result_;
  int* destroyed_;
  int* cancelled_;
};

TEST(StdStreamTest, HoldersHandOnToTheInstalledStream) {
  LogCapture log;
  int destroyed = 0;
  int cancelled = 0;
  boost::intrusive_ptr<DataStdInput> in(new DataStdInput);
  boost::intrusive_ptr<DataStdOutput> out(new DataStdOutput);
  byte buffer[8] = {};
  EXPECT_EQ(in->Read(buffer, 8), 0u);
  EXPECT_EQ(out->Write(buffer, 8), 0u);
  EXPECT_THAT(log.Texts(google::GLOG_ERROR), ElementsAre("Implementation IByteDataInputEx not defined",
                                                         "Implementation IByteDataOutputEx not defined"));
  log.Clear();

  in->SetInputPipe(new FixedStream(3, &destroyed, &cancelled));
  out->SetOutputPipe(new FixedStream(5, &destroyed, &cancelled));
  EXPECT_EQ(in->Read(buffer, 8), 3u);
  EXPECT_EQ(out->Write(buffer, 8), 5u);
  // Cancel on a holder stops there: the installed stream's Cancel is not called, so the counter
  // stays 0.
  in->Cancel();
  out->Cancel();
  EXPECT_EQ(cancelled, 0);
  EXPECT_TRUE(log.Lines().empty());

  // The holders have the only references, so installing null destroys both streams. That logs
  // nothing itself: the single line counted below comes from the Read that follows.
  in->SetInputPipe(nullptr);
  out->SetOutputPipe(nullptr);
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(in->Read(buffer, 8), 0u);
  EXPECT_EQ(log.Lines().size(), 1u);
}

// A child whose standard input and output are pipes to the parent copies its
// input to its output through the two streams, and finds both descriptors
// still open once the streams are gone.
TEST(StdStreamTest, ChildCopiesStandardInputToStandardOutput) {
  int toChild[2];
  int fromChild[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(fromChild), 0);
  ChildProcess child([&] {
    if (::dup2(toChild[0], STDIN_FILENO) < 0 || ::dup2(fromChild[1], STDOUT_FILENO) < 0) return 10;
    // The child must not keep toChild[1]: while a write end of its own input is open, Read would
    // wait for more instead of seeing the end.
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
    {
      unsigned long inSize = 0;
      unsigned long outSize = 0;
      auto in = DataStdInput::Create(inSize);
      auto out = DataStdOutput::Create(outSize);
      if (!in || !out || inSize != 1024 || outSize != 1024) return 11;
      std::vector<byte> chunk(5000);
      ioSize n;
      // A short count only at the end of input.
      std::vector<ioSize> counts;
      while ((n = in->Read(chunk.data(), chunk.size())) > 0) {
        counts.push_back(n);
        if (out->Write(chunk.data(), n) != n) return 13;
      }
      // 21000 bytes in chunks of 5000 give four full reads and a last one of 1000, however the
      // pipe splits them.
      if (counts != std::vector<ioSize>{5000, 5000, 5000, 5000, 1000}) return 12;
    }
    if (::fcntl(STDIN_FILENO, F_GETFD) == -1 || ::fcntl(STDOUT_FILENO, F_GETFD) == -1) return 14;
    return 0;
  });
  ::close(toChild[0]);
  ::close(fromChild[1]);
  std::vector<byte> sent(21000);
  // The cast keeps the low eight bits, so byte 20 is 260 - 256 = 4. The pattern repeats every 256
  // bytes, which does not divide 5000, so a lost or swapped chunk would show.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<byte>(i * 13);
  ASSERT_EQ(::write(toChild[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  ::close(toChild[1]);
  std::vector<byte> got;
  byte chunk[4096];
  ssize_t n;
  while ((n = ::read(fromChild[0], chunk, sizeof chunk)) > 0) got.insert(got.end(), chunk, chunk + n);
  ::close(fromChild[0]);
  // Asked only after the output is read to its end, so a child blocked on a full pipe cannot hold
  // up the wait.
  EXPECT_EQ(child.ExitCode(), 0);
  EXPECT_EQ(got, sent);
}

TEST(StdStreamTest, ClosedStandardStreamsGiveNoStream) {
  // Done in a child because the test runner itself would otherwise lose its standard streams.
  ChildProcess child([] {
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    LogCapture log;
    // 77 is a marker: it shows that Create leaves the size alone when it gives no stream.
    unsigned long size = 77;
    if (DataStdInput::Create(size) || size != 77) return 10;
    if (DataStdOutput::Create(size) || size != 77) return 11;
    boost::intrusive_ptr<DataStdInput> in(new DataStdInput);
    if (in->GetPipeHandle() != nullptr) return 12;
    return log.Lines().empty() ? 0 : 13;
  });
  EXPECT_EQ(child.ExitCode(), 0);
}

}  // namespace
}  // namespace Core
}  // namespace Ostrel
