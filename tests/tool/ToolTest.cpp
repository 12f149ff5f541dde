// Runs the built ostrelio as a user would: real processes, real FIFOs, files
// compared byte for byte.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ToolRunner.h"

namespace {

using namespace Ostrel::Testing;
namespace fs = std::filesystem;

std::vector<std::string> Fifos(const TempDir& dir) {
  std::vector<std::string> fifos;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (entry.is_fifo()) fifos.push_back(entry.path().string());
  }
  return fifos;
}

// What a demo must not leave behind: FIFOs, sockets, its socket's folder.
std::vector<std::string> DemoLeftovers(const TempDir& dir) {
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (entry.is_fifo() || entry.is_socket() || entry.path().filename().string().rfind("ostrelio-demo-", 0) == 0) {
      left.push_back(entry.path().string());
    }
  }
  return left;
}

void WriteRandomFile(const std::string& path, std::size_t size) {
  std::mt19937_64 random(7);
  std::string data(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = random();
    std::memcpy(&data[i], &v, 8);
  }
  std::ofstream(path, std::ios::binary) << data;
}

// A capture of `ostrelio send` moving `size` random bytes in `chunk`-byte
// messages, as `frames` reads it.
std::string MakeCapture(const TempDir& dir, std::size_t size, std::size_t chunk) {
  const std::string source = dir.File("source.bin"), capture = dir.File("capture.bin");
  WriteRandomFile(source, size);
  std::ofstream(capture).close();  // send writes into any existing file it can open
  const Finished send = RunTool(dir, {"send", source, "--capture", capture, "--chunk", std::to_string(chunk)});
  if (send.code != 0) throw std::runtime_error("send failed: " + send.err);
  return capture;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A user other than the test's, for the cases only another user meets. Null
// when the test does not run as root or there is no such user.
const passwd* OtherUser() {
  if (geteuid() != 0) return nullptr;
  return getpwnam("nobody");
}

Launch AsUser(const passwd& user) {
  Launch launch;
  launch.user = user.pw_uid;
  launch.group = user.pw_gid;
  return launch;
}

// `line` is `dir`, a slash, a version 4 UUID text and a line break.
bool IsNameIn(const std::string& dir, const std::string& line) {
  const std::string prefix = dir + "/";
  if (line.size() != prefix.size() + 37 || line.compare(0, prefix.size(), prefix) != 0 || line.back() != '\n') {
    return false;
  }
  const std::string uuid = line.substr(prefix.size(), 36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen != (uuid[i] == '-')) return false;
    if (!hyphen && std::string("0123456789abcdef").find(uuid[i]) == std::string::npos) return false;
  }
  return uuid[14] == '4' && std::string("89ab").find(uuid[19]) != std::string::npos;
}

TEST(Tool, DemoEchoesEveryMessageAndRemovesItsFifos) {
  TempDir dir;
  const Finished run = RunTool(dir, {"demo", "--rounds", "3"});
  ASSERT_EQ(0, run.code) << run.err;
  EXPECT_NE(std::string::npos, run.out.find("every echo identical")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("1 MiB")) << run.out;
  EXPECT_TRUE(Fifos(dir).empty());
}

TEST(Tool, DemoOverASocket) {
  struct Row {
    const char* transport;
    const char* title;
    const char* address;
    const char* end;
  };
  for (const Row& row : {Row{"unix", "a Unix socket", "unix:", "end marker sent; socket removed ("},
                         Row{"tcp", "a TCP connection", "tcp://127.0.0.1:", "end marker sent ("}}) {
    SCOPED_TRACE(row.transport);
    TempDir dir;
    const Finished run = RunTool(dir, {"demo", "--transport", row.transport, "--rounds", "3"});
    ASSERT_EQ(0, run.code) << run.err;
    EXPECT_EQ("", run.err);
    EXPECT_TRUE(Contains(run.out, std::string("two processes, ") + row.title)) << run.out;
    EXPECT_TRUE(Contains(run.out, std::string("address        ") + row.address)) << run.out;
    EXPECT_TRUE(Contains(run.out, row.end)) << run.out;
    EXPECT_TRUE(Contains(run.out, "every echo identical")) << run.out;
    EXPECT_TRUE(DemoLeftovers(dir).empty());
  }
}

