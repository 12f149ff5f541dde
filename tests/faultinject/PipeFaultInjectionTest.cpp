// Every system call of a pipe transfer failed in turn, with each of EINTR,
// EIO, EPIPE, a 1-byte short count and end of file: the wrappers below stand
// in for open, read, write and close of the library's objects (linked with
// --wrap), and count only the calls on the FIFO under test.

#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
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

#include "TestSupport.h"

enum class Fault { kNone, kEintr, kEio, kEpipe, kShort, kEof };

namespace {

struct Injector {
  std::string path;     // opens of this path are counted
  int descriptor = -1;  // and reads, writes and closes of what it opened
  int calls = 0;
  int failAt = 0;  // 1-based; 0: never
  Fault fault = Fault::kNone;
  std::vector<std::string> trace;  // the counted calls, in order
};

Injector injector;

// The fault to apply to this counted call, if any.
Fault Next(const char* name) {
  injector.trace.push_back(name);
  return ++injector.calls == injector.failAt ? injector.fault : Fault::kNone;
}

int ErrnoOf(Fault fault) {
  switch (fault) {
    case Fault::kEintr:
      return EINTR;
    case Fault::kEio:
      return EIO;
    case Fault::kEpipe:
      return EPIPE;
    default:
      return 0;
  }
}

}  // namespace

extern "C" {
int __real_open(const char* path, int flags, ...);
ssize_t __real_read(int fd, void* buffer, size_t size);
ssize_t __real_write(int fd, const void* buffer, size_t size);
int __real_close(int fd);

int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (injector.path.empty() || injector.path != path) return __real_open(path, flags, mode);
  if (const int error = ErrnoOf(Next("open"))) {
    errno = error;
    return -1;
  }
  const int fd = __real_open(path, flags, mode);
  injector.descriptor = fd;
  return fd;
}

ssize_t __wrap_read(int fd, void* buffer, size_t size) {
  if (fd < 0 || fd != injector.descriptor) return __real_read(fd, buffer, size);
  const Fault fault = Next("read");
  if (const int error = ErrnoOf(fault)) {
    errno = error;
    return -1;
  }
  if (fault == Fault::kShort) return __real_read(fd, buffer, 1);
  if (fault == Fault::kEof) return 0;
  return __real_read(fd, buffer, size);
}

ssize_t __wrap_write(int fd, const void* buffer, size_t size) {
  if (fd < 0 || fd != injector.descriptor) return __real_write(fd, buffer, size);
  const Fault fault = Next("write");
  if (const int error = ErrnoOf(fault)) {
    errno = error;
    return -1;
  }
  if (fault == Fault::kShort) return __real_write(fd, buffer, 1);
  if (fault == Fault::kEof) return 0;
  return __real_write(fd, buffer, size);
}

// A failed close still closes, as Linux does: nothing leaks.
int __wrap_close(int fd) {
  if (fd < 0 || fd != injector.descriptor) return __real_close(fd);
  injector.descriptor = -1;
  const int error = ErrnoOf(Next("close"));
  const int result = __real_close(fd);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return result;
}
}

namespace Ostrel {
namespace Core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const Fault kFaults[] = {Fault::kEintr, Fault::kEio, Fault::kEpipe, Fault::kShort, Fault::kEof};

const char* NameOf(Fault fault) {
  switch (fault) {
    case Fault::kEintr:
      return "EINTR";
    case Fault::kEio:
      return "EIO";
    case Fault::kEpipe:
      return "EPIPE";
    case Fault::kShort:
      return "1-byte short count";
    case Fault::kEof:
      return "end of file";
    default:
      return "none";
  }
}

size_t OpenDescriptors() {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

std::vector<byte> Pattern(size_t size) {
  std::vector<byte> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<byte>(i * 29 + 5);
  return data;
}

size_t CountEqual(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
}

// The "Trying to ..." lines: one per system call asked for.
size_t CountAttempts(const std::vector<std::string>& lines, const std::string& tail) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.size() > tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
  }));
}

// What one run saw.
struct Run {
  bool threw = false;
  int thrownErrno = 0;
  ioSize result = 0;
  std::vector<byte> moved;  // the bytes that reached the buffer or the FIFO
  std::vector<Testing::LogLine> lines;
  std::vector<std::string> Texts(google::LogSeverity severity) const {
    std::vector<std::string> texts;
    for (const auto& l : lines) {
      if (l.severity == severity) {
        std::string t = l.text;
        while (!t.empty() && t.back() == '\n') t.pop_back();
        texts.push_back(t);
      }
    }
    return texts;
  }
};

