#include "OutputFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <glog/logging.h>

#include "Errors.h"
#include "Output.h"

namespace ostrelio {
namespace {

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

mode_t NewFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

OutputFile::OutputFile(const std::string& path) {
  if (path.empty() || path == "-") {
    name_ = "standard output";
    descriptor_ = STDOUT_FILENO;
    return;
  }
  name_ = path;
  target_ = path;
  struct stat status;
  mode_t mode = NewFileMode();
  if (stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) throw Failure("cannot write " + path + ": " + Cause(EISDIR));
    if (!S_ISREG(status.st_mode)) {
      descriptor_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (descriptor_ < 0) throw Failure("cannot open " + path + " for writing: " + Cause(errno));
      owned_ = true;
      return;
    }
    // Through a symbolic link the file it names is replaced, not the link.
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) target_ = resolved;
    mode = status.st_mode & 07777;
  } else if (errno != ENOENT) {
    throw Failure("cannot write " + path + ": " + Cause(errno));
  }
  folder_ = FolderOf(target_);
  std::string pattern = folder_ + "/." + BaseOf(target_) + ".part-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  descriptor_ = mkostemp(name.data(), O_CLOEXEC);
  if (descriptor_ < 0) {
    throw Failure("cannot write " + path + ": " + Cause(errno) + " (creating a temporary file in " + folder_ + ")");
  }
  owned_ = true;
  temporary_ = name.data();
  if (fchmod(descriptor_, mode) != 0) {
    LOG(WARNING) << "Cannot set the mode of " << temporary_ << ": " << Cause(errno);
  }
}

OutputFile::~OutputFile() {
  // close() is not retried: the descriptor may already be reused.
  if (owned_ && descriptor_ >= 0) close(descriptor_);
  if (!temporary_.empty() && !committed_) unlink(temporary_.c_str());
}

void OutputFile::Write(const std::uint8_t* data, std::size_t size) {
  if (!owned_) {
    WriteOutput(data, size);  // standard output, checked there
    return;
  }
  while (size > 0) {
    const ssize_t n = write(descriptor_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Failure("writing " + name_ + " failed after " + std::to_string(written_) + " bytes: " + Cause(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    written_ += static_cast<std::uint64_t>(n);
  }
}

void OutputFile::Finish() {
  if (temporary_.empty()) return;
  if (fsync(descriptor_) != 0) throw Failure("cannot sync " + name_ + ": " + Cause(errno));
  const int descriptor = descriptor_;
  descriptor_ = -1;
  if (close(descriptor) != 0) throw Failure("writing " + name_ + " failed at closing: " + Cause(errno));
}

void OutputFile::Commit() {
  if (temporary_.empty()) return;
  if (rename(temporary_.c_str(), target_.c_str()) != 0) {
    throw Failure("cannot rename " + temporary_ + " to " + target_ + ": " + Cause(errno));
  }
  committed_ = true;
  // The new name lasts a crash only once the folder is synced too.
  const int folder = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || fsync(folder) != 0) {
    LOG(WARNING) << "Cannot sync the folder " << folder_ << ": " << Cause(errno);
  }
  if (folder >= 0) close(folder);
}

}  // namespace ostrelio