TEST(Tool, DemoCleansUpWhenStoppedAndWhenThePeerDies) {
  for (const char* transport : {"fifo", "unix", "shm"}) {
    for (const bool killPeer : {false, true}) {
      SCOPED_TRACE(std::string(transport) + (killPeer ? ": peer killed" : ": SIGTERM"));
      TempDir dir;
      Tool demo(dir, {"demo", "--transport", transport, "--rounds", "1000000"});
      const pid_t peer = std::stoi(demo.AwaitLine("peer pid"));
      if (std::string(transport) == "fifo") {
        ASSERT_EQ(2u, Fifos(dir).size());
      }
      ASSERT_FALSE(DemoLeftovers(dir).empty());
      kill(killPeer ? peer : demo.pid(), killPeer ? SIGKILL : SIGTERM);
      const int code = demo.Wait();
      EXPECT_EQ(killPeer ? 1 : 128 + SIGTERM, code);
      EXPECT_EQ(1, Lines(demo.Err())) << demo.Err();
      EXPECT_NE(std::string::npos, demo.Err().find(killPeer ? "the echo peer died" : "stopped by")) << demo.Err();
      EXPECT_TRUE(DemoLeftovers(dir).empty());
      // The peer does not outlive the demo.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (kill(peer, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_NE(0, kill(peer, 0));
    }
  }
}

TEST(Tool, SendAndRecvMoveAFileByteForByte) {
  TempDir dir;
  const std::string source = dir.File("source.bin"), target = dir.File("target.bin");
  WriteRandomFile(source, 64 << 20);
  const std::string fifo = Ostrel::Testing::MakeFifo(dir, "transfer");
  Tool recv(dir, {"recv", "--from", fifo, "--out", target});
  Tool send(dir, {"send", source, "--to", fifo, "--chunk", "1048576"});
  EXPECT_EQ(0, send.Wait()) << send.Err();
  EXPECT_EQ(0, recv.Wait()) << recv.Err();
  EXPECT_EQ("", send.Err() + recv.Err());  // no terminal: nothing but errors
  EXPECT_TRUE(ReadFile(source) == ReadFile(target));
}

