#include "NetNamespace.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace Ostrel {
namespace Testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// PATH, then the sbin folders where ip and nft live and which a user's PATH
// may lack.
std::string FindProgram(const std::string& name) {
  const char* path = getenv("PATH");
  std::string folders = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream list(folders);
  for (std::string folder; std::getline(list, folder, ':');) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw NetUnavailable(name + " is not installed (scripts/install-deps installs it)");
}

std::string Join(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& arg : argv) text += (text.empty() ? "" : " ") + arg;
  return text;
}

// argv as execv takes it, built before fork: a child of a process with
// threads must not allocate.
struct Exec {
  explicit Exec(const std::vector<std::string>& argv) : path(FindProgram(argv.at(0))), args(argv) {
    for (std::string& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
  }
  std::string path;
  std::vector<std::string> args;
  std::vector<char*> pointers;
};

// In a forked child: enters `netns`, puts the three descriptors in place,
// closes every other one (no socket of the test may outlive it in a program)
// and execs. Only async-signal-safe calls.
[[noreturn]] void ExecInChild(const Exec& exec, int netns, int in, int out, int err) {
  if (netns >= 0 && setns(netns, CLONE_NEWNET) != 0) _exit(126);
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
  close_range(3, ~0U, 0);
  execv(exec.path.c_str(), exec.pointers.data());
  _exit(127);
}

// For a program that must die with the thread that started it.
bool DieWithParent(pid_t parent) { return prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == parent; }

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1000;
}

