// send and recv through shared memory (shm:), and the demo's frames: real
// processes, files compared byte for byte, the pool an unnamed memory file
// that leaves nothing in /dev/shm.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ToolRunner.h"
#include "TransferHelpers.h"

namespace {

using namespace Ostrel::Testing;
namespace fs = std::filesystem;

// /dev/shm's entries but POSIX semaphores, which other programs make.
std::vector<std::string> ShmEntries() {
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator("/dev/shm")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("sem.", 0) != 0) entries.push_back(name);
  }
  // Directory order is unspecified; sorting lets a list taken before be compared with one taken
  // after.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Waits, in a bounded loop, for `path` to exist: a listener's socket file.
void AwaitPath(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Looks again because the loop ends on success and on the deadline alike; the throw stops a test
  // whose listener did not come up.
  if (!fs::exists(path)) throw std::runtime_error(path + " never appeared");
}

// Waits until `pid` runs its watchdog's thread, which starts just before it
// connects or listens.
void AwaitWatchdog(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Running out of time is no error here, unlike in AwaitPath: the caller goes on and its own
  // checks decide.
  while (StatusValue(pid, "Threads") < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The pid keeps test processes that run side by side apart, and the counter keeps calls within one
// process apart, as in "shm:@ostrelio-frames-move-1234-0".
std::string AbstractName(const std::string& what) {
  static int counter = 0;
  return "shm:@ostrelio-frames-" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

TEST(FrameTransfer, MovesFilesByteForByte) {
  struct Case {
    const char* label;
    std::size_t size;
    const char* chunk;
    bool abstract;
    bool senderFirst;  // send waits for the listener to come up
  };
  // The sizes probe chunk boundaries: (5 << 20) + 3 = 5242883 bytes are 1280 chunks of 4093 and a
  // last one of 3843, while a chunk of 8388608 has room for the whole file. 300001 bytes at 65536
  // are four full chunks and one of 37857.
  const Case cases[] = {
      {"0 bytes", 0, "65536", false, false},
      {"1 byte", 1, "65536", false, false},
      {"5 MiB in 1283 frames of an odd chunk", (5 << 20) + 3, "4093", false, false},
      {"5 MiB in chunks as large as the file", (5 << 20) + 3, "8388608", false, false},
      {"an abstract name", 300001, "65536", true, false},
      {"the sender first, on a path", 300001, "65536", false, true},
      {"the sender first, on an abstract name", 300001, "65536", true, true},
  };
  const std::vector<std::string> shmBefore = ShmEntries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string data = RandomBytes(c.size, c.size);
    const std::string source = dir.File("source"), target = dir.File("target"), socket = dir.File("sock");
    WriteFile(source, data);
    // An earlier target makes success visible: recv must replace it, even by an empty file in the
    // 0-byte case.
    WriteFile(target, kEarlier);
    const std::string address = c.abstract ? AbstractName("move") : "shm:" + socket;
    const std::vector<std::string> sendArgs = {"send", source, "--to", address, "--chunk", c.chunk};
    const std::vector<std::string> recvArgs = {"recv", "--listen", address, "--out", target, "--timeout", "60"};
    std::unique_ptr<Tool> send, recv;
    if (c.senderFirst) {
      send = std::make_unique<Tool>(dir, sendArgs);
      // Without this wait the listener could be up before send tries to connect, and the case
      // would not test a sender that waits.
      AwaitWatchdog(send->pid());
      recv = std::make_unique<Tool>(dir, recvArgs);
    } else {
      recv = std::make_unique<Tool>(dir, recvArgs);
      // An abstract name leaves no file to watch for, so there send may start before the listener
      // is up and has to wait by itself.
      if (!c.abstract) AwaitPath(socket);
      send = std::make_unique<Tool>(dir, sendArgs);
    }
    EXPECT_EQ(0, send->Wait()) << send->Err();
    EXPECT_EQ(0, recv->Wait()) << recv->Err();
    EXPECT_EQ("", send->Err() + recv->Err());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of random bytes.
    EXPECT_TRUE(ReadFile(target) == data);
    EXPECT_TRUE(Leftovers(target).empty());
    // Compares up to and including "digest ", whose 7 characters the + 7 adds; the digest's own
    // value is left out.
    EXPECT_EQ("sent " + std::to_string(c.size) + " bytes to " + address + ", digest ",
              send->Out().substr(0, send->Out().find("digest ") + 7));
    EXPECT_TRUE(Contains(send->Out(), "; the receiver confirmed: target written\n")) << send->Out();
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_FALSE(fs::exists(socket + ".lock"));
  }
  EXPECT_EQ(shmBefore, ShmEntries());
}

// Mid-transfer the pool is an unnamed memory file in both processes; a
// sender killed then leaves recv's earlier file, and no temporary.
TEST(FrameTransfer, ASenderKilledMidwayLeavesTheEarlierFile) {
  TempDir dir;
  const std::string address = "shm:" + dir.File("sock"), target = dir.File("target");
  WriteFile(target, kEarlier);
  // The source gives 48 KiB and then nothing, while it stays open.
  const std::string source = MakeFifo(dir, "source");
  FifoWriter writer(source, RandomBytes(48 << 10));
  Tool recv(dir, {"recv", "--listen", address, "--out", target});
  AwaitPath(dir.File("sock"));
  Tool send(dir, {"send", source, "--to", address, "--chunk", "16384"});
  // Two of the three 16384-byte chunks in recv's temporary show that data has gone through the
  // pool, so both processes have it mapped when their maps are read.
  AwaitTemporaryBytes(recv.pid(), target, 32 << 10);
  for (const pid_t pid : {send.pid(), recv.pid()}) {
    const std::string maps = ReadFile("/proc/" + std::to_string(pid) + "/maps");
    // The kernel lists a mapped memfd as "/memfd:" and its name; a pool made with shm_open would
    // show a path under /dev/shm/ instead.
    EXPECT_TRUE(Contains(maps, "/memfd:ostrel-frames")) << pid;
    EXPECT_FALSE(Contains(maps, "/dev/shm/")) << maps;
  }
  kill(send.pid(), SIGKILL);
  EXPECT_EQ(128 + SIGKILL, send.Wait());
  EXPECT_EQ(1, recv.Wait());
  EXPECT_EQ(1, Lines(recv.Err())) << recv.Err();
  EXPECT_TRUE(Contains(recv.Err(), "the transfer on " + address + " ended after ")) << recv.Err();
  EXPECT_TRUE(Contains(recv.Err(), "without the sender's final message: the sender stopped or died")) << recv.Err();
  EXPECT_EQ(kEarlier, ReadFile(target));
  EXPECT_TRUE(Leftovers(target).empty());
  // Held open until both processes have ended, so that send stops by the kill and not by the end
  // of its input.
  writer.Close();
}

// However recv ends while it waits for a sender, its socket file and lock go.
TEST(FrameTransfer, AListenerThatEndsWaitingLeavesNoFile) {
  struct Case {
    const char* label;
    int signal;  // 0: the timeout ends it
    int code;
    std::string line;
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, 128 + SIGTERM, "ostrelio recv: stopped by Terminated"},
      {"SIGINT", SIGINT, 128 + SIGINT, "ostrelio recv: stopped by Interrupt"},
      {"timeout", 0, 1, "ostrelio recv: timed out after 0.5 s waiting for a peer to connect to shm:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    // The socket has a folder to itself, so is_empty catches the socket file, its lock and
    // anything else left there.
    const std::string folder = dir.File("sockets");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    std::vector<std::string> args = {"recv", "--listen", "shm:" + folder + "/s", "--out", dir.File("target")};
    if (c.signal == 0) args.insert(args.end(), {"--timeout", "0.5"});
    Tool recv(dir, args);
    if (c.signal != 0) {
      // A signal sent before the socket exists could end recv with nothing to clean up.
      AwaitPath(folder + "/s");
      kill(recv.pid(), c.signal);
    }
    EXPECT_EQ(c.code, recv.Wait());
    EXPECT_EQ(0u, recv.Err().find(c.line)) << recv.Err();
    EXPECT_EQ(1, Lines(recv.Err())) << recv.Err();
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_TRUE(Leftovers(dir.File("target")).empty());
  }
}

// Each row is a command line that must fail by itself. Code 2 marks a usage error, found in the
// arguments; code 1 marks a failure while running, such as no listener or a missing folder.
TEST(FrameTransfer, FailuresAndUsageErrorsGiveOneLine) {
  TempDir dir;
  WriteFile(dir.File("source"), RandomBytes(100000));
  const std::string address = "shm:" + dir.File("sock");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string expected;
  };
  // The rows share one address: send's timeout row relies on no socket file being there, so the
  // recv rows that name it must fail before they listen.
  const Case cases[] = {
      {{"recv", "--from", address}, 2,
       "ostrelio recv: --from: shm: runs one way: send connects (--to), recv listens (--listen)\n"
       "Try 'ostrelio recv --help'.\n"},
      {{"send", dir.File("source"), "--listen", address}, 2,
       "ostrelio send: --listen: shm: runs one way: send connects (--to), recv listens (--listen)\n"
       "Try 'ostrelio send --help'.\n"},
      {{"recv", "--listen", address, "--reply", dir.File("r")}, 2,
       "ostrelio recv: --reply: is for FIFOs: a socket carries the reply itself\nTry 'ostrelio recv --help'.\n"},
      {{"send", dir.File("source"), "--to", "shm:"}, 2, "ostrelio send: --to: socket address 'shm:': the path is empty\n"},
      {{"send", dir.File("source"), "--to", address, "--timeout", "0.5"}, 1,
       "ostrelio send: timed out after 0.5 s waiting for " + address +
           " to accept the connection (last try: No such file or directory)\n"},
      {{"recv", "--listen", "shm:" + dir.File("missing/sock")}, 1,
       "ostrelio recv: cannot listen on shm:" + dir.File("missing/sock") + ": Failed to listen on socket: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const Finished run = RunTool(dir, c.args);
    EXPECT_EQ(c.code, run.code);
    EXPECT_EQ(0u, run.err.find(c.expected)) << run.err;
    // A usage error adds the "Try ... --help" line below its message, hence 2; the count covers
    // that hint also where the expected text leaves it out.
    EXPECT_EQ(c.code == 2 ? 2 : 1, Lines(run.err)) << run.err;
  }
  EXPECT_FALSE(fs::exists(dir.File("sock")));
}

// recv's checks stand on a frame link too, and the sender hears why.
TEST(FrameTransfer, RecvRefusesAMessageAboveMaxMessage) {
  TempDir dir;
  // Apart from the socket: the reply names recv's folder only as "its folder".
  ASSERT_EQ(0, mkdir(dir.File("out").c_str(), 0700));
  const std::string address = "shm:" + dir.File("sock"), target = dir.File("out/target");
  WriteFile(dir.File("source"), RandomBytes(100000));
  WriteFile(target, kEarlier);
  Tool recv(dir, {"recv", "--listen", address, "--out", target, "--max-message", "1000"});
  AwaitPath(dir.File("sock"));
  const Finished send = RunTool(dir, {"send", dir.File("source"), "--to", address, "--chunk", "4096"});
  EXPECT_EQ(1, recv.Wait());
  EXPECT_EQ(1, send.code);
  // A chunk of 4096 bytes travels as a message of 4097, one byte more than its data, which is
  // above 1000. "After 0 bytes" means that the first such message is already refused.
  const std::string refusal = "a message of 4097 bytes after 0 bytes on " + address + " exceeds --max-message (1000)";
  EXPECT_EQ("ostrelio recv: " + refusal + "\n", recv.Err());
  EXPECT_EQ(1, Lines(send.err)) << send.err;
  EXPECT_TRUE(Contains(send.err, refusal)) << send.err;
  EXPECT_EQ(kEarlier, ReadFile(target));
  EXPECT_TRUE(Leftovers(target).empty());
}

// A listener of another user on the rendezvous name (a squatter on an
// abstract name) gets neither bytes nor the pool. Run as root: send runs as
// nobody, this process is the other user.
TEST(FrameTransfer, SendGivesNoPoolToAListenerOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "running send as another user needs root";
  TempDir dir;
  WriteFile(dir.File("source"), RandomBytes(100000));
  // send reads "-", its standard input, because user 65534 cannot enter the temporary folder,
  // which mkdtemp makes with mode 0700.
  Launch asNobody = FromFile(dir.File("source"));
  asNobody.user = 65534;
  asNobody.group = 65534;
  const std::string name = "ostrelio-frames-squat-" + std::to_string(getpid());
  const int squatter = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  // sun_path[0] stays zero from where{}, which marks the name as abstract; the name itself starts
  // at index 1.
  std::memcpy(where.sun_path + 1, name.data(), name.size());
  // An abstract name is every byte up to this length, zeros included, so the length must end with
  // the name; sizeof where would bind a different one.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(0, bind(squatter, reinterpret_cast<sockaddr*>(&where), length));
  // The kernel completes connections into the backlog, so send can connect although nothing has
  // called accept yet.
  ASSERT_EQ(0, listen(squatter, 4));
  const Finished send = RunTool(dir, {"send", "-", "--to", "shm:@" + name, "--timeout", "5"}, asNobody);
  EXPECT_EQ(1, send.code);
  EXPECT_EQ("ostrelio send: refusing shm:@" + name + ": it is served by user 0, not by this one\n", send.err);
  // send has ended: whatever it sent is queued on the connection.
  const int peer = accept4(squatter, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  // Shows that send did connect, so its refusal came from looking at the peer and not from a
  // failed connect.
  ASSERT_GE(peer, 0);
  char byte;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec piece{&byte, 1};
  msghdr message{};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // 0 is the end of the stream. A queued byte would give 1, and a connection still open but silent
  // -1, as this socket does not block.
  EXPECT_EQ(0, recvmsg(peer, &message, 0)) << "the other user got bytes";
  // recvmsg sets msg_controllen to the size of the control data received, so a passed descriptor
  // would leave it above 0.
  EXPECT_EQ(0u, message.msg_controllen) << "the other user got a descriptor";
  close(peer);
  close(squatter);
}

// What the demo must not leave behind: sockets, its folder.
std::vector<std::string> DemoLeftovers(const TempDir& dir) {
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    // Sockets count under any name, other entries by the demo's prefix.
    if (entry.is_socket() || entry.path().filename().string().rfind("ostrelio-demo-", 0) == 0) {
      left.push_back(entry.path().string());
    }
  }
  return left;
}

TEST(FrameTransfer, TheDemoChecksEveryFrame) {
  TempDir dir;
  const std::vector<std::string> shmBefore = ShmEntries();
  const Finished run = RunTool(dir, {"demo", "--transport", "shm", "--rounds", "2"});
  ASSERT_EQ(0, run.code) << run.err;
  EXPECT_EQ("", run.err);
  EXPECT_TRUE(Contains(run.out, "two processes, frames through shared memory beside a Unix socket")) << run.out;
  // Shows the demo working under this test's folder; otherwise the DemoLeftovers check below could
  // not see what it leaves.
  EXPECT_TRUE(Contains(run.out, "frames         shm:" + dir.path() + "/ostrelio-demo-")) << run.out;
  // A row each: the name, its bytes, the measured frames, two rates, their ratio.
  for (const char* row : {"1080p NV12      3110400       2 ", "1080p RGBA      8294400       2 ",
                          "4K RGBA        33177600       2 "}) {
    // Bytes per frame: 1920 x 1080 x 1.5 = 3110400 for NV12, x 4 = 8294400 for RGBA, and 3840 x
    // 2160 x 4 = 33177600. The 2 comes from --rounds.
    EXPECT_TRUE(Contains(run.out, row)) << run.out;
  }
  // Each of the 3 sizes sends 3 unmeasured and 2 measured frames, so 3 x (3 + 2) = 15 go each way.
  EXPECT_TRUE(Contains(run.out, "every frame checked by the peer: 15 through shared memory, written in place, and 15 "
                                "over the socket, 3 of each size unmeasured first; end markers sent; sockets removed"))
      << run.out;
  EXPECT_TRUE(DemoLeftovers(dir).empty());
  EXPECT_EQ(shmBefore, ShmEntries());
}

}  // namespace
