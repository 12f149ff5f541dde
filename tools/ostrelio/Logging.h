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

// Sets glog up. Warnings and errors only, unless --log-dir or --verbose asks
// for the INFO lines too (each pipe system call logs two); --verbose copies
// the log to standard error. The default folder is $XDG_STATE_HOME/ostrelio
// when that is set, else $TMPDIR/ostrelio-<uid> (/tmp without TMPDIR), made
// with mode 0700 and used only when it is a folder of this user. A folder
// that cannot be made or used gives one line on standard error; the command
// goes on without log files.
LogSetup InitLogging(const char* argv0, const LogOptions& options);

// The default folder, as above.
std::string DefaultLogDir();

}  // namespace ostrelio