// Polls `done` every 20 ms for up to `limit`; throws naming `what` when it
// never holds.
void WaitUntil(const std::function<bool()>& done, const std::string& what,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const Clock::time_point end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) throw std::runtime_error("timed out waiting for " + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int RunProgram(const std::vector<std::string>& argv, int netns, std::string* output, std::chrono::seconds limit) {
  const Exec exec(argv);
  int pipe[2];
  if (pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error(ErrnoText("pipe2"));
  const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = fork();
  if (pid == 0) ExecInChild(exec, netns, nothing, pipe[1], pipe[1]);
  const int forkError = errno;
  close(pipe[1]);
  close(nothing);
  if (pid < 0) {
    close(pipe[0]);
    throw std::runtime_error("fork: " + std::string(std::strerror(forkError)));
  }

  std::string text;
  const Clock::time_point end = Clock::now() + limit;
  bool late = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) {
      late = true;
      break;
    }
    pollfd ready{pipe[0], POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) continue;
    char buffer[4096];
    const ssize_t count = read(pipe[0], buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  close(pipe[0]);
  if (late) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output != nullptr) *output = text;
  if (late) throw std::runtime_error("'" + Join(argv) + "' ran longer than its limit; it said: " + text);
  return ExitCodeOf(status);
}

NetNamespace::NetNamespace() {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error(ErrnoText("pipe2"));
  const pid_t parent = getpid();
  holder_ = std::make_unique<ChildProcess>([&] {
    int error = DieWithParent(parent) ? 0 : ECHILD;
    if (error == 0 && unshare(CLONE_NEWNET) != 0) error = errno;
    (void)!write(ready[1], &error, sizeof error);
    if (error != 0) return 1;
    close_range(0, ~0U, 0);
    for (;;) pause();
  });
  close(ready[1]);
  int error = 0;
  ssize_t count;
  while ((count = read(ready[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  if (count != static_cast<ssize_t>(sizeof error)) throw std::runtime_error("the namespace's holder died");
  if (error != 0) {
    throw NetUnavailable("the kernel refuses a network namespace (" + std::string(std::strerror(error)) +
                         "): the host tests need root or CAP_NET_ADMIN");
  }
  const std::string path = "/proc/" + std::to_string(holder_->pid()) + "/ns/net";
  descriptor_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor_ < 0) throw std::runtime_error(ErrnoText("open " + path));
  Run({"ip", "link", "set", "lo", "up"});
}

NetNamespace::~NetNamespace() {
  if (descriptor_ >= 0) close(descriptor_);
}

std::string NetNamespace::Output(const std::vector<std::string>& argv) const {
  std::string output;
  const int code = RunProgram(argv, descriptor_, &output);
  if (code != 0) {
    throw std::runtime_error("'" + Join(argv) + "' exited with " + std::to_string(code) + ": " + output);
  }
  return output;
}

void NetNamespace::Run(const std::vector<std::string>& argv) const { Output(argv); }

void NetNamespace::Enter() const {
  if (setns(descriptor_, CLONE_NEWNET) != 0) throw std::runtime_error(ErrnoText("setns"));
}

InsideNamespace::InsideNamespace(const NetNamespace& ns) {
  previous_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (previous_ < 0) throw std::runtime_error(ErrnoText("open /proc/thread-self/ns/net"));
  if (setns(ns.descriptor(), CLONE_NEWNET) != 0) {
    const std::string text = ErrnoText("setns");
    close(previous_);
    throw std::runtime_error(text);
  }
}

InsideNamespace::~InsideNamespace() {
  // Staying in the test's namespace would send later tests' traffic there.
  if (setns(previous_, CLONE_NEWNET) != 0) abort();
  close(previous_);
}

BackgroundProgram::BackgroundProgram(const NetNamespace& ns, const std::vector<std::string>& argv,
                                     const std::string& log)
    : log_(log) {
  const Exec exec(argv);
  int input[2];
  if (pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error(ErrnoText("pipe2"));
  const int logFile = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (logFile < 0) {
    close(input[0]);
    close(input[1]);
    throw std::runtime_error(ErrnoText("open " + log));
  }
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    if (!DieWithParent(parent)) _exit(126);
    ExecInChild(exec, ns.descriptor(), input[0], logFile, logFile);
  }
  const int forkError = errno;
  close(input[0]);
  close(logFile);
  if (pid_ < 0) {
    close(input[1]);
    throw std::runtime_error("fork: " + std::string(std::strerror(forkError)));
  }
  input_ = input[1];
}

BackgroundProgram::~BackgroundProgram() {
  if (Running()) {
    kill(pid_, SIGTERM);
    const Clock::time_point end = Clock::now() + std::chrono::seconds(1);
    while (Running() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!reaped_) {
      kill(pid_, SIGKILL);
      int status;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  close(input_);
}

bool BackgroundProgram::Running() {
  if (reaped_) return false;
  int status;
  if (waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

std::string BackgroundProgram::Log() const {
  std::ifstream file(log_);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::unique_ptr<HostPair> HostPair::Veth() {
  std::unique_ptr<HostPair> pair(new HostPair);
  pair->first_.Run({"ip", "link", "add", kInterface, "type", "veth", "peer", "name", kInterface, "netns",
                    std::to_string(pair->second_.holder())});
  pair->Configure();
  return pair;
}

std::unique_ptr<HostPair> HostPair::Delayed(std::chrono::milliseconds oneWay) {
  // Checked first, so that a machine without them skips before forking.
  FindProgram("vde_switch");
  FindProgram("wirefilter");
  std::unique_ptr<HostPair> pair(new HostPair);
  pair->dir_ = std::make_unique<TempDir>();
  const std::string hub = pair->dir_->File("hub");
  auto start = [&](const NetNamespace& ns, const std::vector<std::string>& argv, const std::string& name) {
    pair->programs_.push_back(std::make_unique<BackgroundProgram>(ns, argv, pair->dir_->File(name + ".log")));
    return pair->programs_.back().get();
  };
  auto waitFor = [&](BackgroundProgram* program, const std::function<bool()>& done, const std::string& what) {
    WaitUntil(
        [&] {
          if (!program->Running()) throw std::runtime_error(what + ": the program ended: " + program->Log());
          return done();
        },
        what);
  };
  auto hasInterface = [](const NetNamespace& ns) {
    return [&ns] { return RunProgram({"ip", "link", "show", "dev", kInterface}, ns.descriptor(), nullptr) == 0; };
  };

  BackgroundProgram* hubProgram =
      start(pair->first_, {"vde_switch", "--hub", "--tap", kInterface, "--sock", hub}, "hub");
  struct stat info;
  const std::string control = hub + "/ctl";
  waitFor(
      hubProgram, [&] { return stat(control.c_str(), &info) == 0; }, "the hub's socket");
  waitFor(hubProgram, hasInterface(pair->first_), "the hub's tap");
  BackgroundProgram* filter =
      start(pair->second_, {"wirefilter", "-v", hub + ":tap://" + kInterface, "-d", std::to_string(oneWay.count())},
            "wirefilter");
  waitFor(filter, hasInterface(pair->second_), "the wirefilter's tap");
  pair->Configure();
  return pair;
}

HostPair::~HostPair() = default;

void HostPair::Configure() {
  const std::pair<const NetNamespace*, std::string> ends[] = {{&first_, firstAddress()}, {&second_, secondAddress()}};
  for (const auto& end : ends) {
    end.first->Run({"ip", "address", "add", end.second + "/30", "dev", kInterface});
    end.first->Run({"ip", "link", "set", kInterface, "up"});
  }
  for (const auto& end : ends) {
    WaitUntil(
        [&] {
          return end.first->Output({"ip", "-o", "link", "show", "dev", kInterface}).find("LOWER_UP") !=
                 std::string::npos;
        },
        "the link to carry");
  }
}

std::vector<pid_t> HostPair::Processes() const {
  std::vector<pid_t> pids{first_.holder(), second_.holder()};
  for (const auto& program : programs_) pids.push_back(program->pid());
  return pids;
}

std::vector<LinkKind> LinkKinds() {
  return {{"Veth", [] { return HostPair::Veth(); }},
          {"Delayed20ms", [] { return HostPair::Delayed(std::chrono::milliseconds(20)); }}};
}

void PrintTo(const LinkKind& kind, std::ostream* out) { *out << kind.name; }

std::string LinkKindName(const ::testing::TestParamInfo<LinkKind>& info) { return info.param.name; }

namespace {
const char kPartitionTable[] = "ostrel_partition";
}  // namespace

Partition::Partition(const NetNamespace& ns, const std::string& a, const std::string& b) : ns_(ns) {
  const std::string drops = "ip saddr " + a + " ip daddr " + b + " drop; ip saddr " + b + " ip daddr " + a + " drop; ";
  ns_.Run({"nft", std::string("table inet ") + kPartitionTable + " { " +
                      "chain in { type filter hook input priority 0; policy accept; " + drops + "}; " +
                      "chain out { type filter hook output priority 0; policy accept; " + drops + "}; }"});
}

Partition::~Partition() {
  try {
    RunProgram({"nft", "delete", "table", "inet", kPartitionTable}, ns_.descriptor(), nullptr);
  } catch (...) {
    // The table goes with the namespace in any case.
  }
}

}  // namespace Testing
}  // namespace Ostrel
