#include "Logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "Errors.h"

namespace ostrelio {
namespace {

// Makes `dir` (the user's choice, --log-dir), mode 0700, and its parents.
void PrepareDir(const std::string& dir) {
  std::error_code error;
  const std::filesystem::path path(dir);
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), error);
  if (error) throw Failure(error.message());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw Failure(std::strerror(errno));
  if (access(dir.c_str(), W_OK | X_OK) != 0) throw Failure(std::strerror(errno));
}

std::atomic<int> quiet{0};

// Warnings and errors for standard error, one line each, in the tool's own
// form, held until the command ends: when it fails, its one line says what
// failed (the library's lines before it tell the same story in its words);
// when it succeeds, they follow its output. At most kHeld are held; the
// rest are counted.
class StandardErrorSink : public google::LogSink {
 public:
  explicit StandardErrorSink(std::string command) : prefix_(std::move(command) + ": ") {}

  void send(google::LogSeverity severity, const char* /*full_filename*/, const char* /*base_filename*/,
            int /*line*/, const google::LogMessageTime& /*time*/, const char* message,
            std::size_t length) override {
    if (severity < google::GLOG_WARNING || quiet.load(std::memory_order_relaxed) > 0) return;
    std::lock_guard<std::mutex> hold(mutex_);
    if (lines_.size() == kHeld) {
      ++dropped_;
      return;
    }
    lines_.push_back(prefix_ + std::string(message, length) + "\n");
  }

  void Flush() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (dropped_ > 0) lines_.push_back(prefix_ + std::to_string(dropped_) + " more warnings; --log-dir keeps all\n");
    std::string text;
    for (const std::string& line : lines_) text += line;
    lines_.clear();
    dropped_ = 0;
    if (!text.empty() && write(STDERR_FILENO, text.data(), text.size()) < 0) {
      // Nowhere else to say it.
    }
  }

 private:
  static constexpr std::size_t kHeld = 20;
  const std::string prefix_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::size_t dropped_ = 0;
};

StandardErrorSink* sink = nullptr;

// Removes all but the newest `keep` files of this program's logs in `dir`.
void KeepNewest(const std::string& dir, const std::string& base, int keep) {
  std::error_code error;
  std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> logs;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    std::error_code unread;
    if (name.rfind(base + ".", 0) == 0 && entry.is_regular_file(unread) && !entry.is_symlink(unread)) {
      logs.emplace_back(entry.last_write_time(unread), entry.path());
    }
  }
  if (static_cast<int>(logs.size()) <= keep) return;
  std::sort(logs.begin(), logs.end());
  for (std::size_t i = 0; i + keep < logs.size(); ++i) std::filesystem::remove(logs[i].second, error);
}

}  // namespace

void FlushLogLines() {
  if (sink != nullptr) sink->Flush();
}

QuietLog::QuietLog() { quiet.fetch_add(1, std::memory_order_relaxed); }
QuietLog::~QuietLog() { quiet.fetch_sub(1, std::memory_order_relaxed); }

LogSetup InitLogging(const char* argv0, const std::string& command, const LogOptions& options) {
  LogSetup setup;
  setup.info = options.verbose || !options.dir.empty();
  FLAGS_logtostderr = false;
  FLAGS_stderrthreshold = options.verbose ? google::GLOG_INFO : google::NUM_SEVERITIES;
  FLAGS_minloglevel = setup.info ? google::GLOG_INFO : google::GLOG_WARNING;
  if (!options.noFiles && !options.dir.empty()) {
    try {
      PrepareDir(options.dir);
      setup.dir = options.dir;
      FLAGS_log_dir = options.dir;
    } catch (const Failure& e) {
      std::fprintf(stderr, "%s: no log file: cannot use the folder %s: %s\n", command.c_str(), options.dir.c_str(),
                   e.what());
    }
  }
  google::InitGoogleLogging(argv0);
  // One file a run, the INFO one, which holds every severity; no links.
  for (int severity = 0; severity < google::NUM_SEVERITIES; ++severity) {
    const bool file = severity == google::GLOG_INFO && !setup.dir.empty();
    google::SetLogDestination(static_cast<google::LogSeverity>(severity),
                              file ? (setup.dir + "/" + google::ProgramInvocationShortName() + ".").c_str() : "");
    google::SetLogSymlink(static_cast<google::LogSeverity>(severity), "");
  }
  if (!setup.dir.empty()) KeepNewest(setup.dir, google::ProgramInvocationShortName(), kKeptLogFiles - 1);
  // With --verbose glog's own copy on standard error says it all.
  if (!options.verbose && sink == nullptr) {
    sink = new StandardErrorSink(command);
    google::AddLogSink(sink);
  }
  return setup;
}

}  // namespace ostrelio
