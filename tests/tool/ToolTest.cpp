// Runs the built ostrelio as a user would: real processes, real FIFOs, files
// compared byte for byte.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

extern char** environ;

namespace {

using Ostrel::Testing::TempDir;
namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int Lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// One run of the tool, its output captured in files of a temp folder, with
// TMPDIR (so its names and logs) inside that folder.
class Tool {
 public:
  Tool(const TempDir& dir, std::vector<std::string> args, const std::string& input = "/dev/null")
      : out_(dir.File("out." + std::to_string(counter_))), err_(dir.File("err." + std::to_string(counter_++))) {
    args.insert(args.begin(), OSTRELIO_PATH);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env = {"TMPDIR=" + dir.path()};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("TMPDIR=", 0) != 0) env.push_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int error = posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    if (error != 0) throw std::runtime_error("cannot start " + std::string(argv[0]));
  }

  ~Tool() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

  // The exit code, or 128 + the signal that ended it.
  int Wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  pid_t pid() const { return pid_; }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

  // Waits until standard output has a whole line starting with `label`, and
  // returns the rest of it, blanks trimmed.
  std::string AwaitLine(const std::string& label) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      std::istringstream out(Out());
      std::string line;
      while (std::getline(out, line) && !out.eof()) {
        const std::size_t at = line.find(label);
        if (at != std::string::npos) {
          const std::string rest = line.substr(at + label.size());
          return rest.substr(rest.find_first_not_of(' '));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the tool never printed " + label);
  }

 private:
  static int counter_;
  std::string out_, err_;
  pid_t pid_ = -1;
};
int Tool::counter_ = 0;

struct Finished {
  int code;
  std::string out, err;
};

Finished RunTool(const TempDir& dir, std::vector<std::string> args, const std::string& input = "/dev/null") {
  Tool tool(dir, std::move(args), input);
  const int code = tool.Wait();
  return {code, tool.Out(), tool.Err()};
}

std::vector<std::string> Fifos(const TempDir& dir) {
  std::vector<std::string> fifos;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (entry.is_fifo()) fifos.push_back(entry.path().string());
  }
  return fifos;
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

TEST(Tool, DemoCleansUpWhenStoppedAndWhenThePeerDies) {
  for (const bool killPeer : {false, true}) {
    SCOPED_TRACE(killPeer ? "peer killed" : "SIGTERM");
    TempDir dir;
    Tool demo(dir, {"demo", "--rounds", "1000000"});
    const pid_t peer = std::stoi(demo.AwaitLine("peer pid"));
    ASSERT_EQ(2u, Fifos(dir).size());
    kill(killPeer ? peer : demo.pid(), killPeer ? SIGKILL : SIGTERM);
    const int code = demo.Wait();
    EXPECT_EQ(killPeer ? 1 : 128 + SIGTERM, code);
    EXPECT_EQ(1, Lines(demo.Err())) << demo.Err();
    EXPECT_NE(std::string::npos, demo.Err().find(killPeer ? "the echo peer died" : "stopped by")) << demo.Err();
    EXPECT_TRUE(Fifos(dir).empty());
    // The peer does not outlive the demo.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (kill(peer, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(0, kill(peer, 0));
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
  const std::string source = dir.File("source.bin"), capture = dir.File("capture.bin");
  WriteRandomFile(source, 10000);
  std::ofstream(capture).close();  // send writes into any existing file it can open
  ASSERT_EQ(0, RunTool(dir, {"send", source, "--to", capture, "--chunk", "4096"}).code);

  const Finished whole = RunTool(dir, {"frames", capture});
  ASSERT_EQ(0, whole.code) << whole.err;
  // The begin message, three data messages (a kind byte and 4096, 4096, 1808
  // bytes), the final message, the end marker.
  EXPECT_NE(std::string::npos, whole.out.find("5 messages, 10079 payload bytes, ended by the end marker")) << whole.out;
  EXPECT_NE(std::string::npos, whole.out.find("1809 bytes")) << whole.out;
  EXPECT_NE(std::string::npos, whole.out.find("01 01 10 27 00 00 00")) << whole.out;  // version, flags, the size 10000

  const Finished json = RunTool(dir, {"frames", "--json"}, capture);  // from standard input
  ASSERT_EQ(0, json.code) << json.err;
  const nlohmann::json parsed = nlohmann::json::parse(json.out);
  EXPECT_EQ(5, parsed["messages"]);
  EXPECT_EQ(10079, parsed["payload_bytes"]);
  EXPECT_TRUE(parsed["error"].is_null());
  ASSERT_EQ(6u, parsed["frames"].size());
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

TEST(Tool, UsageErrorsGiveExitCodeTwoAndTheUsage) {
  TempDir dir;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"no-such-command"}, {"send"}, {"send", "file"}, {"recv", "--bogus"},
        {"send", "f", "--to", "x", "--chunk", "0"}}) {
    const Finished run = RunTool(dir, args);
    EXPECT_EQ(2, run.code);
    EXPECT_NE(std::string::npos, run.err.find("--help")) << run.err;
  }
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