TEST(Tool, FramesDecodesACaptureAndRejectsATruncatedOne) {
  TempDir dir;
  const std::string capture = MakeCapture(dir, 10000, 4096);

  const Finished whole = RunTool(dir, {"frames", capture});
  ASSERT_EQ(0, whole.code) << whole.err;
  // The begin message, three data messages (a kind byte and 4096, 4096, 1808
  // bytes), the final message, the end marker.
  EXPECT_NE(std::string::npos, whole.out.find("5 messages, 10079 payload bytes, ended by the end marker")) << whole.out;
  EXPECT_NE(std::string::npos, whole.out.find("1809 bytes")) << whole.out;
  // The begin and the end show their fields, not their bytes.
  EXPECT_NE(std::string::npos, whole.out.find("35 bytes  begin  size 10000, id ")) << whole.out;
  EXPECT_NE(std::string::npos, whole.out.find("41 bytes  end    size 10000, digest ")) << whole.out;

  const Finished json = RunTool(dir, {"frames", "--json"}, capture);  // from standard input
  ASSERT_EQ(0, json.code) << json.err;
  const nlohmann::json parsed = nlohmann::json::parse(json.out);
  EXPECT_EQ(5, parsed["messages"]);
  EXPECT_EQ(10079, parsed["payload_bytes"]);
  EXPECT_TRUE(parsed["error"].is_null());
  ASSERT_EQ(6u, parsed["frames"].size());
  EXPECT_EQ(10000, parsed["frames"][0]["fields"]["size"]);
  EXPECT_EQ(parsed["frames"][0]["fields"]["id"], parsed["frames"][4]["fields"]["id"]);
  EXPECT_EQ(32u, parsed["frames"][4]["fields"]["digest"].get<std::string>().size());
  EXPECT_EQ("426f7374727866657201011027000000", parsed["frames"][0]["head"]);  // 'B', "ostrxfer", 1, 1, 10000
  EXPECT_EQ(1809, parsed["frames"][3]["length"]);
  EXPECT_EQ(true, parsed["frames"][5]["end_marker"]);

  const std::string cut = dir.File("cut.bin");
  const std::string bytes = ReadFile(capture);
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, 43 + 8 + 100);  // inside the first data message
  const Finished truncated = RunTool(dir, {"frames", cut});
  EXPECT_EQ(1, truncated.code);
  EXPECT_EQ("ostrelio frames: truncated payload at offset 43: 100 of 4097 announced payload bytes present\n",
            truncated.err);
  const Finished truncatedJson = RunTool(dir, {"frames", "--json", cut});
  EXPECT_EQ(1, truncatedJson.code);
  EXPECT_EQ(1, Lines(truncatedJson.err)) << truncatedJson.err;
  EXPECT_EQ(0, nlohmann::json::parse(truncatedJson.out)["error"].get<std::string>().rfind("truncated payload", 0));
}

TEST(Tool, MissingFifoGivesOneClearLine) {
  TempDir dir;
  const std::string source = dir.File("source.bin");
  WriteRandomFile(source, 100);
  const Finished send = RunTool(dir, {"send", source, "--to", dir.File("no-such-fifo")});
  EXPECT_EQ(1, send.code);
  EXPECT_EQ(1, Lines(send.err)) << send.err;
  EXPECT_NE(std::string::npos, send.err.find("No such file or directory")) << send.err;
  EXPECT_NE(std::string::npos, send.err.find(dir.File("no-such-fifo"))) << send.err;

  const Finished recv = RunTool(dir, {"recv", "--from", dir.File("no-such-fifo")});
  EXPECT_EQ(1, recv.code);
  EXPECT_EQ(1, Lines(recv.err)) << recv.err;
}

