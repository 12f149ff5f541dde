#pragma once

// A mount namespace of the calling process's own, for a forked child that
// mounts and unmounts without touching the machine's table.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace Ostrel {
namespace Testing {

// The child's exit code when the system does not allow a namespace of its own.
constexpr int kNoPrivateMounts = 77;

// Moves the calling (single-threaded, forked) process into a mount namespace
// of its own whose mounts do not propagate back. False when not allowed.
inline bool EnterPrivateMounts() {
  return geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

inline int MountTableSize() {
  std::ifstream table("/proc/self/mountinfo");
  int lines = 0;
  for (std::string line; std::getline(table, line);) {
    ++lines;
  }
  return lines;
}

// Stacks tmpfs mounts on `folder` until the table holds at least `size`
// entries. False when a mount fails.
inline bool GrowMountTable(const std::string& folder, int size) {
  while (MountTableSize() < size) {
    if (::mount("ostrel-test", folder.c_str(), "tmpfs", 0, "size=64k") != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace Testing
}  // namespace Ostrel
