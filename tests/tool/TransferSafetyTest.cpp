// send, recv and frames against peers that lie, trickle or stall, and
// against command lines that name odd numbers or one file twice: real
// processes, real FIFOs and sockets, peers of this process where the peer
// must misbehave.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <Ostrel/MessageFraming.h>

#include "ToolRunner.h"
#include "TransferHelpers.h"

namespace {

using namespace Ostrel::Testing;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr std::size_t kHeader = Ostrel::Core::kMessageLengthSize;
// Where the begin message keeps its size and its id, from the payload's start.
constexpr std::size_t kBeginSizeAt = 11, kBeginIdAt = 19;

// A peer this process feeds may be gone by the next write: that write fails
// with EPIPE rather than ending the test program.
[[maybe_unused]] const bool kBrokenPipesIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// Feeds a FIFO at a steady trickle: once a reader has opened it (a bounded
// wait), `piece` bytes every `interval`, and closes it after the last. After
// `holdAfter` bytes it writes no more but keeps the FIFO open, a stalled
// writer, until Close.
class TrickleWriter {
 public:
  TrickleWriter(std::string path, std::string data, std::size_t piece, milliseconds interval,
                std::size_t holdAfter = std::string::npos)
      : path_(std::move(path)), data_(std::move(data)) {
    const std::size_t stop = std::min(holdAfter, data_.size());
    thread_ = std::thread([this, piece, interval, stop] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      int descriptor = -1;
      while ((descriptor = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO && !closing_ &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(5));
      }
      if (descriptor < 0) return;
      fcntl(descriptor, F_SETFL, 0);
      std::size_t at = 0;
      while (at < stop && !closing_) {
        const ssize_t n = write(descriptor, data_.data() + at, std::min(piece, stop - at));
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
        std::this_thread::sleep_for(interval);
      }
      while (at == stop && stop < data_.size() && !closing_) std::this_thread::sleep_for(milliseconds(5));
      close(descriptor);
    });
  }
  ~TrickleWriter() { Close(); }

