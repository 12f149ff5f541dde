// Interrupted system calls for real: a handler installed without SA_RESTART,
// and a signal sent to a thread once /proc shows it blocked in the call.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Ostrel/DataInputPipe.h>
#include <Ostrel/DataOutputPipe.h>

#include "BytePattern.h"
#include "TestSupport.h"

namespace Ostrel {
namespace Core {
namespace {

using Testing::Payload;

// An empty handler is needed: by default SIGUSR1 would end the process, and an ignored signal
// would not interrupt the call.
void Ignore(int) {}

// Drives one blocking call on a second thread. A test calls StartBlockedIn, Interrupt and
// WaitForLine in that order, only then lets the peer act, and joins thread_ before reading what
// the body wrote. The join is also required because destroying a joinable std::thread terminates
// the process.
class PipeSignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction action = {};
    action.sa_handler = Ignore;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the blocked call returns EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old_), 0);
  }
  // Signal actions belong to the whole process, so the saved one is put back for later tests.
  void TearDown() override { sigaction(SIGUSR1, &old_, nullptr); }

  // Starts `body` on a thread and returns once that thread is blocked in the
  // system call `number`.
  void StartBlockedIn(long number, std::function<void()> body) {
    // The body is captured by copy because the parameter is gone once this function returns, while
    // the thread still runs it.
    thread_ = std::thread([this, body] {
      // The kernel's thread id names the folder under /proc. Storing it also ends the wait for a
      // nonzero tid_.
      tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
      body();
    });
    WaitUntilBlockedIn(number);
  }

  void WaitUntilBlockedIn(long number) {
    while (tid_ == 0) std::this_thread::yield();
    const std::string path = "/proc/self/task/" + std::to_string(tid_.load()) + "/syscall";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      std::ifstream file(path);
      long current = -1;
      // For a running thread the file holds a word instead of a number. Extraction then fails and
      // stores 0, which is SYS_read on x86-64, so the stream state must be tested along with the
      // value.
      if (file >> current && current == number) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "thread never blocked in syscall " << number;
      std::this_thread::yield();
    }
  }

  // Returns once the log holds a line with `text`: the interrupted call has
  // come back, and no peer can have completed it instead.
  void WaitForLine(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      for (const std::string& line : log_.Texts()) {
        if (line == text) return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no line " << text;
      std::this_thread::yield();
    }
  }

  // Aimed at the one thread; a signal sent to the process could be delivered to another thread and
  // leave the call blocked.
  void Interrupt() { ASSERT_EQ(pthread_kill(thread_.native_handle(), SIGUSR1), 0); }

  Testing::TempDir dir_;
  // Uses dir_, which therefore has to be declared before it.
  std::string fifo_ = Testing::MakeFifo(dir_, "pipe");
  Testing::LogCapture log_;
  std::thread thread_;
  std::atomic<pid_t> tid_{0};
  struct sigaction old_ = {};
};

TEST_F(PipeSignalTest, InterruptedOpenIsRetried) {
  boost::intrusive_ptr<IByteDataInputEx> pipe;
  // Opening a FIFO for reading waits until a writer opens it, which keeps the thread in the call.
  StartBlockedIn(SYS_openat, [&] { pipe = DataInputPipe::Create(fifo_, false); });
  Interrupt();
  WaitForLine("The open syscall has been interrupted by a signal");
  const int writer = ::open(fifo_.c_str(), O_WRONLY);  // meets the retried open
  ASSERT_GE(writer, 0);
  thread_.join();
  ASSERT_TRUE(pipe);
  EXPECT_THAT(log_.Texts(google::GLOG_WARNING),
              ::testing::ElementsAre("The open syscall has been interrupted by a signal"));
  // 100 bytes fit in the empty FIFO, so this thread can write first and read afterwards without
  // blocking.
  const std::vector<byte> sent = Payload(1, 0, 100);
  ASSERT_EQ(::write(writer, sent.data(), sent.size()), 100);
  std::vector<byte> got(100);
  EXPECT_EQ(pipe->Read(got.data(), got.size()), 100u);
  EXPECT_EQ(got, sent);
  ::close(writer);
}

