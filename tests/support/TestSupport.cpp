/*
 * Gives the test programs temporary folders, a log recorder, forked children and small file and
 * thread helpers. TempDir, LogCapture and ChildProcess tie a resource to an object's life: the
 * constructor makes the folder, registers the sink or forks, and the destructor undoes it. Log
 * lines arrive through send on whichever thread logs, and readers take copies under the same
 * mutex. A failed mkdtemp, fork, mkfifo or bind throws std::runtime_error with the errno text.
 */
#include "TestSupport.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace Ostrel {
namespace Testing {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ostrel-test-XXXXXX";
  // mkdtemp replaces the six X's in place, so the pattern itself becomes the folder's path.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports failure through its argument, so a failed removal does not
  // throw out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::File(const std::string& name) const { return path_ + "/" + name; }

LogCapture::LogCapture() { google::AddLogSink(this); }

LogCapture::~LogCapture() { google::RemoveLogSink(this); }

void LogCapture::send(google::LogSeverity severity, const char* /*full_filename*/, const char* base_filename,
                      int line, const struct ::tm* /*tm_time*/, const char* message, size_t message_len) {
  std::lock_guard<std::mutex> hold(mutex_);
  // The text is built from pointer and length, not from a terminating zero, and the copy outlives
  // glog's buffer.
  lines_.push_back(LogLine{severity, base_filename, line, std::string(message, message_len)});
}

std::vector<LogLine> LogCapture::Lines() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::Texts(google::LogSeverity severity) const {
  std::vector<std::string> texts;
  // Lines() locks and returns a copy, so the filter runs without holding up threads that log.
  for (const LogLine& l : Lines()) {
    if (l.severity == severity) texts.push_back(l.text);
  }
  return texts;
}

std::vector<std::string> LogCapture::Texts() const {
  std::vector<std::string> texts;
  for (const LogLine& l : Lines()) texts.push_back(l.text);
  return texts;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> hold(mutex_);
  lines_.clear();
}

ChildProcess::ChildProcess(const std::function<int()>& body) {
  pid_ = fork();
  if (pid_ < 0) {
    throw std::runtime_error("fork failed: " + std::string(std::strerror(errno)));
  }
  if (pid_ == 0) {
    int code = 1;
    try {
      code = body();
    } catch (...) {
      code = 1;
    }
    // _exit: the child must not run the parent's atexit handlers or gtest's.
    _exit(code);
  }
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    Wait();
  }
}

int ChildProcess::Wait() {
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Tells the destructor that the pid is spent: a kill after reaping could hit an unrelated
  // process that got the same number.
  reaped_ = true;
  return status;
}

int ChildProcess::ExitCode() {
  const int status = Wait();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The sign keeps signals apart from exit codes: exit 3 gives 3, SIGKILL gives -9, and -1000 lies
  // outside both ranges.
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1000;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

std::string MakeFifo(const TempDir& dir, const std::string& name) {
  std::string path = dir.File(name);
  if (mkfifo(path.c_str(), 0600) != 0) {
    throw std::runtime_error("mkfifo " + path + " failed: " + std::strerror(errno));
  }
  return path;
}

void MakeStaleSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds, so the last zero from address{} stays as
  // terminator.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // Saved here because close may overwrite errno.
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (!bound) throw std::runtime_error("binding " + path + " failed: " + std::strerror(error));
}

int FailuresOnThreads(int threads, int rounds, const std::function<bool()>& check) {
  std::atomic<int> failures{0};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        // The threads share one `check`, so it must bear concurrent calls; the atomic counter
        // loses no failure.
        failures += check() ? 0 : 1;
      }
    });
  }
  for (std::thread& thread : running) {
    thread.join();
  }
  return failures.load();
}

}  // namespace Testing
}  // namespace Ostrel
