#include "OutputFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <sstream>
#include <vector>

#include <glog/logging.h>

#include "Errors.h"
#include "FullIo.h"
#include "Output.h"

namespace ostrelio {
namespace {

// As many links as the kernel follows before ELOOP.
constexpr int kMaxLinks = 40;
// Of the target's name, what a temporary's name keeps: room for the rest
// within NAME_MAX.
constexpr std::size_t kNameKept = 160;
constexpr char kPart[] = ".part-";
constexpr std::size_t kRandomLength = 6;

std::string Cause(int error) { return std::strerror(error); }

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `folder` "" is the current folder, written as the user wrote the path.
std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string Shown(const std::string& folder) { return folder.empty() ? "." : folder; }

// The folder above `folder`, which holds no symbolic link.
std::string Parent(const std::string& folder) {
  if (folder.empty()) return "..";
  if (folder == "/") return "/";
  if (folder == ".." || (folder.size() >= 3 && folder.compare(folder.size() - 3, 3, "/..") == 0)) {
    return folder + "/..";
  }
  const std::size_t slash = folder.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : folder.substr(0, slash);
}

// The names of `path` in reverse order, so that back() comes next; "" and
// "." dropped.
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(at, end - at);
    if (!name.empty() && name != ".") names.push_back(std::move(name));
    at = end + 1;
  }
  return {names.rbegin(), names.rend()};
}

mode_t NewFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

