// Every system call of a pipe transfer failed in turn, with each of EINTR,
// EIO, EPIPE, a 1-byte short count and end of file, through the wrapped calls
// of SyscallFaults. What the pipe must do at each point is a row of a table:
// the result with either protocol, the bytes that moved and every log line.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <utility>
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

#include "BytePattern.h"
#include "ErrorItems.h"
#include "SyscallFaults.h"
#include "TestSupport.h"

namespace Ostrel {
namespace Core {
namespace {

using ::testing::ElementsAreArray;
using Testing::Fault;
using Testing::OpenDescriptors;
using Testing::Payload;
using Testing::SyscallFaults;

const Fault kEintr = Fault::Errno(EINTR);
const Fault kEio = Fault::Errno(EIO);
const Fault kEpipe = Fault::Errno(EPIPE);
const Fault kShort = Fault::ShortCount();
const Fault kEof = Fault::EndOfFile();
// The first three apply to every system call; the last two only make sense where a call returns a
// byte count, so InjectEverywhere expects them for read and write alone. With 2 countless calls
// and 3 counting ones, each direction needs 2 * 3 + 3 * 5 = 21 points.
const Fault kFaults[] = {kEintr, kEio, kEpipe, kShort, kEof};

// Not 0 at 0, 1024 or 2048, where a failed read stops: a byte the read left
// zero is not counted as moved.
constexpr unsigned kSeed = 5;

// What one transfer did.
struct Run {
  int thrownErrno = 0;  // of the IOException, 0 when none came
  std::string throwFile;
  // Stays 0 when the transfer throws, so it says something only while thrownErrno is 0.
  ioSize result = 0;
  // Measured from the data itself, not from what the pipe returned: the Default protocol returns 0
  // after a partial transfer that did move bytes.
  ioSize moved = 0;  // bytes that reached the buffer or the FIFO, as sent
  std::vector<std::string> log;  // "<I|W|E> <text>"
  // The watched calls in order. InjectEverywhere compares them for the clean run only; the
  // injected runs are judged by result, bytes and log.
  std::vector<std::string> calls;
  // Fills the {fd} mark in the expected log lines. The rows where open fails for good have no such
  // mark.
  int opened = -1;
};

// Turns the captured lines into the form the tables use, so that a whole log can be compared as a
// list of strings. Trailing newlines are dropped because the tables hold none.
std::vector<std::string> LogOf(const Testing::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const Testing::LogLine& line : capture.Lines()) {
    std::string text = line.text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // The severity indexes the string: 0 gives I, 1 W, 2 E and 3 F. It has to stay within 0 to 3
    // for the letter to mean anything.
    lines.push_back(std::string(1, "IWEF"[line.severity]) + " " + text);
  }
  return lines;
}

// Length of the common prefix, at most the shorter of the two. A read that stopped after 1024
// bytes leaves buffer[1024] zero while the sent byte there is not, so the count ends at exactly
// 1024.
size_t Agreeing(const std::vector<byte>& got, const std::vector<byte>& sent) {
  size_t same = 0;
  while (same < got.size() && same < sent.size() && got[same] == sent[same]) ++same;
  return same;
}

// Opens the pipe and moves its whole size once, with `faults` watching the
// FIFO: the pipe's own descriptor is the only one counted.
template <class Transfer>
Run Once(const std::string& fifo, SyscallFaults& faults, Transfer transfer) {
  Run run;
  // Made before the transfer and read after it, so it holds the lines of the pipe's constructor
  // and of its closing as well.
  Testing::LogCapture log;
  // Watching starts before the pipe is created, which makes its open call number 1 in the trace
  // and in the injection positions.
  faults.WatchPath(fifo);
  try {
    // The transfer keeps its pipe in a local, so the pipe is gone when this returns. That puts the
    // close, its log lines and any fault on it inside the watched span.
    run.result = transfer(&run.moved);
  } catch (const IOException& e) {
    // Each IOException that gets here must carry TagSystemErrorCode, as get_error_info gives a
    // null pointer without it. Exceptions of other types are not caught and fail the test.
    run.thrownErrno = *boost::get_error_info<TagSystemErrorCode>(e);
    run.throwFile = Testing::ThrowFile(e);
  }
  faults.StopWatching();
  run.log = LogOf(log);
  run.calls = faults.Trace();
  run.opened = faults.LastOpened();
  return run;
}

// Runs one read of 3000 bytes, which the pipe splits into 1024, 1024 and 952: hence three read
// calls in the clean trace. The data is put in the FIFO beforehand, so one thread is enough.
Run ReadOnce(const std::string& fifo, bool defaultProtocol, SyscallFaults& faults) {
  const std::vector<byte> sent = Payload(kSeed, 0, 3000);
  // Holding the FIFO open for writing lets the pipe's open return at once.
  const int writer = __real_open(fifo.c_str(), O_RDWR);
  // The __real_ calls go past the wrappers, so the test's own traffic is neither counted nor
  // failed. 3000 bytes fit in an empty FIFO, so this does not block. The writer stays open during
  // the transfer, so an end of file can come only from an injected fault.
  EXPECT_EQ(__real_write(writer, sent.data(), sent.size()), 3000);
  const Run run = Once(fifo, faults, [&](ioSize* moved) {
    std::unique_ptr<IByteDataInputProtocol> protocol;
    if (defaultProtocol) {
      protocol = std::make_unique<ByteDataInputDefaultProtocol>();
    } else {
      protocol = std::make_unique<ByteDataInputRawProtocol>();
    }
    auto pipe = DataInputPipe::Create(fifo, std::move(protocol), false);
    // The zeros matter: Agreeing takes the first byte that differs from the sent ones as the end
    // of what was read.
    std::vector<byte> buffer(sent.size(), 0);
    const ioSize result = pipe->Read(buffer.data(), buffer.size());
    *moved = Agreeing(buffer, sent);
    return result;
  });
  // Closed after the pipe is gone. With no descriptor left on the FIFO the kernel discards unread
  // bytes, so a read that failed halfway leaves nothing for the next run.
  __real_close(writer);
  return run;
}

// Runs one write of 2500 bytes, split into 1024, 1024 and 452, then drains the FIFO to see what
// arrived. All 2500 fit in the FIFO, so nobody has to read while the pipe writes.
Run WriteOnce(const std::string& fifo, bool defaultProtocol, SyscallFaults& faults) {
  const std::vector<byte> sent = Payload(kSeed, 0, 2500);
  // An open reader lets the pipe's open for writing return at once and keeps real writes from
  // failing with EPIPE. O_NONBLOCK ends the draining loop below: this descriptor is a writer too,
  // so an empty FIFO would otherwise block the read instead of reporting end of file.
  const int reader = __real_open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  // The pointer to moved is left unused here; the number is known only after the FIFO has been
  // drained, and is set then.
  Run run = Once(fifo, faults, [&](ioSize*) {
    std::unique_ptr<IByteDataOutputProtocol> protocol;
    if (defaultProtocol) {
      protocol = std::make_unique<ByteDataOutputDefaultProtocol>();
    } else {
      protocol = std::make_unique<ByteDataOutputRawProtocol>();
    }
    auto pipe = DataOutputPipe::Create(fifo, std::move(protocol), false);
    return pipe->Write(sent.data(), sent.size());
  });
  std::vector<byte> arrived;
  byte chunk[8192];
  ssize_t n;
  while ((n = __real_read(reader, chunk, sizeof chunk)) > 0) arrived.insert(arrived.end(), chunk, chunk + n);
  __real_close(reader);
  // What arrived must be a prefix of what was sent. This also catches a retry that sends bytes
  // twice or skips some after a short count.
  EXPECT_EQ(Agreeing(arrived, sent), arrived.size()) << "bytes arrived that were not sent, or out of order";
  run.moved = arrived.size();
  return run;
}

// One injection point: the `ordinal`th call named `call` of a clean transfer
// fails with `fault`, and what the pipe must do then.
struct Point {
  // Together with the ordinal this names a call by kind: "read", 2 is the third call of the clean
  // trace, after open and the first read. Position does the conversion.
  const char* call;
  int ordinal;
  Fault fault;
  int thrownErrno;       // of the IOException out of Create; 0 when none
  // The two results differ only where a transfer fails after moving something. With EIO on the
  // second read, Default gives 0 and Raw gives 1024, while moved is 1024 for both.
  ioSize resultDefault;  // Read or Write with the Default protocol
  ioSize resultRaw;      // and with the Raw protocol
  ioSize moved;
  std::vector<std::string> log;  // {fifo} and {fd}: the FIFO's path and the pipe's descriptor
};

// All that differs between reading and writing, so that InjectEverywhere can run either one from
// its table.
struct Direction {
  const char* name;
  ioSize size;
  // The trace of a transfer without faults. Positions in it, from 1, are the injection positions,
  // so it must match what the pipe really does; the clean run checks that before any fault is
  // injected.
  std::vector<std::string> cleanCalls;
  const char* throwFile;
  Run (*once)(const std::string& fifo, bool defaultProtocol, SyscallFaults& faults);
  std::vector<Point> points;
};

// Puts the run's real path and descriptor into an expected line; with descriptor 7, "id == {fd}"
// becomes "id == 7". Only the first occurrence of each mark is replaced, and a line without marks
// comes back unchanged.
std::string Filled(std::string line, const std::string& fifo, int descriptor) {
  for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{fifo}", fifo},
                                    std::pair<std::string, std::string>{"{fd}", std::to_string(descriptor)}}) {
    const size_t at = line.find(mark);
    if (at != std::string::npos) line.replace(at, mark.size(), value);
  }
  return line;
}