  void Close() {
    closing_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::string path_, data_;
  std::atomic<bool> closing_{false};
  std::thread thread_;
};

// The tool's exit code, once it ends by itself or, should it hang where its
// own timeout ought to end it, after `limit` and a SIGKILL (128 + 9).
int WaitAtMost(Tool& tool, std::chrono::seconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  siginfo_t info{};
  // WNOWAIT: the process stays to be reaped by Wait, so its id cannot be
  // reused under the kill.
  while (waitid(P_PID, static_cast<id_t>(tool.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  if (info.si_pid == 0) kill(tool.pid(), SIGKILL);
  return tool.Wait();
}

Finished RunAtMost(const TempDir& dir, std::vector<std::string> args, const std::string& input = "/dev/null") {
  Tool tool(dir, std::move(args), input);
  const int code = WaitAtMost(tool);
  return {code, tool.Out(), tool.Err()};
}

// Waits, in a bounded loop, until `path` exists: a Unix listener's socket
// file appears once it listens.
void AwaitPath(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
  if (!fs::exists(path)) throw std::runtime_error(path + " never appeared");
}

// A plain socket of this process connected to `address` (unix:/path or
// tcp://127.0.0.1:port), tried again while its listener is not up yet.
int ConnectTo(const std::string& address) {
  sockaddr_storage where;
  const socklen_t length = LocalSocketAddress(address, &where);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const int peer = socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (peer < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    if (connect(peer, reinterpret_cast<sockaddr*>(&where), length) == 0) return peer;
    const int error = errno;
    close(peer);
    if ((error != ENOENT && error != ECONNREFUSED) || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("cannot connect to " + address + ": " + std::strerror(error));
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
}

void SendAll(int socket, const std::string& data) {
  for (std::size_t at = 0; at < data.size();) {
    const ssize_t n = send(socket, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    at += static_cast<std::size_t>(n);
  }
}

// Reads `socket` until `done` says what came is enough, or until its end;
// each wait bounded.
std::string ReceiveUntil(int socket, const std::function<bool(const std::string&)>& done) {
  std::string got;
  char buffer[1 << 16];
  while (!done(got)) {
    pollfd readable{socket, POLLIN, 0};
    if (poll(&readable, 1, 10000) != 1) throw std::runtime_error("the peer said nothing for 10 s");
    const ssize_t n = recv(socket, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// The stream is whole: its last message is the end marker.
bool StreamEnded(const std::string& stream) {
  const std::vector<std::size_t> at = MessageOffsets(stream);
  return !at.empty() &&
         Ostrel::Core::DecodeMessageLength(reinterpret_cast<const Ostrel::byte*>(&stream[at.back()])) == 0;
}

// The payloads of a stream's messages, up to the end marker.
std::vector<std::string> Payloads(const std::string& stream) {
  std::vector<std::string> payloads;
  const std::vector<std::size_t> at = MessageOffsets(stream);
  for (std::size_t i = 0; i + 1 < at.size(); ++i) {
    payloads.push_back(stream.substr(at[i] + kHeader, at[i + 1] - at[i] - kHeader));
  }
  return payloads;
}

// What frames prints for a capture read from a regular file, all at once.
std::string FramesOfFile(const TempDir& dir, const std::string& capture) {
  const std::string file = dir.File("frames-expected");
  WriteFile(file, capture);
  const Finished run = RunTool(dir, {"frames", file});
  if (run.code != 0) throw std::runtime_error("frames of a whole capture failed: " + run.err);
  return run.out;
}

// "N messages, ..." of frames' summary: N.
std::string MessageCount(const std::string& framesOut) {
  const std::size_t at = framesOut.rfind(" message");
  if (at == std::string::npos) return "none";
  const std::size_t line = framesOut.rfind('\n', at);
  const std::size_t start = line == std::string::npos ? 0 : line + 1;
  return framesOut.substr(start, at - start);
}

// A listener on port 0 first names the port it got: what follows that line.
std::string AfterListening(const std::string& err) {
  const std::size_t at = err.find(": listening on ");
  return at == std::string::npos ? err : err.substr(err.find('\n', at) + 1);
}

bool HasRawControls(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if ((byte < 0x20 && byte != '\n') || byte == 0x7f || (byte == 0xc2 && next >= 0x80 && next <= 0x9f)) return true;
  }
  return false;
}

// A begin that announces 100 bytes more than the data and the end message
// (with the true digest) say were sent: recv must not take the end's word
// over the begin's, wherever the stream comes from.
TEST(TransferSafety, ATransferShorterThanItsBeginAnnouncedIsRefused) {
  TempDir dir;
  std::string stream = Capture(dir, RandomBytes(10240), "4096");
  const std::size_t sizeField = kHeader + kBeginSizeAt;
  ASSERT_EQ(Length(10240), stream.substr(sizeField, 8)) << "the begin message moved its size";
  stream.replace(sizeField, 8, Length(10340));
  for (const std::string over : {"fifo", "unix", "tcp"}) {
    SCOPED_TRACE(over);
    const std::string target = dir.File("target-" + over);
    WriteFile(target, kEarlier);
    std::string address = over == "fifo"   ? MakeFifo(dir, "transfer")
                          : over == "unix" ? "unix:" + dir.File("sock")
                                           : "tcp://127.0.0.1:0";
    const std::string from = over == "fifo" ? "--from" : "--listen";
    Tool recv(dir, {"recv", from, address, "--out", target, "--timeout", "10"});
    int code = -1;
    if (over == "fifo") {
      FifoWriter writer(address, stream);
      code = WaitAtMost(recv);
    } else {
      if (over == "tcp") {
        address = recv.AwaitLine("listening on ", true);
      } else {
        AwaitPath(dir.File("sock"));
      }
      const int peer = ConnectTo(address);
      SendAll(peer, stream);
      shutdown(peer, SHUT_WR);
      // The socket carries recv's reply: the refusal, with its reason.
      const std::vector<std::string> reply = Payloads(ReceiveUntil(peer, StreamEnded));
      close(peer);
      code = WaitAtMost(recv);
      ASSERT_EQ(1u, reply.size());
      EXPECT_EQ("R\x01", reply[0].substr(0, 2));
      EXPECT_EQ(stream.substr(kHeader + kBeginIdAt, 16), reply[0].substr(2, 16));
      EXPECT_TRUE(Contains(reply[0], "size mismatch")) << reply[0];
    }
    EXPECT_EQ(1, code);
    EXPECT_EQ(1, Lines(AfterListening(recv.Err()))) << recv.Err();
    EXPECT_TRUE(Contains(recv.Err(), "size mismatch")) << recv.Err();
    EXPECT_TRUE(Contains(recv.Err(), "10340")) << recv.Err();
    EXPECT_EQ(kEarlier, ReadFile(target));
    EXPECT_TRUE(Leftovers(target).empty());
  }
}

// A transfer that moves slowly but steadily is no stalled one: recv's
// timeout runs between bytes, not between whole messages, even for one
// message that takes longer than the timeout to arrive.
TEST(TransferSafety, ASlowSteadySenderIsNoStalledOne) {
  struct Case {
    const char* label;
    std::size_t size;
    const char* chunk;
    std::size_t piece;  // bytes every 50 ms
  };
  const Case cases[] = {
      {"64 KiB messages at 16 KB/s", 64000, "65536", 800},
      {"one 512 KiB message at 128 KiB/s", 512 << 10, "524288", 6554},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string data = RandomBytes(c.size);
    const std::string capture = Capture(dir, data, c.chunk);
    const std::string fifo = MakeFifo(dir, "transfer"), target = dir.File("target");
    Tool recv(dir, {"recv", "--from", fifo, "--out", target, "--timeout", "1.5"});
    TrickleWriter writer(fifo, capture, c.piece, milliseconds(50));
    EXPECT_EQ(0, WaitAtMost(recv)) << recv.Err();
    EXPECT_EQ("", recv.Err());
    EXPECT_TRUE(ReadFile(target) == data);
  }
}

// send's source trickles too (a pipe): what it gave goes out before it
// would block, so neither side's timeout sees a stall.
TEST(TransferSafety, ASlowSourceKeepsBothSidesMoving) {
  TempDir dir;
  const std::string data = RandomBytes(64000, 4);
  const std::string fifo = MakeFifo(dir, "transfer"), source = MakeFifo(dir, "source"), target = dir.File("target");
  Tool recv(dir, {"recv", "--from", fifo, "--out", target, "--timeout", "1.5"});
  // The child opens its standard input before exec: the trickle's open
  // lets it go on.
  TrickleWriter writer(source, data, 800, milliseconds(50));
  Tool send(dir, {"send", "-", "--to", fifo, "--timeout", "1.5"}, source);
  EXPECT_EQ(0, WaitAtMost(send)) << send.Err();
  EXPECT_EQ(0, WaitAtMost(recv)) << recv.Err();
  EXPECT_EQ("", send.Err() + recv.Err());
  EXPECT_TRUE(ReadFile(target) == data);
  EXPECT_TRUE(Contains(send.Out(), "sent 64000 bytes to " + fifo)) << send.Out();
}

TEST(TransferSafety, FramesOfASlowFifoDecodesEveryMessage) {
  TempDir dir;
  const std::string capture = Capture(dir, RandomBytes(64000), "4096");
  const std::string expected = FramesOfFile(dir, capture);
  const std::string fifo = MakeFifo(dir, "transfer");
  Tool frames(dir, {"frames", fifo, "--timeout", "1.5"});
  TrickleWriter writer(fifo, capture, 800, milliseconds(50));
  EXPECT_EQ(0, WaitAtMost(frames)) << frames.Err();
  EXPECT_EQ("", frames.Err());
  EXPECT_EQ(expected, frames.Out());
}

// The other side of the same rule: a writer that stops writing, and keeps
// the FIFO open, is stalled once the timeout passes without a byte.
TEST(TransferSafety, AStalledSenderTimesOutAndLeavesTheEarlierFile) {
  TempDir dir;
  const std::string capture = Capture(dir, RandomBytes(64000), "65536");
  const std::string fifo = MakeFifo(dir, "transfer"), target = dir.File("target");
  WriteFile(target, kEarlier);
  Tool recv(dir, {"recv", "--from", fifo, "--out", target, "--timeout", "1.5"});
  // 20000 bytes in 250 ms, then nothing.
  TrickleWriter writer(fifo, capture, 4000, milliseconds(50), 20000);
  EXPECT_EQ(1, WaitAtMost(recv));
  writer.Close();
  EXPECT_EQ(1, Lines(recv.Err())) << recv.Err();
  EXPECT_TRUE(Contains(recv.Err(), "ostrelio recv: timed out after 1.5 s waiting for data on " + fifo)) << recv.Err();
  EXPECT_EQ(kEarlier, ReadFile(target));
  EXPECT_TRUE(Leftovers(target).empty());
}

// Whether the thread `tid` of this process is blocked in an open(2).
bool BlockedInOpen(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid) + "/";
  std::istringstream call(ReadFile(task + "syscall"));
  long number = -1;
  if (call >> number) return number == SYS_openat;
  // Without the syscall file: the kernel function it sleeps in.
  const std::string wchan = ReadFile(task + "wchan");
  return wchan == "wait_for_partner" || wchan == "fifo_open";
}

// A writer blocked in its open of the FIFO is let go by the reader's first
// open and writes into that one: frames must open the FIFO once, or the
// capture goes into an open it has already closed again.
TEST(TransferSafety, FramesOpensAFifoOnce) {
  TempDir dir;
  const std::string capture = Capture(dir, RandomBytes(20000), "4096");
  const std::string expected = FramesOfFile(dir, capture);
  // The end marker is no message.
  ASSERT_EQ(std::to_string(MessageOffsets(capture).size() - 1), MessageCount(expected)) << expected;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string fifo = MakeFifo(dir, "transfer-" + std::to_string(round));
    std::atomic<pid_t> tid{0};
    std::atomic<bool> written{false};
    std::thread writer([&] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      const int descriptor = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      if (descriptor < 0) return;
      for (std::size_t at = 0; at < capture.size();) {
        const ssize_t n = write(descriptor, capture.data() + at, capture.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      close(descriptor);
      written = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((tid == 0 || !BlockedInOpen(tid)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    const bool blocked = tid != 0 && BlockedInOpen(tid);
    const Finished frames = RunAtMost(dir, {"frames", fifo, "--timeout", "5"});
    // Should frames never have opened the FIFO, the writer is let go here.
    while (!written) {
      const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (reader >= 0) close(reader);
      std::this_thread::sleep_for(milliseconds(5));
    }
    writer.join();
    ASSERT_TRUE(blocked) << "the writer was never seen waiting in its open";
    EXPECT_EQ(0, frames.code) << frames.err;
    EXPECT_EQ(MessageCount(expected), MessageCount(frames.out)) << frames.out;
    EXPECT_EQ(expected, frames.out);
  }
}

// recv opens an --out FIFO before it waits for a sender: with nobody to
// read it, its timeout names that FIFO, not the link.
TEST(TransferSafety, AnOutputFifoWithoutAReaderTimesOut) {
  TempDir dir;
  const std::string fifo = MakeFifo(dir, "transfer"), out = MakeFifo(dir, "out");
  const Finished recv = RunAtMost(dir, {"recv", "--from", fifo, "--out", out, "--timeout", "1"});
  EXPECT_EQ(1, recv.code);
  EXPECT_EQ(1, Lines(recv.err)) << recv.err;
  EXPECT_TRUE(Contains(recv.err, "timed out after 1 s waiting for a reader to open " + out)) << recv.err;
}

// Two options naming one FIFO would leave the command waiting on itself:
// a usage error, also through another name of the file. --timeout only
// bounds a tool that got it wrong.
TEST(TransferSafety, OneFileNamedTwiceIsAUsageError) {
  TempDir dir;
  const std::string fifo = MakeFifo(dir, "transfer"), link = dir.File("link");
  ASSERT_EQ(0, symlink(fifo.c_str(), link.c_str()));
  WriteFile(dir.File("source"), "data");
  const std::string source = dir.File("source");
  struct Case {
    std::vector<std::string> args;
    const char* second;  // the option named in the error, and the one it clashes with
    const char* first;
  };
  const Case cases[] = {
      {{"recv", "--from", fifo, "--out", fifo}, "--out", "--from"},
      {{"recv", "--from", fifo, "--out", link}, "--out", "--from"},
      {{"recv", "--from", fifo, "--reply", fifo}, "--reply", "--from"},
      {{"recv", "--from", link, "--reply", fifo}, "--reply", "--from"},
      {{"send", source, "--to", fifo, "--reply", fifo}, "--reply", "--to"},
      {{"send", source, "--to", link, "--reply", fifo}, "--reply", "--to"},
      {{"send", fifo, "--to", link}, "--to", "FILE"},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.args[2] + " " + c.args[3] + " " + c.args.back());
    c.args.insert(c.args.end(), {"--timeout", "2"});
    const Finished run = RunAtMost(dir, c.args);
    EXPECT_EQ(2, run.code) << run.err;
    EXPECT_TRUE(Contains(run.err, std::string(c.second) + ": names the same file as " + c.first)) << run.err;
    EXPECT_TRUE(Contains(run.err, "--help")) << run.err;
  }
}

// A receiver that cannot take any file (its --out folder is missing) says
// so on the reply path, and the sender shows that reason rather than
// waiting out its timeout. Where the receiver keeps its files is none of
// the sender's business: the reply names the file by its last component.
TEST(TransferSafety, TheSenderLearnsWhyTheReceiverRefusedBeforeTheTransfer) {
  TempDir home;  // the receiver's folder, which the sender must not see
  struct Case {
    const char* label;
    std::string link;  // "fifo", or a socket address recv listens on
    std::string out;
  };
  const std::string abstract = "unix:@ostrel-safety-" + std::to_string(getpid());
  const Case cases[] = {
      {"fifo, /proc", "fifo", "/proc/nonexistent-folder/x"},
      {"fifo, a folder of ours", "fifo", home.File("missing") + "/x-target"},
      {"unix socket", abstract, home.File("missing") + "/x-target"},
      {"tcp", "tcp://127.0.0.1:0", home.File("missing") + "/x-target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;  // the FIFOs, the source and the tools' output
    WriteFile(dir.File("source"), RandomBytes(1000));
    std::unique_ptr<Tool> recv;
    std::vector<std::string> sendArgs = {"send", dir.File("source"), "--timeout", "5"};
    if (c.link == "fifo") {
      const std::string fifo = MakeFifo(dir, "transfer"), replies = MakeFifo(dir, "replies");
      recv.reset(new Tool(dir, {"recv", "--from", fifo, "--reply", replies, "--out", c.out, "--timeout", "10"}));
      sendArgs.insert(sendArgs.end(), {"--to", fifo, "--reply", replies});
    } else {
      recv.reset(new Tool(dir, {"recv", "--listen", c.link, "--out", c.out, "--timeout", "10"}));
      // Port 0 is told on standard error; an abstract name may end in 0 too.
      const bool portZero = c.link.rfind("tcp://", 0) == 0 && c.link.compare(c.link.size() - 2, 2, ":0") == 0;
      const std::string address = portZero ? recv->AwaitLine("listening on ", true) : c.link;
      sendArgs.insert(sendArgs.end(), {"--to", address});
    }
    const Finished send = RunAtMost(dir, sendArgs);
    EXPECT_EQ(1, WaitAtMost(*recv));
    EXPECT_EQ(1, Lines(AfterListening(recv->Err()))) << recv->Err();
    EXPECT_TRUE(Contains(recv->Err(), "cannot write " + c.out + ": No such file or directory")) << recv->Err();
    EXPECT_EQ(1, send.code);
    EXPECT_EQ(1, Lines(send.err)) << send.err;
    const std::string last = fs::path(c.out).filename().string();
    EXPECT_TRUE(Contains(send.err, "cannot write " + last + ": No such file or directory")) << send.err;
    EXPECT_FALSE(Contains(send.err, "timed out")) << send.err;
    EXPECT_FALSE(Contains(send.err, fs::path(c.out).parent_path().string())) << send.err;
    EXPECT_FALSE(Contains(send.err, home.path())) << send.err;
  }
}

// A receiver of this process on a Unix socket: it reads send's stream to
// its end marker and answers with `status` and `text` for the transfer's
// id, then waits for send to close.
class FakeReceiver {
 public:
  FakeReceiver(const std::string& path, std::uint8_t status, std::string text) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::strncpy(where.sun_path, path.c_str(), sizeof where.sun_path - 1);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        listen(listener_, 4) != 0) {
      throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(errno));
    }
    thread_ = std::thread([this, status, text] {
      pollfd waiting{listener_, POLLIN, 0};
      if (poll(&waiting, 1, 10000) != 1) return;
      const int peer = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) return;
      try {
        const std::vector<std::string> got = Payloads(ReceiveUntil(peer, StreamEnded));
        if (!got.empty() && got[0].size() >= kBeginIdAt + 16) {
          const std::string reply =
              "R" + std::string(1, static_cast<char>(status)) + got[0].substr(kBeginIdAt, 16) + text;
          SendAll(peer, Length(reply.size()) + reply + Length(0));
          shutdown(peer, SHUT_WR);
          ReceiveUntil(peer, [](const std::string&) { return false; });
        }
      } catch (const std::exception&) {
        // send went away: its exit code tells the test.
      }
      close(peer);
    });
  }
  ~FakeReceiver() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }

 private:
  int listener_ = -1;
  std::thread thread_;
};

// The reply's text comes from whoever listens: none of its bytes may reach
// the terminal as a control, each is shown as an escape.
TEST(TransferSafety, TheReceiversTextIsShownEscaped) {
  const std::string hostile = "\x1b[2J\x07\rthe receiver confirmed: fake\x1b]0;t\x07";
  const std::string shown = "\\x1b[2J\\x07\\x0dthe receiver confirmed: fake\\x1b]0;t\\x07";
  struct Case {
    const char* label;
    std::uint8_t status;
    std::string text;
    int code;
    std::string expected;  // in send's output or error
  };
  const Case cases[] = {
      {"confirmed", 0, hostile, 0, "; the receiver confirmed: " + shown + "\n"},
      {"refused", 1, hostile, 1, ": " + shown + "\n"},
      {"C1 controls and DEL", 0, std::string("\xc2\x9b") + "2J\x7fok", 0, "confirmed: \\xc2\\x9b2J\\x7fok\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    WriteFile(dir.File("source"), RandomBytes(3000));
    FakeReceiver receiver(dir.File("sock"), c.status, c.text);
    const Finished send =
        RunAtMost(dir, {"send", dir.File("source"), "--to", "unix:" + dir.File("sock"), "--timeout", "5"});
    EXPECT_EQ(c.code, send.code) << send.err;
    EXPECT_EQ(1, Lines(send.out + send.err)) << send.out << send.err;
    EXPECT_TRUE(Contains(send.out + send.err, c.expected)) << send.out << send.err;
    EXPECT_FALSE(HasRawControls(send.out + send.err)) << send.out << send.err;
  }
}

// A reply text longer than any recv sends is refused or cut, never printed
// whole, and never a crash.
TEST(TransferSafety, AnOverlongReplyTextIsNotPrintedWhole) {
  TempDir dir;
  WriteFile(dir.File("source"), RandomBytes(3000));
  FakeReceiver receiver(dir.File("sock"), 0, std::string(5000, 'A') + "\x1b[2J");
  const Finished send =
      RunAtMost(dir, {"send", dir.File("source"), "--to", "unix:" + dir.File("sock"), "--timeout", "5"});
  EXPECT_TRUE(send.code == 0 || send.code == 1) << send.code << " " << send.err;
  EXPECT_EQ(1, Lines(send.out + send.err)) << send.out << send.err;
  EXPECT_FALSE(Contains(send.out + send.err, std::string(4097, 'A'))) << "the reply was printed whole";
  EXPECT_FALSE(HasRawControls(send.out + send.err)) << send.out << send.err;
}

// --timeout takes 0 (never) or seconds from 0.001 to 1e9; anything else,
// NaN and infinities too, is a usage error on every command that has it.
TEST(TransferSafety, OddTimeoutsAreUsageErrors) {
  TempDir dir;
  WriteFile(dir.File("transfer"), Capture(dir, "data", "4096"));
  const std::string fifo = MakeFifo(dir, "fifo"), received = dir.File("received");
  struct Command {
    std::vector<std::string> args;  // --timeout follows
    int accepted;                   // its exit code with a valid timeout
  };
  // Each ends at once once its options are taken; none waits on the FIFO.
  const Command commands[] = {
      {{"send", dir.File("missing"), "--to", fifo}, 1},
      {{"recv", "--from", dir.File("transfer"), "--out", received}, 0},
      {{"frames", dir.File("transfer")}, 0},
  };
  enum Taken { kRefused, kAccepted, kAcceptedMayExpire };  // the last: a millisecond may pass before the end
  struct Value {
    std::string text;
    Taken taken;
  };
  const Value values[] = {
      {"nan", kRefused},    {"-nan", kRefused},       {"inf", kRefused},
      {"-inf", kRefused},   {"1e-300", kRefused},     {"-1", kRefused},
      {"0.0001", kRefused}, {"", kRefused},           {"1e10", kRefused},
      {"1e9x", kRefused},   {"0", kAccepted},         {"0.5", kAccepted},
      {"1e9", kAccepted},   {"999999999", kAccepted}, {"0.001", kAcceptedMayExpire},
  };
  for (const Command& command : commands) {
    for (const Value& value : values) {
      SCOPED_TRACE(command.args[0] + " --timeout '" + value.text + "'");
      std::vector<std::string> args = command.args;
      args.insert(args.end(), {"--timeout", value.text});
      const Finished run = RunAtMost(dir, args);
      const bool refused = Contains(run.err, "--timeout: '" + value.text + "' is not 0 or a number of seconds");
      EXPECT_EQ(value.taken == kRefused, refused) << run.err;
      if (value.taken == kRefused) {
        EXPECT_EQ(2, run.code) << run.err;
      } else if (value.taken == kAccepted) {
        EXPECT_EQ(command.accepted, run.code) << run.err;
      } else {
        EXPECT_NE(2, run.code) << run.err;
      }
    }
  }
}

// Port 0 names no listener to connect to, but a listener may ask for it.
TEST(TransferSafety, PortZeroIsForListenersOnly) {
  TempDir dir;
  WriteFile(dir.File("source"), "data");
  for (const std::string address : {"tcp://:0", "tcp://127.0.0.1:0"}) {
    SCOPED_TRACE(address);
    const Finished send = RunAtMost(dir, {"send", dir.File("source"), "--to", address});
    EXPECT_EQ(2, send.code) << send.err;
    EXPECT_TRUE(Contains(send.err, "'" + address + "': port 0 can be listened on")) << send.err;
  }
  const std::vector<std::string> listeners[] = {
      {"recv", "--listen", "tcp://127.0.0.1:0", "--timeout", "0.5"},
      {"send", dir.File("source"), "--listen", "tcp://127.0.0.1:0", "--timeout", "0.5"},
  };
  for (const std::vector<std::string>& args : listeners) {
    SCOPED_TRACE(args[0]);
    const Finished run = RunAtMost(dir, args);
    EXPECT_EQ(1, run.code) << run.err;
    EXPECT_TRUE(Contains(run.err, "listening on tcp://127.0.0.1:")) << run.err;
    EXPECT_FALSE(Contains(run.err, "listening on tcp://127.0.0.1:0\n")) << run.err;
    EXPECT_TRUE(Contains(run.err, "timed out after 0.5 s waiting for a peer to connect to tcp://127.0.0.1:"))
        << run.err;
  }
}

}  // namespace