bool Shared(const struct stat& folder) { return (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0; }

// The rule of the kernel's protected_symlinks, protected_regular and
// protected_fifos, whatever they are set to: in a shared folder any user may
// have planted the entry, so only the effective user's and the folder
// owner's are followed or written.
void Protect(const std::string& path, const std::string& entry, const char* what, uid_t owner,
             const std::string& folderName, const struct stat& folder) {
  if (!Shared(folder) || owner == geteuid() || owner == folder.st_uid) return;
  const std::string which =
      std::string(what) + " of user " + std::to_string(owner) + " in the shared folder " + Shown(folderName);
  throw Failure("refusing to write " + path + ": " +
                (entry == path ? "it is " + which : "it leads to " + entry + ", " + which));
}

struct Resolved {
  std::string path;     // no symbolic link in it, unless `kernel`
  bool kernel = false;  // a link of /proc on the way, which only the kernel follows
};

// Walks `asked` name by name as the kernel would, checking each symbolic
// link against Protect before it follows it. The last name need not exist.
Resolved Resolve(const std::string& asked) {
  auto fail = [&](int error) { return Failure("cannot write " + asked + ": " + Cause(error)); };
  std::vector<std::string> left = Components(asked);
  std::string done = asked[0] == '/' ? "/" : "";
  int links = 0;
  while (!left.empty()) {
    const std::string name = std::move(left.back());
    left.pop_back();
    if (name == "..") {
      done = Parent(done);
      continue;
    }
    const std::string at = Join(done, name);
    struct stat status;
    if (lstat(at.c_str(), &status) != 0) {
      if (errno == ENOENT && left.empty()) return {at};
      throw fail(errno);
    }
    if (!S_ISLNK(status.st_mode)) {
      if (!left.empty()) {
        done = at;
        continue;
      }
      if (S_ISDIR(status.st_mode)) throw fail(EISDIR);
      return {at};
    }
    // Links of /proc name open files and processes (/dev/stdout leads
    // there), not paths.
    struct statfs where;
    if (statfs(Shown(done).c_str(), &where) == 0 && where.f_type == PROC_SUPER_MAGIC) {
      std::string rest = at;
      for (auto it = left.rbegin(); it != left.rend(); ++it) rest += "/" + *it;
      return {rest, true};
    }
    struct stat folder;
    if (stat(Shown(done).c_str(), &folder) != 0) throw fail(errno);
    Protect(asked, at, "a symbolic link", status.st_uid, done, folder);
    if (++links > kMaxLinks) throw fail(ELOOP);
    char target[PATH_MAX];
    const ssize_t length = readlink(at.c_str(), target, sizeof target);
    if (length < 0) throw fail(errno);
    if (length == 0) throw fail(ENOENT);
    if (static_cast<std::size_t>(length) == sizeof target) throw fail(ENAMETOOLONG);
    const std::string text(target, static_cast<std::size_t>(length));
    for (std::string& next : Components(text)) left.push_back(std::move(next));
    if (text[0] == '/') done = "/";
  }
  throw fail(EISDIR);  // the path ends at a folder: "/", "." or ".."
}

// Field 22 of /proc/PID/stat, the process's start in clock ticks since boot;
// empty, with errno set, when it cannot be read.
std::string StartOf(const std::string& pid) {
  const int descriptor = open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return "";
  char text[1024];
  const ssize_t length = read(descriptor, text, sizeof text - 1);
  const int error = errno;
  close(descriptor);
  if (length <= 0) {
    errno = length < 0 ? error : EIO;
    return "";
  }
  // The name, field 2, may hold blanks and parentheses: count after its end.
  const std::string all(text, static_cast<std::size_t>(length));
  const std::size_t end = all.rfind(')');
  if (end == std::string::npos) return "";
  std::istringstream fields(all.substr(end + 1));
  std::string field;
  for (int number = 3; number <= 22 && fields >> field; ++number) {
    if (number == 22) return field;
  }
  errno = EIO;
  return "";
}

// This process as named in its temporaries: "PID-START"; empty without
// /proc. Looked up again in a forked child.
const std::string& Owner() {
  static pid_t known = 0;
  static std::string owner;
  if (known != getpid()) {
    known = getpid();
    const std::string pid = std::to_string(known);
    const std::string start = StartOf(pid);
    owner = start.empty() ? std::string() : pid + "-" + start;
  }
  return owner;
}

bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The owner's PID and START of a temporary's name ".NAME.part-PID-START-RANDOM".
bool ParseTemporary(const std::string& name, std::string* pid, std::string* start) {
  const std::size_t part = name.rfind(kPart);
  if (name[0] != '.' || part == std::string::npos || part == 0) return false;
  const std::string owner = name.substr(part + sizeof kPart - 1);
  const std::size_t dash = owner.find('-');
  if (dash == std::string::npos || owner.size() < dash + 2 + kRandomLength) return false;
  const std::size_t random = owner.size() - kRandomLength - 1;
  if (owner[random] != '-') return false;
  *pid = owner.substr(0, dash);
  *start = owner.substr(dash + 1, random - dash - 1);
  return AllDigits(*pid) && AllDigits(*start);
}

// Whether the process that made a temporary has ended; a process of that
// number started at another time is another process.
bool OwnerGone(const std::string& pid, const std::string& start) {
  const std::string now = StartOf(pid);
  if (!now.empty()) return now != start;
  return errno == ENOENT || errno == ESRCH;
}

// Removes from `folder` the named temporaries of the effective user whose
// process has ended: a recv killed with SIGKILL leaves one behind.
void RemoveGoneTemporaries(int folder, const std::string& folderName) {
  if (Owner().empty()) return;  // no /proc: no owner can be told gone
  const int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* entries = fdopendir(listing);
  if (entries == nullptr) {
    close(listing);
    return;
  }
  while (const dirent* entry = readdir(entries)) {
    const std::string name = entry->d_name;
    std::string pid, start;
    if (!ParseTemporary(name, &pid, &start)) continue;
    struct stat status;
    // Another user's file stays, whatever its name says.
    if (fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != geteuid() || !OwnerGone(pid, start)) {
      continue;
    }
    if (unlinkat(folder, name.c_str(), 0) == 0) {
      LOG(INFO) << "Removed " << Join(folderName, name) << ", left by process " << pid << " that has ended";
    }
  }
  closedir(entries);
}

// A fresh name for a temporary of `base`, owned by this process.
std::string TemporaryName(const std::string& base) {
  static std::mt19937_64 random{std::random_device{}()};
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string suffix(kRandomLength, '\0');
  for (char& c : suffix) c = kLetters[random() % (sizeof kLetters - 1)];
  const std::string owner = Owner().empty() ? std::to_string(getpid()) + "-0" : Owner();
  return "." + base.substr(0, kNameKept) + kPart + owner + "-" + suffix;
}

// A kernel without O_TMPFILE reads it as O_DIRECTORY (EISDIR); file systems
// without unnamed files say EOPNOTSUPP, some EINVAL.
bool NoUnnamedFiles(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// Tries fresh names until one is free.
constexpr int kNameTries = 100;

}  // namespace

void OutputFile::Descriptor::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

int OutputFile::Descriptor::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

OutputFile::OutputFile(const std::string& path, Temporaries temporaries) {
  if (path.empty() || path == "-") {
    name_ = "standard output";
    return;
  }
  name_ = path;
  Resolved resolved = Resolve(path);
  if (resolved.kernel) {
    struct stat status;
    if (stat(resolved.path.c_str(), &status) != 0) Throw(Cause(errno));
    if (S_ISDIR(status.st_mode)) Throw(Cause(EISDIR));
    if (!S_ISREG(status.st_mode)) {
      OpenInPlace(resolved.path, AT_FDCWD);
      return;
    }
    char real[PATH_MAX];
    if (realpath(resolved.path.c_str(), real) == nullptr) Throw(Cause(errno));
    resolved.path = real;
  }
  target_ = resolved.path;
  base_ = BaseOf(target_);
  folderName_ = FolderOf(target_);
  // Names are made relative to the folder's descriptor: a folder swapped
  // after the checks below does not matter.
  folder_.Reset(open(folderName_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_.get() < 0 && errno == EACCES) folder_.Reset(open(folderName_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat folder;
  if (folder_.get() < 0 || fstat(folder_.get(), &folder) != 0) Throw(Cause(errno) + " (opening its folder)");

  mode_t mode = NewFileMode();
  struct stat status;
  if (fstatat(folder_.get(), base_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(status.st_mode)) Throw(Cause(EISDIR));
    if (S_ISLNK(status.st_mode)) {
      // Planted since Resolve looked: the rename replaces it, never follows.
      Protect(path, target_, "a symbolic link", status.st_uid, folderName_, folder);
    } else if (S_ISREG(status.st_mode)) {
      Protect(path, target_, "a file", status.st_uid, folderName_, folder);
      // Another user's bits are no choice of ours: set-user-ID root, say.
      if (status.st_uid == geteuid()) mode = status.st_mode & 0777;
    } else {
      if (S_ISFIFO(status.st_mode)) Protect(path, target_, "a FIFO", status.st_uid, folderName_, folder);
      OpenInPlace(base_, folder_.get());
      struct stat opened;
      if (fstat(file_.get(), &opened) != 0 || opened.st_dev != status.st_dev || opened.st_ino != status.st_ino) {
        throw Failure("refusing to write " + path + ": it was replaced while being opened");
      }
      return;
    }
  } else if (errno != ENOENT) {
    Throw(Cause(errno));
  }
  RemoveGoneTemporaries(folder_.get(), folderName_);
  replaces_ = true;
  if (temporaries == Temporaries::kUnnamed) {
    CreateUnnamed(mode);
  } else {
    CreateNamed(mode);
  }
  if (fchmod(file_.get(), mode) != 0) {
    LOG(WARNING) << "Cannot set the mode of the temporary for " << name_ << ": " << Cause(errno);
  }
}

OutputFile::~OutputFile() {
  if (!temporary_.empty() && !committed_) unlinkat(folder_.get(), temporaryName_.c_str(), 0);
}

void OutputFile::Throw(const std::string& cause) const { throw Failure("cannot write " + name_ + ": " + cause); }

void OutputFile::OpenInPlace(const std::string& path, int folder) {
  // O_NOFOLLOW: a link planted since the checks is refused, not followed.
  file_.Reset(openat(folder, path.c_str(), O_WRONLY | O_CLOEXEC | (folder == AT_FDCWD ? 0 : O_NOFOLLOW)));
  if (file_.get() < 0) throw Failure("cannot open " + name_ + " for writing: " + Cause(errno));
}

void OutputFile::CreateUnnamed(mode_t mode) {
  // Without /proc an unnamed file could not be given its name at Commit.
  if (Owner().empty()) return CreateNamed(mode);
  file_.Reset(openat(folder_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode & 0600));
  if (file_.get() >= 0) return;
  if (!NoUnnamedFiles(errno)) Throw(Cause(errno) + " (creating a temporary file in " + folderName_ + ")");
  CreateNamed(mode);
}

void OutputFile::CreateNamed(mode_t mode) {
  int error = EEXIST;
  for (int tries = 0; tries < kNameTries && error == EEXIST; ++tries) {
    const std::string name = TemporaryName(base_);
    file_.Reset(openat(folder_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       mode & 0600));
    if (file_.get() >= 0) {
      temporaryName_ = name;
      temporary_ = Join(folderName_, name);
      return;
    }
    error = errno;
  }
  Throw(Cause(error) + " (creating a temporary file in " + folderName_ + ")");
}

void OutputFile::Write(const std::uint8_t* data, std::size_t size) {
  if (file_.get() < 0) {
    WriteOutput(data, size);  // standard output, checked there
    return;
  }
  const int error = WriteFully(file_.get(), data, size, &written_);
  if (error != 0) {
    throw Failure("writing " + name_ + " failed after " + std::to_string(written_) + " bytes: " + Cause(error));
  }
}

void OutputFile::Finish() {
  if (!replaces_ || file_.get() < 0) return;
  if (fsync(file_.get()) != 0) throw Failure("cannot sync " + name_ + ": " + Cause(errno));
  // An unnamed temporary stays open: only its descriptor can name it.
  if (temporary_.empty()) return;
  if (close(file_.Release()) != 0) throw Failure("writing " + name_ + " failed at closing: " + Cause(errno));
}

void OutputFile::Commit() {
  if (!replaces_ || committed_) return;
  if (temporary_.empty()) {
    // linkat does not replace, rename does: a fresh name first.
    const std::string self = "/proc/self/fd/" + std::to_string(file_.get());
    int error = EEXIST;
    for (int tries = 0; tries < kNameTries && error == EEXIST; ++tries) {
      const std::string name = TemporaryName(base_);
      if (linkat(AT_FDCWD, self.c_str(), folder_.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temporaryName_ = name;
        temporary_ = Join(folderName_, name);
        break;
      }
      error = errno;
    }
    if (temporary_.empty()) Throw(Cause(error) + " (naming the finished temporary file in " + folderName_ + ")");
    if (close(file_.Release()) != 0) throw Failure("writing " + name_ + " failed at closing: " + Cause(errno));
  }
  if (renameat(folder_.get(), temporaryName_.c_str(), folder_.get(), base_.c_str()) != 0) {
    throw Failure("cannot rename " + temporary_ + " to " + target_ + ": " + Cause(errno));
  }
  committed_ = true;
  // The new name lasts a crash only once the folder is synced too.
  if (fsync(folder_.get()) != 0) {
    LOG(WARNING) << "Cannot sync the folder " << folderName_ << ": " << Cause(errno);
  }
}

}  // namespace ostrelio