// The number is the size asked for, at most 1024, while Read has the size that came. After a first
// read cut to 1 byte, 2999 remain, so the requests go on as 1024, 1024 and 951.
std::string TryRead(int n) { return "I Trying to read " + std::to_string(n) + " bytes from the input pipe"; }
std::string Read(int n) { return "I " + std::to_string(n) + " bytes have been read"; }
std::string TryWrite(int n) { return "I Trying to write " + std::to_string(n) + " bytes to the output pipe"; }
std::string Written(int n) { return "I " + std::to_string(n) + " bytes have been written"; }

const char kReadOpened[] = "I The pipe {fifo} has been opened for reading successfully, id == {fd}";
const char kReadClosing[] = "I Closing input pipe";
const char kReadInterrupted[] = "I The read syscall has been interrupted. Trying to read again...";
// For reads only: a read of 0 bytes ends the transfer with this warning, while a write of 0 bytes
// is logged as Written(0) and tried again.
const char kReadEof[] = "W The read syscall returned EOF. The other process probably has crashed.";
const char kWriteOpened[] = "I The pipe {fifo} has been opened for writing successfully, id == {fd}";
const char kWriteClosing[] = "I Closing output pipe";
const char kWriteInterrupted[] = "I The write syscall has been interrupted. Trying to write again...";
const char kOpenInterrupted[] = "W The open syscall has been interrupted by a signal";

