// demo and echo: two processes exchanging framed messages over two FIFOs
// through threaded channels, every echo checked byte for byte.
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <Ostrel/IO.h>

#include "Commands.h"
#include "Errors.h"
#include "Progress.h"

extern char** environ;

namespace ostrelio {
namespace {

using Ostrel::byte;
using Ostrel::ioSize;
using namespace Ostrel::Core;

// What must be undone however the demo ends, and by whom it ends first.
struct Cleanup {
  std::string fifos[2];
  std::atomic<pid_t> peer{-1};
  std::atomic<bool> finishing{false};
  std::atomic_flag ending = ATOMIC_FLAG_INIT;
};
Cleanup g_cleanup;

// Ends the process from any thread: stops the peer, removes the FIFOs, prints
// one line. The first caller wins; a second one waits for the exit.
[[noreturn]] void EndDemo(const std::string& line, int code) {
  if (g_cleanup.ending.test_and_set()) {
    for (;;) pause();
  }
  const pid_t peer = g_cleanup.peer.load();
  if (peer > 0) kill(peer, SIGTERM);
  for (const std::string& fifo : g_cleanup.fifos) {
    if (!fifo.empty()) unlink(fifo.c_str());
  }
  std::fprintf(stderr, "ostrelio demo: %s\n", line.c_str());
  _exit(code);
}

// Counts the sizes the data-available handler announces, for the thread that
// then reads and echoes each message.
class Announcements : public IDataAvailableHandler {
 public:
  // Called on the channel's reader thread with the channel locked: only
  // records the size.
  void OnDataAvailable(ioSize size) override {
    std::lock_guard<std::mutex> hold(mutex_);
    sizes_.push_back(size);
  }

  // The size of the message a Read has just started on. The handler runs
  // before any Read of a message can proceed, so it is always there.
  ioSize Take() {
    std::lock_guard<std::mutex> hold(mutex_);
    const ioSize size = sizes_.front();
    sizes_.pop_front();
    return size;
  }

