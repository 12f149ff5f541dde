#include "LinuxBackend.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <fstream>
#include <optional>

#include "MountInfo.h"

namespace Ostrel {
namespace Platform {
namespace Internal {
namespace {

const std::string kClassBlock = "/sys/class/block/";

// The kernel's name of the block device `device`, or empty.
std::string BlockDeviceName(dev_t device) {
  const std::string link = "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  char target[PATH_MAX];
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) {
    return std::string();
  }
  const std::string path(target, static_cast<std::size_t>(length));
  return path.substr(path.rfind('/') + 1);
}

// The device behind a mount: the one the kernel names for it, else the block
// node its source names through any /dev/disk/by-* or /dev/mapper link.
std::string DeviceIdOf(const MountEntry& entry) {
  std::string name = BlockDeviceName(makedev(entry.major, entry.minor));
  struct stat node {};
  if (name.empty() && !entry.source.empty() && entry.source[0] == '/' && ::stat(entry.source.c_str(), &node) == 0 &&
      S_ISBLK(node.st_mode)) {
    name = BlockDeviceName(node.st_rdev);
  }
  return name;
}

VolumeRecord RecordOf(const MountEntry& entry) {
  VolumeRecord record;
  record.refNum = entry.id;
  record.name = VolumeName(entry.mountPoint);
  record.serverAddress = ServerAddress(entry);
  record.deviceId = record.serverAddress != 0 ? std::string() : DeviceIdOf(entry);
  return record;
}

std::string FirstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// The node of block device `name`: /dev/<name>, else udev's /dev/block/M:m,
// whichever carries the device's numbers.
std::string KernelNode(const std::string& name) {
  const std::string numbers = FirstLine(kClassBlock + name + "/dev");
  for (const std::string& candidate : {"/dev/" + name, "/dev/block/" + numbers}) {
    struct stat node {};
    if (::stat(candidate.c_str(), &node) == 0 && S_ISBLK(node.st_mode) &&
        std::to_string(major(node.st_rdev)) + ":" + std::to_string(minor(node.st_rdev)) == numbers) {
      return candidate;
    }
  }
  return "/dev/" + name;
}

// The drive's current profile from GET CONFIGURATION, or -1 when it cannot
// tell.
int CurrentProfile(int descriptor) {
  unsigned char command[10] = {0x46, 0, 0, 0, 0, 0, 0, 0, 8, 0};
  unsigned char header[8] = {};
  unsigned char sense[32] = {};
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.dxfer_direction = SG_DXFER_FROM_DEV;
  io.cmd_len = sizeof command;
  io.cmdp = command;
  io.dxfer_len = sizeof header;
  io.dxferp = header;
  io.mx_sb_len = sizeof sense;
  io.sbp = sense;
  io.timeout = 5000;
  if (::ioctl(descriptor, SG_IO, &io) != 0 || (io.info & SG_INFO_OK_MASK) != SG_INFO_OK) {
    return -1;
  }
  return header[6] << 8 | header[7];
}

// A path as a folder descriptor and the rest of the path below it. The kernel
// takes a path in one call only when it is shorter than PATH_MAX; a longer one
// is opened a piece at a time, each piece shorter than PATH_MAX and cut after
// a slash, from the descriptor of the piece before. Every piece's links are
// followed, as a whole path follows the links of all components but its last;
// whether the rest's last is followed is the final call's choice.
class PathInPieces {
 public:
  explicit PathInPieces(const std::string& path) : rest_(path.c_str()) {
    std::size_t start = 0;
    while (path.size() - start >= PATH_MAX) {
      // A window without a slash is a name longer than any file system takes.
      const std::size_t cut = path.rfind('/', start + PATH_MAX - 2);
      if (cut == std::string::npos || cut < start) {
        Fail(ENAMETOOLONG);
        return;
      }
      const int next = ::openat(folder_, path.substr(start, cut + 1 - start).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (next < 0) {
        Fail(errno);
        return;
      }
      Close();
      folder_ = next;
      // Doubled slashes after the cut: the next piece must stay relative.
      start = path.find_first_not_of('/', cut);
      if (start == std::string::npos) {
        rest_ = ".";
        return;
      }
      rest_ = path.c_str() + start;
    }
  }
  ~PathInPieces() { Close(); }
  PathInPieces(const PathInPieces&) = delete;
  PathInPieces& operator=(const PathInPieces&) = delete;

  // False, with errno set, when a piece did not open.
  bool reached() const { return folder_ != kFailed; }
  // AT_FDCWD for a path shorter than PATH_MAX, whose rest is all of it.
  int folder() const { return folder_; }
  const char* rest() const { return rest_; }

 private:
  static constexpr int kFailed = -1;

  void Fail(int error) {
    Close();
    folder_ = kFailed;
    errno = error;
  }
  // Not retried: the descriptor may already be reused.
  void Close() {
    if (folder_ >= 0) {
      ::close(folder_);
    }
  }

  int folder_ = AT_FDCWD;
  const char* rest_;
};

// One thread's walk of the volumes by index. Per thread, so that two walks at
// once never move each other's place or table.
struct VolumeWalk {
  std::vector<MountEntry> entries;
  ItemCount index = 0;  // the last index answered; 0: no walk
  // The volume at `index`, for the next call by number.
  std::optional<VolumeRecord> inHand;
};

thread_local VolumeWalk walk;

}  // namespace

OSErr LinuxBackend::VolumeAtIndex(ItemCount index, VolumeRecord* volume) {
  if (index == 0) {
    walk = VolumeWalk();
    return nsvErr;
  }
  if (index == 1 || index != walk.index + 1) {
    walk.entries = ReadMountInfo();
  }
  if (index > walk.entries.size()) {
    walk = VolumeWalk();
    return nsvErr;
  }
  walk.index = index;
  walk.inHand = RecordOf(walk.entries[index - 1]);
  *volume = *walk.inHand;
  return noErr;
}

OSErr LinuxBackend::VolumeWithRefNum(FSVolumeRefNum refNum, VolumeRecord* volume) {
  std::optional<VolumeRecord> inHand;
  inHand.swap(walk.inHand);
  if (inHand && inHand->refNum == refNum) {
    *volume = *inHand;
    return noErr;
  }
  for (const MountEntry& entry : ReadMountInfo()) {
    if (entry.id == refNum) {
      *volume = RecordOf(entry);
      return noErr;
    }
  }
  return nsvErr;
}

bool LinuxBackend::DeviceExists(const std::string& bsdName) {
  struct stat entry {};
  return !bsdName.empty() && bsdName != "." && bsdName != ".." && bsdName.find('/') == std::string::npos &&
         ::lstat((kClassBlock + bsdName).c_str(), &entry) == 0;
}

bool LinuxBackend::HasBSDNameProperty(const std::string& bsdName) { return DeviceExists(bsdName); }

bool LinuxBackend::HoldsDVD(const std::string& bsdName) {
  if (!DeviceExists(bsdName) || FirstLine(kClassBlock + bsdName + "/device/type") != "5") {
    return false;
  }
  // O_NONBLOCK: ask the drive without waiting for a tray or a disc.
  const int descriptor = ::open(KernelNode(bsdName).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) {
    return false;
  }
  bool dvd = false;
  const int profile = CurrentProfile(descriptor);
  if (profile >= 0) {
    dvd = profile >= 0x10 && profile <= 0x2F;
  } else {
    dvd_struct structure{};
    structure.type = DVD_STRUCT_PHYSICAL;
    dvd = ::ioctl(descriptor, DVD_READ_STRUCT, &structure) == 0;
  }
  ::close(descriptor);
  return dvd;
}

int LinuxBackend::OpenNode(const char* path, int flags) {
  std::string node = path;
  struct stat existing {};
  if (node.compare(0, 5, "/dev/") == 0 && ::stat(path, &existing) != 0) {
    const std::string name = node.substr(5);
    if (name.size() > 1 && name[0] == 'r' && DeviceExists(name.substr(1))) {
      node = KernelNode(name.substr(1));
    } else if (DeviceExists(name)) {
      node = KernelNode(name);
    }
  }
  const PathInPieces pieces(node);
  return pieces.reached() ? ::openat(pieces.folder(), pieces.rest(), flags | O_CLOEXEC) : -1;
}

int LinuxBackend::ReadDVDStructure(int descriptor, const dk_dvd_read_structure_t& request, std::uint8_t answer[8]) {
  dvd_struct structure{};
  structure.type = DVD_STRUCT_COPYRIGHT;
  structure.copyright.layer_num = request.layer;
  if (::ioctl(descriptor, DVD_READ_STRUCT, &structure) != 0) {
    return -1;
  }
  answer[1] = 6;
  answer[4] = structure.copyright.cpst;
  answer[5] = structure.copyright.rmi;
  return 0;
}

int LinuxBackend::CloseNode(int descriptor) { return ::close(descriptor); }

bool LinuxBackend::ItemExists(const std::string& path) {
  struct stat item {};
  const PathInPieces pieces(path);
  return !path.empty() && pieces.reached() && ::fstatat(pieces.folder(), pieces.rest(), &item, 0) == 0;
}

bool LinuxBackend::ListFolder(const std::string& path, std::vector<std::string>* names) {
  const PathInPieces pieces(path);
  DIR* folder = nullptr;
  if (pieces.folder() == AT_FDCWD) {
    // Not fdopendir: its checks of the descriptor cost two more calls a folder.
    folder = ::opendir(path.c_str());
  } else if (pieces.reached()) {
    const int descriptor = ::openat(pieces.folder(), pieces.rest(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    folder = descriptor >= 0 ? ::fdopendir(descriptor) : nullptr;
    if (folder == nullptr && descriptor >= 0) {
      ::close(descriptor);
    }
  }
  if (folder == nullptr) {
    return false;
  }
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names->push_back(name);
    }
  }
  ::closedir(folder);
  return true;
}

bool LinuxBackend::CreationDate(const std::string& path, bool* hasDate, double* secondsSince1970) {
  struct statx item {};
  const PathInPieces pieces(path);
  if (path.empty() || !pieces.reached() ||
      ::statx(pieces.folder(), pieces.rest(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &item) != 0) {
    return false;
  }
  *hasDate = (item.stx_mask & STATX_BTIME) != 0 && (item.stx_btime.tv_sec != 0 || item.stx_btime.tv_nsec != 0);
  *secondsSince1970 = static_cast<double>(item.stx_btime.tv_sec) + item.stx_btime.tv_nsec / 1e9;
  return true;
}

namespace {

std::atomic<Backend*> installed{nullptr};

}  // namespace

Backend& CurrentBackend() {
  static LinuxBackend* const linuxBackend = new LinuxBackend;
  Backend* backend = installed.load(std::memory_order_acquire);
  return backend != nullptr ? *backend : *linuxBackend;
}

Backend* ExchangeBackend(Backend* backend) { return installed.exchange(backend, std::memory_order_acq_rel); }

}  // namespace Internal
}  // namespace Platform
}  // namespace Ostrel
