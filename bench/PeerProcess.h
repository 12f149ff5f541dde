#pragma once

// The second process of a two-process benchmark, and the CPU time that both
// processes spend on it. Wall-clock rates alone hide a side that buys its
// speed by keeping a core busy.

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <glog/logging.h>

namespace Ostrel {
namespace Bench {

// User and system CPU seconds of RUSAGE_SELF (every thread, ended ones too)
// or RUSAGE_CHILDREN (every child reaped so far).
inline double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Pins this process to the cores listed in OSTREL_BENCH_PEER_CPUS ("13,14"),
// when it is set: bench/ratios gives the peer cores of its own that way,
// where taskset would pin both processes alike.
inline void PinToPeerCores() {
  const char* list = std::getenv("OSTREL_BENCH_PEER_CPUS");
  if (list == nullptr || *list == '\0') return;
  cpu_set_t cores;
  CPU_ZERO(&cores);
  std::istringstream items(list);
  for (std::string item; std::getline(items, item, ',');) CPU_SET(std::stoi(item), &cores);
  if (sched_setaffinity(0, sizeof cores, &cores) != 0) std::abort();
}

// Forks a process that runs `body` and exits. Make it before any thread of
// this process starts: the child copies only the forking thread.
class PeerProcess {
 public:
  explicit PeerProcess(const std::function<void()>& body) : pid_(fork()) {
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      PinToPeerCores();
      signal(SIGPIPE, SIG_IGN);
      FLAGS_minloglevel = google::GLOG_FATAL;  // its broken pipe at the end is expected
      body();
      _exit(0);
    }
  }
  ~PeerProcess() { Wait(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Ends a peer that has no other way to learn that it is done.
  void Stop() {
    Kill();
    Wait();
  }

  // Sends SIGKILL and returns at once, so that a caller can time how soon
  // the other end notices; Wait reaps it.
  void Kill() {
    if (pid_ > 0) kill(pid_, SIGKILL);
  }

  // Waits until the peer has ended; then its CPU time is in RUSAGE_CHILDREN.
  void Wait() {
    if (pid_ <= 0) return;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
  }

 private:
  pid_t pid_;
};

// Made before the peer, reports the CPU time of this process and the peer
// from then on as the counter "cpu_per_iteration", in seconds per iteration.
class CpuMeter {
 public:
  CpuMeter() : self_(CpuSeconds(RUSAGE_SELF)), children_(CpuSeconds(RUSAGE_CHILDREN)) {}

  // Waits for `peer` first: a peer still running has not been counted.
  void Report(benchmark::State& state, PeerProcess& peer) const {
    peer.Wait();
    const double spent = CpuSeconds(RUSAGE_SELF) - self_ + CpuSeconds(RUSAGE_CHILDREN) - children_;
    state.counters["cpu_per_iteration"] = benchmark::Counter(spent, benchmark::Counter::kAvgIterations);
  }

 private:
  const double self_;
  const double children_;
};

}  // namespace Bench
}  // namespace Ostrel
