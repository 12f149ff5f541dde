// send and recv end to end: real processes over real FIFOs, files compared
// byte for byte, streams taken from real captures and then damaged.
#include <fcntl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Ostrel/MessageFraming.h>

#include "ToolRunner.h"
#include "TransferHelpers.h"

namespace {

using namespace Ostrel::Testing;
namespace fs = std::filesystem;


TEST(Transfer, MovesWhatCanBeReadToItsEnd) {
  struct Case {
    const char* label;
    std::string data;
    std::function<std::vector<std::string>(const TempDir&, const std::string&)> source;  // send's FILE and input
    bool reply;
    bool earlierFile;
  };
  auto file = [](const TempDir& dir, const std::string& data) {
    WriteFile(dir.File("source"), data);
    return std::vector<std::string>{dir.File("source"), "/dev/null"};
  };
  auto stdinFile = [](const TempDir& dir, const std::string& data) {
    WriteFile(dir.File("source"), data);
    return std::vector<std::string>{"-", dir.File("source")};
  };
  auto procFile = [](const TempDir&, const std::string&) {
    return std::vector<std::string>{"/proc/version", "/dev/null"};
  };
  const Case cases[] = {
      {"file, odd size, reply", RandomBytes((3 << 20) + 7), file, true, true},
      {"empty file", "", file, false, false},
      {"standard input", RandomBytes(200000, 3), stdinFile, true, false},
      {"a /proc file that says size 0", ReadFile("/proc/version"), procFile, false, true},
      {"a FIFO: no size known", RandomBytes(150000, 5), nullptr, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string fifo = MakeFifo(dir, "transfer"), replies = MakeFifo(dir, "replies");
    const std::string target = dir.File("target");
    if (c.earlierFile) WriteFile(target, kEarlier);
    std::vector<std::string> source;
    std::unique_ptr<FifoWriter> writer;
    if (c.source) {
      source = c.source(dir, c.data);
    } else {
      source = {MakeFifo(dir, "source"), "/dev/null"};
      writer = std::make_unique<FifoWriter>(source[0], c.data);
    }
    std::vector<std::string> recvArgs = {"recv", "--from", fifo, "--out", target};
    std::vector<std::string> sendArgs = {"send", source[0], "--to", fifo, "--chunk", "65536"};
    if (c.reply) {
      recvArgs.insert(recvArgs.end(), {"--reply", replies});
      sendArgs.insert(sendArgs.end(), {"--reply", replies});
    }
    Tool recv(dir, recvArgs);
    Tool send(dir, sendArgs, source[1]);
    if (writer) writer->Close();
    EXPECT_EQ(0, send.Wait()) << send.Err();
    EXPECT_EQ(0, recv.Wait()) << recv.Err();
    EXPECT_EQ("", send.Err() + recv.Err());
    EXPECT_TRUE(ReadFile(target) == c.data);
    EXPECT_TRUE(Leftovers(target).empty());
    const std::string line = send.Out();
    EXPECT_TRUE(Contains(line, "sent " + std::to_string(c.data.size()) + " bytes to " + fifo)) << line;
    EXPECT_TRUE(Contains(line, c.reply ? "the receiver confirmed: target written" : "delivery unconfirmed"))
        << line;
  }
}

TEST(Transfer, RefusesADamagedStreamAndKeepsTheEarlierFile) {
  TempDir dir;
  const std::string data = RandomBytes(10000);
  const std::string capture = Capture(dir, data, "4096");
  // begin, 3 data messages (4096, 4096, 1808), end, end marker
  const std::vector<std::size_t> at = MessageOffsets(capture);
  ASSERT_EQ(6u, at.size());
  const std::string begin = capture.substr(0, at[1]);
  const std::string firstData = capture.substr(at[1], at[2] - at[1]);

  struct Case {
    const char* label;
    std::string stream;
    const char* expected;
  };
  std::string flipped = capture;
  flipped[at[2] + 9 + 100] ^= 1;
  std::string sized = capture;
  sized[at[4] + 9] ^= 1;  // the size field of the final message
  const Case cases[] = {
      {"one data bit flipped", flipped, "digest mismatch on "},
      {"final message's size changed", sized, "size mismatch on "},
      {"cut before the final message", capture.substr(0, at[4]),
       "ended after 10000 of 10000 bytes without the sender's final message"},
      {"cut inside a data message", capture.substr(0, at[2] + 9 + 1000), "stopped in the middle of a message"},
      {"a second begin", begin + firstData + begin + capture.substr(at[2]), "a second transfer began on "},
      {"a data message too many", capture.substr(0, at[4]) + firstData + capture.substr(at[4]),
       "sent more than the 10000 bytes it announced"},
      {"a message of no kind", begin + Length(3) + "Zzz" + capture.substr(at[1]), "a message of unknown kind 0x5a"},
      {"not a transfer", Length(5) + "hello" + Length(0), "does not carry a transfer made by ostrelio send"},
      {"nothing at all", "", "ended before a transfer began"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string stream = dir.File("stream"), target = dir.File("target");
    WriteFile(stream, c.stream);
    WriteFile(target, kEarlier);
    // recv reads a regular file like a FIFO whose writer wrote it all.
    const Finished run = RunTool(dir, {"recv", "--from", stream, "--out", target});
    EXPECT_EQ(1, run.code);
    EXPECT_EQ(1, Lines(run.err)) << run.err;
    EXPECT_TRUE(Contains(run.err, c.expected)) << run.err;
    EXPECT_EQ(kEarlier, ReadFile(target));
    EXPECT_TRUE(Leftovers(target).empty());
  }
  // The undamaged capture is accepted, from the same place.
  WriteFile(dir.File("stream"), capture);
  const Finished whole = RunTool(dir, {"recv", "--from", dir.File("stream"), "--out", dir.File("target")});
  EXPECT_EQ(0, whole.code) << whole.err;
  EXPECT_TRUE(ReadFile(dir.File("target")) == data);
}

TEST(Transfer, AnnouncedLengthsAreNeitherAllocatedNorTrusted) {
  TempDir dir;
  const std::string capture = Capture(dir, "x", "4096");
  const std::string begin = capture.substr(0, MessageOffsets(capture)[1]);
  struct Case {
    std::uint64_t announced;
    const char* maxMessage;
    bool waits;  // accepted, so recv waits for the payload
    const char* expected;
  };
  const Case cases[] = {
      {200ull << 20, "268435456", true, "stopped in the middle of a message after 0 bytes"},
      {4ull << 30, "8589934592", true, "stopped in the middle of a message after 0 bytes"},
      {(1ull << 63) - 1, "9223372036854775807", true, "stopped in the middle of a message after 0 bytes"},
      {1ull << 63, "9223372036854775807", false, "a message of 9223372036854775808 bytes after 0 bytes"},
      {1000, "999", false, "exceeds --max-message (999)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.announced);
    const std::string fifo = MakeFifo(dir, "stream-" + std::to_string(c.announced));
    Tool recv(dir, {"recv", "--from", fifo, "--max-message", c.maxMessage});
    // Held open for reading and writing: recv's open returns at once, and it
    // sees the end only when this closes.
    const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_LE(0, writer);
    const std::string stream = begin + Length(c.announced) + "Dabc";
    ASSERT_EQ(static_cast<ssize_t>(stream.size()), write(writer, stream.data(), stream.size()));
    int code = -1;
    if (c.waits) {
      // recv took it all and waits for the rest of the announced payload.
      AwaitDrained(writer, FIONREAD);
      EXPECT_LT(HighWaterKiB(recv.pid()), 64 * 1024);
      close(writer);
      code = recv.Wait();
    } else {
      code = recv.Wait();  // refused at the length: recv ends by itself
      close(writer);
    }
    EXPECT_EQ(1, code);
    EXPECT_TRUE(Contains(recv.Err(), c.expected)) << recv.Err();
  }
}

TEST(Transfer, ErrorsNameThePathAndTheCause) {
  TempDir dir;
  const std::string fifo = MakeFifo(dir, "transfer"), source = dir.File("source");
  WriteFile(source, RandomBytes(300000));
  fs::create_directory(dir.File("adir"));
  struct Case {
    std::vector<std::string> args;
    bool sender;  // a send of `source` into the FIFO runs alongside
    int code;
    std::string path;
    std::string cause;
  };
  const Case cases[] = {
      {{"recv", "--from", fifo, "--out", "/nonexistent/dir/x"}, false, 1, "/nonexistent/dir/x",
       "No such file or directory"},
      {{"recv", "--from", fifo, "--out", dir.File("adir")}, false, 1, dir.File("adir"), "Is a directory"},
      {{"recv", "--from", fifo, "--out", "/dev/full"}, true, 1, "/dev/full", "No space left on device"},
      {{"recv", "--from", dir.File("missing")}, false, 1, dir.File("missing"), "No such file or directory"},
      {{"recv", "--from", dir.File("adir")}, false, 1, dir.File("adir"), "is a folder"},
      {{"send", dir.File("adir"), "--to", fifo}, false, 1, dir.File("adir"), "is a folder"},
      {{"send", dir.File("missing"), "--to", fifo}, false, 1, dir.File("missing"), "No such file or directory"},
      {{"send", source, "--to", dir.File("missing")}, false, 1, dir.File("missing"), "No such file or directory"},
      {{"recv", "--from", fifo, "--max-message", "-1"}, false, 2, "", ""},
      {{"recv", "--from", fifo, "--max-message", "0"}, false, 2, "", ""},
      {{"recv", "--from", fifo, "--max-message", "18446744073709551616"}, false, 2, "", ""},
      {{"recv", "--from", fifo, "--timeout", "-1"}, false, 2, "", ""},
      {{"send", source, "--to", fifo, "--timeout", "soon"}, false, 2, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args.back());
    std::unique_ptr<Tool> sender;
    if (c.sender) sender = std::make_unique<Tool>(dir, std::vector<std::string>{"send", source, "--to", fifo});
    const Finished run = RunTool(dir, c.args);
    EXPECT_EQ(c.code, run.code) << run.err;
    if (c.code == 1) {
      EXPECT_EQ(1, Lines(run.err)) << run.err;
      EXPECT_TRUE(Contains(run.err, c.path)) << run.err;
      EXPECT_TRUE(Contains(run.err, c.cause)) << run.err;
    } else {
      EXPECT_TRUE(Contains(run.err, "--help")) << run.err;
    }
    if (sender) {
      EXPECT_EQ(1, sender->Wait());  // the receiver went away
    }
  }
}

TEST(Transfer, SendExitsZeroOnlyWhenTheReceiverConfirmed) {
  // A file small enough to fit the FIFO: only the reply tells the sender.
  for (const bool reply : {true, false}) {
    SCOPED_TRACE(reply ? "reply path" : "no reply path");
    TempDir dir;
    const std::string fifo = MakeFifo(dir, "transfer"), replies = MakeFifo(dir, "replies");
    WriteFile(dir.File("source"), "small");
    std::vector<std::string> recvArgs = {"recv", "--from", fifo, "--out", "/dev/full"};
    std::vector<std::string> sendArgs = {"send", dir.File("source"), "--to", fifo};
    if (reply) {
      recvArgs.insert(recvArgs.end(), {"--reply", replies});
      sendArgs.insert(sendArgs.end(), {"--reply", replies});
    }
    Tool recv(dir, recvArgs);
    Tool send(dir, sendArgs);
    EXPECT_EQ(1, recv.Wait());
    if (reply) {
      EXPECT_EQ(1, send.Wait());
      EXPECT_EQ(1, Lines(send.Err())) << send.Err();
      // The reply names the receiver's file by its last component.
      EXPECT_TRUE(Contains(send.Err(), ": writing full failed after 0 bytes: No space left on device"))
          << send.Err();
    } else {
      // Without a reply nothing tells the sender of the failure. It either
      // wrote the whole stream before recv went away, and says it does not
      // know the outcome, or found recv gone while still writing (seen on a
      // loaded machine): never a success it cannot know.
      const int code = send.Wait();
      if (code == 0) {
        EXPECT_TRUE(Contains(send.Out(), "delivery unconfirmed")) << send.Out();
      } else {
        EXPECT_EQ(1, code);
        EXPECT_TRUE(Contains(send.Err(), "the receiver on " + fifo + " went away")) << send.Err();
      }
    }
  }
}

TEST(Transfer, TwoSendersOnOneFifoAreNeverTakenForOne) {
  for (int round = 0; round < 3; ++round) {
    TempDir dir;
    const std::string fifo = MakeFifo(dir, "transfer"), target = dir.File("target");
    const std::string a = RandomBytes(4 << 20, 1), b = RandomBytes(4 << 20, 2);
    WriteFile(dir.File("a"), a);
    WriteFile(dir.File("b"), b);
    // Both block in their open until recv opens, then write at once.
    Tool sendA(dir, {"send", dir.File("a"), "--to", fifo});
    Tool sendB(dir, {"send", dir.File("b"), "--to", fifo});
    Tool recv(dir, {"recv", "--from", fifo, "--out", target});
    const int code = recv.Wait();
    // A sender that reached its open only after recv had gone waits there for
    // the next reader, as it should: give it one, which it finds gone at its
    // first write.
    std::atomic<bool> waited{false};
    std::thread releaser([&] {
      while (!waited) {
        const int end = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (end >= 0) close(end);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    sendA.Wait();
    sendB.Wait();
    waited = true;
    releaser.join();
    if (code == 0) {
      const std::string got = ReadFile(target);
      EXPECT_TRUE(got == a || got == b) << "a mixture was accepted";
    } else {
      EXPECT_EQ(1, code);
      EXPECT_FALSE(fs::exists(target)) << recv.Err();
      EXPECT_EQ(1, Lines(recv.Err())) << recv.Err();
    }
    EXPECT_TRUE(Leftovers(target).empty());
  }
}

TEST(Transfer, AStoppedOrStalledTransferLeavesTheEarlierFile) {
  struct Case {
    const char* label;
    std::vector<std::string> recvExtra;
    std::function<void(Tool& send, Tool& recv)> act;
    int code;
    const char* expected;
  };
  const Case cases[] = {
      {"sender killed", {}, [](Tool& send, Tool&) { kill(send.pid(), SIGKILL); }, 1, "the sender stopped or died"},
      {"recv stopped by SIGTERM", {}, [](Tool&, Tool& recv) { kill(recv.pid(), SIGTERM); }, 128 + SIGTERM,
       "stopped by Terminated"},
      {"recv stopped by SIGINT", {}, [](Tool&, Tool& recv) { kill(recv.pid(), SIGINT); }, 128 + SIGINT,
       "stopped by Interrupt"},
      {"stalled past the timeout", {"--timeout", "2"}, [](Tool&, Tool&) {}, 1,
       "timed out after 2 s waiting for data on "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string fifo = MakeFifo(dir, "transfer"), source = MakeFifo(dir, "source");
    const std::string target = dir.File("target");
    WriteFile(target, kEarlier);
    // The source gives 48 KiB and then nothing, while it stays open.
    FifoWriter writer(source, RandomBytes(48 << 10));
    std::vector<std::string> recvArgs = {"recv", "--from", fifo, "--out", target};
    recvArgs.insert(recvArgs.end(), c.recvExtra.begin(), c.recvExtra.end());
    // The sender first: it waits in its open of the FIFO, so recv's wait for
    // a writer ends at once and only the stall counts against its timeout.
    Tool send(dir, {"send", source, "--to", fifo, "--chunk", "16384"});
    Tool recv(dir, recvArgs);
    AwaitTemporaryBytes(recv.pid(), target, 32 << 10);
    c.act(send, recv);
    EXPECT_EQ(c.code, recv.Wait());
    EXPECT_EQ(1, Lines(recv.Err())) << recv.Err();
    EXPECT_TRUE(Contains(recv.Err(), c.expected)) << recv.Err();
    EXPECT_EQ(kEarlier, ReadFile(target));
    EXPECT_TRUE(Leftovers(target).empty());
  }
}

// A file size limit makes a write fail midway, as a full disk does, through
// the temporary file.
TEST(Transfer, AWriteFailingMidwayLeavesTheEarlierFile) {
  TempDir dir;
  const std::string fifo = MakeFifo(dir, "transfer"), source = dir.File("source"), target = dir.File("target");
  WriteFile(source, RandomBytes(3 << 20));
  WriteFile(target, kEarlier);
  // Ignored signals stay ignored in a child: the write then fails with EFBIG.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  Tool recv(dir, {"recv", "--from", fifo, "--out", target});
  sigaction(SIGXFSZ, &previous, nullptr);
  // recv waits in the FIFO's open until the sender comes.
  const struct rlimit limit = {1 << 20, 1 << 20};
  ASSERT_EQ(0, prlimit(recv.pid(), RLIMIT_FSIZE, &limit, nullptr));
  Tool send(dir, {"send", source, "--to", fifo});
  EXPECT_EQ(1, recv.Wait());
  EXPECT_EQ("ostrelio recv: writing " + target + " failed after 1048576 bytes: File too large\n", recv.Err());
  EXPECT_EQ(1, send.Wait());
  EXPECT_EQ(kEarlier, ReadFile(target));
  EXPECT_TRUE(Leftovers(target).empty());
}

TEST(Transfer, TimeoutsNameTheFifoThatHadNoPeer) {
  TempDir dir;
  const std::string fifo = MakeFifo(dir, "transfer"), replies = MakeFifo(dir, "replies");
  WriteFile(dir.File("source"), "data");
  const Finished send = RunTool(dir, {"send", dir.File("source"), "--to", fifo, "--timeout", "0.5"});
  EXPECT_EQ(1, send.code);
  EXPECT_EQ("ostrelio send: timed out after 0.5 s waiting for a reader to open " + fifo + "\n", send.err);

  const Finished recv = RunTool(dir, {"recv", "--from", fifo, "--timeout", "0.5", "--out", dir.File("target")});
  EXPECT_EQ(1, recv.code);
  EXPECT_EQ("ostrelio recv: timed out after 0.5 s waiting for a writer to open " + fifo + "\n", recv.err);
  EXPECT_TRUE(Leftovers(dir.File("target")).empty());

  const Finished frames = RunTool(dir, {"frames", fifo, "--timeout", "0.5"});
  EXPECT_EQ(1, frames.code);
  EXPECT_EQ("ostrelio frames: timed out after 0.5 s waiting for a writer to open " + fifo + "\n", frames.err);

  // A receiver without the reply path: the sender's wait for it ends too.
  Tool receiver(dir, {"recv", "--from", fifo, "--out", dir.File("target")});
  // recv makes its temporary just before it opens the FIFO; the timeout
  // leaves it time for the open.
  AwaitTemporaryBytes(receiver.pid(), dir.File("target"), 0);
  const Finished waiting =
      RunTool(dir, {"send", dir.File("source"), "--to", fifo, "--reply", replies, "--timeout", "2"});
  EXPECT_EQ(1, waiting.code);
  EXPECT_TRUE(Contains(waiting.err, "waiting for a writer to open " + replies)) << waiting.err;
  EXPECT_EQ(1, receiver.Wait());
}

TEST(Transfer, IntoARegularFileSendWritesAFreshCaptureOnlyWhenAsked) {
  TempDir dir;
  const std::string capture = dir.File("capture"), source = dir.File("source");
  const std::string notes = RandomBytes(1 << 20, 9);  // longer than what comes
  WriteFile(capture, notes);
  WriteFile(source, "short");
  // A typo of --to that names a file destroys nothing.
  const Finished typo = RunTool(dir, {"send", source, "--to", capture});
  EXPECT_EQ(2, typo.code);
  EXPECT_TRUE(Contains(typo.err, capture + " is a regular file")) << typo.err;
  const Finished kept = RunTool(dir, {"send", source, "--capture", capture});
  EXPECT_EQ(1, kept.code);
  EXPECT_EQ("ostrelio send: cannot write the capture " + capture + ": it holds 1048576 bytes (--force replaces it)\n",
            kept.err);
  EXPECT_TRUE(ReadFile(capture) == notes);

  ASSERT_EQ(0, RunTool(dir, {"send", source, "--capture", capture, "--force"}).code);
  const Finished recv = RunTool(dir, {"recv", "--from", capture});
  EXPECT_EQ(0, recv.code) << recv.err;
  EXPECT_EQ("short", recv.out);
  EXPECT_EQ(MessageOffsets(ReadFile(capture)).back() + 8, fs::file_size(capture));
  // A new one needs no --force.
  EXPECT_EQ(0, RunTool(dir, {"send", source, "--capture", dir.File("new")}).code);
  EXPECT_EQ(0, RunTool(dir, {"recv", "--from", dir.File("new"), "--out", dir.File("copy")}).code);
  EXPECT_EQ("short", ReadFile(dir.File("copy")));
}

TEST(Transfer, FramesNamesEachKindOfMessage) {
  TempDir dir;
  const std::string transfer = dir.File("transfer"), replies = dir.File("replies"), other = dir.File("other");
  WriteFile(transfer, Capture(dir, RandomBytes(10000), "4096"));
  WriteFile(replies, "");
  const Finished recv = RunTool(dir, {"recv", "--from", transfer, "--out", dir.File("target"), "--reply", replies});
  ASSERT_EQ(0, recv.code) << recv.err;
  WriteFile(other, Length(5) + "hello" + Length(0));
  struct Case {
    std::string capture;
    std::vector<nlohmann::json> kinds;
  };
  const Case cases[] = {
      {transfer, {"begin", "data", "data", "data", "end", nullptr}},
      {replies, {"reply", nullptr}},
      {other, {nullptr, nullptr}},  // no transfer: no kinds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capture);
    const Finished json = RunTool(dir, {"frames", "--json", c.capture});
    ASSERT_EQ(0, json.code) << json.err;
    std::vector<nlohmann::json> kinds;
    const nlohmann::json parsed = nlohmann::json::parse(json.out);
    for (const auto& frame : parsed["frames"]) kinds.push_back(frame["kind"]);
    EXPECT_EQ(c.kinds, kinds) << json.out;
  }
  const Finished text = RunTool(dir, {"frames", transfer});
  EXPECT_TRUE(Contains(text.out, "35 bytes  begin  size 10000, id ")) << text.out;
  EXPECT_TRUE(Contains(text.out, "41 bytes  end    size 10000, digest ")) << text.out;
  const Finished reply = RunTool(dir, {"frames", replies});
  EXPECT_TRUE(Contains(reply.out, " bytes  reply  written true, id ")) << reply.out;
}

// Sockets: recv or send listens, the other connects; the socket carries the
// reply, so send's exit code is the receiver's word.
TEST(Transfer, OverSocketsTheSenderLearnsTheOutcome) {
  struct Case {
    const char* label;
    std::string listenAddress;  // "sock" below is replaced by a path in the test's folder
    bool receiverListens;
    bool receiverFails;
  };
  const Case cases[] = {
      {"unix, recv listens", "unix:sock", true, false},
      {"tcp port 0, recv listens", "tcp://127.0.0.1:0", true, false},
      {"tcp port 0, send listens", "tcp://127.0.0.1:0", false, false},
      {"unix, the receiver fails", "unix:sock", true, true},
      {"tcp, the receiver fails", "tcp://127.0.0.1:0", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string data = RandomBytes((2 << 20) + 3);
    const std::string source = dir.File("source"), target = c.receiverFails ? "/dev/full" : dir.File("target");
    WriteFile(source, data);
    std::string address = c.listenAddress;
    if (address == "unix:sock") address = "unix:" + dir.File("sock");
    const bool portZero = address.rfind("tcp://", 0) == 0 && address.compare(address.size() - 2, 2, ":0") == 0;
    std::unique_ptr<Tool> listener, connector;
    if (c.receiverListens) {
      listener.reset(new Tool(dir, {"recv", "--listen", address, "--out", target}));
    } else {
      listener.reset(new Tool(dir, {"send", source, "--listen", address}));
    }
    if (portZero) {
      address = listener->AwaitLine("listening on ", true);
    } else {
      // A Unix listener's socket file appears once it listens.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!fs::exists(dir.File("sock")) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (c.receiverListens) {
      connector.reset(new Tool(dir, {"send", source, "--to", address}));
    } else {
      connector.reset(new Tool(dir, {"recv", "--from", address, "--out", target}));
    }
    Tool& send = c.receiverListens ? *connector : *listener;
    Tool& recv = c.receiverListens ? *listener : *connector;
    const int sendCode = send.Wait(), recvCode = recv.Wait();
    if (c.receiverFails) {
      EXPECT_EQ(1, recvCode);
      EXPECT_EQ(1, sendCode);
      EXPECT_TRUE(Contains(send.Err(), "No space left on device")) << send.Err();
    } else {
      EXPECT_EQ(0, recvCode) << recv.Err();
      EXPECT_EQ(0, sendCode) << send.Err();
      EXPECT_TRUE(ReadFile(target) == data);
      EXPECT_TRUE(Contains(send.Out(), "sent " + std::to_string(data.size()) + " bytes to " + address)) << send.Out();
      // The reply names the file by its last component only.
      EXPECT_TRUE(Contains(send.Out(), "the receiver confirmed: target written")) << send.Out();
    }
    EXPECT_FALSE(fs::exists(dir.File("sock")));  // the listener removed its socket file
  }
}

// `recv --listen A & send --to A` as a script types it: the sender may come
// first, before the socket file exists (ENOENT) or before anything listens on
// an abstract name (ECONNREFUSED), and waits for the listener.
TEST(Transfer, ASenderThatComesFirstWaitsForTheListener) {
  TempDir dir;
  const std::string data = RandomBytes(100003);
  WriteFile(dir.File("source"), data);
  const std::string addresses[] = {"unix:" + dir.File("sock"), "unix:@ostrelio-test-" + std::to_string(getpid())};
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    Tool send(dir, {"send", dir.File("source"), "--to", address});
    // Its watchdog thread runs just before it connects.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (StatusValue(send.pid(), "Threads") < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Its timeout ends it should the sender never come.
    Tool recv(dir, {"recv", "--listen", address, "--out", dir.File("target"), "--timeout", "60"});
    EXPECT_EQ(0, send.Wait()) << send.Err();
    EXPECT_EQ(0, recv.Wait()) << recv.Err();
    EXPECT_TRUE(ReadFile(dir.File("target")) == data);
  }
}

TEST(Transfer, OverASocketAnnouncedLengthsAreNotAllocated) {
  TempDir dir;
  const std::string capture = Capture(dir, "x", "4096");
  const std::string stream = capture.substr(0, MessageOffsets(capture)[1]) + Length(4ull << 30) + "Dabc";
  const std::string path = dir.File("sock");
  Tool recv(dir, {"recv", "--listen", "unix:" + path, "--max-message", "8589934592"});
  // A peer that is no ostrelio: a plain socket writing a crafted stream.
  const int peer = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  std::strncpy(where.sun_path, path.c_str(), sizeof where.sun_path - 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (connect(peer, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(static_cast<ssize_t>(stream.size()), write(peer, stream.data(), stream.size()));
  AwaitDrained(peer, SIOCOUTQ);
  EXPECT_LT(HighWaterKiB(recv.pid()), 64 * 1024);
  shutdown(peer, SHUT_WR);
  EXPECT_EQ(1, recv.Wait());
  close(peer);
  EXPECT_TRUE(Contains(recv.Err(), "stopped in the middle of a message")) << recv.Err();
}

// A Unix listener of another user (a squatter on an abstract name, or on a
// path in a shared folder) gets none of the file. Run as root: send runs as
// nobody, this process is the other user.
TEST(Transfer, SendGivesNothingToAUnixListenerOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "running send as another user needs root";
  TempDir dir;
  const std::string source = dir.File("source");
  WriteFile(source, RandomBytes(100000));
  Launch asNobody = FromFile(source);
  asNobody.user = 65534;
  asNobody.group = 65534;
  // Nobody may reach the path's folder and connect to the file.
  const std::string shared = dir.File("shared");
  ASSERT_EQ(0, mkdir(shared.c_str(), 0777));
  ASSERT_EQ(0, chmod(shared.c_str(), 0777));
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  for (const std::string& name : {"@ostrel-squat-" + std::to_string(getpid()), shared + "/sock"}) {
    SCOPED_TRACE(name);
    const int squatter = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::strncpy(where.sun_path, name.c_str(), sizeof where.sun_path - 1);
    socklen_t length = sizeof where;
    if (name[0] == '@') {
      where.sun_path[0] = '\0';
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    }
    ASSERT_EQ(0, bind(squatter, reinterpret_cast<sockaddr*>(&where), length));
    if (name[0] != '@') {
      ASSERT_EQ(0, chmod(name.c_str(), 0777));
    }
    ASSERT_EQ(0, listen(squatter, 4));
    Tool send(dir, {"send", "-", "--to", "unix:" + name, "--timeout", "5"}, asNobody);
    const int code = send.Wait();
    // send has ended: whatever it wrote is queued on the connection.
    pollfd waiting = {squatter, POLLIN, 0};
    ASSERT_EQ(1, poll(&waiting, 1, 0));
    const int peer = accept4(squatter, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    char byte;
    EXPECT_EQ(0, recv(peer, &byte, 1, 0)) << "the other user got bytes of the file";
    EXPECT_EQ(1, code);
    EXPECT_TRUE(Contains(send.Err(), "refusing unix:" + name + ": it is served by user 0")) << send.Err();
    close(peer);
    close(squatter);
    if (name[0] != '@') unlink(name.c_str());
  }
}

TEST(Transfer, SocketErrorsNameTheAddressAndTheCause) {
  TempDir dir;
  WriteFile(dir.File("source"), "data");
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const std::string missing = "unix:" + dir.File("missing/sock");
  const Case cases[] = {
      {{"send", dir.File("source"), "--to", "unix:" + dir.File("nobody")},
       "cannot connect to unix:" + dir.File("nobody")},
      {{"recv", "--listen", missing}, "cannot listen on " + missing + ": Failed to listen on socket: No such file"},
      {{"recv", "--listen", "unix:" + dir.File("lonely"), "--timeout", "0.5"},
       "timed out after 0.5 s waiting for a peer to connect to unix:" + dir.File("lonely")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const Finished run = RunTool(dir, c.args);
    EXPECT_EQ(1, run.code);
    EXPECT_EQ(1, Lines(run.err)) << run.err;
    EXPECT_TRUE(Contains(run.err, c.expected)) << run.err;
  }
  EXPECT_FALSE(fs::exists(dir.File("lonely")));
  // What the arguments alone show wrong is a usage error, found before
  // anything is opened or waited for.
  const Case usage[] = {
      {{"send", dir.File("source"), "--to", "x", "--listen", "unix:y"}, "excludes --listen"},
      {{"recv", "--out", "x"}, "--from or --listen is required"},
      {{"send", dir.File("source"), "--to", "tcp://127.0.0.1"}, "the port is missing"},
      {{"recv", "--from", "unix:", "--timeout", "30"}, "unix:"},
      {{"send", dir.File("source"), "--listen", "nowhere"}, "nowhere"},
      {{"recv", "--from", "tcp://127.0.0.1:7000", "--reply", dir.File("r")}, "--reply: is for FIFOs"},
      {{"recv", "--from", "tcp://127.0.0.1:0"}, "port 0 can be listened on"},
      {{"send", dir.File("source"), "--listen", "unix:" + dir.File("l"), "--reply", dir.File("r")},
       "--reply: is for FIFOs"},
  };
  for (const Case& c : usage) {
    SCOPED_TRACE(c.expected);
    const Finished run = RunTool(dir, c.args);
    EXPECT_EQ(2, run.code);
    EXPECT_TRUE(Contains(run.err, c.expected)) << run.err;
    EXPECT_TRUE(Contains(run.err, "\nTry 'ostrelio " + c.args[0] + " --help'.\n")) << run.err;
  }
  EXPECT_FALSE(fs::exists(dir.File("l")));
}

}  // namespace

namespace {

// A socket of this process connected to `address` (unix:/path or
// tcp://127.0.0.1:port) without waiting for the listener to accept it.
int ConnectWithoutWaiting(const std::string& address) {
  sockaddr_storage where;
  const socklen_t length = LocalSocketAddress(address, &where);
  const int peer = socket(where.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (peer < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  if (connect(peer, reinterpret_cast<sockaddr*>(&where), length) != 0 && errno != EINPROGRESS && errno != EAGAIN) {
    close(peer);
    return -1;
  }
  return peer;
}

// Any local user may connect to `recv --listen` first and say nothing, or
// something that begins no transfer: recv takes the first peer whose begin
// arrives whole, and holds a bounded number of the others meanwhile.
TEST(Transfer, SilentAndFalsePeersDoNotHoldTheListener) {
  struct rlimit files {};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &files));
  if (files.rlim_cur < 1100) GTEST_SKIP() << "needs 1100 descriptors";
  for (const bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "tcp" : "unix");
    TempDir dir;
    const std::string data = RandomBytes(300001);
    WriteFile(dir.File("source"), data);
    const std::string target = dir.File("target");
    std::string address = tcp ? "tcp://127.0.0.1:0" : "unix:" + dir.File("sock");
    Tool recv(dir, {"recv", "--listen", address, "--out", target, "--timeout", "60"});
    if (tcp) {
      address = recv.AwaitLine("listening on ", true);
    } else {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!fs::exists(dir.File("sock")) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    std::vector<int> peers;
    // A false begin, part of a true one, bytes of no transfer at all.
    const std::string capture = Capture(dir, "x", "4096");
    const std::string said[] = {capture.substr(0, 20), Length(35) + std::string(35, 'B'), "GET / HTTP/1.0\r\n\r\n"};
    for (const std::string& words : said) {
      const int peer = ConnectWithoutWaiting(address);
      ASSERT_GE(peer, 0);
      ASSERT_EQ(static_cast<ssize_t>(words.size()), send(peer, words.data(), words.size(), MSG_NOSIGNAL));
      peers.push_back(peer);
    }
    for (int i = 0; i < 1000; ++i) {
      const int peer = ConnectWithoutWaiting(address);
      if (peer >= 0) peers.push_back(peer);
    }
    // Held at most 64 of them at a time (and its own few descriptors).
    const std::string fds = "/proc/" + std::to_string(recv.pid()) + "/fd";
    const long held = std::distance(fs::directory_iterator(fds), fs::directory_iterator());
    EXPECT_LT(held, 64 + 24);
    const Finished sent = RunTool(dir, {"send", dir.File("source"), "--to", address, "--timeout", "30"});
    EXPECT_EQ(0, sent.code) << sent.err;
    EXPECT_EQ(0, recv.Wait()) << recv.Err();
    EXPECT_TRUE(ReadFile(target) == data);
    for (int peer : peers) close(peer);
  }
}

// A stop signal at any moment of a listener's making leaves none of its
// files behind: its socket file, its lock, the private folder it is bound in.
TEST(Transfer, AStoppedListenerLeavesNoFile) {
  TempDir dir;
  const std::string folder = dir.File("sockets");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  std::mt19937 random(11);
  for (int run = 0; run < 30; ++run) {
    Tool recv(dir, {"recv", "--listen", "unix:" + folder + "/s", "--out", dir.File("target")});
    // From before the watchdog runs to well after the listener is up.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
    kill(recv.pid(), SIGTERM);
    const int code = recv.Wait();
    EXPECT_TRUE(code == 128 + SIGTERM) << code;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << "run " << run << " left " << left.front();
    for (const std::string& name : left) fs::remove_all(fs::path(folder) / name);
  }
}

// From the rename on, the transfer has succeeded: a stop signal while the
// reply is on its way neither changes the exit code nor loses the reply.
TEST(Transfer, AStopAfterTheFileIsInPlaceEndsWithSuccess) {
  TempDir dir;
  const std::string fifo = MakeFifo(dir, "transfer"), replies = MakeFifo(dir, "replies");
  const std::string data = RandomBytes(70001), target = dir.File("target");
  WriteFile(dir.File("source"), data);
  WriteFile(target, kEarlier);
  // This process holds the reply FIFO's both ends and fills it, so that
  // recv's reply waits once the file is in place.
  const int replyRead = open(replies.c_str(), O_RDONLY | O_NONBLOCK);
  const int replyWrite = open(replies.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(replyRead, 0);
  ASSERT_GE(replyWrite, 0);
  const std::string filler(1 << 16, 'f');
  ssize_t filled = 0;
  while (write(replyWrite, filler.data(), filler.size()) > 0) filled += 1;
  ASSERT_GT(filled, 0);
  Tool recv(dir, {"recv", "--from", fifo, "--reply", replies, "--out", target});
  FifoWriter writer(fifo, Capture(dir, data, "65536"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ReadFile(target) != data && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(ReadFile(target) == data);
  kill(recv.pid(), SIGINT);
  kill(recv.pid(), SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Drained: the reply goes out, after the filler.
  std::string got;
  fcntl(replyRead, F_SETFL, 0);
  close(replyWrite);
  char buffer[1 << 16];
  for (ssize_t n; (n = read(replyRead, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  close(replyRead);
  EXPECT_EQ(0, recv.Wait()) << recv.Err();
  EXPECT_TRUE(Contains(got, "target written")) << got.size();
  EXPECT_TRUE(ReadFile(target) == data);
}

}  // namespace

namespace {

// A stop signal ignored when the tool started (a background job of a
// non-interactive shell ignores SIGINT) stays ignored; the others still stop
// it, and a line written over a progress line starts on a line of its own.
TEST(Transfer, StopSignalsIgnoredOnEntryStayIgnored) {
  TempDir dir;
  const std::string fifo = MakeFifo(dir, "transfer");
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &previous);
  // Ignored signals stay ignored in a child.
  Tool recv(dir, {"recv", "--from", fifo, "--out", dir.File("target")});
  sigaction(SIGINT, &previous, nullptr);
  // Its watchdog runs once it waits for the FIFO.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (StatusValue(recv.pid(), "Threads") < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(recv.pid(), SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int status = 0;
  EXPECT_EQ(0, waitpid(recv.pid(), &status, WNOHANG)) << "SIGINT, ignored on entry, stopped recv";
  kill(recv.pid(), SIGTERM);
  EXPECT_EQ(128 + SIGTERM, recv.Wait());
}

TEST(Transfer, AStopAfterAProgressLineStartsANewLine) {
  TempDir dir;
  const std::string fifo = MakeFifo(dir, "transfer");
  // The sender's source gives 4 KiB every 50 ms, and holds still once the
  // progress line is there.
  const std::string source = MakeFifo(dir, "source");
  Tool send(dir, {"send", source, "--to", fifo});
  Tool recv(dir, {"recv", "--from", fifo, "--out", dir.File("target"), "--progress"});
  const int feed = open(source.c_str(), O_WRONLY);
  ASSERT_GE(feed, 0);
  const std::string piece(4096, 'p');
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Contains(recv.Err(), "recv ") && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(static_cast<ssize_t>(piece.size()), write(feed, piece.data(), piece.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(recv.pid(), SIGINT);
  EXPECT_EQ(128 + SIGINT, recv.Wait());
  const std::string err = recv.Err();
  EXPECT_EQ(0u, err.find("\rrecv ")) << err;
  EXPECT_TRUE(Contains(err, "\nostrelio recv: stopped by Interrupt")) << err;
  close(feed);
}

}  // namespace

namespace {

// A capture is not handed to another user who planted its file, empty or
// not, in a sticky, world-writable folder.
TEST(Transfer, ACaptureIsNotWrittenIntoAnotherUsersPlantedFile) {
  if (geteuid() != 0) GTEST_SKIP() << "planting a file as another user needs root";
  TempDir dir;
  const std::string shared = dir.File("pub"), planted = shared + "/capture.bin";
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));  // for nobody to reach pub
  ASSERT_EQ(0, mkdir(shared.c_str(), 0777));
  ASSERT_EQ(0, chmod(shared.c_str(), 01777));
  ChildProcess plant([&] {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
    const int file = open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (file < 0) return 3;
    fchmod(file, 0666);
    close(file);
    return 0;
  });
  ASSERT_EQ(0, plant.ExitCode());
  WriteFile(dir.File("source"), "secret");
  for (const char* force : {"", "--force"}) {
    SCOPED_TRACE(force);
    std::vector<std::string> args = {"send", dir.File("source"), "--capture", planted};
    if (*force != '\0') args.push_back(force);
    const Finished run = RunTool(dir, args);
    EXPECT_EQ(1, run.code);
    EXPECT_EQ("ostrelio send: cannot write the capture " + planted + ": it is a file of user 65534 in the shared folder " +
                  shared + "\n",
              run.err);
    EXPECT_EQ("", ReadFile(planted));
  }
  // Our own capture in that folder is written.
  EXPECT_EQ(0, RunTool(dir, {"send", dir.File("source"), "--capture", shared + "/ours.bin"}).code);
}

}  // namespace