 private:
  std::mutex mutex_;
  std::deque<ioSize> sizes_;
};

// Reads exactly `size` bytes of the current message; false when the channel
// ended first.
bool ReadMessage(IDataChannel& channel, byte* buffer, ioSize size) {
  ioSize got = 0;
  while (got < size) {
    const ioSize n = channel.Read(buffer + got, size - got);
    if (n == 0) return false;
    got += n;
  }
  return true;
}

struct Kind {
  const char* name;
  std::vector<byte> bytes;
  std::vector<double> roundTrips;  // seconds
};

std::vector<Kind> MakeKinds() {
  std::mt19937 random(20261222);
  auto randomBytes = [&](std::size_t n) {
    std::vector<byte> v(n);
    for (byte& b : v) b = static_cast<byte>(random());
    return v;
  };
  std::vector<Kind> kinds;
  kinds.push_back({"1 byte", {'x'}, {}});
  const std::string text = "hello over a named pipe";
  kinds.push_back({"small text", std::vector<byte>(text.begin(), text.end()), {}});
  std::vector<byte> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<byte>(i);
  kinds.push_back({"binary 00..ff", all, {}});
  kinds.push_back({"4 KiB", randomBytes(4096), {}});
  kinds.push_back({"64 KiB", randomBytes(64 * 1024), {}});
  kinds.push_back({"1 MiB", randomBytes(1024 * 1024), {}});
  return kinds;
}

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const std::size_t index = static_cast<std::size_t>(p * (values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

std::string Millis(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", seconds * 1000);
  return text;
}

std::string SelfPath() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) throw Failure("cannot find this program's own path: " + std::string(std::strerror(errno)));
  path[n] = '\0';
  return path;
}

pid_t StartPeer(const std::string& in, const std::string& out, const std::string& logDir, bool verbose) {
  const std::string self = SelfPath();
  std::vector<std::string> args = {"ostrelio", "--log-dir", logDir};
  if (verbose) args.push_back("--verbose");
  for (const char* a : {"echo", "--in"}) args.push_back(a);
  args.push_back(in);
  args.push_back("--out");
  args.push_back(out);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  // The peer starts with the default signal handling, not this process's
  // blocked set, so Ctrl-C reaches it too.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, self.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) throw Failure("cannot start the echo peer: " + std::string(std::strerror(error)));
  return pid;
}

std::string DescribeStatus(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exited with code " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

int RunDemo(unsigned rounds, const std::string& logDir, bool verbose) {
  if (rounds == 0) throw Failure("--rounds must be at least 1");
  // Ctrl-C, SIGTERM and a hang-up are taken by one thread that cleans up;
  // blocked here, before any thread starts, so that every thread inherits it.
  sigset_t stops;
  sigemptyset(&stops);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::thread([stops] {
    int signal = 0;
    sigwait(&stops, &signal);
    EndDemo(std::string("stopped by ") + strsignal(signal) + "; FIFOs removed", 128 + signal);
  }).detach();

  const std::string toPeer = GeneratePipeName();
  const std::string fromPeer = GeneratePipeName();
  for (int i = 0; i < 2; ++i) {
    const std::string& fifo = i == 0 ? toPeer : fromPeer;
    if (mkfifo(fifo.c_str(), 0600) != 0) {
      EndDemo("cannot create the FIFO " + fifo + ": " + std::strerror(errno), 1);
    }
    g_cleanup.fifos[i] = fifo;
  }

  pid_t peer = -1;
  try {
    peer = StartPeer(toPeer, fromPeer, logDir, verbose);
  } catch (const Failure& e) {
    EndDemo(e.what(), 1);
  }
  g_cleanup.peer = peer;
  // The only waiter for the peer: a death before the end is fatal wherever
  // this process is blocked, also inside an open() that would never return.
  // Detached, like the signal thread: either may end the process at any time.
  std::promise<int> peerExit;
  std::future<int> peerStatus = peerExit.get_future();
  std::thread([peer, exit = std::move(peerExit)]() mutable {
    int status = 0;
    while (waitpid(peer, &status, 0) < 0 && errno == EINTR) {
    }
    g_cleanup.peer = -1;
    if (!g_cleanup.finishing) EndDemo("the echo peer died (" + DescribeStatus(status) + "); FIFOs removed", 1);
    exit.set_value(status);
  }).detach();

  std::printf("ostrelio demo: two processes, two FIFOs, a threaded channel on each side\n");
  std::printf("  to the peer    %s\n  from the peer  %s\n  peer pid       %d\n  logs           %s\n\n",
              toPeer.c_str(), fromPeer.c_str(), static_cast<int>(peer), logDir.c_str());
  std::fflush(stdout);

  std::vector<Kind> kinds = MakeKinds();
  std::uint64_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  // A failure here may be the echo of a stop another thread is handling (a
  // FIFO it removed): EndDemo lets the first report win.
  try {
    // The same order as the peer: each open waits for the other end.
    boost::intrusive_ptr<IByteDataOutputEx> output = DataOutputPipe::Create(toPeer, false);
    boost::intrusive_ptr<IByteDataInputEx> input = DataInputPipe::Create(fromPeer, false);
    boost::intrusive_ptr<IDataChannel> channel = CommunicationChannel::Create(input, output, true);

    std::vector<byte> echo;
    for (unsigned round = 0; round < rounds; ++round) {
      for (Kind& kind : kinds) {
        const ioSize size = kind.bytes.size();
        echo.assign(size, 0);
        const auto sent = std::chrono::steady_clock::now();
        if (channel->Write(kind.bytes.data(), size) != size) EndDemo("the echo peer stopped reading", 1);
        if (!ReadMessage(*channel, echo.data(), size)) EndDemo("the echo peer closed the channel", 1);
        kind.roundTrips.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
        if (echo != kind.bytes) {
          EndDemo(std::string("the echo of the ") + kind.name + " message differs from what was sent", 1);
        }
        bytes += size;
      }
    }
    // An empty message is the end marker: it ends the peer's reader, and the
    // peer answers with its own before it exits.
    g_cleanup.finishing = true;
    channel->Write(nullptr, 0);
  } catch (const std::exception& e) {
    EndDemo(Describe(e), 1);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int status = peerStatus.get();
  for (const std::string& fifo : g_cleanup.fifos) unlink(fifo.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw Failure("the echo peer " + DescribeStatus(status));
  }

  std::printf("%-14s %9s %9s %12s %12s %12s\n", "message", "bytes", "echoes", "median RTT", "99th pct RTT",
              "throughput");
  std::vector<double> all;
  for (const Kind& kind : kinds) {
    double total = 0;
    for (double t : kind.roundTrips) total += t;
    all.insert(all.end(), kind.roundTrips.begin(), kind.roundTrips.end());
    std::printf("%-14s %9zu %9zu %12s %12s %10s/s\n", kind.name, kind.bytes.size(), kind.roundTrips.size(),
                Millis(Percentile(kind.roundTrips, 0.5)).c_str(), Millis(Percentile(kind.roundTrips, 0.99)).c_str(),
                FormatBytes(2.0 * kind.bytes.size() * kind.roundTrips.size() / total).c_str());
  }
  std::printf("%-14s %9llu %9zu %12s %12s %10s/s\n", "all", static_cast<unsigned long long>(bytes), all.size(),
              Millis(Percentile(all, 0.5)).c_str(), Millis(Percentile(all, 0.99)).c_str(),
              FormatBytes(2.0 * bytes / seconds).c_str());
  std::printf("\nevery echo identical; end marker sent; FIFOs removed (throughput counts both directions)\n");
  return 0;
}

int RunEcho(const std::string& inFifo, const std::string& outFifo) {
#ifdef __linux__
  // Do not outlive a demo that was killed without a chance to stop us.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
  boost::intrusive_ptr<IByteDataInputEx> input = DataInputPipe::Create(inFifo, false);
  boost::intrusive_ptr<IByteDataOutputEx> output = DataOutputPipe::Create(outFifo, false);
  Announcements announcements;
  boost::intrusive_ptr<IDataChannel> channel = CommunicationChannel::Create(input, output, true);
  channel->SetDataAvailableHandler(&announcements);

  std::vector<byte> message;
  for (;;) {
    byte first = 0;
    // Waits for the next message; 0 once the end marker (or the end of the
    // input) has ended the channel's reader.
    if (channel->Read(&first, 1) == 0) break;
    const ioSize size = announcements.Take();
    message.resize(static_cast<std::size_t>(size));
    message[0] = first;
    if (!ReadMessage(*channel, message.data() + 1, size - 1)) throw Failure("the channel ended inside a message");
    if (channel->Write(message.data(), size) != size) throw Failure("the demo stopped reading");
  }
  channel->SetDataAvailableHandler(nullptr);
  channel->Write(nullptr, 0);
  return 0;
}

}  // namespace ostrelio