TEST(Tool, UsageErrorsGiveOneLineAndWhereToReadMore) {
  TempDir dir;
  WriteFile(dir.File("notes.txt"), "notes");
  struct Row {
    std::vector<std::string> args;
    std::string line;  // the first line, whole
  };
  const Row rows[] = {
      {{}, "ostrelio: A subcommand is required"},
      {{"no-such-command"}, "ostrelio: unknown command 'no-such-command'"},
      {{"send"}, "ostrelio send: FILE is required"},
      {{"send", "file"}, "ostrelio send: --to, --listen or --capture is required"},
      {{"recv", "--from", "x", "--bogus"}, "ostrelio recv: The following argument was not expected: --bogus"},
      {{"send", "f", "--to", "x", "--chunk", "0"}, "ostrelio send: --chunk: 0 is not in 1..67108864"},
      {{"recv", "--from", "x", "--max-message", "-1"}, "ostrelio recv: --max-message: -1 is not in 1..9223372036854775807"},
      {{"demo", "--rounds", "0"}, "ostrelio demo: --rounds: 0 is not 1 or more"},
      {{"demo", "--rounds", "00"}, "ostrelio demo: --rounds: 00 is not 1 or more"},
      {{"demo", "--transport", "pigeon"}, "ostrelio demo: --transport: pigeon not in {fifo,unix,tcp,tls,shm}"},
      // Addresses that are no paths, and a path that is no FIFO.
      {{"send", "f", "--to", "udp://h:1"},
       "ostrelio send: --to: 'udp://h:1' is no address ostrelio knows (unix:/path, unix:@name, tcp://host:port, tls://host:port, shm:/path, shm:@name), nor a "
       "FIFO's path (./udp://h:1 names a file of that name)"},
      {{"send", "f", "--to", "localhost:7000"},
       "ostrelio send: --to: 'localhost:7000' is no address ostrelio knows (unix:/path, unix:@name, "
       "tcp://host:port, tls://host:port, shm:/path, shm:@name), nor a FIFO's path (./localhost:7000 names a file of that name)"},
      {{"recv", "--from", "tcp:h:1"},
       "ostrelio recv: --from: 'tcp:h:1' is no address ostrelio knows (unix:/path, unix:@name, tcp://host:port, tls://host:port, shm:/path, shm:@name), nor "
       "a FIFO's path (./tcp:h:1 names a file of that name)"},
      {{"send", "f", "--to", dir.File("notes.txt")},
       "ostrelio send: --to: " + dir.File("notes.txt") +
           " is a regular file: this takes a FIFO, a device or a socket address (unix:/path, unix:@name, "
           "tcp://host:port, tls://host:port, shm:/path, shm:@name); a capture goes to send --capture FILE"},
  };
  for (const Row& row : rows) {
    const Finished run = RunTool(dir, row.args);
    EXPECT_EQ(2, run.code) << row.line;
    const std::string name = row.line.substr(0, row.line.find(':'));
    EXPECT_EQ(row.line + "\nTry '" + name + " --help'.\n", run.err);
  }
  EXPECT_EQ("notes", ReadFile(dir.File("notes.txt")));
  EXPECT_TRUE(Fifos(dir).empty());

  const Finished help = RunTool(dir, {"--help"});
  EXPECT_EQ(0, help.code);
  for (const char* command : {"demo", "send", "recv", "frames", "tempname", "pipename", "volume", "created"}) {
    EXPECT_NE(std::string::npos, help.out.find(command)) << command;
  }
  EXPECT_EQ(0, RunTool(dir, {"send", "--help"}).code);
  EXPECT_NE(std::string::npos, RunTool(dir, {"--version"}).out.find("ostrelio "));
}

TEST(Tool, NamesAndCreationDate) {
  TempDir dir;
  const Finished temp = RunTool(dir, {"tempname"});
  const Finished pipe = RunTool(dir, {"pipename"});
  ASSERT_EQ(0, temp.code);
  EXPECT_TRUE(IsNameIn(dir.path(), temp.out)) << temp.out;
  EXPECT_TRUE(IsNameIn(dir.path(), pipe.out)) << pipe.out;
  EXPECT_NE(temp.out, pipe.out);

  const Finished missing = RunTool(dir, {"created", dir.File("missing")});
  EXPECT_EQ(1, missing.code);
  EXPECT_EQ(1, Lines(missing.err)) << missing.err;
}