TEST_F(PipeSignalTest, InterruptedReadIsRetriedWithTheSameChunk) {
  const int writer = ::open(fifo_.c_str(), O_RDWR);  // a writer, so the pipe's open does not wait
  ASSERT_GE(writer, 0);
  auto pipe = DataInputPipe::Create(fifo_, false);
  // Drops what Create logged, so that index 0 below is the first read.
  log_.Clear();
  std::vector<byte> got(3000);
  ioSize done = 0;
  bool ok = false;
  StartBlockedIn(SYS_read, [&] { ok = pipe->ReadRaw(got.data(), got.size(), &done); });
  Interrupt();
  WaitForLine("The read syscall has been interrupted. Trying to read again...");
  // More than two chunks of 1024, so the transfer must also carry on after the retried one.
  const std::vector<byte> sent = Payload(1, 0, 3000);
  ASSERT_EQ(::write(writer, sent.data(), sent.size()), 3000);
  thread_.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(done, 3000u);
  EXPECT_EQ(got, sent);
  const std::vector<std::string> lines = log_.Texts();
  EXPECT_THAT(log_.Texts(google::GLOG_ERROR),
              ::testing::ElementsAre("Read failed, errno == 4, descrption:" + std::string(std::strerror(EINTR))));
  // The retry asks for the same 1024 bytes at the same place.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Trying to read 1024 bytes from the input pipe");
  EXPECT_EQ(lines[2], "The read syscall has been interrupted. Trying to read again...");
  EXPECT_EQ(lines[3], "Trying to read 1024 bytes from the input pipe");
  ::close(writer);
}

TEST_F(PipeSignalTest, InterruptedWriteIsRetriedWithTheSameChunk) {
  // Open for reading as well, this descriptor lets both write-only opens below succeed without
  // another peer.
  const int reader = ::open(fifo_.c_str(), O_RDWR);
  ASSERT_GE(reader, 0);
  auto pipe = DataOutputPipe::Create(fifo_, false);
  // Fill the FIFO so the pipe's first 1024-byte write has to wait.
  const int filler = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(filler, 0);
  const std::vector<byte> junk(4096, 0xee);
  // Counted rather than assumed, as the capacity can differ. With 65536 bytes, 16 writes of 4096
  // fill it, and the next fails at once because of O_NONBLOCK, ending the loop.
  size_t filled = 0;
  ssize_t n;
  while ((n = ::write(filler, junk.data(), junk.size())) > 0) filled += static_cast<size_t>(n);
  ::close(filler);
  log_.Clear();

  const std::vector<byte> sent = Payload(1, 0, 2500);
  ioSize done = 0;
  bool ok = false;
  StartBlockedIn(SYS_write, [&] { ok = pipe->WriteRaw(sent.data(), sent.size(), &done); });
  Interrupt();
  WaitForLine("The write syscall has been interrupted. Trying to write again...");
  std::vector<byte> drained;
  std::vector<byte> chunk(65536);
  // Must come before the join, since the writer needs room to finish. The loop stops by count, for
  // example at 65536 + 2500 = 68036 bytes; the reader is itself open for writing, so it would
  // never see an end of file.
  while (drained.size() < filled + sent.size()) {
    n = ::read(reader, chunk.data(), chunk.size());
    ASSERT_GT(n, 0);
    drained.insert(drained.end(), chunk.begin(), chunk.begin() + n);
  }
  thread_.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(done, 2500u);
  // A FIFO keeps order, so the junk comes out first and everything after it is the payload.
  EXPECT_EQ(std::vector<byte>(drained.begin() + static_cast<long>(filled), drained.end()), sent);
  EXPECT_THAT(log_.Texts(google::GLOG_ERROR),
              ::testing::ElementsAre("Write failed, errno == 4, descrption:" + std::string(std::strerror(EINTR))));
  const std::vector<std::string> lines = log_.Texts();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Trying to write 1024 bytes to the output pipe");
  EXPECT_EQ(lines[2], "The write syscall has been interrupted. Trying to write again...");
  EXPECT_EQ(lines[3], "Trying to write 1024 bytes to the output pipe");
  // 2500 bytes go as 1024 + 1024 + 452, so three writes complete. The interrupted attempt moved
  // nothing and must not add a fourth line.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("bytes have been written") != std::string::npos; }),
            3);
  ::close(reader);
}

}  // namespace
}  // namespace Core
}  // namespace Ostrel
