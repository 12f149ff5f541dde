// The volume and disc queries on this machine, through libOstrel.io and the
// Linux side of the platform layer: real folder trees, the home folder, and an
// ext4 image loop-mounted under /Volumes where root and loop devices allow.

#include <fcntl.h>
#include <grp.h>
#include <linux/cdrom.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Ostrel/IO.h>

#include "DeepTree.h"
#include "TestSupport.h"

extern char** environ;

namespace Ostrel {
namespace Core {
namespace {

void MakeTree(const std::string& root, const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    const std::string path = root + "/" + entry;
    if (entry.back() == '/') {
      std::filesystem::create_directories(path);
    } else {
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      std::ofstream(path) << "x";
    }
  }
}

TEST(VolumeQueriesLinux, DVDFolderIsFoundAtAnyDepthByItsExtension) {
  const struct {
    const char* label;
    std::vector<std::string> tree;
    std::string query;  // below the tree's root
    bool dvd;
  } cases[] = {
      {"IFO file in a subfolder", {"VIDEO_TS/VTS_01_0.IFO", "VIDEO_TS/VTS_01_1.VOB"}, "", true},
      {"deep lowercase", {"a/b/c/d/video_ts.ifo"}, "", true},
      {"subfolder named with the extension", {"Disc.IfO/"}, "", true},
      {"the folder itself is not an entry", {"x.txt"}, "", false},
      {"empty folder", {}, "", false},
      {"other files only", {"AUDIO_TS/", "VIDEO_TS/VTS_01_1.VOB", "ifo", ".ifo"}, "", false},
      {"a regular file", {"VTS_01_0.IFO"}, "/VTS_01_0.IFO", false},
      {"a missing path", {}, "/missing", false},
  };
  for (const auto& c : cases) {
    Testing::TempDir dir;
    MakeTree(dir.path(), c.tree);
    Platform::NSAutoreleasePool pool;
    EXPECT_EQ(c.dvd, IsDVDFromFolder(dir.path() + c.query)) << c.label;
  }
}

// Trees deeper than one path can name (PATH_MAX), made and removed through
// descriptors; each case's tree is a folder of its own in dir_.
class VolumeQueriesDeep : public ::testing::Test {
 protected:
  struct Case {
    const char* label;
    int depth;
    std::string name;  // of each folder in the chain
    // Below the deepest folder, parents first: "name/" a folder, else a file.
    std::vector<std::string> bottom;
    // Below the deepest folder, a folder given `mode` once all is made.
    std::string locked;
    mode_t mode;
    bool dvd;
  };

  // The case's tree; its root's path is short, the bottom's longer than
  // PATH_MAX for the deep cases.
  std::string Make(const Case& c) {
    const std::string root = dir_.File("tree" + std::to_string(trees_++));
    EXPECT_EQ(0, ::mkdir(root.c_str(), 0755));
    Testing::DeepChain chain(root, c.depth, c.name);
    for (const std::string& entry : c.bottom) {
      const bool folder = entry.back() == '/';
      EXPECT_EQ(0, folder ? ::mkdirat(chain.bottom(), entry.c_str(), 0755)
                          : ::close(::openat(chain.bottom(), entry.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)))
          << entry;
    }
    if (!c.locked.empty()) {
      EXPECT_EQ(0, ::fchmodat(chain.bottom(), c.locked.c_str(), c.mode, 0));
    }
    return root;
  }

  // The trees are too deep for TempDir's removal, which holds a descriptor
  // for every level.
  void TearDown() override {
    EXPECT_TRUE(Testing::RemoveDeepTree(dir_.path()));
    EXPECT_FALSE(std::filesystem::exists(dir_.path()));
  }

