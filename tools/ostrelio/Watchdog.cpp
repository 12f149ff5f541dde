/*
 * Ends the process cleanly on a stop signal, a stalled wait or a call from another thread. Run, on
 * its own thread, takes the blocked signals synchronously and, between them, compares the progress
 * count with the one it last saw. mutex_ guards the shared state and is kept locked by whoever
 * ends the process, so that a step run under it by Make, Commit or Succeed is never cut in half.
 */
#include "Watchdog.h"

#include "Output.h"
#include "Progress.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ostrelio {
namespace {

// Only wakes the watchdog thread for its destruction.
constexpr int kWake = SIGUSR2;

// "%g" drops trailing zeros: 1.5 s gives "1.5" and 30 s gives "30".
std::string Seconds(std::chrono::nanoseconds span) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", std::chrono::duration<double>(span).count());
  return text;
}

}  // namespace

sigset_t StopSignals() {
  // Read once, before any of them is blocked or taken.
  static const sigset_t stops = [] {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction current {};
      if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
      sigaddset(&set, signal);
    }
    return set;
  }();
  return stops;
}

Watchdog::Watchdog(std::string command, double timeoutSeconds)
    : command_(std::move(command)),
      timeout_(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeoutSeconds))),
      since_(std::chrono::steady_clock::now()) {
  stops_ = StopSignals();
  sigset_t blocked = stops_;
  sigaddset(&blocked, kWake);
  // Blocked before the thread starts, so that it inherits the mask: sigwaitinfo and sigtimedwait
  // need their signals blocked, or the default action would end the process.
  pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
  thread_ = std::thread(&Watchdog::Run, this);
}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  // Not lost if Run is not waiting yet: the blocked signal stays pending until it does.
  pthread_kill(thread_.native_handle(), kWake);
  thread_.join();
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void Watchdog::Expect(std::string what) {
  std::lock_guard<std::mutex> hold(mutex_);
  what_ = std::move(what);
  seen_ = progress_.load(std::memory_order_relaxed);
  since_ = std::chrono::steady_clock::now();
}

// Does nothing after Idle, when there is no wait to reword; since_ is left alone.
void Watchdog::Retell(std::string what) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!what_.empty()) what_ = std::move(what);
}

void Watchdog::Idle() {
  std::lock_guard<std::mutex> hold(mutex_);
  what_.clear();
}

void Watchdog::RemoveAtEnd(const std::string& path) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!path.empty()) removals_.push_back(path);
}

void Watchdog::RemoveFilesNow() {
  std::lock_guard<std::mutex> hold(mutex_);
  RemoveFiles();
  removals_.clear();
}

void Watchdog::SetEndNote(std::string note) {
  std::lock_guard<std::mutex> hold(mutex_);
  note_ = std::move(note);
}

void Watchdog::OnHangUp(std::function<void()> reload) {
  // Declared before the lock, so that the old function is destroyed after the lock is released.
  std::function<void()> previous;
  std::lock_guard<std::mutex> hold(mutex_);
  previous.swap(hangUp_);
  hangUp_ = std::move(reload);
}

void Watchdog::StopAtEnd(pid_t child) {
  std::lock_guard<std::mutex> hold(mutex_);
  child_ = child;
}

void Watchdog::EndNow(const std::string& line, int code) {
  mutex_.lock();  // held until the exit: a second end waits for it
  End(line, code);
}

void Watchdog::EndByBrokenPipe() {
  mutex_.lock();
  if (child_ > 0) kill(child_, SIGTERM);
  RemoveFiles();
  ostrelio::EndByBrokenPipe();
}

// `make` runs with mutex_ held, as do `commit` and the hang-up function: none of them may call a
// method here that locks it, EndNow included, or the thread deadlocks. Advance takes no lock.
void Watchdog::Make(const std::function<std::vector<std::string>()>& make) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (std::string& path : make()) {
    if (!path.empty()) removals_.push_back(std::move(path));
  }
}

void Watchdog::Commit(const std::vector<std::string>& paths, const std::function<void()>& commit) {
  std::lock_guard<std::mutex> hold(mutex_);
  // If this throws, the paths stay registered and are still removed at the end.
  commit();
  for (const std::string& path : paths) {
    removals_.erase(std::remove(removals_.begin(), removals_.end(), path), removals_.end());
  }
}

void Watchdog::Succeed(const std::string& path, const std::function<void()>& commit) {
  std::lock_guard<std::mutex> hold(mutex_);
  commit();
  removals_.erase(std::remove(removals_.begin(), removals_.end(), path), removals_.end());
  // Set only once `commit` has returned. Run then passes over SIGHUP reloads too, but EndNow still
  // ends the process.
  succeeded_ = true;
}

void Watchdog::Run() {
  sigset_t waited = stops_;
  sigaddset(&waited, kWake);
  // A quarter of the timeout, so that expiry comes at most that late.
  const auto tick = std::min<std::chrono::nanoseconds>(timeout_ / 4, std::chrono::milliseconds(100));
  struct timespec wait;
  wait.tv_sec = static_cast<time_t>(tick.count() / 1000000000);
  wait.tv_nsec = static_cast<long>(tick.count() % 1000000000);
  for (;;) {
    const int signal = timeout_.count() > 0 ? sigtimedwait(&waited, nullptr, &wait) : sigwaitinfo(&waited, nullptr);
    // EAGAIN only means that the tick ran out: `signal` is then -1, and the loop goes on to the
    // expiry check.
    if (signal < 0 && errno != EAGAIN) continue;  // EINTR
    std::unique_lock<std::mutex> hold(mutex_);
    if (stopping_) return;
    // What is left (the reply) is short, and the outcome stands.
    if (succeeded_) continue;
    if (signal == SIGHUP && hangUp_) {
      hangUp_();
      continue;  // a reload is no progress, and no stall either
    }
    if (signal > 0 && signal != kWake) {
      // SIGTERM, 15, gives exit code 143.
      End(std::string("stopped by ") + strsignal(signal), 128 + signal);
    }
    if (what_.empty()) continue;
    const unsigned long progress = progress_.load(std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now();
    // Any change in the count restarts the clock, however little was moved.
    if (progress != seen_) {
      seen_ = progress;
      since_ = now;
    } else if (now - since_ >= timeout_) {
      End("timed out after " + Seconds(timeout_) + " s waiting for " + what_, 1);
    }
  }
}

void Watchdog::RemoveFiles() {
  // The newest first: the files a folder holds before the folder.
  for (auto path = removals_.rbegin(); path != removals_.rend(); ++path) {
    // Linux answers EISDIR when unlink meets a folder. rmdir removes only an empty one, so a
    // folder with other files in it stays.
    if (unlink(path->c_str()) != 0 && errno == EISDIR) rmdir(path->c_str());
  }
}

void Watchdog::End(const std::string& line, int code) {
  // The test matters: kill with -1 would signal every process it may reach.
  if (child_ > 0) kill(child_, SIGTERM);
  RemoveFiles();
  // write(2), not stdio: the main thread may hold a stream's lock. Not glued
  // to the end of a progress line.
  const std::string text = std::string(ProgressLineOpen() ? "\n" : "") + "ostrelio " + command_ + ": " + line +
                           (note_.empty() ? "" : "; " + note_) + "\n";
  if (write(STDERR_FILENO, text.data(), text.size()) < 0) {
    // Nothing left to tell anyone.
  }
  // Runs no destructors or exit handlers, which could wait on threads that are still blocked.
  _exit(code);
}

}  // namespace ostrelio
