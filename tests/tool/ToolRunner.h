#pragma once

// Runs the built ostrelio as a user would: a real process, its standard
// output and error captured in files of a temp folder, TMPDIR (so its names
// and logs) inside that folder.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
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

inline int Lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

class Tool {
 public:
  Tool(const TempDir& dir, std::vector<std::string> args, const std::string& input = "/dev/null")
      : out_(dir.File("out." + std::to_string(Counter()))), err_(dir.File("err." + std::to_string(Counter()++))) {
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

  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  // The exit code, or 128 + the signal that ended it.
  int Wait() {
    int status = 0;
    struct rusage usage {};
    while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    maxResidentKiB_ = usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  pid_t pid() const { return pid_; }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }
  // The largest resident set the process had, once waited for.
  long MaxResidentKiB() const { return maxResidentKiB_; }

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
  long maxResidentKiB_ = 0;
};

struct Finished {
  int code;
  std::string out, err;
};

inline Finished RunTool(const TempDir& dir, std::vector<std::string> args, const std::string& input = "/dev/null") {
  Tool tool(dir, std::move(args), input);
  const int code = tool.Wait();
  return {code, tool.Out(), tool.Err()};
}

}  // namespace Testing
}  // namespace Ostrel