// Every command checks what it writes, the final flush too: a full device or
// a closed descriptor is exit 1 with the cause in one line; a reader that has
// gone ends the tool by SIGPIPE without a word, as a pipeline expects.
TEST(Tool, StandardOutputThatCannotBeWritten) {
  TempDir dir;
  const std::string capture = MakeCapture(dir, 10000, 4096);
  const std::vector<std::vector<std::string>> commands = {
      {"tempname"},     {"pipename"},          {"created", dir.path()}, {"volume", dir.path()},
      {"volume", "--json", dir.path()}, {"frames", capture}, {"frames", "--json", capture},
      {"demo", "--rounds", "1"}, {"--help"}, {"frames", "--help"}, {"--version"}};
  struct Target {
    Stdout out;
    const char* name;
    int code;
    const char* cause;  // null: no line at all
  };
  const Target targets[] = {
      {Stdout::kFull, "/dev/full", 1, "cannot write standard output (/dev/full): No space left on device"},
      {Stdout::kClosed, "closed", 1, "standard output is closed"},
      {Stdout::kGonePipe, "reader gone", 128 + SIGPIPE, nullptr},
  };
  for (const Target& target : targets) {
    for (const std::vector<std::string>& args : commands) {
      SCOPED_TRACE(std::string(target.name) + ": " + args[0] + " " + args.back());
      Launch launch;
      launch.out = target.out;
      const Finished run = RunTool(dir, args, launch);
      EXPECT_EQ(target.code, run.code) << run.err;
      if (target.cause == nullptr) {
        EXPECT_EQ("", run.err);
      } else {
        EXPECT_EQ(1, Lines(run.err)) << run.err;
        EXPECT_EQ(0u, run.err.find("ostrelio")) << run.err;
        EXPECT_TRUE(Contains(run.err, target.cause)) << run.err;
      }
      EXPECT_TRUE(Fifos(dir).empty());
    }
  }

  // A reader that stops in the middle, like `head -c 100`.
  const std::string big = MakeCapture(dir, 1 << 20, 16);
  Launch launch;
  launch.out = Stdout::kPipe;
  Tool frames(dir, {"frames", big}, launch);
  char head[100];
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = read(frames.OutPipe(), head + got, sizeof head - got);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  frames.CloseOutPipe();
  EXPECT_EQ(128 + SIGPIPE, frames.Wait());
  EXPECT_EQ("", frames.Err());
}

// The handler is installed before the channel's reader starts: messages
// already waiting when the peer starts are announced and echoed too.
TEST(Tool, EchoAnswersMessagesThatWaitedForIt) {
  TempDir dir;
  const std::string in = Ostrel::Testing::MakeFifo(dir, "in"), out = Ostrel::Testing::MakeFifo(dir, "out");
  std::string stream;
  for (const std::string& payload : {std::string("a"), std::string(5000, 'b'), std::string("\0\xff", 2), std::string()}) {
    for (int i = 0; i < 8; ++i) stream += static_cast<char>(payload.size() >> (8 * i));  // little-endian length
    stream += payload;
  }
  // Read-write, so that neither this open nor the writes wait for the echo.
  const int writer = open(in.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(static_cast<ssize_t>(stream.size()), write(writer, stream.data(), stream.size()));

  Launch pinned;  // one CPU: the reader thread often runs before the main thread goes on
  pinned.cpu = 0;
  Tool echo(dir, {"echo", "--in", in, "--out", out}, pinned);
  const int reader = open(out.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  close(writer);  // the echo's reader sees the end after the end marker
  std::string echoed;
  char buffer[4096];
  for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) echoed.append(buffer, static_cast<std::size_t>(n));
  close(reader);
  EXPECT_EQ(0, echo.Wait()) << echo.Err();
  EXPECT_TRUE(echoed == stream) << echoed.size() << " bytes echoed of " << stream.size();
}

// The same on one CPU, end to end.
TEST(Tool, DemoOnOneCpu) {
  TempDir dir;
  Launch launch;
  launch.cpu = 0;
  for (int run = 0; run < 20; ++run) {
    const Finished demo = RunTool(dir, {"demo", "--rounds", "1"}, launch);
    ASSERT_EQ(0, demo.code) << "run " << run << ": " << demo.err;
  }
}

// The text of every log file in `folder`.
std::string LogText(const std::string& folder) {
  std::string text;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) text += ReadFile(entry.path().string());
  }
  return text;
}

// The records at INFO in `text`: glog starts each with its severity's
// letter and the date ("I1223 20:33:12.123456 ...").
int InfoRecords(const std::string& text) {
  std::istringstream lines(text);
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 1 && line[0] == 'I' && std::isdigit(static_cast<unsigned char>(line[1]))) ++count;
  }
  return count;
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

