// How often one `ostrelio volume` opens the mount table: the built tool run in
// a mount namespace of its own, its table grown to a given size, and its
// system calls traced as a debugger traces them (ptrace). What is counted is
// the tool's own opens of /proc/self/mountinfo, nothing the tool reports.

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PrivateMounts.h"
#include "TestSupport.h"

namespace Ostrel {
namespace Testing {
namespace {

const char kMountTable[] = "/proc/self/mountinfo";

// The child's exit code when it may not be traced.
constexpr int kNoTracing = 78;

struct TracedRun {
  int status = 0;  // the tool's wait status; an exit code of the child's own before it ran
  bool ran = false;
  int tableOpens = 0;
};

std::string Contents(const std::string& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// Up to 63 bytes of the text at `address` in the stopped tracee `who`.
std::string PeekText(pid_t who, std::uint64_t address) {
  std::string text;
  while (text.size() < 63) {
    errno = 0;
    const long word = ::ptrace(PTRACE_PEEKDATA, who, reinterpret_cast<void*>(address + text.size()), nullptr);
    if (errno != 0) {
      break;
    }
    const char* bytes = reinterpret_cast<const char*>(&word);
    for (std::size_t i = 0; i < sizeof word; ++i) {
      if (bytes[i] == '\0') {
        return text;
      }
      text += bytes[i];
    }
  }
  return text;
}

// The path an open call names, or empty for any other call.
std::string OpenedPath(pid_t who, const __ptrace_syscall_info& call) {
  switch (call.entry.nr) {
#ifdef SYS_open
    case SYS_open:
      return PeekText(who, call.entry.args[0]);
#endif
#ifdef SYS_openat2
    case SYS_openat2:
#endif
    case SYS_openat:
      return PeekText(who, call.entry.args[1]);
    default:
      return std::string();
  }
}

// Runs the tool with `args` in a namespace whose table holds at least
// `mounts` entries (tmpfs mounts stacked on `folder`), its output in `out`.
TracedRun RunTraced(const std::vector<std::string>& args, int mounts, const std::string& folder,
                    const std::string& out) {
  std::vector<std::string> words{OSTRELIO_PATH};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(&word[0]);
  }
  argv.push_back(nullptr);

  TracedRun run;
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return run;
  }
  if (child == 0) {
    if (!EnterPrivateMounts() || !GrowMountTable(folder, mounts)) {
      _exit(kNoPrivateMounts);
    }
    const int output = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (output < 0 || ::dup2(output, STDOUT_FILENO) < 0 || ::dup2(output, STDERR_FILENO) < 0) {
      _exit(1);
    }
    // LeakSanitizer refuses to run under a tracer and fails the run.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", (std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0").c_str(), 1);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
      _exit(kNoTracing);
    }
    ::execv(argv[0], argv.data());
    _exit(127);
  }

  // The first stop is the exec's; from there on every system call stops the
  // tool, and any thread it starts, twice.
  for (bool first = true;; first = false) {
    int status = 0;
    const pid_t who = ::waitpid(-1, &status, __WALL);
    if (who < 0) {
      break;  // no tracee left
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (who == child) {
        run.status = status;
      }
      continue;
    }
    if (first) {
      run.ran = true;
      ::ptrace(PTRACE_SETOPTIONS, who, nullptr,
               PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK |
                   PTRACE_O_TRACEVFORK);
    }
    int deliver = 0;
    const int signal = WSTOPSIG(status);
    if (signal == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info call{};
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, who, reinterpret_cast<void*>(sizeof call), &call) > 0 &&
          call.op == PTRACE_SYSCALL_INFO_ENTRY && OpenedPath(who, call) == kMountTable) {
        ++run.tableOpens;
      }
    } else if (signal != SIGTRAP && signal != SIGSTOP) {
      // SIGTRAP: the exec or a new thread or process; SIGSTOP: a new one's first stop.
      deliver = signal;
    }
    ::ptrace(PTRACE_SYSCALL, who, nullptr, deliver);
  }
  return run;
}

// The command finds the device once and asks the rest of it, and a walk of
// the volumes reads the table once, however many mounts it holds. A path that
// standardizing changes is walked once more: the DVD answer is asked of the
// standardized path, which may lie on another volume.
TEST(VolumeCommand, OpensTheMountTableOncePerWalkOfTheVolumes) {
  TempDir dir;
  const std::string folder = dir.File("mounts");
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
  const std::string query = dir.File("query");
  ASSERT_EQ(0, ::mkdir(query.c_str(), 0755));
  const struct {
    const char* label;
    std::vector<std::string> args;
    int mounts;
    int tableOpens;
  } cases[] = {
      {"20 mounts", {"volume", query}, 20, 1},
      {"60 mounts", {"volume", query}, 60, 1},
      {"20 mounts, as JSON", {"volume", "--json", query}, 20, 1},
      {"a path with \"..\"", {"volume", query + "/../query"}, 20, 2},
  };
  for (const auto& c : cases) {
    const TracedRun run = RunTraced(c.args, c.mounts, folder, dir.File("out"));
    if (!run.ran && WIFEXITED(run.status) && WEXITSTATUS(run.status) == kNoPrivateMounts) {
      GTEST_SKIP() << "needs root and a mount namespace of its own";
    }
    if (!run.ran && WIFEXITED(run.status) && WEXITSTATUS(run.status) == kNoTracing) {
      GTEST_SKIP() << "this system does not allow tracing a child";
    }
    ASSERT_TRUE(run.ran) << c.label;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
        << c.label << ": status " << run.status << "\n" << Contents(dir.File("out"));
    EXPECT_EQ(c.tableOpens, run.tableOpens) << c.label;
  }
}

}  // namespace
}  // namespace Testing
}  // namespace Ostrel
