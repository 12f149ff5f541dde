#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrelio {

// SIGINT, SIGTERM and SIGHUP, less any that was ignored when the process
// started (a background job of a non-interactive shell ignores SIGINT): a
// stop signal ignored then stays ignored, as other tools keep it. Blocked,
// an ignored signal would be queued and taken after all.
sigset_t StopSignals();

// The one way a command ends other than by returning: from a thread of its
// own when the wait for a peer or a stalled transfer lasts longer than the
// timeout, and when SIGINT, SIGTERM or SIGHUP arrives, or from any thread
// through EndNow. It removes the registered files, stops the registered child,
// prints one line ("ostrelio <command>: ...") and exits with 1 on a timeout,
// 128 + the signal on a stop, the code given to EndNow. The library's pipe
// open blocks in open(2) and a stalled read in read(2), where nothing else can
// reach them.
//
// Construct it on the main thread before any other thread starts: it blocks
// the stop signals for the process's threads and takes them itself. The
// destructor unblocks them again.
class Watchdog {
 public:
  // `timeoutSeconds` 0: no timeout, stop signals only.
  Watchdog(std::string command, double timeoutSeconds);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // From now on the process waits for `what` ("a reader to open /tmp/f"),
  // named in the line on expiry; the clock starts again.
  void Expect(std::string what);
  // The same wait, in other words (its last obstacle found): the clock runs on.
  void Retell(std::string what);
  // Local work (syncing a file): no expiry until the next Expect.
  void Idle();
  // Bytes moved: the clock starts again. Cheap enough for every piece.
  void Advance() { progress_.fetch_add(1, std::memory_order_relaxed); }

  // A file to remove when the watchdog ends the process (a temporary, a
  // listener's socket file, an empty folder); an empty path is ignored.
  void RemoveAtEnd(const std::string& path);
  // Removes them now, the newest first (so the files of a folder before the
  // folder), as the end does: a normal end that made them.
  void RemoveFilesNow();
  // SIGHUP runs `reload` on the watchdog's thread, with the watchdog's lock
  // held, instead of stopping the process; null makes it stop again. Once
  // this returns, the previous `reload` is not running and never will be.
  void OnHangUp(std::function<void()> reload);
  // Words the line of a stop ends with ("FIFOs removed"), after "; ".
  void SetEndNote(std::string note);
  // A child (the demo's peer) to stop with SIGTERM when the process ends
  // here; -1: none any more.
  void StopAtEnd(pid_t child);
  // Ends the process from any thread, as a timeout does, with `line` and
  // `code`; the first end wins, a later caller waits for the exit.
  [[noreturn]] void EndNow(const std::string& line, int code);
  // As EndNow, without a line, by SIGPIPE: the reader of standard output went.
  [[noreturn]] void EndByBrokenPipe();
  // Runs `make` (the making of a listener's socket file) so that the
  // watchdog never ends the process halfway, and from then on removes the
  // files it returns. When `make` throws, nothing is registered.
  void Make(const std::function<std::vector<std::string>()>& make);
  // Runs `commit` (the rename of a temporary, the removal of a socket file)
  // so that the watchdog never ends the process halfway: either before it,
  // removing `paths`, or after it, leaving them alone from then on.
  void Commit(const std::vector<std::string>& paths, const std::function<void()>& commit);
  void Commit(const std::string& path, const std::function<void()>& commit) {
    Commit(std::vector<std::string>{path}, commit);
  }
  // As Commit, for the step after which the command has succeeded (the
  // rename of a received file): from then on a stop signal no longer ends
  // the process, nor does a timeout, so that its exit code stays 0.
  void Succeed(const std::string& path, const std::function<void()>& commit);

 private:
  void Run();
  // REQUIRES: mutex_ held.
  void RemoveFiles();
  // REQUIRES: mutex_ held; it stays held until the exit.
  [[noreturn]] void End(const std::string& line, int code);

  const std::string command_;
  const std::chrono::nanoseconds timeout_;
  std::function<void()> hangUp_;
  sigset_t stops_;
  sigset_t previous_;
  std::atomic<unsigned long> progress_{0};
  std::mutex mutex_;  // guards everything below, and ending the process
  std::string what_;  // empty: not waiting for a peer
  std::vector<std::string> removals_;
  std::string note_;
  pid_t child_ = -1;
  unsigned long seen_ = 0;
  std::chrono::steady_clock::time_point since_;
  bool stopping_ = false;
  bool succeeded_ = false;  // stop signals and expiry are passed over
  std::thread thread_;
};

}  // namespace ostrelio
