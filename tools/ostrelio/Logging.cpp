#include "Logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <glog/logging.h>

#include "Errors.h"

namespace ostrelio {
namespace {

bool IsAbsolute(const char* value) { return value != nullptr && *value == '/'; }

// Makes `dir`, mode 0700, and its parents when `parents`. A default folder
// must be a real folder of this user, closed to others: the one in the temp
// folder sits where anyone may have made it first. An explicit one is the
// user's choice.
void PrepareDir(const std::string& dir, bool parents, bool ours) {
  std::error_code error;
  const std::filesystem::path path(dir);
  if (parents && path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), error);
  if (error) throw Failure(error.message());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw Failure(std::strerror(errno));
  if (ours) {
    struct stat status;
    if (lstat(dir.c_str(), &status) != 0) throw Failure(std::strerror(errno));
    if (!S_ISDIR(status.st_mode)) throw Failure("not a folder");
    if (status.st_uid != geteuid()) throw Failure("it belongs to user " + std::to_string(status.st_uid));
    if ((status.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) throw Failure(std::strerror(errno));
  }
  if (access(dir.c_str(), W_OK | X_OK) != 0) throw Failure(std::strerror(errno));
}

}  // namespace

std::string DefaultLogDir() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (IsAbsolute(state)) return (std::filesystem::path(state) / "ostrelio").string();
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path base = IsAbsolute(tmp) ? tmp : "/tmp";
  return (base / ("ostrelio-" + std::to_string(geteuid()))).string();
}

LogSetup InitLogging(const char* argv0, const LogOptions& options) {
  LogSetup setup;
  setup.info = options.verbose || !options.dir.empty();
  FLAGS_logtostderr = false;
  FLAGS_stderrthreshold = options.verbose ? google::GLOG_INFO : google::NUM_SEVERITIES;
  FLAGS_minloglevel = setup.info ? google::GLOG_INFO : google::GLOG_WARNING;
  if (!options.noFiles) {
    const bool byDefault = options.dir.empty();
    const std::string dir = byDefault ? DefaultLogDir() : options.dir;
    try {
      PrepareDir(dir, !byDefault || IsAbsolute(std::getenv("XDG_STATE_HOME")), byDefault);
      setup.dir = dir;
      FLAGS_log_dir = dir;
    } catch (const Failure& e) {
      std::fprintf(stderr, "ostrelio: no log files: cannot use the folder %s: %s\n", dir.c_str(), e.what());
    }
  }
  google::InitGoogleLogging(argv0);
  if (setup.dir.empty()) {
    // Else glog would try another folder, or say for each record that it
    // cannot make its file.
    for (int severity = 0; severity < google::NUM_SEVERITIES; ++severity) {
      google::SetLogDestination(static_cast<google::LogSeverity>(severity), "");
    }
  }
  return setup;
}

}  // namespace ostrelio
