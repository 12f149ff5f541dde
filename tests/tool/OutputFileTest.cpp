// recv's output file on its own: its temporary, unnamed or, as where the file
// system has no unnamed files, named; what a killed owner's named temporary
// becomes at the next run; files written in place.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Errors.h"
#include "OutputFile.h"
#include "ToolRunner.h"

namespace {

using namespace Ostrel::Testing;
using ostrelio::OutputFile;
using Temporaries = OutputFile::Temporaries;
namespace fs = std::filesystem;

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void Put(OutputFile& out, const std::string& data) {
  out.Write(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

// Field 22 of /proc/PID/stat: when the process started.
std::string StartOf(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int number = 3; number <= 22; ++number) fields >> field;
  return field;
}

TEST(OutputFile, TheTemporaryTakesThePlaceOnlyAtCommit) {
  struct Case {
    const char* label;
    Temporaries temporaries;
    bool commit;
    bool named;  // the temporary has a name in the folder while written
  };
  const Case cases[] = {
      {"unnamed, committed", Temporaries::kUnnamed, true, false},
      {"unnamed, dropped", Temporaries::kUnnamed, false, false},
      {"named, committed", Temporaries::kNamed, true, true},
      {"named, dropped", Temporaries::kNamed, false, true},
  };
  const std::string data = RandomBytes(200003);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string target = dir.File("target");
    WriteFile(target, "earlier");
    {
      OutputFile out(target, c.temporaries);
      Put(out, data);
      std::vector<std::string> during = {"target"};
      if (c.named) {
        const std::string owner = ".target.part-" + std::to_string(getpid()) + "-" + StartOf(getpid()) + "-";
        ASSERT_EQ(dir.path() + "/" + owner, out.Temporary().substr(0, dir.path().size() + 1 + owner.size()));
        during.push_back(fs::path(out.Temporary()).filename().string());
        EXPECT_EQ(data.size(), fs::file_size(out.Temporary()));
      } else {
        EXPECT_EQ("", out.Temporary());
      }
      std::sort(during.begin(), during.end());
      EXPECT_EQ(during, Entries(dir.path()));
      EXPECT_EQ("earlier", ReadFile(target));
      if (c.commit) {
        out.Finish();
        out.Commit();
      }
    }
    EXPECT_EQ(std::vector<std::string>{"target"}, Entries(dir.path()));
    EXPECT_TRUE(ReadFile(target) == (c.commit ? data : "earlier"));
  }
}

// A forked process that made a named temporary for `target`, wrote into it
// and waits; as `user` unless 0.
class Writer {
 public:
  Writer(const std::string& target, uid_t user) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    child_ = std::make_unique<ChildProcess>([&] {
      if (user != 0 && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)) return 2;
      OutputFile out(target, Temporaries::kNamed);
      Put(out, RandomBytes(100000));
      if (write(ends[1], "x", 1) != 1) return 3;
      pause();
      return 0;
    });
    close(ends[1]);
    pollfd ready = {ends[0], POLLIN, 0};
    char byte;
    const bool wrote = poll(&ready, 1, 60000) == 1 && read(ends[0], &byte, 1) == 1;
    close(ends[0]);
    if (!wrote) throw std::runtime_error("the writer never wrote its temporary");
    const std::string prefix =
        "." + fs::path(target).filename().string() + ".part-" + std::to_string(child_->pid()) + "-";
    for (const std::string& name : Entries(fs::path(target).parent_path().string())) {
      if (name.rfind(prefix, 0) == 0) temporary_ = name;
    }
  }

  void Kill() {
    kill(child_->pid(), SIGKILL);
    child_->Wait();
  }
  // Its temporary's name in the folder.
  const std::string& Temporary() const { return temporary_; }

 private:
  std::unique_ptr<ChildProcess> child_;
  std::string temporary_;
};

TEST(OutputFile, TheNextRunRemovesNamedTemporariesWhoseOwnerHasEnded) {
  if (geteuid() != 0) GTEST_SKIP() << "a temporary of another user needs root";
  TempDir dir;
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  const std::string shared = dir.File("shared");
  ASSERT_EQ(0, mkdir(shared.c_str(), 0700));
  ASSERT_EQ(0, chmod(shared.c_str(), 01777));
  const std::string target = shared + "/film.bin";

  // Each writer's own construction looks at the folder too: the live one
  // first, the fabricated names last.
  Writer live(target, 0);
  Writer killed(target, 0);
  killed.Kill();
  ASSERT_EQ(100000u, fs::file_size(shared + "/" + killed.Temporary()));
  Writer others(target, 65534);
  others.Kill();
  const std::string sameNumber = ".film.bin.part-" + std::to_string(getpid()) + "-" +
                                 std::to_string(std::stoull(StartOf(getpid())) + 1) + "-Ab12Cd";
  WriteFile(shared + "/" + sameNumber, "x");
  const std::string unowned = ".film.bin.part-Ab12Cd";  // no owner in it
  WriteFile(shared + "/" + unowned, "x");
  struct Leftover {
    const char* label;
    std::string name;
    bool removed;
  };
  const Leftover leftovers[] = {
      {"of a process killed", killed.Temporary(), true},
      {"of a process still running", live.Temporary(), false},
      {"of another user", others.Temporary(), false},
      {"of a running process's number, another start", sameNumber, true},
      {"with no owner in its name", unowned, false},
  };
  for (const Leftover& l : leftovers) ASSERT_TRUE(fs::exists(shared + "/" + l.name)) << l.label << ": " << l.name;

  // The next run: the tool itself, into the same folder.
  const std::string source = dir.File("source"), capture = dir.File("capture");
  WriteFile(source, "next");
  WriteFile(capture, "");
  ASSERT_EQ(0, RunTool(dir, {"send", source, "--capture", capture}).code);
  const Finished next = RunTool(dir, {"recv", "--from", capture, "--out", shared + "/other.bin"});
  ASSERT_EQ(0, next.code) << next.err;
  EXPECT_EQ("next", ReadFile(shared + "/other.bin"));
  for (const Leftover& l : leftovers) {
    EXPECT_EQ(!l.removed, fs::exists(shared + "/" + l.name)) << l.label << ": " << l.name;
  }
}

TEST(OutputFile, AFifoIsWrittenInPlace) {
  TempDir dir;
  const std::string fifo = MakeFifo(dir, "fifo"), shared = dir.File("shared");
  ASSERT_EQ(0, mkdir(shared.c_str(), 0700));
  ASSERT_EQ(0, chmod(shared.c_str(), 01777));
  ASSERT_EQ(0, symlink(fifo.c_str(), dir.File("link").c_str()));
  ASSERT_EQ(0, symlink(fifo.c_str(), (shared + "/link").c_str()));
  // The running user's own link and FIFO, in a folder shared or not.
  for (const std::string& path : {fifo, dir.File("link"), shared + "/link"}) {
    SCOPED_TRACE(path);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_LE(0, reader);
    const std::vector<std::string> before = Entries(dir.path());
    {
      OutputFile out(path);
      EXPECT_EQ("", out.Temporary());
      Put(out, "through");
      out.Finish();
      out.Commit();
    }
    char got[16] = {};
    EXPECT_EQ(7, read(reader, got, sizeof got));
    EXPECT_STREQ("through", got);
    EXPECT_EQ(before, Entries(dir.path()));
    close(reader);
  }
}

}  // namespace