// By default nothing is written to disk and warnings reach standard error,
// one line each; --log-dir writes the whole log into one file a run, and
// keeps the newest; --verbose copies it to standard error.
TEST(Tool, LogsGoToStandardErrorOrToOneFileARun) {
  TempDir dir;
  ASSERT_EQ(0, chmod(dir.path().c_str(), 01777));  // as /tmp
  const Finished quiet = RunTool(dir, {"demo", "--rounds", "1"});
  ASSERT_EQ(0, quiet.code) << quiet.err;
  EXPECT_EQ("", quiet.err);
  EXPECT_TRUE(Contains(quiet.out, "logs           warnings and errors on standard error\n")) << quiet.out;
  for (const char* command : {"tempname", "pipename"}) {
    EXPECT_EQ(0, RunTool(dir, {command}).code);
  }
  // The tool's own output files only.
  for (const std::string& name : Names(dir.path())) {
    EXPECT_TRUE(name.rfind("out.", 0) == 0 || name.rfind("err.", 0) == 0) << name;
  }

  // A warning of a command that succeeds: the stale socket file it removed.
  const std::string stale = dir.File("stale.sock");
  MakeStaleSocket(stale);
  WriteFile(dir.File("source"), "data");
  Tool recv(dir, {"recv", "--listen", "unix:" + stale, "--out", dir.File("copy")});
  const Finished sent = RunTool(dir, {"send", dir.File("source"), "--to", "unix:" + stale, "--timeout", "30"});
  EXPECT_EQ(0, sent.code) << sent.err;
  EXPECT_EQ(0, recv.Wait());
  EXPECT_EQ("ostrelio recv: Removed the stale socket file " + stale + "\n", recv.Err());

  const std::string chosen = dir.File("chosen/logs");
  const Finished logged = RunTool(dir, {"--log-dir", chosen, "demo", "--rounds", "1"});
  ASSERT_EQ(0, logged.code) << logged.err;
  EXPECT_EQ("", logged.err);
  EXPECT_TRUE(Contains(logged.out, "logs           " + chosen + " (everything)\n")) << logged.out;
  // One file for the demo and one for its peer, no links, no file a severity.
  EXPECT_EQ(2u, Names(chosen).size());
  for (const auto& entry : fs::directory_iterator(chosen)) {
    EXPECT_FALSE(entry.is_symlink()) << entry.path();
    EXPECT_FALSE(Contains(entry.path().filename().string(), "WARNING")) << entry.path();
  }
  EXPECT_TRUE(Contains(LogText(chosen), "bytes have been written"));
  EXPECT_LT(0, InfoRecords(LogText(chosen)));
  // The newest 20, as the help says.
  WriteFile(dir.File("capture"), "");
  for (int run = 0; run < 23; ++run) {
    ASSERT_EQ(0, RunTool(dir, {"--log-dir", chosen, "send", dir.File("source"), "--capture", dir.File("capture"), "--force"}).code);
  }
  EXPECT_EQ(20u, Names(chosen).size());

  const Finished verbose = RunTool(dir, {"--verbose", "demo", "--rounds", "1"});
  ASSERT_EQ(0, verbose.code) << verbose.err;
  EXPECT_TRUE(Contains(verbose.err, "bytes have been written"));  // copied to standard error
}

// A log folder that cannot be made or used: one line, and the work goes on
// without a log file, with the INFO lines on.
TEST(Tool, AnUnusableLogFolderGivesOneLine) {
  TempDir dir;
  const std::string file = dir.File("file");
  std::ofstream(file) << "x";
  const Finished run = RunTool(dir, {"--log-dir", file + "/logs", "demo", "--rounds", "1"});
  EXPECT_EQ(0, run.code) << run.err;
  EXPECT_EQ("ostrelio demo: no log file: cannot use the folder " + file + "/logs: Not a directory\n", run.err);
  EXPECT_TRUE(Contains(run.out, "logs           warnings and errors on standard error")) << run.out;
}