  Testing::TempDir dir_;
  int trees_ = 0;
};

TEST_F(VolumeQueriesDeep, DVDFolderIsFoundBelowPathsLongerThanPathMax) {
  const std::string longName(255, 'n');  // NAME_MAX: the pieces' cuts fall between long names
  const Case cases[] = {
      {"an IFO file 3000 folders down", 3000, "d", {"VIDEO_TS.IFO"}, "", 0, true},
      {"a disc folder 3000 folders down", 3000, "d", {"video_ts/", "video_ts/vts_01_0.ifo"}, "", 0, true},
      {"3000 folders and other files only", 3000, "d", {"VIDEO_TS/", "VIDEO_TS/VTS_01_1.VOB", "ifo"}, "", 0, false},
      {"3000 empty folders", 3000, "d", {}, "", 0, false},
      {"an IFO below 40 folders of 255-byte names", 40, longName, {"VTS_01_0.IFO"}, "", 0, true},
  };
  for (const Case& c : cases) {
    const std::string root = Make(c);
    Platform::NSAutoreleasePool pool;
    EXPECT_EQ(c.dvd, IsDVDFromFolder(root)) << c.label;
  }
  // The caller's path may be as long, with slashes doubled anywhere.
  const std::string first = dir_.File("tree0");
  for (const std::string& start :
       {first + std::string(PATH_MAX, '/') + "d", first + "/d" + std::string(PATH_MAX, '/')}) {
    Platform::NSAutoreleasePool pool;
    EXPECT_TRUE(IsDVDFromFolder(start)) << start.size() << " bytes";
  }
}

TEST_F(VolumeQueriesDeep, FolderThatCannotBeEnteredIsPassedOverAtAnyDepth) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to search as another user";
  }
  // Root enters any folder: the walk runs in a child that is nobody.
  ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
  const Case cases[] = {
      {"the only IFO in a folder it cannot list", 3000, "d", {"locked/", "locked/VIDEO_TS.IFO"}, "locked", 0, false},
      {"an IFO beside such a folder",
       3000,
       "d",
       {"locked/", "locked/d/", "open/", "open/VTS_01_0.IFO"},
       "locked",
       0,
       true},
      {"the IFO below a folder it can list but not search",
       3000,
       "d",
       {"locked/", "locked/d/", "locked/d/VIDEO_TS.IFO"},
       "locked",
       0444,
       false},
  };
  enum : int { kYes = 10, kNo = 20, kCannotReach = 30 };
  for (const Case& c : cases) {
    const std::string root = Make(c);
    Testing::ChildProcess child([&root] {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0) {
        return 1;
      }
      if (::access(root.c_str(), R_OK | X_OK) != 0) {
        return static_cast<int>(kCannotReach);
      }
      Platform::NSAutoreleasePool pool;
      return static_cast<int>(IsDVDFromFolder(root) ? kYes : kNo);
    });
    const int answer = child.ExitCode();
    if (answer == kCannotReach) {
      GTEST_SKIP() << "nobody cannot reach " << root;
    }
    EXPECT_EQ(c.dvd ? kYes : kNo, answer) << c.label;
  }
}

TEST(VolumeQueriesLinux, HomeFolderPathsBelongToNoVolume) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(nullptr, home);
  Platform::NSAutoreleasePool pool;
  EXPECT_EQ("", DetermineDeviceIdForVolume(std::string(home) + "/Documents/report.txt"));
  EXPECT_EQ("", ObtainFullBSDDevicePathForVolumePath(home, true));
  EXPECT_FALSE(IsVolumeDVD("~"));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(IsDVDProtected(home));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

// An ext4 image attached to a loop device and mounted at "/Volumes/<name>".
// Everything is undone by Unmount or the destructor, failed test or not.
// Holding a lock on /dev/loop-control keeps two such tests, in two processes,
// from sharing /Volumes.
class LoopVolume {
 public:
  LoopVolume() = default;
  LoopVolume(const LoopVolume&) = delete;
  LoopVolume& operator=(const LoopVolume&) = delete;
  ~LoopVolume() { Unmount(); }

  // False, with the reason, when this machine does not allow it.
  bool Mount(std::string* why) {
    if (geteuid() != 0) {
      return Refuse(why, "needs root to attach a loop device and mount");
    }
    control_ = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control_ < 0 || flock(control_, LOCK_EX) != 0) {
      return Refuse(why, std::string("no loop devices: /dev/loop-control: ") + std::strerror(errno));
    }
    const std::string image = dir_.File("volume.img");
    if (!MakeImage(image)) {
      return Refuse(why, "mkfs.ext4 could not make an image (is e2fsprogs installed?)");
    }
    image_ = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (!Attach(why)) {
      return false;
    }
    volumesCreated_ = ::mkdir("/Volumes", 0755) == 0;
    folder_ = "/Volumes/Ostrel Loop " + std::to_string(getpid());
    if (::mkdir(folder_.c_str(), 0755) != 0) {
      return Refuse(why, "cannot make " + folder_ + ": " + std::strerror(errno));
    }
    folderCreated_ = true;
    if (::mount(("/dev/" + device_).c_str(), folder_.c_str(), "ext4", 0, nullptr) != 0) {
      return Refuse(why, "cannot mount /dev/" + device_ + ": " + std::strerror(errno));
    }
    mounted_ = true;
    return true;
  }

  void Unmount() {
    if (mounted_ && ::umount2(folder_.c_str(), 0) != 0) {
      ::umount2(folder_.c_str(), MNT_DETACH);
    }
    mounted_ = false;
    if (folderCreated_) {
      ::rmdir(folder_.c_str());
      folderCreated_ = false;
    }
    if (volumesCreated_) {
      ::rmdir("/Volumes");
      volumesCreated_ = false;
    }
    if (loop_ >= 0) {
      ::ioctl(loop_, LOOP_CLR_FD, 0);
      ::close(loop_);
      loop_ = -1;
    }
    for (int* descriptor : {&image_, &control_}) {
      if (*descriptor >= 0) {
        ::close(*descriptor);
        *descriptor = -1;
      }
    }
  }

  const std::string& folder() const { return folder_; }
  const std::string& device() const { return device_; }

 private:
  static bool Refuse(std::string* why, const std::string& reason) {
    *why = reason;
    return false;
  }

  static bool MakeImage(const std::string& image) {
    if (!std::ofstream(image)) {
      return false;
    }
    std::filesystem::resize_file(image, 8 << 20);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    bool made = false;
    for (const char* program : {"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"}) {
      char* argv[] = {const_cast<char*>(program), const_cast<char*>("-q"), const_cast<char*>("-F"),
                      const_cast<char*>(image.c_str()), nullptr};
      pid_t child = 0;
      int status = 0;
      if (posix_spawn(&child, program, &actions, nullptr, argv, environ) == 0 && waitpid(child, &status, 0) == child &&
          WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        made = true;
        break;
      }
    }
    posix_spawn_file_actions_destroy(&actions);
    return made;
  }

  bool Attach(std::string* why) {
    // Another process may take the free device between asking and binding.
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int number = ::ioctl(control_, LOOP_CTL_GET_FREE);
      if (number < 0) {
        return Refuse(why, std::string("no free loop device: ") + std::strerror(errno));
      }
      device_ = "loop" + std::to_string(number);
      loop_ = ::open(("/dev/" + device_).c_str(), O_RDWR | O_CLOEXEC);
      if (loop_ < 0) {
        return Refuse(why, "cannot open /dev/" + device_ + ": " + std::strerror(errno));
      }
      if (::ioctl(loop_, LOOP_SET_FD, image_) == 0) {
        loop_info64 info{};
        info.lo_flags = LO_FLAGS_AUTOCLEAR;
        ::ioctl(loop_, LOOP_SET_STATUS64, &info);
        return true;
      }
      const int error = errno;
      ::close(loop_);
      loop_ = -1;
      if (error != EBUSY) {
        return Refuse(why, "cannot attach the image to /dev/" + device_ + ": " + std::strerror(error));
      }
    }
    return Refuse(why, "every free loop device was taken before it could be attached");
  }

  Testing::TempDir dir_;
  std::string folder_;
  std::string device_;
  int control_ = -1;
  int image_ = -1;
  int loop_ = -1;
  bool volumesCreated_ = false;
  bool folderCreated_ = false;
  bool mounted_ = false;
};

