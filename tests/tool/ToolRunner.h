#pragma once

// Runs the built ostrelio as a user would: a real process, its standard
// output and error captured in files of a temp folder (or where Launch says),
// TMPDIR (so its names and logs) inside that folder.

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

extern char** environ;

namespace Ostrel {
namespace Testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline int Lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// Where a run's standard output goes.
enum class Stdout {
  kFile,        // a file of the temp folder, read by Out()
  kFull,        // /dev/full: every write fails with ENOSPC
  kClosed,      // descriptor 1 closed
  kGonePipe,    // a pipe whose reader closed before the tool started
  kPipe,        // a pipe read through OutPipe()
};

struct Launch {
  std::string input = "/dev/null";
  Stdout out = Stdout::kFile;
  uid_t user = 0;  // 0: as the test runs; else setuid (and its group) before exec
  gid_t group = 0;
  std::vector<std::string> env;  // NAME=value, over the test's own
  int cpu = -1;                  // >= 0: pinned to that CPU
};

inline Launch FromFile(const std::string& input) {
  Launch launch;
  launch.input = input;
  return launch;
}

// One run of the tool, its output captured in files of a temp folder, with
// TMPDIR (so its names and logs) inside that folder and XDG_STATE_HOME unset.
class Tool {
 public:
  Tool(const TempDir& dir, std::vector<std::string> args, const std::string& input = "/dev/null")
      : Tool(dir, std::move(args), FromFile(input)) {}

  Tool(const TempDir& dir, std::vector<std::string> args, const Launch& launch)
      : out_(dir.File("out." + std::to_string(Counter()))), err_(dir.File("err." + std::to_string(Counter()++))) {
    args.insert(args.begin(), OSTRELIO_PATH);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env = {"TMPDIR=" + dir.path()};
    env.insert(env.end(), launch.env.begin(), launch.env.end());
    auto overridden = [&](const std::string& entry) {
      if (entry.rfind("XDG_STATE_HOME=", 0) == 0) return true;
      for (const std::string& own : env) {
        if (entry.compare(0, own.find('=') + 1, own, 0, own.find('=') + 1) == 0) return true;
      }
      return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
      if (!overridden(*e)) env.push_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    int pipeEnds[2] = {-1, -1};
    if (launch.out == Stdout::kGonePipe || launch.out == Stdout::kPipe) {
      if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
      if (launch.out == Stdout::kGonePipe) {
        close(pipeEnds[0]);
        pipeEnds[0] = -1;
      }
    }
    const char* outPath = launch.out == Stdout::kFull ? "/dev/full" : out_.c_str();
    // Only async-signal-safe calls between fork and exec.
    pid_ = fork();
    if (pid_ == 0) {
      const int in = open(launch.input.c_str(), O_RDONLY);
      const int out = pipeEnds[1] >= 0 ? pipeEnds[1] : open(outPath, O_WRONLY | O_CREAT | O_TRUNC, 0666);
      const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
      if (launch.out == Stdout::kClosed) close(1);
      if (launch.cpu >= 0) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        CPU_SET(launch.cpu, &cpus);
        if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) _exit(126);
      }
      if (launch.user != 0 && (setgroups(0, nullptr) != 0 || setgid(launch.group) != 0 || setuid(launch.user) != 0)) {
        _exit(126);
      }
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    if (pipeEnds[1] >= 0) close(pipeEnds[1]);
    outPipe_ = pipeEnds[0];
    if (pid_ < 0) throw std::runtime_error("cannot start " + std::string(argv[0]));
  }

  ~Tool() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (outPipe_ >= 0) close(outPipe_);
  }

  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  // The read end of a Stdout::kPipe run's standard output; closed by CloseOutPipe.
  int OutPipe() const { return outPipe_; }
  void CloseOutPipe() {
    close(outPipe_);
    outPipe_ = -1;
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

  // Waits until standard output (standard error with `onError`) has a whole
  // line holding `label`, and returns the rest of it, blanks trimmed.
  std::string AwaitLine(const std::string& label, bool onError = false) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      std::istringstream out(onError ? Err() : Out());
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
  static int& Counter() {
    static int counter = 0;
    return counter;
  }

  std::string out_, err_;
  pid_t pid_ = -1;
  int outPipe_ = -1;
};

struct Finished {
  int code;
  std::string out, err;
};

inline Finished RunTool(const TempDir& dir, std::vector<std::string> args, const Launch& launch) {
  Tool tool(dir, std::move(args), launch);
  const int code = tool.Wait();
  return {code, tool.Out(), tool.Err()};
}

inline Finished RunTool(const TempDir& dir, std::vector<std::string> args, const std::string& input = "/dev/null") {
  return RunTool(dir, std::move(args), FromFile(input));
}


inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline std::string RandomBytes(std::size_t size, std::uint64_t seed = 7) {
  std::mt19937_64 random(seed);
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t v = random();
    std::memcpy(&data[i], &v, std::min<std::size_t>(8, size - i));
  }
  return data;
}

}  // namespace Testing
}  // namespace Ostrel