// One direction of transfer, its texts and how to run it once.
struct Direction {
  const char* name;
  const char* call;  // "read" or "write"
  ioSize size;
  const char* openFailed;
  const char* closeFailed;
  const char* interrupted;
  const char* failedPrefix;
  const char* moved;
  const char* attemptTail;
  std::function<Run(const std::string& fifo, bool defaultProtocol)> run;
};

Run ReadOnce(const std::string& fifo, bool defaultProtocol) {
  const std::vector<byte> sent = Pattern(3000);
  // Holding the FIFO open for writing lets the pipe's open return at once.
  const int writer = __real_open(fifo.c_str(), O_RDWR);
  EXPECT_EQ(__real_write(writer, sent.data(), sent.size()), 3000);
  Run run;
  Testing::LogCapture log;
  injector.path = fifo;
  try {
    std::unique_ptr<IByteDataInputProtocol> protocol;
    if (defaultProtocol) {
      protocol = std::make_unique<ByteDataInputDefaultProtocol>();
    } else {
      protocol = std::make_unique<ByteDataInputRawProtocol>();
    }
    auto pipe = DataInputPipe::Create(fifo, std::move(protocol), false);
    std::vector<byte> buffer(3000, 0);
    run.result = pipe->Read(buffer.data(), buffer.size());
    // What arrived: the bytes matching what was sent, from the start.
    size_t arrived = 0;
    while (arrived < buffer.size() && buffer[arrived] == sent[arrived]) ++arrived;
    run.moved.assign(buffer.begin(), buffer.begin() + static_cast<long>(arrived));
  } catch (const IOException& e) {
    run.threw = true;
    run.thrownErrno = *boost::get_error_info<TagSystemErrorCode>(e);
  }
  injector.path.clear();
  run.lines = log.Lines();
  __real_close(writer);
  return run;
}

Run WriteOnce(const std::string& fifo, bool defaultProtocol) {
  const std::vector<byte> sent = Pattern(2500);
  const int reader = __real_open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  Run run;
  Testing::LogCapture log;
  injector.path = fifo;
  try {
    std::unique_ptr<IByteDataOutputProtocol> protocol;
    if (defaultProtocol) {
      protocol = std::make_unique<ByteDataOutputDefaultProtocol>();
    } else {
      protocol = std::make_unique<ByteDataOutputRawProtocol>();
    }
    auto pipe = DataOutputPipe::Create(fifo, std::move(protocol), false);
    run.result = pipe->Write(sent.data(), sent.size());
  } catch (const IOException& e) {
    run.threw = true;
    run.thrownErrno = *boost::get_error_info<TagSystemErrorCode>(e);
  }
  injector.path.clear();
  run.lines = log.Lines();
  byte chunk[8192];
  ssize_t n;
  while ((n = __real_read(reader, chunk, sizeof chunk)) > 0) run.moved.insert(run.moved.end(), chunk, chunk + n);
  __real_close(reader);
  return run;
}

const Direction kInput = {"input",
                          "read",
                          3000,
                          "Failed to open the input pipe ",
                          "Failed to close descriptor of an input pipe",
                          "The read syscall has been interrupted. Trying to read again...",
                          "Read failed, errno == ",
                          " bytes have been read",
                          " bytes from the input pipe",
                          ReadOnce};
const Direction kOutput = {"output",
                           "write",
                           2500,
                           "Failed to open the output pipe ",
                           "Failed to close descriptor of an output pipe",
                           "The write syscall has been interrupted. Trying to write again...",
                           "Write failed, errno == ",
                           " bytes have been written",
                           " bytes to the output pipe",
                           WriteOnce};

int pointsRun = 0;