// Each failure names the path and the cause. Folders are fine for volume
// and created; frames reads files only.
TEST(Tool, ErrorLinesNameThePathAndTheCause) {
  TempDir dir;
  ASSERT_EQ(0, chmod(dir.path().c_str(), 01777));  // for the other user's runs and logs
  const std::string missing = dir.File("missing"), folder = dir.File("folder");
  const std::string locked = dir.File("locked"), inLocked = dir.File("locked/file");
  const std::string secret = dir.File("secret"), notUtf8 = dir.File("bad\xff");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  ASSERT_EQ(0, mkdir(notUtf8.c_str(), 0755));
  ASSERT_EQ(0, mkdir(locked.c_str(), 0700));
  std::ofstream(inLocked) << "x";
  std::ofstream(secret) << "x";
  ASSERT_EQ(0, chmod(secret.c_str(), 0600));

  struct Row {
    std::vector<std::string> args;
    bool otherUser;  // run as a user who may not read what root made
    int code;
    std::string path, cause;
  };
  const char* const kMissing = "No such file or directory";
  const char* const kDenied = "Permission denied";
  const std::vector<Row> rows = {
      {{"frames", missing}, false, 1, missing, kMissing},
      {{"frames", folder}, false, 1, folder, "Is a directory"},
      {{"frames", secret}, true, 1, secret, kDenied},
      {{"frames", inLocked}, true, 1, inLocked, kDenied},
      {{"volume", missing}, false, 1, missing, kMissing},
      {{"volume", "--json", missing}, false, 1, missing, kMissing},
      {{"volume", inLocked}, true, 1, inLocked, kDenied},
      {{"volume", folder}, false, 0, "", ""},
      {{"created", missing}, false, 1, missing, kMissing},
      {{"created", inLocked}, true, 1, inLocked, kDenied},
      {{"created", folder}, false, 0, "", ""},
      {{"created", notUtf8}, false, 1, notUtf8, "the query takes UTF-8 paths only"},
  };
  const passwd* other = OtherUser();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0] + " " + row.args.back());
    if (row.otherUser && other == nullptr) continue;
    const Finished run = RunTool(dir, row.args, row.otherUser ? AsUser(*other) : Launch());
    EXPECT_EQ(row.code, run.code) << run.err;
    if (row.code == 0) {
      EXPECT_EQ("", run.err);
      continue;
    }
    EXPECT_EQ(1, Lines(run.err)) << run.err;
    EXPECT_EQ(0u, run.err.find("ostrelio " + row.args[0] + ": ")) << run.err;
    EXPECT_TRUE(Contains(run.err, row.path)) << run.err;
    EXPECT_TRUE(Contains(run.err, row.cause)) << run.err;
  }
}

// Paths may hold any byte; the JSON stays valid UTF-8 and keeps the bytes.
TEST(Tool, VolumeJsonForAPathThatIsNotUtf8) {
  TempDir dir;
  const std::string bad = dir.File("bad\xff\xfe.d");
  ASSERT_EQ(0, mkdir(bad.c_str(), 0700));
  const std::string good = dir.File("caf\xc3\xa9");  // valid UTF-8: no _bytes key
  ASSERT_EQ(0, mkdir(good.c_str(), 0700));

  const Finished run = RunTool(dir, {"volume", bad, "--json"});
  ASSERT_EQ(0, run.code) << run.err;
  const nlohmann::json parsed = nlohmann::json::parse(run.out);
  // Neither byte can start a sequence: one U+FFFD each.
  EXPECT_EQ(dir.File("bad\xef\xbf\xbd\xef\xbf\xbd.d"), parsed["path"]) << run.out;
  std::string hex;
  for (const unsigned char c : bad) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", c);
    hex += digits;
  }
  EXPECT_EQ(hex, parsed["path_bytes"]);

  const nlohmann::json plain = nlohmann::json::parse(RunTool(dir, {"volume", good, "--json"}).out);
  EXPECT_EQ(good, plain["path"]);
  EXPECT_FALSE(plain.contains("path_bytes"));
}

}  // namespace
