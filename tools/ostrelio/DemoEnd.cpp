// How the demo ends: by a stop signal, by the death of its peer, by a failure
// on any thread, or normally; the paths it made are removed in each case.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Demo.h"
#include "Watchdog.h"
#include "Output.h"

namespace ostrelio {
namespace demo {
namespace {

struct Cleanup {
  std::vector<std::string> paths;  // removed in order: files before their folder
  std::string removed;
  std::atomic<pid_t> peer{-1};
  std::atomic<bool> finishing{false};
  std::atomic_flag ending = ATOMIC_FLAG_INIT;
};
Cleanup g_cleanup;

// Stops the peer and removes the paths, once; a second caller waits for the
// first one's exit.
void Undo() {
  if (g_cleanup.ending.test_and_set()) {
    for (;;) pause();
  }
  const pid_t peer = g_cleanup.peer.load();
  if (peer > 0) kill(peer, SIGTERM);
  RemoveLeftovers();
}

}  // namespace

void RemoveAtEnd(std::vector<std::string> paths, std::string removed) {
  g_cleanup.paths = std::move(paths);
  g_cleanup.removed = std::move(removed);
}

std::string RemovedNote() { return g_cleanup.removed.empty() ? "" : "; " + g_cleanup.removed; }

void RemoveLeftovers() {
  for (const std::string& path : g_cleanup.paths) {
    if (unlink(path.c_str()) != 0 && errno == EISDIR) rmdir(path.c_str());
  }
}

void BlockStops() {
  const sigset_t stops = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

void StartStopWatcher() {
  std::thread([] {
    const sigset_t stops = StopSignals();
    int signal = 0;
    sigwait(&stops, &signal);
    EndDemo(std::string("stopped by ") + strsignal(signal) + RemovedNote(), 128 + signal);
  }).detach();
}

void EndDemo(const std::string& line, int code) {
  Undo();
  std::fprintf(stderr, "ostrelio demo: %s\n", line.c_str());
  _exit(code);
}

void EndDemoQuietly() {
  Undo();
  EndByBrokenPipe();
}

std::future<int> WatchPeer(pid_t peer) {
  g_cleanup.peer = peer;
  std::promise<int> exit;
  std::future<int> status = exit.get_future();
  std::thread([peer, exit = std::move(exit)]() mutable {
    int status = 0;
    while (waitpid(peer, &status, 0) < 0 && errno == EINTR) {
    }
    g_cleanup.peer = -1;
    if (!g_cleanup.finishing) EndDemo("the echo peer died (" + DescribeStatus(status) + ")" + RemovedNote(), 1);
    exit.set_value(status);
  }).detach();
  return status;
}

void FinishingNow() { g_cleanup.finishing = true; }

std::string DescribeStatus(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exited with code " + std::to_string(WEXITSTATUS(status));
}

}  // namespace demo
}  // namespace ostrelio
