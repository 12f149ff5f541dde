#pragma once

// Shared helpers of the test programs: a temporary folder, a glog sink that
// records every line, and a forked child process.

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <glog/logging.h>

namespace Ostrel {
namespace Testing {

// A fresh folder under $TMPDIR (or /tmp), removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

// One record as glog handed it to a sink.
struct LogLine {
  google::LogSeverity severity;
  std::string file;  // base name of the source file
  int line;
  std::string text;
};

// Records every glog line, from any thread, while it lives.
class LogCapture : public google::LogSink {
 public:
  LogCapture();
  ~LogCapture() override;

  void send(google::LogSeverity severity, const char* full_filename, const char* base_filename, int line,
            const struct ::tm* tm_time, const char* message, size_t message_len) override;

  std::vector<LogLine> Lines() const;
  // The texts of the lines at `severity`, in order.
  std::vector<std::string> Texts(google::LogSeverity severity) const;
  // The texts of all lines, in order.
  std::vector<std::string> Texts() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

// Runs `body` in a forked child, whose exit status is what `body` returns
// (1 when it throws). Gtest assertions do not fail the parent from the child:
// report through the exit code.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<int()>& body);
  // Kills (SIGKILL) and reaps a child that was not waited for.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the child and returns its raw wait status.
  int Wait();
  // Waits and returns the exit code, or -signal when a signal ended it.
  int ExitCode();

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// The names in `folder`, "." and ".." left out, sorted; none when it cannot
// be listed.
std::vector<std::string> FolderEntries(const std::string& folder);

// Creates a FIFO with mode 0600 and returns its path.
std::string MakeFifo(const TempDir& dir, const std::string& name);

// Leaves a stale socket file at `path`: bound, then closed without removing
// it, as by an owner that died. Throws when it cannot.
void MakeStaleSocket(const std::string& path);

// Calls `check` `rounds` times on each of `threads` threads running at once;
// returns how many calls answered false.
int FailuresOnThreads(int threads, int rounds, const std::function<bool()>& check);

}  // namespace Testing
}  // namespace Ostrel