// The table is built on the first call and shared afterwards. EINTR and short counts are recovered
// from and still give 3000 bytes; EIO, EPIPE and end of file stop the read and keep what came
// before. Only a failed open throws.
const Direction& Input() {
  // Log lines are compared exactly, so the spelling here has to follow the logged text to the
  // letter. An interrupted read logs this line too, before the one about trying again.
  const std::string eintr = "E Read failed, errno == 4, descrption:Interrupted system call";
  const std::string eio = "E Read failed, errno == 5, descrption:Input/output error";
  // A read that fails for good logs two error lines, the errno line and then this one; a failed
  // write logs only the first.
  const std::string eioReason = "E The read syscall failed, reason: Input/output error";
  const std::string epipe = "E Read failed, errno == 32, descrption:Broken pipe";
  const std::string epipeReason = "E The read syscall failed, reason: Broken pipe";
  // A failed close changes nothing but the log: the result and the bytes moved stay as in a clean
  // run, and this line follows the closing one.
  const std::string closeFailed = "W Failed to close descriptor of an input pipe";
  // The only line of a run whose open failed: no pipe came to exist, so there is no closing line
  // either.
  const std::string openFailed = "E Failed to open the input pipe {fifo}";
  static const Direction input = {
      "input",
      3000,
      {"open", "read", "read", "read", "close"},
      "DataInputPipe.cpp",
      ReadOnce,
      {
          {"open", 1, kEintr, 0, 3000, 3000, 3000,
           {kOpenInterrupted, kReadOpened, TryRead(1024), Read(1024), TryRead(1024), Read(1024), TryRead(952),
            Read(952), kReadClosing}},
          {"open", 1, kEio, EIO, 0, 0, 0, {openFailed}},
          {"open", 1, kEpipe, EPIPE, 0, 0, 0, {openFailed}},

          {"read", 1, kEintr, 0, 3000, 3000, 3000,
           {kReadOpened, TryRead(1024), eintr, kReadInterrupted, TryRead(1024), Read(1024), TryRead(1024), Read(1024),
            TryRead(952), Read(952), kReadClosing}},
          {"read", 1, kEio, 0, 0, 0, 0, {kReadOpened, TryRead(1024), eio, eioReason, kReadClosing}},
          {"read", 1, kEpipe, 0, 0, 0, 0, {kReadOpened, TryRead(1024), epipe, epipeReason, kReadClosing}},
          {"read", 1, kShort, 0, 3000, 3000, 3000,
           {kReadOpened, TryRead(1024), Read(1), TryRead(1024), Read(1024), TryRead(1024), Read(1024), TryRead(951),
            Read(951), kReadClosing}},
          {"read", 1, kEof, 0, 0, 0, 0, {kReadOpened, TryRead(1024), kReadEof, kReadClosing}},

          {"read", 2, kEintr, 0, 3000, 3000, 3000,
           {kReadOpened, TryRead(1024), Read(1024), TryRead(1024), eintr, kReadInterrupted, TryRead(1024), Read(1024),
            TryRead(952), Read(952), kReadClosing}},
          {"read", 2, kEio, 0, 0, 1024, 1024,
           {kReadOpened, TryRead(1024), Read(1024), TryRead(1024), eio, eioReason, kReadClosing}},
          {"read", 2, kEpipe, 0, 0, 1024, 1024,
           {kReadOpened, TryRead(1024), Read(1024), TryRead(1024), epipe, epipeReason, kReadClosing}},
          {"read", 2, kShort, 0, 3000, 3000, 3000,
           {kReadOpened, TryRead(1024), Read(1024), TryRead(1024), Read(1), TryRead(1024), Read(1024), TryRead(951),
            Read(951), kReadClosing}},
          {"read", 2, kEof, 0, 0, 1024, 1024,
           {kReadOpened, TryRead(1024), Read(1024), TryRead(1024), kReadEof, kReadClosing}},

          {"read", 3, kEintr, 0, 3000, 3000, 3000,
           {kReadOpened, TryRead(1024), Read(1024), TryRead(1024), Read(1024), TryRead(952), eintr, kReadInterrupted,
            TryRead(952), Read(952), kReadClosing}},
          {"read", 3, kEio, 0, 0, 2048, 2048,
           {kReadOpened, TryRead(1024), Read(1024), TryRead(1024), Read(1024), TryRead(952), eio, eioReason,
            kReadClosing}},
          {"read", 3, kEpipe, 0, 0, 2048, 2048,
           {kReadOpened, TryRead(1024), Read(1024), TryRead(1024), Read(1024), TryRead(952), epipe, epipeReason,
            kReadClosing}},
          {"read", 3, kShort, 0, 3000, 3000, 3000,
           {kReadOpened, TryRead(1024), Read(1024), TryRead(1024), Read(1024), TryRead(952), Read(1), TryRead(951),
            Read(951), kReadClosing}},
          {"read", 3, kEof, 0, 0, 2048, 2048,
           {kReadOpened, TryRead(1024), Read(1024), TryRead(1024), Read(1024), TryRead(952), kReadEof, kReadClosing}},

          {"close", 1, kEintr, 0, 3000, 3000, 3000,
           {kReadOpened, TryRead(1024), Read(1024), TryRead(1024), Read(1024), TryRead(952), Read(952), kReadClosing,
            closeFailed}},
          {"close", 1, kEio, 0, 3000, 3000, 3000,
           {kReadOpened, TryRead(1024), Read(1024), TryRead(1024), Read(1024), TryRead(952), Read(952), kReadClosing,
            closeFailed}},
          {"close", 1, kEpipe, 0, 3000, 3000, 3000,
           {kReadOpened, TryRead(1024), Read(1024), TryRead(1024), Read(1024), TryRead(952), Read(952), kReadClosing,
            closeFailed}},
      },
  };
  return input;
}

