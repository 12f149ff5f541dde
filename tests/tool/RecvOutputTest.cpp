// recv's output file end to end, as root: what another user planted in a
// shared folder (files, modes, symbolic links, FIFOs) and what a recv killed
// with SIGKILL leaves behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ToolRunner.h"

namespace {

using namespace Ostrel::Testing;
namespace fs = std::filesystem;

constexpr uid_t kRoot = 0;
constexpr uid_t kNobody = 65534;
const std::string kVictim = "victim\n";
const std::string kPlanted = "planted\n";

std::string Replaced(std::string text, const std::string& dir) {
  for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

// The names in `folder`, sorted.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct stat Lstat(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) throw std::runtime_error("lstat " + path + " failed");
  return status;
}

enum class Kind { kFile, kLink, kFifo, kFolder };

// An entry made before recv runs, then given to its owner.
struct Planted {
  const char* path;  // under the test's folder
  Kind kind;
  uid_t owner;
  mode_t mode;               // of a file, a FIFO or a folder
  const char* to = nullptr;  // a link's target, "{dir}" for the test's folder
};

void Plant(const std::string& dir, const Planted& p) {
  const std::string path = dir + "/" + p.path;
  int made = -1;
  switch (p.kind) {
    case Kind::kFile:
      WriteFile(path, kPlanted);
      made = 0;
      break;
    case Kind::kLink:
      made = symlink(Replaced(p.to, dir).c_str(), path.c_str());
      break;
    case Kind::kFifo:
      made = mkfifo(path.c_str(), 0600);
      break;
    case Kind::kFolder:
      made = mkdir(path.c_str(), 0700);
      break;
  }
  // chown clears the set-ID bits: the mode comes after it.
  if (made != 0 || lchown(path.c_str(), p.owner, p.owner) != 0 ||
      (p.kind != Kind::kLink && chmod(path.c_str(), p.mode) != 0)) {
    throw std::runtime_error("cannot plant " + path);
  }
}

// Whether the process `pid` has ended (and waits to be reaped).
bool Ended(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(')');
  return end == std::string::npos || stat.compare(end, 3, ") Z") == 0;
}

// The exit code; a run that blocks (writing into a FIFO nobody reads) is
// killed after a bound.
int WaitBounded(Tool& tool) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!Ended(tool.pid()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(tool.pid(), SIGKILL);
  return tool.Wait();
}

// `--out` in folders of three kinds, each row on a fresh layout:
//   pub      root's, mode 1777: shared
//   nobodys  nobody's, mode 1777: shared, nobody owns the folder
//   private  root's, mode 0755
// and root's victim/important.conf (mode 0640) outside them.
TEST(RecvOutput, WhatAnotherUserPlantedInASharedFolderIsNeitherFollowedNorReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "planting files of another user needs root";
  const mode_t previousMask = umask(022);  // the default mode is then 0644
  struct Case {
    const char* label;
    std::vector<Planted> planted;
    const char* out;     // --out, under the test's folder
    uid_t runner;        // recv runs as
    int code;            // recv's exit code
    uid_t owner;         // what lstat(--out) finds then
    mode_t mode;         // its mode & 07777
    bool victimChanged;  // victim/important.conf got the data
    const char* refusal;  // the line on standard error after "ostrelio recv: "
  };
  const Case cases[] = {
      {"nothing there", {}, "pub/tool.bin", kRoot, 0, kRoot, 0644, false, ""},
      {"nobody's 4755 file", {{"pub/tool.bin", Kind::kFile, kNobody, 04755}}, "pub/tool.bin", kRoot, 1, kNobody,
       04755, false,
       "refusing to write {dir}/pub/tool.bin: it is a file of user 65534 in the shared folder {dir}/pub"},
      {"nobody's 6777 file", {{"pub/tool.bin", Kind::kFile, kNobody, 06777}}, "pub/tool.bin", kRoot, 1, kNobody,
       06777, false,
       "refusing to write {dir}/pub/tool.bin: it is a file of user 65534 in the shared folder {dir}/pub"},
      {"nobody's 0666 file", {{"pub/tool.bin", Kind::kFile, kNobody, 0666}}, "pub/tool.bin", kRoot, 1, kNobody, 0666,
       false, "refusing to write {dir}/pub/tool.bin: it is a file of user 65534 in the shared folder {dir}/pub"},
      {"nobody's 0600 file", {{"pub/tool.bin", Kind::kFile, kNobody, 0600}}, "pub/tool.bin", kRoot, 1, kNobody, 0600,
       false, "refusing to write {dir}/pub/tool.bin: it is a file of user 65534 in the shared folder {dir}/pub"},
      {"nobody's FIFO", {{"pub/pipe", Kind::kFifo, kNobody, 0666}}, "pub/pipe", kRoot, 1, kNobody, 0666, false,
       "refusing to write {dir}/pub/pipe: it is a FIFO of user 65534 in the shared folder {dir}/pub"},
      {"nobody's link to the victim",
       {{"pub/film.bin", Kind::kLink, kNobody, 0, "{dir}/victim/important.conf"}}, "pub/film.bin", kRoot, 1, kNobody,
       0777, false,
       "refusing to write {dir}/pub/film.bin: it is a symbolic link of user 65534 in the shared folder {dir}/pub"},
      {"nobody's link to the victim's folder, on the way", {{"pub/etc", Kind::kLink, kNobody, 0, "{dir}/victim"}},
       "pub/etc/important.conf", kRoot, 1, kRoot, 0640, false,
       "refusing to write {dir}/pub/etc/important.conf: it leads to {dir}/pub/etc, a symbolic link of user 65534 in "
       "the shared folder {dir}/pub"},
      {"root's link to nobody's link to the victim",
       {{"pub/nobody.lnk", Kind::kLink, kNobody, 0, "{dir}/victim/important.conf"},
        {"pub/film.bin", Kind::kLink, kRoot, 0, "nobody.lnk"}},
       "pub/film.bin", kRoot, 1, kRoot, 0777, false,
       "refusing to write {dir}/pub/film.bin: it leads to {dir}/pub/nobody.lnk, a symbolic link of user 65534 in the "
       "shared folder {dir}/pub"},
      {"root's link to nobody's file in another shared folder",
       {{"pub/drop", Kind::kFolder, kRoot, 01777},
        {"pub/film.bin", Kind::kLink, kRoot, 0, "{dir}/pub/drop/../drop/film.bin"},
        {"pub/drop/film.bin", Kind::kFile, kNobody, 0644}},
       "pub/film.bin", kRoot, 1, kRoot, 0777, false,
       "refusing to write {dir}/pub/film.bin: it leads to {dir}/pub/drop/film.bin, a file of user 65534 in the shared "
       "folder {dir}/pub/drop"},
      {"root's own 4755 file", {{"pub/tool.bin", Kind::kFile, kRoot, 04755}}, "pub/tool.bin", kRoot, 0, kRoot, 0755,
       false, ""},
      {"root's own 6777 file", {{"pub/tool.bin", Kind::kFile, kRoot, 06777}}, "pub/tool.bin", kRoot, 0, kRoot, 0777,
       false, ""},
      {"root's own link to the victim", {{"pub/film.bin", Kind::kLink, kRoot, 0, "{dir}/victim/important.conf"}},
       "pub/film.bin", kRoot, 0, kRoot, 0777, true, ""},
      // The folder's owner could replace these anyway; their bits stay theirs.
      {"nobody's 4755 file in nobody's folder", {{"nobodys/tool.bin", Kind::kFile, kNobody, 04755}},
       "nobodys/tool.bin", kRoot, 0, kRoot, 0644, false, ""},
      {"nobody's 6777 file in nobody's folder", {{"nobodys/tool.bin", Kind::kFile, kNobody, 06777}},
       "nobodys/tool.bin", kRoot, 0, kRoot, 0644, false, ""},
      {"nobody's link in nobody's folder",
       {{"nobodys/film.bin", Kind::kLink, kNobody, 0, "{dir}/victim/important.conf"}}, "nobodys/film.bin", kRoot, 0,
       kNobody, 0777, true, ""},
      {"nobody's link in a folder that is not shared",
       {{"private/film.bin", Kind::kLink, kNobody, 0, "{dir}/victim/important.conf"}}, "private/film.bin", kRoot, 0,
       kNobody, 0777, true, ""},
      {"nobody over its own 4755 file", {{"pub/tool.bin", Kind::kFile, kNobody, 04755}}, "pub/tool.bin", kNobody, 0,
       kNobody, 0755, false, ""},
  };
  const std::string data = RandomBytes(300007);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string& d = dir.path();
    ASSERT_EQ(0, chmod(d.c_str(), 0755));
    Plant(d, {"pub", Kind::kFolder, kRoot, 01777});
    Plant(d, {"nobodys", Kind::kFolder, kNobody, 01777});
    Plant(d, {"private", Kind::kFolder, kRoot, 0755});
    Plant(d, {"victim", Kind::kFolder, kRoot, 0755});
    Plant(d, {"logs", Kind::kFolder, c.runner, 0700});
    WriteFile(d + "/victim/important.conf", kVictim);
    ASSERT_EQ(0, chmod((d + "/victim/important.conf").c_str(), 0640));
    for (const Planted& p : c.planted) Plant(d, p);
    const std::string fifo = MakeFifo(dir, "transfer"), source = dir.File("source"), out = d + "/" + c.out;
    ASSERT_EQ(0, chmod(fifo.c_str(), 0666));
    WriteFile(source, data);
    const std::string folder = fs::path(out).parent_path().string();
    const std::vector<std::string> before = Entries(folder);
    struct stat status;
    const std::string earlier = stat(out.c_str(), &status) == 0 && S_ISREG(status.st_mode) ? ReadFile(out) : "";

    Launch launch;
    launch.user = c.runner;
    launch.group = c.runner;
    launch.env = {"XDG_STATE_HOME=" + d + "/logs"};  // a log folder the runner may make
    Tool recv(dir, {"recv", "--from", fifo, "--out", out}, launch);
    Tool send(dir, {"send", source, "--to", fifo});
    const int code = WaitBounded(recv);
    EXPECT_EQ(c.code, code);
    if (code == 0) {
      EXPECT_EQ(0, send.Wait()) << send.Err();
      EXPECT_EQ("", recv.Err());
      EXPECT_TRUE(ReadFile(out) == data);
    } else {
      // The refused sender waits in its open for a reader; ~Tool ends it.
      EXPECT_EQ("ostrelio recv: " + Replaced(c.refusal, d) + "\n", recv.Err());
      if (!earlier.empty()) {
        EXPECT_EQ(earlier, ReadFile(out));
      }
    }
    const struct stat result = Lstat(out);
    EXPECT_EQ(c.owner, result.st_uid);
    EXPECT_EQ(c.mode, result.st_mode & 07777) << std::oct << (result.st_mode & 07777);
    const struct stat victim = Lstat(d + "/victim/important.conf");
    EXPECT_EQ(c.victimChanged, ReadFile(d + "/victim/important.conf") != kVictim);
    EXPECT_EQ(kRoot, victim.st_uid);
    EXPECT_EQ(0640u, victim.st_mode & 07777);  // replaced through root's own link: its bits kept
    // No temporary left behind, nothing else removed.
    std::vector<std::string> after = Entries(folder), expected = before;
    if (code == 0 && !std::binary_search(before.begin(), before.end(), fs::path(out).filename().string())) {
      expected.push_back(fs::path(out).filename().string());
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(expected, after);
  }
  umask(previousMask);
}

// A private tmpfs, so that its free blocks count only what recv left; none
// when mounting is not allowed.
class PrivateMount {
 public:
  explicit PrivateMount(const std::string& path) : path_(path) {
    mounted_ = mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256m,mode=0755") == 0;
  }
  ~PrivateMount() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

// What the process `pid` has written into the file it holds open in
// `folder`; -1 while it holds none.
long long BytesInFolder(pid_t pid, const std::string& folder) {
  std::error_code error;
  long long most = -1;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unread;
    const std::string opened = fs::read_symlink(entry.path(), unread).string();
    struct stat status;
    if (!unread && opened.rfind(folder + "/", 0) == 0 && stat(entry.path().c_str(), &status) == 0 &&
        S_ISREG(status.st_mode)) {
      most = std::max<long long>(most, status.st_size);
    }
  }
  return most;
}

std::uint64_t Blocks(const std::string& folder) {
  std::uint64_t blocks = 0;
  for (const std::string& name : Entries(folder)) {
    blocks += static_cast<std::uint64_t>(Lstat(folder + "/" + name).st_blocks);
  }
  return blocks;
}

TEST(RecvOutput, SigkilledAtAnyPointItLeavesNoFileAndNoBytes) {
  TempDir dir;
  const std::string folder = dir.File("into");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  const PrivateMount mount(folder);
  if (!mount.mounted()) std::fprintf(stderr, "no private tmpfs: the free blocks are not compared\n");
  const std::string target = folder + "/target", source = dir.File("source"), fifo = MakeFifo(dir, "transfer");
  const std::string data = RandomBytes(16 << 20);
  WriteFile(source, data);
  const std::string earlier = "DATA\n";
  WriteFile(target, earlier);
  struct statvfs start;
  ASSERT_EQ(0, statvfs(folder.c_str(), &start));
  const std::uint64_t startBlocks = Blocks(folder);

  std::mt19937 random(20240611);
  // A point of the transfer: the bytes recv has written when it is killed;
  // below zero, at once after its start.
  std::uniform_int_distribution<long long> points(-static_cast<long long>(data.size()) / 16,
                                                  static_cast<long long>(data.size()));
  int killedMidway = 0;
  for (int round = 0; round < 100; ++round) {
    const long long point = points(random);
    SCOPED_TRACE("round " + std::to_string(round) + ", killed at " + std::to_string(point));
    Tool recv(dir, {"recv", "--from", fifo, "--out", target});
    Tool send(dir, {"send", source, "--to", fifo, "--chunk", "16384"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (point >= 0 && BytesInFolder(recv.pid(), folder) < point && !Ended(recv.pid()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const pid_t killed = recv.pid();
    kill(killed, SIGKILL);
    const int code = recv.Wait();
    // Either killed before the rename, or it had finished: never a part.
    ASSERT_TRUE(code == 128 + SIGKILL || code == 0) << code << " " << recv.Err();
    const std::string got = ReadFile(target);
    ASSERT_TRUE(got == earlier || got == data) << got.size() << " bytes";
    if (got == data) {
      WriteFile(target, earlier);
    } else {
      ++killedMidway;
    }
    // Killed between giving its finished file a name and renaming that over
    // the target, the one window a replace cannot close, recv leaves that
    // name, of its own pid; the next recv into the folder removes it, so no
    // earlier round's is ever found here.
    const std::vector<std::string> entries = Entries(folder);
    ASSERT_LE(entries.size(), 2u);
    for (const std::string& name : entries) {
      if (name == "target") continue;
      ASSERT_EQ(0u, name.rfind(".target.part-" + std::to_string(killed) + "-", 0)) << name;
    }
  }
  // And the last round's, should it have left one.
  {
    Tool recv(dir, {"recv", "--from", fifo, "--out", target});
    Tool send(dir, {"send", source, "--to", fifo, "--chunk", "16384"});
    ASSERT_EQ(0, recv.Wait()) << recv.Err();
    ASSERT_EQ(0, send.Wait()) << send.Err();
    WriteFile(target, earlier);
  }
  EXPECT_EQ(std::vector<std::string>{"target"}, Entries(folder));
  EXPECT_GT(killedMidway, 50);
  EXPECT_EQ(earlier, ReadFile(target));
  EXPECT_EQ(startBlocks, Blocks(folder));
  if (mount.mounted()) {
    struct statvfs end;
    ASSERT_EQ(0, statvfs(folder.c_str(), &end));
    EXPECT_EQ(start.f_bfree, end.f_bfree);
    EXPECT_EQ(start.f_ffree, end.f_ffree);
  }
}

}  // namespace