bool Mounted(const std::string& folder) {
  std::ifstream table("/proc/self/mountinfo");
  std::string escaped;
  for (char c : folder) {
    escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
  }
  for (std::string line; std::getline(table, line);) {
    if (line.find(" " + escaped + " ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(VolumeQueriesLinux, LoopMountedVolumeResolvesToItsLoopDevice) {
  LoopVolume volume;
  std::string why;
  if (!volume.Mount(&why)) {
    GTEST_SKIP() << "loop mount not possible here: " << why;
  }
  const std::string folder = volume.folder();
  const std::string device = volume.device();
  MakeTree(folder, {"VIDEO_TS/VTS_01_0.IFO"});
  {
    Platform::NSAutoreleasePool pool;
    EXPECT_EQ(device, DetermineDeviceIdForVolume(folder + "/Movies/2024"));
    EXPECT_EQ(device, DetermineDeviceIdForVolume(folder));
    EXPECT_EQ("", DetermineDeviceIdForVolume(folder + "0/x"));
    EXPECT_EQ("/dev/" + device, ObtainFullBSDDevicePathForVolumePath(folder + "/VIDEO_TS", false));
    EXPECT_EQ("/dev/r" + device, ObtainFullBSDDevicePathForVolumePath(folder + "/VIDEO_TS", true));
    EXPECT_FALSE(IsDeviceDVDWithDeviceId(device));
    EXPECT_FALSE(IsVolumeDVD(folder + "/VIDEO_TS"));
    EXPECT_TRUE(IsDVDFromFolder(folder));

    // The raw node opens the loop device, which answers the DVD request as
    // the kernel answers it for any loop device.
    const int loop = ::open(("/dev/" + device).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(loop, 0);
    dvd_struct copyright{};
    copyright.type = DVD_STRUCT_COPYRIGHT;
    ASSERT_NE(0, ::ioctl(loop, DVD_READ_STRUCT, &copyright));
    const std::string kernelAnswer = std::string(std::strerror(errno)) + "\n";
    ::close(loop);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(IsDVDProtected(folder));
    EXPECT_EQ(kernelAnswer, testing::internal::GetCapturedStderr());
  }

  volume.Unmount();
  EXPECT_FALSE(Mounted(folder));
  EXPECT_FALSE(std::filesystem::exists(folder));
  // The kernel may finish detaching a moment after the last close.
  bool attached = true;
  for (int wait = 0; wait < 100 && attached; ++wait) {
    attached = std::filesystem::exists("/sys/block/" + device + "/loop");
    if (attached) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_FALSE(attached) << "the loop device is still attached";
  Platform::NSAutoreleasePool pool;
  EXPECT_EQ("", DetermineDeviceIdForVolume(folder + "/Movies/2024"));
}

}  // namespace
}  // namespace Core
}  // namespace Ostrel