// Fails call N of a clean run's calls, for every N and every fault, and checks
// each run against what the pipe promises.
void InjectEverywhere(const Direction& d, bool defaultProtocol) {
  Testing::TempDir dir;
  const std::string fifo = Testing::MakeFifo(dir, "pipe");
  const std::vector<byte> all = Pattern(d.size);

  injector = Injector();
  const Run clean = d.run(fifo, defaultProtocol);
  const std::vector<std::string> calls = injector.trace;
  ASSERT_THAT(calls, ElementsAre("open", d.call, d.call, d.call, "close"));
  ASSERT_EQ(clean.result, d.size);
  ASSERT_EQ(clean.moved, all);

  for (int n = 1; n <= static_cast<int>(calls.size()); ++n) {
    const std::string& call = calls[static_cast<size_t>(n - 1)];
    const int readsBefore = static_cast<int>(std::count(calls.begin(), calls.begin() + (n - 1), std::string(d.call)));
    for (const Fault fault : kFaults) {
      const bool counted = fault == Fault::kShort || fault == Fault::kEof;
      if ((call == "open" || call == "close") && counted) continue;  // no count to cut short
      SCOPED_TRACE(std::string(d.name) + (defaultProtocol ? ", Default" : ", Raw") + ": " + NameOf(fault) +
                   " on call " + std::to_string(n) + " (" + call + ")");
      const size_t descriptors = OpenDescriptors();
      injector = Injector();
      injector.failAt = n;
      injector.fault = fault;
      const Run run = d.run(fifo, defaultProtocol);
      ++pointsRun;
      EXPECT_EQ(OpenDescriptors(), descriptors);
      const int error = ErrnoOf(fault);
      const std::vector<std::string> errors = run.Texts(google::GLOG_ERROR);
      const std::vector<std::string> warnings = run.Texts(google::GLOG_WARNING);
      const std::vector<std::string> infos = run.Texts(google::GLOG_INFO);

      if (call == "open" && fault != Fault::kEintr) {
        EXPECT_TRUE(run.threw);
        EXPECT_EQ(run.thrownErrno, error);
        EXPECT_THAT(errors, ElementsAre(d.openFailed + fifo));
        EXPECT_THAT(infos, IsEmpty());
        continue;
      }
      ASSERT_FALSE(run.threw);
      if (call == "open") {
        EXPECT_THAT(warnings, ElementsAre("The open syscall has been interrupted by a signal"));
      } else if (call == "close") {
        EXPECT_THAT(warnings, ElementsAre(d.closeFailed));
      }
      if (call == "open" || call == "close" || fault == Fault::kEintr || fault == Fault::kShort ||
          (fault == Fault::kEof && std::string(d.call) == "write")) {
        // Ridden over: the whole transfer, unchanged.
        EXPECT_EQ(run.result, d.size);
        EXPECT_EQ(run.moved, all);
        if (fault == Fault::kEintr && call == d.call) {
          EXPECT_THAT(errors,
                      ElementsAre(d.failedPrefix + std::to_string(EINTR) + ", descrption:" + std::strerror(EINTR)));
          EXPECT_EQ(CountEqual(infos, d.interrupted), 1u);
          EXPECT_EQ(CountAttempts(infos, d.attemptTail), 4u);
        } else if (fault == Fault::kShort || fault == Fault::kEof) {
          EXPECT_THAT(errors, IsEmpty());
          EXPECT_EQ(CountEqual(infos, (fault == Fault::kShort ? "1" : "0") + std::string(d.moved)), 1u);
          EXPECT_EQ(CountAttempts(infos, d.attemptTail), 4u);
        } else {
          EXPECT_THAT(errors, IsEmpty());
        }
        continue;
      }
      // The transfer stops at the failed call: what came before it moved.
      const ioSize before = static_cast<ioSize>(readsBefore) * 1024;
      EXPECT_EQ(run.result, defaultProtocol ? 0 : before);
      EXPECT_EQ(run.moved, std::vector<byte>(all.begin(), all.begin() + static_cast<long>(before)));
      EXPECT_EQ(CountAttempts(infos, d.attemptTail), static_cast<size_t>(readsBefore + 1));
      if (fault == Fault::kEof) {
        EXPECT_THAT(errors, IsEmpty());
        EXPECT_THAT(warnings, ElementsAre("The read syscall returned EOF. The other process probably has crashed."));
        continue;
      }
      const std::string text = std::strerror(error);
      const std::string first = d.failedPrefix + std::to_string(error) + ", descrption:" + text;
      if (std::string(d.call) == "read") {
        EXPECT_THAT(errors, ElementsAre(first, "The read syscall failed, reason: " + text));
      } else {
        EXPECT_THAT(errors, ElementsAre(first));
      }
    }
  }
}

TEST(PipeFaultInjectionTest, EveryCallOfAReadFailedInTurn) {
  InjectEverywhere(kInput, true);
  InjectEverywhere(kInput, false);
}

TEST(PipeFaultInjectionTest, EveryCallOfAWriteFailedInTurn) {
  InjectEverywhere(kOutput, true);
  InjectEverywhere(kOutput, false);
}

class Report : public ::testing::Environment {
 public:
  void TearDown() override { std::cout << "fault injection: " << pointsRun << " injection points run" << std::endl; }
};

const auto* const kReport = ::testing::AddGlobalTestEnvironment(new Report);

}  // namespace
}  // namespace Core
}  // namespace Ostrel
