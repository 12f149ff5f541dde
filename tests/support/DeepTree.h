#pragma once

// Folder chains too deep to name in one call: made and removed through
// descriptors, a folder at a time, with never more than two open, so neither
// PATH_MAX nor the descriptor limit bounds the depth. (std::filesystem's
// remove_all holds a descriptor for every level.)

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace Ostrel {
namespace Testing {

[[noreturn]] inline void ThrowDeepTreeError(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// `depth` folders named `name`, one inside the other, below the folder `root`;
// the deepest stays open for adding entries. Throws when a folder cannot be
// made.
class DeepChain {
 public:
  DeepChain(const std::string& root, int depth, const std::string& name = "d") : path_(root) {
    bottom_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (bottom_ < 0) {
      ThrowDeepTreeError("open " + root);
    }
    path_.reserve(root.size() + depth * (name.size() + 1));
    try {
      for (int level = 0; level < depth; ++level) {
        AddFolder(name);
      }
    } catch (...) {
      ::close(bottom_);
      throw;
    }
  }
  ~DeepChain() { ::close(bottom_); }
  DeepChain(const DeepChain&) = delete;
  DeepChain& operator=(const DeepChain&) = delete;

  // The deepest folder: its path, longer than PATH_MAX for a deep chain, and
  // a descriptor of it.
  const std::string& path() const { return path_; }
  int bottom() const { return bottom_; }

  // Entries in the deepest folder; AddFolder moves the bottom into the new one.
  void AddFile(const std::string& name) const {
    const int file = ::openat(bottom_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file < 0) {
      ThrowDeepTreeError("create " + name);
    }
    ::close(file);
  }
  void AddLink(const std::string& name, const std::string& target) const {
    if (::symlinkat(target.c_str(), bottom_, name.c_str()) != 0) {
      ThrowDeepTreeError("symlink " + name);
    }
  }
  void AddFolder(const std::string& name, mode_t mode = 0755) {
    if (::mkdirat(bottom_, name.c_str(), mode) != 0) {
      ThrowDeepTreeError("mkdirat " + name);
    }
    Descend(name);
  }

 private:
  void Descend(const std::string& name) {
    const int next = ::openat(bottom_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      ThrowDeepTreeError("openat " + name);
    }
    ::close(bottom_);
    bottom_ = next;
    path_ += "/" + name;
  }

  std::string path_;
  int bottom_ = -1;
};

// Removes everything below the folder `root` and `root` itself, of any depth,
// following no link. False when something could not be removed.
inline bool RemoveDeepTree(const std::string& root) {
  int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) {
    return errno == ENOENT;
  }
  std::vector<std::string> below;  // the folders from root down to `folder`
  bool removed = true;
  for (;;) {
    // Files go at once; the first subfolder is entered, the rest wait for the
    // next listing of this folder.
    std::string subfolder;
    const int copy = ::dup(folder);
    DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (listing == nullptr) {
      if (copy >= 0) {
        ::close(copy);
      }
      removed = false;
    }
    while (const dirent* entry = listing != nullptr ? ::readdir(listing) : nullptr) {
      const std::string name = entry->d_name;
      struct stat item {};
      if (name == "." || name == ".." || ::fstatat(folder, name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      if (S_ISDIR(item.st_mode)) {
        subfolder = name;
        break;
      }
      removed = ::unlinkat(folder, name.c_str(), 0) == 0 && removed;
    }
    if (listing != nullptr) {
      ::closedir(listing);
    }
    if (!subfolder.empty()) {
      const int next = ::openat(folder, subfolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next >= 0) {
        ::close(folder);
        folder = next;
        below.push_back(subfolder);
        continue;
      }
      removed = false;
    }
    if (below.empty()) {
      ::close(folder);
      return ::rmdir(root.c_str()) == 0 && removed;
    }
    const int parent = ::openat(folder, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(folder);
    if (parent < 0) {
      return false;
    }
    folder = parent;
    if (::unlinkat(folder, below.back().c_str(), AT_REMOVEDIR) != 0) {
      // Left behind: going down into it again would not end.
      ::close(folder);
      return false;
    }
    below.pop_back();
  }
}

}  // namespace Testing
}  // namespace Ostrel
