#pragma once

#include <string>

namespace ostrelio {

struct LogOptions {
  std::string dir;  // --log-dir; empty: the default folder
  bool verbose = false;
  bool noFiles = false;  // the demo's peer, when the demo has already said why
};

// What InitLogging settled on.
struct LogSetup {
  std::string dir;  // the folder of the log files; empty: no files
  bool info = false;  // INFO lines too, not only warnings and errors
};

// Sets glog up for `command` ("ostrelio send"). Warnings and errors go to
// standard error, one line each ("ostrelio send: ..."), once the command has
// succeeded (FlushLogLines); a failure's own line says what failed. Nothing
// is written to disk. --log-dir DIR writes the whole log, INFO lines too (each
// pipe system call logs two), into one file a run in DIR (made with its
// parents, mode 0700), and keeps the newest kKeptLogFiles of them there;
// --verbose copies every line, in glog's form, to standard error. A folder
// that cannot be made or used gives one line on standard error; the command
// goes on without a log file.
LogSetup InitLogging(const char* argv0, const std::string& command, const LogOptions& options);

// Writes the warnings and errors held for standard error; for a command
// that succeeded.
void FlushLogLines();

// How many of its log files a --log-dir folder keeps, the newest.
constexpr int kKeptLogFiles = 20;

// While one lives, warnings and errors reach standard error no more (they
// still reach a --log-dir file): for a step that retries what fails, whose
// caller reports the last failure once.
class QuietLog {
 public:
  QuietLog();
  ~QuietLog();
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;
};

}  // namespace ostrelio
