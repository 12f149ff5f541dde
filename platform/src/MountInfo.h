#pragma once

// The lines of /proc/self/mountinfo, and what the File Manager makes of them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Ostrel {
namespace Platform {
namespace Internal {

struct MountEntry {
  int id = 0;
  unsigned major = 0;
  unsigned minor = 0;
  std::string mountPoint;  // unescaped
  std::string fsType;
  std::string source;  // unescaped
  std::string superOptions;
};

// Nothing for a line that does not have the kernel's layout.
std::optional<MountEntry> ParseMountInfoLine(const std::string& line);

// The entries of /proc/self/mountinfo, in the kernel's order. Each call opens
// and reads the table once.
std::vector<MountEntry> ReadMountInfo();

// Calls of ReadMountInfo so far, from every thread: for the tests.
long MountInfoReadCount();

// The volume's name: <name> for a mount at "/Volumes/<name>", else the whole
// mount point ("/", "/home"), whose mount folder "/Volumes//home" begins no
// clean path.
std::string VolumeName(const std::string& mountPoint);

// Not 0 for a file system served over a network: the IPv4 address from the
// "addr=" option in network byte order, or 0xFFFFFFFF when it gives none.
std::uint32_t ServerAddress(const MountEntry& entry);

}  // namespace Internal
}  // namespace Platform
}  // namespace Ostrel