// Same layout as Input, with two differences: a fatal write error logs one line instead of two,
// and end of file is no failure. In the row for write 3 with kEof, 2048 bytes are out, the request
// for 452 moves 0, and the same 452 are asked for again.
const Direction& Output() {
  const std::string eintr = "E Write failed, errno == 4, descrption:Interrupted system call";
  const std::string eio = "E Write failed, errno == 5, descrption:Input/output error";
  const std::string epipe = "E Write failed, errno == 32, descrption:Broken pipe";
  const std::string closeFailed = "W Failed to close descriptor of an output pipe";
  const std::string openFailed = "E Failed to open the output pipe {fifo}";
  static const Direction output = {
      "output",
      2500,
      {"open", "write", "write", "write", "close"},
      "DataOutputPipe.cpp",
      WriteOnce,
      {
          {"open", 1, kEintr, 0, 2500, 2500, 2500,
           {kOpenInterrupted, kWriteOpened, TryWrite(1024), Written(1024), TryWrite(1024), Written(1024),
            TryWrite(452), Written(452), kWriteClosing}},
          {"open", 1, kEio, EIO, 0, 0, 0, {openFailed}},
          {"open", 1, kEpipe, EPIPE, 0, 0, 0, {openFailed}},

          {"write", 1, kEintr, 0, 2500, 2500, 2500,
           {kWriteOpened, TryWrite(1024), eintr, kWriteInterrupted, TryWrite(1024), Written(1024), TryWrite(1024),
            Written(1024), TryWrite(452), Written(452), kWriteClosing}},
          {"write", 1, kEio, 0, 0, 0, 0, {kWriteOpened, TryWrite(1024), eio, kWriteClosing}},
          {"write", 1, kEpipe, 0, 0, 0, 0, {kWriteOpened, TryWrite(1024), epipe, kWriteClosing}},
          {"write", 1, kShort, 0, 2500, 2500, 2500,
           {kWriteOpened, TryWrite(1024), Written(1), TryWrite(1024), Written(1024), TryWrite(1024), Written(1024),
            TryWrite(451), Written(451), kWriteClosing}},
          // A write that moves nothing is a count like any other.
          {"write", 1, kEof, 0, 2500, 2500, 2500,
           {kWriteOpened, TryWrite(1024), Written(0), TryWrite(1024), Written(1024), TryWrite(1024), Written(1024),
            TryWrite(452), Written(452), kWriteClosing}},

          {"write", 2, kEintr, 0, 2500, 2500, 2500,
           {kWriteOpened, TryWrite(1024), Written(1024), TryWrite(1024), eintr, kWriteInterrupted, TryWrite(1024),
            Written(1024), TryWrite(452), Written(452), kWriteClosing}},
          {"write", 2, kEio, 0, 0, 1024, 1024,
           {kWriteOpened, TryWrite(1024), Written(1024), TryWrite(1024), eio, kWriteClosing}},
          {"write", 2, kEpipe, 0, 0, 1024, 1024,
           {kWriteOpened, TryWrite(1024), Written(1024), TryWrite(1024), epipe, kWriteClosing}},
          {"write", 2, kShort, 0, 2500, 2500, 2500,
           {kWriteOpened, TryWrite(1024), Written(1024), TryWrite(1024), Written(1), TryWrite(1024), Written(1024),
            TryWrite(451), Written(451), kWriteClosing}},
          {"write", 2, kEof, 0, 2500, 2500, 2500,
           {kWriteOpened, TryWrite(1024), Written(1024), TryWrite(1024), Written(0), TryWrite(1024), Written(1024),
            TryWrite(452), Written(452), kWriteClosing}},

          {"write", 3, kEintr, 0, 2500, 2500, 2500,
           {kWriteOpened, TryWrite(1024), Written(1024), TryWrite(1024), Written(1024), TryWrite(452), eintr,
            kWriteInterrupted, TryWrite(452), Written(452), kWriteClosing}},
          {"write", 3, kEio, 0, 0, 2048, 2048,
           {kWriteOpened, TryWrite(1024), Written(1024), TryWrite(1024), Written(1024), TryWrite(452), eio,
            kWriteClosing}},
          {"write", 3, kEpipe, 0, 0, 2048, 2048,
           {kWriteOpened, TryWrite(1024), Written(1024), TryWrite(1024), Written(1024), TryWrite(452), epipe,
            kWriteClosing}},
          {"write", 3, kShort, 0, 2500, 2500, 2500,
           {kWriteOpened, TryWrite(1024), Written(1024), TryWrite(1024), Written(1024), TryWrite(452), Written(1),
            TryWrite(451), Written(451), kWriteClosing}},
          {"write", 3, kEof, 0, 2500, 2500, 2500,
           {kWriteOpened, TryWrite(1024), Written(1024), TryWrite(1024), Written(1024), TryWrite(452), Written(0),
            TryWrite(452), Written(452), kWriteClosing}},

          {"close", 1, kEintr, 0, 2500, 2500, 2500,
           {kWriteOpened, TryWrite(1024), Written(1024), TryWrite(1024), Written(1024), TryWrite(452), Written(452),
            kWriteClosing, closeFailed}},
          {"close", 1, kEio, 0, 2500, 2500, 2500,
           {kWriteOpened, TryWrite(1024), Written(1024), TryWrite(1024), Written(1024), TryWrite(452), Written(452),
            kWriteClosing, closeFailed}},
          {"close", 1, kEpipe, 0, 2500, 2500, 2500,
           {kWriteOpened, TryWrite(1024), Written(1024), TryWrite(1024), Written(1024), TryWrite(452), Written(452),
            kWriteClosing, closeFailed}},
      },
  };
  return output;
}

// The position (from 1) of the `ordinal`th `call` in `calls`, or 0.
int Position(const std::vector<std::string>& calls, const std::string& call, int ordinal) {
  for (size_t i = 0; i < calls.size(); ++i) {
    // The ordinal is counted down only on a matching name, as && skips the decrement otherwise.
    // For "read", 3 in the clean input trace the matches are at positions 2, 3 and 4, so the
    // answer is 4.
    if (calls[i] == call && --ordinal == 0) return static_cast<int>(i + 1);
  }
  // No real position is 0, so a row naming a call that the clean trace lacks shows up in
  // InjectEverywhere as a listed point nobody expects.
  return 0;
}

// Shared by both tests and printed by Report at the end. Clean runs are not counted; both tables
// with both protocols come to 21 * 2 * 2 = 84.
int pointsRun = 0;

// Works in three stages: check that the table is complete, prove for each protocol that a clean
// run behaves as the table assumes, then run each point with its fault. One FIFO serves all the
// runs, which relies on each of them leaving it empty.
void InjectEverywhere(const Direction& d) {
  Testing::TempDir dir;
  const std::string fifo = Testing::MakeFifo(dir, "pipe");

  // The table holds every fault at every call of a clean run, but the counts
  // that open and close do not have.
  std::set<std::string> expected;
  for (int n = 1; n <= static_cast<int>(d.cleanCalls.size()); ++n) {
    const std::string& call = d.cleanCalls[static_cast<size_t>(n - 1)];
    const bool counts = call != "open" && call != "close";
    for (const Fault fault : kFaults) {
      // Keys are the position and the fault's name, so a row matches whatever order the table is
      // in.
      if (counts || fault.kind == Fault::Kind::kErrno) expected.insert(std::to_string(n) + ": " + fault.Name());
    }
  }
  // A multiset, so that a row listed twice stays visible as an extra element. Both containers sort
  // their strings the same way, which lets them be compared element by element.
  std::multiset<std::string> listed;
  for (const Point& p : d.points) {
    listed.insert(std::to_string(Position(d.cleanCalls, p.call, p.ordinal)) + ": " + p.fault.Name());
  }
  EXPECT_THAT(listed, ElementsAreArray(expected)) << d.name << ": the table misses or repeats a point";

  for (const bool defaultProtocol : {true, false}) {
    {
      // Built without a position or fault, it only records. The assertions below leave the
      // function on failure: if the clean trace were different, each position would hit some other
      // call than the row names.
      SyscallFaults clean;
      const Run run = d.once(fifo, defaultProtocol, clean);
      ASSERT_THAT(run.calls, ElementsAreArray(d.cleanCalls));
      ASSERT_EQ(run.result, d.size);
      ASSERT_EQ(run.moved, d.size);
    }
    for (const Point& p : d.points) {
      SCOPED_TRACE(std::string(d.name) + (defaultProtocol ? ", Default" : ", Raw") + ": " + p.fault.Name() + " on " +
                   p.call + " " + std::to_string(p.ordinal));
      // Taken before the run and compared after it, so a descriptor left open by the pipe or by
      // the test shows, also when open or close was the call that failed.
      const size_t descriptors = OpenDescriptors();
      SyscallFaults faults(Position(d.cleanCalls, p.call, p.ordinal), p.fault);
      const Run run = d.once(fifo, defaultProtocol, faults);
      ++pointsRun;
      EXPECT_EQ(OpenDescriptors(), descriptors);
      EXPECT_EQ(run.thrownErrno, p.thrownErrno);
      if (p.thrownErrno != 0) {
        EXPECT_EQ(run.throwFile, d.throwFile) << "the throw site is the pipe's constructor";
      } else {
        // A throw leaves the result at 0 without the pipe having returned anything, so it is
        // compared only when none is expected.
        EXPECT_EQ(run.result, defaultProtocol ? p.resultDefault : p.resultRaw);
      }
      EXPECT_EQ(run.moved, p.moved);
      std::vector<std::string> log;
      // The descriptor is known only after the run, so the marks are filled here and not in the
      // table.
      for (const std::string& line : p.log) log.push_back(Filled(line, fifo, run.opened));
      // The whole log must match in order and number; one additional line from the pipe fails the
      // point.
      EXPECT_THAT(run.log, ElementsAreArray(log));
    }
  }
}

TEST(PipeFaultInjectionTest, EveryCallOfAReadFailedInTurn) { InjectEverywhere(Input()); }

TEST(PipeFaultInjectionTest, EveryCallOfAWriteFailedInTurn) { InjectEverywhere(Output()); }

// The count is printed from an environment because its TearDown runs once after all the tests,
// when both have added to pointsRun. Running just one of them prints 42.
class Report : public ::testing::Environment {
 public:
  void TearDown() override { std::cout << "fault injection: " << pointsRun << " injection points run" << std::endl; }
};

// The initializer does the registering, which has to happen before RUN_ALL_TESTS and so is done
// during static initialization. GoogleTest takes ownership of the object, so it must not be
// deleted here.
const auto* const kReport = ::testing::AddGlobalTestEnvironment(new Report);

}  // namespace
}  // namespace Core
}  // namespace Ostrel
